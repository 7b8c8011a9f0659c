// Artifact preparation: the host status checks, the one download job into
// the network drive, the uploads of missing model files, the image loads and
// the warm-cache restore, in that order. Runs on the deployment run's task
// and keeps no state between calls; the record is written only through the
// store's writers, so its lock is never held across a host request.
#include "pipeline/prepare.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "core/json_members.h"
#include "core/text.h"
#include "host/host_json.h"
#include "host/host_paths.h"
#include "pipeline/artifact_jobs.h"
#include "pipeline/bands.h"
#include "pipeline/progress.h"
#include "pipeline/texts.h"
#include "records/store.h"

namespace loomcore {
namespace {

using nlohmann::json;
// Request bodies keep their members in the order written: the host's
// protocol fixes the order of an artifact file's members.
using requestBody = nlohmann::ordered_json;

// An absolute directory other than the file-system root.
bool validRoot(const std::string& root) {
  // The empty test has to come first, as front() on an empty string is undefined. The comparison
  // uses the cleaned path, so any other spelling that cleans to "/" is refused too.
  return !root.empty() && root.front() == '/' && cleanFilePath(root) != "/";
}

// The device's answer about one image.
struct ImageStatus {
  // Not enough alone: both places that judge an image also compare `ImageID` with the pinned one,
  // so a ready image with another id does not pass.
  bool Ready = false;
  std::string ImageID;
};

// Takes over just what a download needs. The image name, its id and the base archive stay behind
// and are used by the status and load requests.
artifactFile downloadEntry(const runtimeArchive& a) {
  return artifactFile{a.Name, a.Size, a.SHA256, a.URL};
}

// Keeps the order of `files`. Starting from array() makes an empty input come out as [] where a
// default value would be null.
requestBody artifactList(const std::vector<artifactFile>& files) {
  requestBody list = requestBody::array();
  for (const artifactFile& f : files) list.push_back(toJSON(f));
  return list;
}

// One pipeline run's host calls for one device and user.
class Preparation {
 public:
  Preparation(PipelineEnv& env, const ContextPtr& ctx, std::string_view serial,
              std::string_view userID)
      : env_(env), store_(*env.store), ctx_(ctx), serial_(serial), userID_(userID) {}

  Result<std::string> run(std::string_view hub);

 private:
  // Adds the run's context and user to the request, so the steps below only supply a path and a
  // body.
  Result<json> post(const std::string& path, const requestBody& request) {
    return env_.client->postHost(ctx_, path, request, userID_, true);
  }

  Result<artifactStatus> modelStatus(const std::vector<artifactFile>& files,
                                     artifactStatus st = {});
  Result<ImageStatus> imageStatusOf(const runtimeArchive& a);
  // Loaded with the pinned id, where a 404 answer counts as not loaded.
  Result<bool> imagePresent(const runtimeArchive& a);
  Result<artifactJob> startJob(const std::string& path, const requestBody& request);
  Status transferModelFiles(const std::vector<artifactFile>& files, artifactStatus& st);
  Status loadImage(const runtimeArchive& a);
  Status restoreCache(const runtimeCache& cache);

  PipelineEnv& env_;
  RecordStore& store_;
  // A reference to the caller's pointer, so the object must not outlive the call that made it; the
  // serial and user id are copied.
  const ContextPtr& ctx_;
  const std::string serial_;
  const std::string userID_;
};

Result<artifactStatus> Preparation::modelStatus(const std::vector<artifactFile>& files,
                                                artifactStatus st) {
  const requestBody request = {{"namespace", env_.distribution.Namespace},
                               {"artifacts", {{"target", artifactList(files)}}},
                               {"verifySha256", true}};
  Result<json> answer = post(hostpath::artifactsStatus(serial_), request);
  if (!answer.ok()) return answer.status();
  if (Status s = mergeArtifactStatus(*answer, &st); !s.ok()) return s;
  return st;
}

Result<ImageStatus> Preparation::imageStatusOf(const runtimeArchive& a) {
  Result<json> answer =
      post(hostpath::imagesStatus(serial_), {{"image", a.Image}, {"imageId", a.ImageID}});
  if (!answer.ok()) return answer.status();
  ImageStatus st;
  Status s = JsonMembers(*answer, JsonWording::kHostAnswer, "image status")
                 .flag("ready", &st.Ready)
                 .text("imageId", &st.ImageID)
                 .status();
  if (!s.ok()) return s;
  return st;
}

Result<bool> Preparation::imagePresent(const runtimeArchive& a) {
  Result<ImageStatus> st = imageStatusOf(a);
  if (!st.ok()) {
    // The host answers 404 for an image it does not know.
    if (st.status().isNotFound()) return false;
    return st.status();
  }
  return st->Ready && equalFoldASCII(st->ImageID, a.ImageID);
}

Result<artifactJob> Preparation::startJob(const std::string& path, const requestBody& request) {
  Result<json> answer = post(path, request);
  if (!answer.ok()) return answer.status();
  artifactJob job;
  if (Status s = mergeArtifactJob(*answer, &job); !s.ok()) return s;
  return job;
}

Status Preparation::transferModelFiles(const std::vector<artifactFile>& files, artifactStatus& st) {
  std::set<std::string> missing;
  for (const std::string& m : st.Missing) missing.insert(cleanFilePath(m));
  auto wanted = [&missing](const artifactFile& f) {
    return missing.empty() || missing.count(cleanFilePath("target/" + f.Name)) > 0;
  };

  // The uploads are timed together, over every file still to send.
  std::int64_t legBytes = 0;
  for (const artifactFile& f : files) {
    if (wanted(f)) legBytes += f.Size;
  }
  UploadLegMeter leg(store_.clock().now(), legBytes);

  const std::size_t n = files.size();
  const std::string total = std::to_string(n);
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    const artifactFile& f = files[i];
    if (!wanted(f)) continue;
    const std::string position = std::to_string(i + 1);
    const std::string message =
        std::string(kTransferringFileMessage) + position + "/" + total + "：" + f.Name;
    const auto count = static_cast<std::int64_t>(n);
    const auto index = static_cast<std::int64_t>(i);
    // One change: the step, its message and the file's figures.
    progress(store_, stages::kTransferring, index * 100 / count, message, [&](deploymentRecord& r) {
      r.CurrentFile = f.Name;
      r.TotalFiles = count;
      r.CompletedFiles = index;
      r.CurrentBytes = 0;
      r.TotalBytes = f.Size;
      // The figures of the download job say nothing about this transfer;
      // the uploads measure their own, over all files together, so later
      // files keep the figures the leg had.
      if (first) {
        r.SpeedBytesPerSecond = 0;
        r.ETASeconds = 0;
      }
    });
    first = false;
    if (Status s = uploadModelFile(env_, ctx_, serial_, userID_, f, &leg); !s.ok()) return s;
    // The counters say what was done: the file is sent.
    progress(store_, stages::kTransferring, (index * 100 + 100) / count,
             std::string(kTransferredFileMessage) + position + "/" + total,
             [&](deploymentRecord& r) {
               r.CompletedFiles = index + 1;
               r.CurrentBytes = r.TotalBytes;
             });
  }
  // Nothing moves any more until the next stage brings its own figures.
  updateCurrentRecord(store_, [](deploymentRecord& r) {
    r.SpeedBytesPerSecond = 0;
    r.ETASeconds = 0;
  });

  Result<artifactStatus> after = modelStatus(files, st);
  if (!after.ok()) return after.status();
  st = std::move(after).value();
  if (!st.Ready) {
    std::string list;
    for (const std::string& m : st.Missing) {
      if (!list.empty()) list += ' ';
      list += m;
    }
    return Status::Error("device model files are incomplete: [" + list + "]");
  }
  // The directory handed to the service comes from this answer now.
  if (!validRoot(st.Root)) return Status::Error("Host returned an invalid model directory");
  return Status::OK();
}

Status Preparation::loadImage(const runtimeArchive& a) {
  // The stage begins before its job answers, so that the figures of the
  // uploads do not stand for a load that has not started.
  progress(store_, stages::kLoading, 0, kImageLoadMessage);
  const requestBody request = {{"storagePath", env_.distribution.StoragePath},
                               {"image", a.Image},
                               {"imageId", a.ImageID},
                               {"name", a.Name},
                               {"size", a.Size},
                               {"sha256", a.SHA256},
                               {"async", true}};
  Result<artifactJob> job = startJob(hostpath::imagesLoad(serial_), request);
  if (!job.ok()) return job.status();
  if (Status s = waitArtifactJob(env_, ctx_, hostpath::imagesLoadJobPrefix(serial_), userID_,
                                 kImageLoadLabel, std::move(job).value());
      !s.ok()) {
    return s;
  }
  Result<ImageStatus> st = imageStatusOf(a);
  if (!st.ok()) return st.status();
  if (!st->Ready || !equalFoldASCII(st->ImageID, a.ImageID)) {
    return Status::Error("imported runtime image ID does not match the pinned image");
  }
  return Status::OK();
}

Status Preparation::restoreCache(const runtimeCache& cache) {
  progressAfterNote(store_, kCacheMessage, stages::kRestoringCache, 0, kCacheRestoreMessage);
  const requestBody request = {{"storagePath", env_.distribution.StoragePath},
                               {"serviceId", env_.profile.ServiceID},
                               {"name", cache.Name},
                               {"size", cache.Size},
                               {"sha256", cache.SHA256},
                               {"fingerprint", cache.Fingerprint},
                               {"runtimeImageSha256", cache.RuntimeImageSHA256}};
  Result<json> answer = post(hostpath::cacheRestore(serial_), request);
  if (!answer.ok()) return answer.status();
  bool restored = false;
  bool reused = false;
  Status s = JsonMembers(*answer, JsonWording::kHostAnswer, "cache restore")
                 .flag("restored", &restored)
                 .flag("reused", &reused)
                 .status();
  if (!s.ok()) return s;
  if (!restored && !reused) return Status::Error("Host did not confirm warm-cache restoration");
  return Status::OK();
}

Result<std::string> Preparation::run(std::string_view hub) {
  progress(store_, stages::kChecking, 40, kCheckingFilesMessage);
  Result<std::vector<artifactFile>> files =
      modelArtifacts(env_.distribution, env_.docs.modelManifest, hub);
  if (!files.ok()) return files.status();
  Result<RuntimeArtifactSet> runtime = runtimeArtifacts(env_.distribution, hub);
  if (!runtime.ok()) return runtime.status();
  const runtimeArchive& image = runtime->Runtime;

  Result<artifactStatus> status = modelStatus(*files);
  if (!status.ok()) return status.status();
  artifactStatus st = std::move(status).value();
  if (!validRoot(st.Root)) return Status::Error("Host returned an invalid model directory");

  // The archives to load, base first.
  std::vector<const runtimeArchive*> loadList;
  Result<bool> present = imagePresent(image);
  if (!present.ok()) return present.status();
  if (!*present) {
    if (image.Base) {
      Result<bool> basePresent = imagePresent(*image.Base);
      if (!basePresent.ok()) return basePresent.status();
      if (!*basePresent) loadList.push_back(image.Base.get());
    }
    loadList.push_back(&image);
  }
  progress(store_, stages::kChecking, 100, kCheckedFilesMessage);

  // The warm cache is always asked for: the host reuses what the drive holds.
  requestBody artifacts = requestBody::object();
  const runtimeCache& cache = runtime->Cache;
  artifacts["runtime-cache"] =
      artifactList({artifactFile{cache.Name, cache.Size, cache.SHA256, cache.URL}});
  if (!st.Ready) artifacts["target"] = artifactList(*files);
  if (!loadList.empty()) {
    std::vector<artifactFile> archives;
    for (const runtimeArchive* a : loadList) archives.push_back(downloadEntry(*a));
    artifacts["runtime-image"] = artifactList(archives);
  }
  progressAfterNote(store_, kDownloadSourceMessage, stages::kDownloading, 0, kDownloadMessage);
  Result<artifactJob> download =
      startJob(hostpath::artifactsPrepare(), {{"namespace", env_.distribution.Namespace},
                                              {"storagePath", env_.distribution.StoragePath},
                                              {"artifacts", artifacts},
                                              {"verifySha256", true}});
  if (!download.ok()) return download.status();
  if (Status s = waitArtifactJob(env_, ctx_, hostpath::artifactsPrepareJobPrefix(), userID_,
                                 kDownloadLabel, std::move(download).value());
      !s.ok()) {
    return s;
  }

  progress(store_, stages::kTransferring, 0, kTransferMessage);
  if (!st.Ready) {
    if (Status s = transferModelFiles(*files, st); !s.ok()) return s;
  }
  progress(store_, stages::kTransferring, 100, kModelFilesReady);

  for (const runtimeArchive* a : loadList) {
    if (Status s = loadImage(*a); !s.ok()) return s;
  }
  progress(store_, stages::kLoading, 100, kImageReady);

  if (Status s = restoreCache(runtime->Cache); !s.ok()) return s;
  progress(store_, stages::kRestoringCache, 100, kCacheReady);
  return cleanFilePath(st.Root + "/target");
}

}  // namespace

Result<std::string> preparePublicArtifacts(PipelineEnv& env, const ContextPtr& ctx,
                                           std::string_view serial, std::string_view userID,
                                           std::string_view hub) {
  return Preparation(env, ctx, serial, userID).run(hub);
}

}  // namespace loomcore
