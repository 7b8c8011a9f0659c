// upload_leg: one whole deployment run, in this process, against a running
// model-host simulator, with the pinned documents cut down to the COUNT
// largest model files, so that the run's upload leg streams exactly those
// files from the network drive. Prints the upload leg's figures: bytes,
// seconds, throughput, this process's CPU seconds during the leg, the
// record-file rewrites during the leg, and the process's peak resident
// memory. Then one tab-separated "file" line per uploaded file (drive
// path, name, size, sha256) for upload_leg.sh to send the same files with curl -F.
// Single run; the figures are for reading, not for tests.
//
// With "production" after COUNT every interval keeps its production value,
// and the run's job polls and service-progress ticks are counted: the waits
// they mandate are the floor of the run's wall time.
//
//   upload_leg SIM_URL SERIAL USER DRIVE DATADIR COUNT [production]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/effects.h"
#include "core/package.h"
#include "core/tasks.h"
#include "host/devices.h"
#include "host/host_client.h"
#include "pipeline/artifact_jobs.h"
#include "pipeline/pipeline_env.h"
#include "pipeline/runner.h"
#include "records/record_json.h"
#include "records/store.h"

namespace {

using namespace loomcore;
using Clock_ = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The upload leg as the run sees it: from the start of its first upload to
// the end of its last.
struct Leg {
  std::mutex mu;
  bool started = false;
  Clock_::time_point begin, end;
  double cpuBegin = 0, cpuEnd = 0;
  std::int64_t bytes = 0;
  int uploads = 0;
  std::atomic<bool> inUpload{false};
  std::atomic<long> writesDuring{0};
  std::atomic<long> writesAll{0};
  std::atomic<long> jobPolls{0};
  std::atomic<long> serviceTicks{0};
};

class CountingFileSystem : public FileSystem {
 public:
  CountingFileSystem(std::unique_ptr<FileSystem> real, Leg& l) : real_(std::move(real)), leg_(l) {}
  Result<std::unique_ptr<ReadableFile>> openRead(const std::string& path) override {
    return real_->openRead(path);
  }
  Result<std::string> readFile(const std::string& path) override { return real_->readFile(path); }
  Status makeDirs(const std::string& path, unsigned mode) override {
    return real_->makeDirs(path, mode);
  }
  Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) override {
    ++leg_.writesAll;
    if (leg_.inUpload) ++leg_.writesDuring;
    return real_->writeFileAtomic(path, data, mode);
  }
  Status removeFile(const std::string& path) override { return real_->removeFile(path); }

 private:
  std::unique_ptr<FileSystem> real_;
  Leg& leg_;
};

class TimedHost : public HostService {
 public:
  TimedHost(std::shared_ptr<HostService> real, Leg& l) : real_(std::move(real)), leg_(l) {}
  Result<nlohmann::json> getHost(const ContextPtr& ctx, std::string_view path,
                                 std::string_view user) override {
    if (path.find("/artifacts/prepare/") != std::string_view::npos ||
        path.find("/images/load/") != std::string_view::npos) {
      ++leg_.jobPolls;
    }
    if (path.find("/services/progress") != std::string_view::npos) ++leg_.serviceTicks;
    return real_->getHost(ctx, path, user);
  }
  Result<nlohmann::json> postHost(const ContextPtr& ctx, std::string_view path,
                                  const nlohmann::ordered_json& body, std::string_view user,
                                  bool wantResult) override {
    return real_->postHost(ctx, path, body, user, wantResult);
  }
  Status deleteHost(const ContextPtr& ctx, std::string_view path, std::string_view user) override {
    return real_->deleteHost(ctx, path, user);
  }
  Result<UploadAnswer> uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                       std::string_view user,
                                       const std::vector<MultipartField>& fields,
                                       const MultipartFile& file,
                                       std::size_t errorBodyLimit) override {
    {
      std::lock_guard lock(leg_.mu);
      if (!leg_.started) {
        leg_.started = true;
        leg_.begin = Clock_::now();
        leg_.cpuBegin = cpuSeconds();
      }
    }
    leg_.inUpload = true;
    auto answer = real_->uploadMultipart(ctx, path, user, fields, file, errorBodyLimit);
    leg_.inUpload = false;
    std::lock_guard lock(leg_.mu);
    leg_.end = Clock_::now();
    leg_.cpuEnd = cpuSeconds();
    ++leg_.uploads;
    for (const MultipartField& f : fields) {
      if (f.name == "size") leg_.bytes += std::stoll(f.value);
    }
    return answer;
  }

 private:
  std::shared_ptr<HostService> real_;
  Leg& leg_;
};

// The manifest with only its `count` largest files, in their own order.
std::string largestFiles(std::string_view manifest, std::size_t count) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(manifest);
  std::vector<std::int64_t> sizes;
  for (const auto& f : doc["files"]) sizes.push_back(f["size"].get<std::int64_t>());
  std::sort(sizes.rbegin(), sizes.rend());
  count = std::min(count, sizes.size());
  std::int64_t floor = sizes[count - 1];
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const auto& f : doc["files"]) {
    if (kept.size() < count && f["size"].get<std::int64_t>() >= floor) kept.push_back(f);
  }
  doc["files"] = kept;
  return doc.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "production")) {
    std::cerr << "usage: upload_leg SIM_URL SERIAL USER DRIVE DATADIR COUNT [production]\n";
    return 2;
  }
  const std::string simURL = argv[1], serial = argv[2], user = argv[3], drive = argv[4],
                    dataDir = argv[5];
  const std::size_t count = std::stoul(argv[6]);

  Leg l;
  PinnedDocuments docs = builtinDocuments();
  const std::string manifest = largestFiles(docs.modelManifest, count);
  docs.modelManifest = manifest;

  auto env = std::make_unique<PipelineEnv>();
  env->docs = docs;
  env->profile = parseProfile(docs.profile).value();
  env->distribution = parseDistribution(docs.distribution).value();
  env->networkDriveRoot = drive;
  // Production intervals, except the waits around the upload leg, which
  // only make the run longer.
  const bool production = argc == 8;
  if (!production) {
    env->timings.jobPollInterval = std::chrono::milliseconds(200);
    env->timings.servicePollInterval = std::chrono::milliseconds(200);
    env->timings.probeInterval = std::chrono::milliseconds(200);
  }
  env->client = std::make_shared<TimedHost>(
      std::make_shared<HostClient>(simURL, env->timings.hostExchangeLimit), l);
  env->store = std::make_unique<RecordStore>(
      dataDir, std::make_unique<CountingFileSystem>(makeRealFileSystem(), l), makeRealClock(),
      makeRealRandom());
  env->tasks = std::make_shared<ThreadTaskRunner>();
  // As the service's store: a run's progress saved in the background.
  env->store->saveInBackground(env->tasks);
  // OTHER_RECORDS: that many records of another user, 150 log entries
  // each, in the store before the run, as on a box with a long history.
  if (const char* other = std::getenv("OTHER_RECORDS"); other != nullptr && std::atoi(other) > 0) {
    std::vector<deploymentRecord> records(static_cast<std::size_t>(std::atoi(other)));
    for (std::size_t i = 0; i < records.size(); ++i) {
      deploymentRecord& r = records[i];
      r.ID = *newRecordID(*env->store);
      r.UserID = "someone-else";
      r.SerialNumber = "SN-OTHER-" + std::to_string(i);
      r.Status = "succeeded";
      r.Stage = "ready";
      for (std::size_t k = 0; k < kMaxRecordLogs; ++k) {
        addRecordLog(*env->store, r, "传输模型文件 " + std::to_string(k) + "/123");
      }
    }
    std::vector<const deploymentRecord*> list;
    for (const deploymentRecord& r : records) list.push_back(&r);
    if (!env->store->fs().makeDirs(dataDir, 0700).ok() ||
        !env->store->fs()
             .writeFileAtomic(recordsPath(*env->store), encodeSavedRecords(list), 0600)
             .ok() ||
        !env->store->load().ok()) {
      std::cerr << "could not fill the store\n";
      return 1;
    }
    std::printf("store: %zu other records\n", records.size());
  }

  auto device = selectedDevice(*env->client, Context::Background(), user, serial);
  if (!device.ok()) {
    std::cerr << "device: " << device.status().message() << "\n";
    return 1;
  }
  const auto runStart = Clock_::now();
  auto queued = queueRecord(*env, user, "modelscope", package::kDefaultContextLength, *device, {});
  if (!queued.ok()) {
    std::cerr << "queue: " << queued.status().message() << "\n";
    return 1;
  }
  static_cast<ThreadTaskRunner&>(*env->tasks).waitIdle();
  const double runSeconds = std::chrono::duration<double>(Clock_::now() - runStart).count();
  deploymentRecord r = getRecord(*env->store, queued->ID, user).value();

  const double seconds = std::chrono::duration<double>(l.end - l.begin).count();
  const double gb = static_cast<double>(l.bytes) / 1e9;
  std::printf("run: %s in %.1f s (%s)\n", r.Status.c_str(), runSeconds, r.Error.c_str());
  std::printf("upload leg: %d files, %lld bytes, %.2f s, %.1f MiB/s\n", l.uploads,
              static_cast<long long>(l.bytes), seconds,
              static_cast<double>(l.bytes) / seconds / 1048576.0);
  std::printf("cpu: %.2f s in the leg, %.3f s/GB\n", l.cpuEnd - l.cpuBegin,
              (l.cpuEnd - l.cpuBegin) / gb);
  std::printf("record-file rewrites: %ld in the leg (%.1f per GB), %ld in the run\n",
              l.writesDuring.load(), static_cast<double>(l.writesDuring.load()) / gb,
              l.writesAll.load());
  std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(peakResidentKiB()) / 1024.0);
  const double floor = static_cast<double>(l.jobPolls.load()) *
                           std::chrono::duration<double>(env->timings.jobPollInterval).count() +
                       static_cast<double>(l.serviceTicks.load()) *
                           std::chrono::duration<double>(env->timings.servicePollInterval).count();
  std::printf(
      "waits: %ld job polls, %ld service ticks: floor %.1f s; floor + upload leg %.1f s; run %.1f "
      "s\n",
      l.jobPolls.load(), l.serviceTicks.load(), floor, floor + seconds, runSeconds);
  if (r.Status != "succeeded") return 1;

  auto files = modelArtifacts(env->distribution, docs.modelManifest, "modelscope").value();
  const std::string root = networkRoot(*env);
  for (const artifactFile& f : files) {
    std::printf("file\t%s/target/%s\t%s\t%lld\t%s\n", root.c_str(), f.Name.c_str(), f.Name.c_str(),
                static_cast<long long>(f.Size), f.SHA256.c_str());
  }
  std::printf("namespace\t%s\n", env->distribution.Namespace.c_str());
  return 0;
}
