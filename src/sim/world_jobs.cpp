// World: the host jobs - the download-and-verify job that fills the network
// drive and the image-load job that loads a runtime image from it - and the
// synthetic files on the drive. A job's progress follows from its Timeline
// (the time since it started, less any time a hold stopped it, at the
// configured speeds); files appear on the drive as the job passes them. Every function here runs
// with World::mu_ held (writeDriveFile takes it itself).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/url/parse.hpp>

#include "sim/body_fields.h"
#include "sim/world.h"

namespace loomcore::sim {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The order matters: prepareStart walks this list to order a job's files, and that order becomes
// the order of the download course.
const char* const kRoles[] = {"target", "runtime-image", "runtime-cache"};

// An exact, case-sensitive match. A role becomes a directory name in JobFile::relPath, so one that
// is not in kRoles must be turned away before a path is built from it.
bool knownRole(const std::string& r) {
  return std::find(std::begin(kRoles), std::end(kRoles), r) != std::end(kRoles);
}

// Seconds to handle `bytes` at `perSecond`; a speed of 0 or less is instant.
double seconds(std::uint64_t bytes, std::int64_t perSecond) {
  // The division is done in double, so fractions of a second survive: 150,000,000 bytes at
  // 100,000,000 per second give 1.5. An empty file gives 0.0 at any speed.
  return perSecond <= 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(perSecond);
}

// Puts every member in place at the start, so the advance functions just overwrite values and a
// client sees the same set of members in each phase. An empty or foreign id is passed when a fault
// calls for such an answer.
json jobState(const std::string& id) {
  return json{{"jobId", id},       {"status", "running"},      {"message", ""},
              {"error", ""},       {"phase", "queued"},        {"progress", 0},
              {"loaded", false},   {"reused", false},          {"currentBytes", 0},
              {"totalBytes", 0},   {"speedBytesPerSecond", 0}, {"etaSeconds", 0},
              {"currentFile", ""}, {"completedFiles", 0},      {"totalFiles", 0},
              {"estimated", false}};
}

// Reads one artifactFile object of a request.
Status readArtifact(const json& f, std::string& name, std::uint64_t& size, std::string& sha,
                    bool needURL) {
  // The checks run in a fixed order and the first failure is returned. The output parameters are
  // assigned after the last check, so on an error the caller's fields keep their old values.
  if (!f.is_object()) return Status::Error("artifact entries must be objects");
  auto n = needString(f, "name");
  if (!n.ok()) return n.status();
  auto s = needSize(f, "size");
  if (!s.ok()) return s.status();
  auto h = needString(f, "sha256");
  if (!h.ok()) return h.status();
  if (!isSafeName(*n)) return Status::Error("invalid artifact name: " + *n);
  // Digests are compared as text with the ones in drive_ and synthetic_, so a single spelling is
  // accepted: 64 lower-case hex digits.
  if (!isLowerHex(*h, 64)) return Status::Error("invalid sha256 of " + *n);
  if (needURL) {
    auto u = needString(f, "url");
    if (!u.ok()) return u.status();
    // An absolute URI has a scheme and no fragment, so a relative reference or one ending in
    // "#part" does not parse. The scheme is compared as written, which makes "HTTPS" fail too.
    auto parsed = boost::urls::parse_absolute_uri(*u);
    if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) {
      return Status::Error("artifact url must be an absolute https URL: " + *n);
    }
  }
  name = *n;
  size = *s;
  sha = *h;
  return Status::OK();
}

}  // namespace

// The id joins the job counter with 48 random bits. The counter prefix keeps ids distinct even if
// the random parts met: job 10 starts with "job-000a", followed by 12 hex digits. The prefix grows
// beyond four digits after 65535, and even 16 digits fit in the buffer (4 + 16 + 12 + 1 = 33
// characters).
std::string World::newJobIDLocked() {
  // The generator's first output becomes the next state and its second supplies the id's random
  // part. The ids therefore follow from the initial state and the number of jobs, and repeat when
  // those do. The counter is read here before it is incremented below, so seed and prefix use the
  // same number.
  std::mt19937_64 rng(randomState_ ^ nextJob_);
  randomState_ = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "job-%04llx%012llx", static_cast<unsigned long long>(nextJob_++),
                static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  return buf;
}

// Writes a zero-filled sparse file of the file's size. The content cannot
// match the real digest; the digest is remembered instead (see UploadCheck).
Status World::materializeLocked(const JobFile& f) {
  std::error_code ec;
  fs::path path = fs::path(driveRoot_) / fs::path(f.relPath);
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Status::Error("network drive: " + ec.message());
  // The file grows under a side name and is renamed once it has its full size, so a reader of the
  // final path does not meet a half-made file. An older file at that path is replaced by the
  // rename.
  fs::path part = path;
  part += ".part";
  {
    // The block ends the stream's life, and so closes the file, before resize_file and rename work
    // on it by path. Truncating drops what an earlier attempt left, so the later growth yields
    // zeros throughout.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return Status::Error("network drive: cannot create " + f.relPath);
  }
  // Growing an empty file fills it with zeros without writing them one by one. The rename runs
  // only if the resize succeeded, so the one check of ec below covers both steps.
  fs::resize_file(part, f.size, ec);
  if (!ec) fs::rename(part, path, ec);
  if (ec) return Status::Error("network drive: " + ec.message());
  return Status::OK();
}

// Puts a file on the drive as if a download job had finished it: the file itself, its drive_
// record and its synthetic_ pair. The path parts are checked before the lock since that needs no
// shared state; size and sha256 are recorded as given.
Status World::writeDriveFile(const std::string& storagePath, const std::string& role,
                             const std::string& name, std::uint64_t size,
                             const std::string& sha256) {
  if (!isSafeRelativePath(storagePath) || !knownRole(role) || !isSafeName(name)) {
    return Status::Error("invalid drive path");
  }
  MutexLock lock(mu_);
  JobFile f;
  f.role = role;
  f.name = name;
  f.size = size;
  f.sha256 = sha256;
  f.relPath = storagePath + "/" + role + "/" + name;
  Status s = materializeLocked(f);
  if (!s.ok()) return s;
  // Recorded after the file exists, so a failed write leaves both collections as they were. The
  // synthetic_ pair is what later lets finishUpload recognise this content by digest and size.
  drive_[f.relPath] = DriveEntry{size, sha256};
  synthetic_.insert({sha256, size});
  return Status::OK();
}

// Checks the whole request, decides for each file whether it must be fetched, and lays the fetches
// out as a Timeline. The job id is drawn after the last check, so a refused request uses up no job
// number and leaves nothing in jobs_.
Answer World::prepareStart(const std::string& userID, const json& body,
                           const std::optional<Fault>& fault) {
  auto ns = needString(body, "namespace");
  if (!ns.ok()) return errorAnswer(400, ns.status().message());
  if (!isSafeName(*ns)) return errorAnswer(400, "invalid namespace");
  auto storagePath = needString(body, "storagePath");
  if (!storagePath.ok()) return errorAnswer(400, storagePath.status().message());
  if (!isSafeRelativePath(*storagePath)) return errorAnswer(400, "invalid storagePath");
  auto verify = needBool(body, "verifySha256");
  if (!verify.ok()) return errorAnswer(400, verify.status().message());
  auto arts = body.find("artifacts");
  if (arts == body.end() || !arts->is_object()) {
    return errorAnswer(400, "member \"artifacts\" must be an object");
  }
  // Unknown roles must be refused here, because the loop below looks up just the roles in kRoles
  // and would pass over any other without a word.
  for (const auto& [role, list] : arts->items()) {
    if (!knownRole(role)) return errorAnswer(400, "unknown artifact role: " + role);
    if (!list.is_array())
      return errorAnswer(400, "artifacts of role " + role + " must be an array");
  }
  Job job;
  // Model files first, then image archives, then the warm cache.
  for (const std::string role : kRoles) {
    auto found = arts->find(role);
    if (found == arts->end()) continue;
    const json& list = *found;
    for (const auto& entry : list) {
      JobFile f;
      f.role = role;
      Status s = readArtifact(entry, f.name, f.size, f.sha256, true);
      if (!s.ok()) return errorAnswer(400, s.message());
      f.relPath = *storagePath + "/" + role + "/" + f.name;
      auto have = drive_.find(f.relPath);
      std::error_code ec;
      auto onDisk = fs::file_size(fs::path(driveRoot_) / f.relPath, ec);
      // A file is reused only if its drive_ record has the same size and digest and the file on
      // disk has that size too. If it was deleted from disk, file_size sets ec and the file is
      // fetched again. The digest comes from the record because the zero-filled content could not
      // yield it.
      f.fetch = !(have != drive_.end() && have->second.size == f.size &&
                  have->second.sha256 == f.sha256 && !ec && onDisk == f.size);
      job.files.push_back(std::move(f));
    }
  }
  if (fault && fault->kind == Fault::Kind::kNoJobID) {
    json s = jobState("");
    s["message"] = "download accepted";
    return jsonAnswer(200, s);
  }
  job.kind = Job::Kind::kDownload;
  job.id = newJobIDLocked();
  job.userID = userID;
  // Reused files add no segment, and the fetched ones keep the order of job.files;
  // advanceDownloadLocked relies on both. A file of 1,000,000,000 bytes at 100,000,000 per second
  // down and 500,000,000 per second verified adds 10.0 and 2.0 seconds.
  std::vector<Timeline::Segment> segments;
  for (const auto& f : job.files) {
    if (!f.fetch) continue;
    segments.push_back({"downloading", seconds(f.size, settings_.downloadBytesPerSecond)});
    segments.push_back({"verifying", seconds(f.size, settings_.verifyBytesPerSecond)});
  }
  job.course = Timeline(std::move(segments), SteadyClock::now());
  if (fault && fault->kind == Fault::Kind::kJobFails) {
    job.failHalfway = true;
    job.failError = fault->body.empty() ? "sha256 mismatch after download" : fault->body;
  }
  job.state = jobState(job.id);
  // Advancing once before the answer lets it show the first file's phase already. With nothing to
  // fetch the course is empty, so the job succeeds in this very call, or fails in it if
  // failHalfway is set.
  advanceLocked(job, SteadyClock::now());
  // The answer is copied before the job moves into jobs_. A wrong-id fault then changes only the
  // copy, and the job stays reachable under its real id.
  json state = job.state;
  jobs_[job.id] = std::move(job);
  if (fault && fault->kind == Fault::Kind::kWrongJobID) state["jobId"] = Fault::kUnknownJobID;
  return jsonAnswer(200, state);
}

Answer World::imageLoadStart(const std::string& userID, DeviceState& d, const json& body,
                             const std::optional<Fault>& fault) {
  auto storagePath = needString(body, "storagePath");
  if (!storagePath.ok()) return errorAnswer(400, storagePath.status().message());
  if (!isSafeRelativePath(*storagePath)) return errorAnswer(400, "invalid storagePath");
  auto image = needString(body, "image");
  if (!image.ok()) return errorAnswer(400, image.status().message());
  auto imageID = needString(body, "imageId");
  if (!imageID.ok()) return errorAnswer(400, imageID.status().message());
  auto async = needBool(body, "async");
  if (!async.ok()) return errorAnswer(400, async.status().message());
  JobFile f;
  f.role = "runtime-image";
  Status s = readArtifact(body, f.name, f.size, f.sha256, false);
  if (!s.ok()) return errorAnswer(400, s.message());
  f.relPath = *storagePath + "/runtime-image/" + f.name;
  // The archive must have a record of the same size and digest. A download job makes that record
  // after verifying, so a load started earlier gets the 409.
  auto have = drive_.find(f.relPath);
  if (have == drive_.end() || have->second.size != f.size || have->second.sha256 != f.sha256) {
    return errorAnswer(409, "image archive not found on the network drive: " + f.name);
  }
  if (fault && fault->kind == Fault::Kind::kNoJobID) {
    json st = jobState("");
    st["message"] = "image load accepted";
    return jsonAnswer(200, st);
  }
  Job job;
  job.kind = Job::Kind::kImageLoad;
  job.id = newJobIDLocked();
  job.userID = userID;
  // jobPoll compares the serial, so this job can be polled only through the device it was started
  // on. Download jobs leave the field at its default.
  job.serial = d.info.serialNumber;
  // advanceImageLoadLocked knows these segments by index: 0 is the transfer, 1 the loading.
  job.course =
      Timeline({{"transferring", seconds(f.size, settings_.imageTransferBytesPerSecond)},
                {"loading", std::chrono::duration<double>(settings_.imageLoadDuration).count()}},
               SteadyClock::now());
  job.image = *image;
  job.imageID = *imageID;
  // The replaced id stays with the job to its end and is what the device lists for the image after
  // loading.
  if (fault && fault->kind == Fault::Kind::kWrongImageID) {
    job.imageID = "sha256:" + std::string(64, 'e');
  }
  if (fault && fault->kind == Fault::Kind::kJobFails) {
    job.failHalfway = true;
    job.failError = fault->body.empty() ? "docker load failed" : fault->body;
  }
  // advanceImageLoadLocked reads files.front(), so the file has to be in place before the first
  // advance below. It is moved here because its size was still needed for the course.
  job.files.push_back(std::move(f));
  job.state = jobState(job.id);
  advanceLocked(job, SteadyClock::now());
  json state = job.state;
  jobs_[job.id] = std::move(job);
  if (fault && fault->kind == Fault::Kind::kWrongJobID) state["jobId"] = Fault::kUnknownJobID;
  return jsonAnswer(200, state);
}

// An unknown id, another user's job, a job of the other kind and one of another device all get the
// same 404, so the answer does not tell which of them applied.
Answer World::jobPoll(const std::string& userID, const std::string& serial, Job::Kind kind,
                      const std::string& jobID, bool cancel, const std::optional<Fault>& fault) {
  auto it = jobs_.find(jobID);
  if (it == jobs_.end() || it->second.userID != userID || it->second.kind != kind ||
      it->second.serial != serial) {
    return errorAnswer(404, "job not found: " + jobID);
  }
  Job& job = it->second;
  advanceLocked(job, SteadyClock::now());
  // Cancelling comes after the advance: a job whose course had already run out has ended by now
  // and keeps its result. Files it finished before the cancel stay on the drive.
  if (cancel && !job.ended) {
    job.ended = true;
    job.state["status"] = "canceled";
    job.state["message"] = "canceled by request";
    job.state["speedBytesPerSecond"] = 0;
    job.state["etaSeconds"] = 0;
  }
  // Another job's state: one that has just begun, whatever this one's.
  if (fault && fault->kind == Fault::Kind::kWrongJobID) {
    // By this point the real job has been advanced, and cancelled if asked; the fault affects the
    // answer alone.
    return jsonAnswer(200, jobState(Fault::kUnknownJobID));
  }
  return jsonAnswer(200, job.state);
}

// The one way a job moves on. It turns the time into a position on the course, pulls a failing job
// back to its half-way point and lets the function for its kind update the state. A job that has
// ended is frozen, so its final state is repeated at every later poll.
void World::advanceLocked(Job& job, SteadyClock::time_point now) {
  if (job.ended) return;
  Timeline::Position p = job.course.advance(now, [&](const std::string& phase) {
    mu_.assertHeld();  // called within this scope
    return holds_.job(job.userID, job.serial, phase);
  });
  // A heldBy of 0 means that no hold stopped the course.
  if (job.course.heldBy() != 0) noteHeldLocked(job.course.heldBy());
  // A failing job stops half-way through its course.
  const double half = job.course.total() / 2;
  const bool failing = job.failHalfway && p.elapsed >= half;
  if (failing) p = job.course.at(half);
  if (job.kind == Job::Kind::kDownload) {
    advanceDownloadLocked(job, p, failing);
  } else {
    advanceImageLoadLocked(job, p, failing);
  }
}

// Brings the jobs to one common moment, so files and images that are due appear without a poll of
// the job itself. Ended jobs remain in jobs_ and return at advanceLocked's first check.
void World::advanceJobsLocked(SteadyClock::time_point now) {
  for (auto& [id, job] : jobs_) advanceLocked(job, now);
}

// The course has two segments per fetched file: "downloading", "verifying".
void World::advanceDownloadLocked(Job& job, const Timeline::Position& p, bool failing) {
  const auto dl = settings_.downloadBytesPerSecond;
  const auto vf = settings_.verifyBytesPerSecond;
  const double total = job.course.total();
  // Bytes count just the files to fetch, while totalFiles counts the reused ones as well. With
  // three files of which one is present, totalFiles is 3 and completedFiles starts at 1.
  std::uint64_t totalBytes = 0;
  for (const auto& f : job.files) {
    if (f.fetch) totalBytes += f.size;
  }
  json& st = job.state;
  st["totalBytes"] = totalBytes;
  st["totalFiles"] = job.files.size();
  int completed = 0;
  bool current = false;
  std::size_t fetched = 0;  // index among the fetched files
  for (auto& f : job.files) {
    if (!f.fetch) {
      ++completed;
      continue;
    }
    // The third fetched file has index 2 and so owns segments 4 and 5. At segment 5 its download
    // is over and the file is written; at segment 6 it is verified.
    const std::size_t downloading = 2 * fetched++, verifying = downloading + 1;
    if (p.segment > downloading && !f.written) {
      // A poll may come after several segments have passed, so the loop catches up file by file.
      // The written and verified flags make each step happen once.
      Status s = materializeLocked(f);
      if (!s.ok()) {
        // A write error on the real drive ends the job with that error. Files verified earlier
        // keep their records.
        job.ended = true;
        st["status"] = "failed";
        st["error"] = s.message();
        st["message"] = "download failed";
        return;
      }
      f.written = true;
    }
    if (p.segment > verifying && !f.verified) {
      // Simulated verification: the synthetic content stands for a file
      // whose SHA-256 matched; its digest is remembered for the upload.
      f.verified = true;
      // The record is made after verifying and not after writing. Until then imageLoadStart does
      // not find this version of the file and prepareStart would fetch it again.
      drive_[f.relPath] = DriveEntry{f.size, f.sha256};
      synthetic_.insert({f.sha256, f.size});
    }
    if (f.verified) {
      ++completed;
    } else if (!current) {
      // The first file not yet verified is the one shown as current; those behind it are still
      // waiting.
      current = true;
      const bool isVerifying = p.segment == verifying;
      const auto speed = isVerifying ? vf : dl;
      st["phase"] = isVerifying ? "verifying" : "downloading";
      st["currentFile"] = f.name;
      // Seconds into the segment times the speed: 4 s at 100,000,000 per second show 400,000,000
      // bytes. The minimum keeps rounding from showing more than the file holds.
      st["currentBytes"] = static_cast<std::uint64_t>(
          std::min<double>(static_cast<double>(f.size), p.into * static_cast<double>(speed)));
      st["speedBytesPerSecond"] = speed;
      st["message"] = std::string(isVerifying ? "verifying " : "downloading ") + f.name;
    }
  }
  st["completedFiles"] = completed;
  // This has to come before the completion test. An empty course has its end at segment 0, so a
  // failing job with nothing to fetch would otherwise be reported as succeeded.
  if (failing) {
    job.ended = true;
    st["status"] = "failed";
    st["error"] = job.failError;
    st["message"] = "download failed";
    st["speedBytesPerSecond"] = 0;
    st["etaSeconds"] = 0;
    return;
  }
  if (p.segment >= job.course.size()) {
    job.ended = true;
    st["status"] = "succeeded";
    st["phase"] = "completed";
    st["progress"] = 100;
    // True only if no file at all was fetched; one fetched file among several reused ones makes it
    // false.
    st["reused"] = fetched == 0;
    st["message"] = fetched > 0 ? "artifacts downloaded and verified" : "artifacts already present";
    st["currentFile"] = "";
    st["currentBytes"] = 0;
    st["speedBytesPerSecond"] = 0;
    st["etaSeconds"] = 0;
    st["estimated"] = false;
    return;
  }
  // The cast drops the fraction and the cap keeps 100 for a job that has succeeded: 11.95 of 12 s
  // gives 99. The remaining time is rounded up, so those last 0.05 s show as 1 and not as 0.
  st["progress"] = total > 0 ? std::min(99, static_cast<int>(100.0 * p.elapsed / total)) : 0;
  st["etaSeconds"] = static_cast<std::int64_t>(std::ceil(total - p.elapsed));
  st["estimated"] = true;
}

// The course: "transferring" the archive from the drive, then "loading".
void World::advanceImageLoadLocked(Job& job, const Timeline::Position& p, bool failing) {
  const JobFile& f = job.files.front();
  const double total = job.course.total();
  json& st = job.state;
  st["totalBytes"] = f.size;
  st["totalFiles"] = 1;
  st["currentFile"] = f.name;
  // Loading a delta archive needs the layers of its base image.
  if (!failing && p.segment >= 1 && !job.baseChecked) {
    // Checked once, when loading begins and not when the job starts, so a base image that arrives
    // during the transfer still counts. An image without an entry in baseImages_ needs no base;
    // for one with an entry, a device that has been removed counts as lacking it.
    job.baseChecked = true;
    auto base = baseImages_.find(job.image);
    DeviceState* d = findDeviceLocked(job.userID, job.serial);
    if (base != baseImages_.end() && (d == nullptr || d->images.count(base->second) == 0)) {
      job.ended = true;
      st["status"] = "failed";
      st["phase"] = "loading";
      st["error"] = "base image " + base->second + " of " + job.image + " is not loaded";
      st["message"] = "image load failed";
      st["speedBytesPerSecond"] = 0;
      return;
    }
  }
  if (failing) {
    job.ended = true;
    st["status"] = "failed";
    st["error"] = job.failError;
    st["message"] = "image load failed";
    st["speedBytesPerSecond"] = 0;
    return;
  }
  if (p.segment >= job.course.size()) {
    job.ended = true;
    st["status"] = "succeeded";
    st["phase"] = "loaded";
    st["progress"] = 100;
    st["loaded"] = true;
    st["completedFiles"] = 1;
    st["currentBytes"] = f.size;
    st["speedBytesPerSecond"] = 0;
    st["etaSeconds"] = 0;
    st["estimated"] = false;
    st["message"] = "image loaded";
    // The image becomes visible to deploy at this point. If the device was removed in the meantime
    // the job still succeeds, and there is nowhere to record the image.
    if (DeviceState* d = findDeviceLocked(job.userID, job.serial))
      d->images[job.image] = job.imageID;
    return;
  }
  if (p.segment == 0) {
    st["phase"] = "transferring";
    st["message"] = "transferring " + f.name;
    st["currentBytes"] = static_cast<std::uint64_t>(
        std::min<double>(static_cast<double>(f.size),
                         p.into * static_cast<double>(settings_.imageTransferBytesPerSecond)));
    st["speedBytesPerSecond"] = settings_.imageTransferBytesPerSecond;
  } else {
    // The archive has arrived in full, so its whole size is shown with no speed while the loading
    // time runs.
    st["phase"] = "loading";
    st["message"] = "loading image " + job.image;
    st["currentBytes"] = f.size;
    st["speedBytesPerSecond"] = 0;
  }
  // A course of no length that has not ended shows 99 here, where a download shows 0; in both, the
  // test avoids a division by zero.
  st["progress"] = total > 0 ? std::min(99, static_cast<int>(100.0 * p.elapsed / total)) : 99;
  st["etaSeconds"] = static_cast<std::int64_t>(std::ceil(total - p.elapsed));
  st["estimated"] = true;
}

}  // namespace loomcore::sim
