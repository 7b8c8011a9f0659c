// Tests of artifact preparation with the small test documents: over the
// scripted host service (what is asked in which order, what is reused, which
// files are sent, the error texts and the record's course), and end to end
// against the model-host simulator, whose uploads check size and SHA-256.
#include "pipeline/prepare.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/validate.h"
#include "core/hex.h"
#include "host/host_client.h"
#include "host/host_paths.h"
#include "pipeline/artifact_jobs.h"
#include "pipeline/test_documents.h"
#include "pipeline/test_env.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;
using testing::TestEnv;
using Answer = FakeHostService::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

// Every request a test makes goes out for this one user and device, and the record under kRecord
// is what the progress checks read. kRoot has no trailing slash, so a test that wants one adds it
// itself.
constexpr char kUser[] = "user-1";
constexpr char kSerial[] = "SN-1";
constexpr char kRecord[] = "rec-1";
constexpr char kRoot[] = "/var/lib/tdw/ns";

ContextPtr bg() { return Context::Background(); }

// Upper-cases the whole id, the "sha256:" prefix included, so a match proves that the entire text
// is compared without regard to case. The lambda takes unsigned char because std::toupper is
// undefined for negative values, which a plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The start-up checks of the real documents live above this floor; these
// are the agreements the pipeline relies on.
TEST(SmallDocumentsTest, AgreeWithEachOtherAsThePinnedOnesMust) {
  // The small documents stand in for the pinned ones in every test below, so a disagreement among
  // them would show up there as a puzzling failure of the pipeline. This test finds it first, at
  // the value that is out of step.
  TestEnv t(testing::smallDocuments());
  const distribution& dist = t.env->distribution;
  const profile& prof = t.env->profile;
  ASSERT_TRUE(valid(dist).ok()) << valid(dist).message();
  const ModelManifest manifest = parseModelManifest(t.env->docs.modelManifest).value();
  std::int64_t bytes = 0;
  for (const auto& f : manifest.Files) bytes += f.Size;
  EXPECT_EQ(static_cast<std::int64_t>(manifest.Files.size()), prof.ModelFileCount);
  EXPECT_EQ(bytes, prof.ModelBytes);
  EXPECT_EQ(manifest.Repository, prof.Model);
  EXPECT_EQ(manifest.Repository, dist.Sources.at("huggingface").Repository);
  EXPECT_EQ(manifest.Revision, dist.Sources.at("huggingface").Revision);
  EXPECT_EQ(dist.Runtime.Image, prof.Image);
  EXPECT_EQ(dist.Runtime.ImageID, prof.ImageID);
  // The image id carries the prefix "sha256:", which is 7 characters long, while the cache entry
  // holds the bare hex digest; substr(7) brings the two to the same form.
  EXPECT_EQ(dist.Cache.RuntimeImageSHA256, prof.ImageID.substr(7));
  EXPECT_EQ(sha256Hex(t.env->docs.modelManifest), prof.ModelManifestSHA256);
  // Every file the documents describe is zero-filled, so tests can write it.
  for (const auto& f : manifest.Files) {
    // The digest is computed over as many zero bytes as the manifest states. If a size is changed
    // in the test documents, its SHA-256 has to change with it, or this check fails.
    EXPECT_EQ(f.SHA256, sha256Hex(std::string(static_cast<std::size_t>(f.Size), '\0'))) << f.Path;
  }
  const runtimeArchive* archives[] = {&dist.Runtime, dist.Runtime.Base.get()};
  for (const runtimeArchive* a : archives) {
    EXPECT_EQ(a->SHA256, sha256Hex(std::string(static_cast<std::size_t>(a->Size), '\0')))
        << a->Name;
  }
  EXPECT_EQ(dist.Cache.SHA256,
            sha256Hex(std::string(static_cast<std::size_t>(dist.Cache.Size), '\0')));

  for (std::string hub : {"modelscope", "huggingface"}) {
    SCOPED_TRACE(hub);
    const std::vector<artifactFile> files =
        modelArtifacts(dist, t.env->docs.modelManifest, hub).value();
    // Later tests write the count out as "/8" and name files by place: index 5 here is the file
    // reported there as "6/8". Adding or reordering model files in the test documents therefore
    // breaks those texts too.
    ASSERT_EQ(files.size(), 8u);
    EXPECT_EQ(files[5].Name, "tokenizer__tokenizer.json");
    EXPECT_EQ(files[6].Name, "vision__encoder__weights.safetensors");
    const RuntimeArtifactSet runtime = runtimeArtifacts(dist, hub).value();
    ASSERT_TRUE(runtime.Runtime.Base != nullptr);
    EXPECT_FALSE(runtime.Runtime.Base->URL.empty());
  }
}

// Each test gets a fresh environment with a scripted host, a running record and an empty drive
// directory. The helpers queue the host's answers, prepare() makes the call, and the test then
// compares the requests the host saw and the record left behind. Table tests build one more
// environment per case, so that no answer or request carries over from one case to the next.
class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() : t_(testing::smallDocuments()) {
    // The process id and the test's name keep the directories of tests running at the same time
    // apart. Nothing is created here; a test that needs model files calls writeDriveFiles().
    drive_ = std::filesystem::temp_directory_path() /
             ("prepare_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that was cut short may have left a directory of the
    // same name; its files must not count as this test's.
    std::filesystem::remove_all(drive_);
    t_.env->networkDriveRoot = drive_.string();
    // The expected files and archives are derived with the same functions that the preparation
    // uses, from the same documents and for the same source that prepare() passes. Were the
    // sources to differ, the URL comparisons would fail.
    files_ = modelArtifacts(dist(), t_.env->docs.modelManifest, "modelscope").value();
    runtime_ = runtimeArtifacts(dist(), "modelscope").value();
    addRecord();
  }
  ~PrepareTest() override { std::filesystem::remove_all(drive_); }

  const distribution& dist() { return t_.env->distribution; }
  const runtimeArchive& image() { return runtime_.Runtime; }
  const runtimeArchive& base() { return *runtime_.Runtime.Base; }

  void addRecord() {
    deploymentRecord r;
    r.ID = kRecord;
    r.UserID = kUser;
    r.Status = kStatusDeploying;
    testing::putRunningRecord(*t_.env->store, r);
  }
  // Returns a copy, so a record taken in the middle of a run keeps its figures while the run goes
  // on. The record must exist, since the result of find is dereferenced unchecked.
  deploymentRecord record() { return *t_.env->store->find(kRecord); }
  // The transfer figures the download job left on the record.
  void leftByDownloadJob() {
    // Any value but 0 would serve: the tests look for 0 afterwards, and only a nonzero start shows
    // that something reset the figures.
    testing::editRecord(*t_.env->store, kRecord, [](deploymentRecord& r) {
      r.SpeedBytesPerSecond = 999;
      r.ETASeconds = 999;
    });
  }
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const auto& l : record().Logs) out.push_back(l.message);
    return out;
  }

  // The model files on the drive, zero-filled as the test documents say.
  void writeDriveFiles() {
    // The names are written flat below "target", the same prefix transferModelFiles puts before a
    // name when it looks it up among the missing files.
    std::filesystem::path dir = std::filesystem::path(networkRoot(*t_)) / "target";
    std::filesystem::create_directories(dir);
    for (const artifactFile& f : files_) {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before anything reads it. The string of zeros is a temporary as well and lives just as
      // long, which keeps the data pointer valid during the write.
      std::ofstream((dir / f.Name).string(), std::ios::binary)
          .write(std::string(static_cast<std::size_t>(f.Size), '\0').data(), f.Size);
    }
  }

  // ---- scripted answers ----
  void modelStatus(json answer) {
    // Answers scripted for the same method and path are given out in the order they were queued. A
    // test that reaches the uploads therefore calls this twice: first for the check that opens the
    // run, then for the one after the last upload.
    t_.host->script("POST", hostpath::artifactsStatus(kSerial), Answer::Json(std::move(answer)));
  }
  void ImageStatus(Answer a) {
    t_.host->script("POST", hostpath::imagesStatus(kSerial), std::move(a));
  }
  static Answer loaded(const std::string& id) {
    return Answer::Json({{"ready", true}, {"imageId", id}});
  }
  // The answer that starts the job already says "succeeded", so no polling request follows, and a
  // test can list the exact requests without any GET among them.
  void downloadDone() {
    t_.host->script("POST", hostpath::artifactsPrepare(),
                    Answer::Json({{"jobId", "dl-1"}, {"status", "succeeded"}}));
  }
  void uploads(std::size_t n) {
    // One answer serves one request, so there must be as many as files to be sent.
    for (std::size_t i = 0; i < n; ++i) {
      t_.host->script("POST", hostpath::artifactsUpload(kSerial),
                      Answer::Json({{"verified", true}}));
    }
  }
  void imageLoad(Answer after) {
    t_.host->script(
        "POST", hostpath::imagesLoad(kSerial),
        Answer::Json({{"jobId", "il-1"}, {"status", "running"}, {"phase", "transferring"}}));
    t_.host->scriptPrefix("GET", hostpath::imagesLoadJobPrefix(kSerial),
                          Answer::Json({{"status", "succeeded"}, {"loaded", true}}));
    ImageStatus(std::move(after));
  }
  void cache(json answer = {{"restored", true}, {"reused", false}}) {
    t_.host->script("POST", hostpath::cacheRestore(kSerial), Answer::Json(std::move(answer)));
  }
  // A device that holds everything but what the test scripts otherwise.
  void readyDevice() {
    // With a ready status and the pinned image id, the run makes four requests: model status,
    // image status, download and cache restore. The base image is not asked about, because that
    // happens only when the runtime image is absent.
    modelStatus({{"ready", true}, {"root", kRoot}, {"missing", json::array()}});
    ImageStatus(loaded(image().ImageID));
    downloadDone();
    cache();
  }

  Result<std::string> prepare() {
    return preparePublicArtifacts(*t_, bg(), kSerial, kUser, "modelscope");
  }

  // Matches on the path alone and keeps the order of arrival. Polls of a job have a longer path
  // than the request that started it, so they are not mixed in.
  std::vector<FakeHostService::Request> requestsTo(const std::string& path) {
    std::vector<FakeHostService::Request> out;
    for (auto& r : t_.host->requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> uploadedNames() {
    std::vector<std::string> out;
    for (auto& r : requestsTo(hostpath::artifactsUpload(kSerial))) out.push_back(r.fileName);
    return out;
  }
  // Converting to plain json drops the order of the members, so comparisons with this list check
  // names and values only. The order is checked on the raw body text in a test of its own.
  json modelEntries() {
    json list = json::array();
    for (const artifactFile& f : files_) list.push_back(json(toJSON(f)));
    return list;
  }

  // Declared first because the constructor needs it before the other members can be filled; it is
  // also destroyed last, after the paths and lists derived from its documents.
  TestEnv t_;
  std::filesystem::path drive_;
  std::vector<artifactFile> files_;
  RuntimeArtifactSet runtime_;
};

TEST_F(PrepareTest, ADeviceThatHoldsEverythingStillGetsTheCacheDownloadAndRestore) {
  // The trailing slash makes the joined path "/var/lib/tdw/ns//target" before it is cleaned, which
  // is what the check on the returned directory depends on.
  modelStatus({{"ready", true}, {"root", std::string(kRoot) + "/"}, {"missing", json::array()}});
  ImageStatus(loaded(upper(image().ImageID)));  // ids differ only in case
  downloadDone();
  // The host may answer that it restored nothing because it reused what was there; either flag
  // alone is enough for the step to succeed.
  cache({{"restored", false}, {"reused", true}});

  Result<std::string> dir = prepare();
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  EXPECT_EQ(*dir, std::string(kRoot) + "/target");  // one separator only

  std::vector<std::string> paths;
  for (const auto& r : t_.host->requests()) {
    paths.push_back(r.method + " " + r.path);
    EXPECT_EQ(r.userID, kUser);
  }
  // The exact list also proves what is not asked: no second model status, since that belongs to
  // the uploads, no image load, and no question about the base image.
  EXPECT_THAT(paths, ElementsAre("POST " + hostpath::artifactsStatus(kSerial),
                                 "POST " + hostpath::imagesStatus(kSerial),
                                 "POST " + hostpath::artifactsPrepare(),
                                 "POST " + hostpath::cacheRestore(kSerial)));
  const auto requests = t_.host->requests();
  EXPECT_EQ(requests[0].body, json({{"namespace", dist().Namespace},
                                    {"artifacts", {{"target", modelEntries()}}},
                                    {"verifySha256", true}}));
  EXPECT_EQ(requests[1].body, json({{"image", image().Image}, {"imageId", image().ImageID}}));
  const json cacheEntry = json(toJSON(artifactFile{runtime_.Cache.Name, runtime_.Cache.Size,
                                                   runtime_.Cache.SHA256, runtime_.Cache.URL}));
  // Only the cache is listed. "target" is left out because the model files are ready, and
  // "runtime-image" because no archive has to be loaded.
  EXPECT_EQ(requests[2].body, json({{"namespace", dist().Namespace},
                                    {"storagePath", dist().StoragePath},
                                    {"artifacts", {{"runtime-cache", json::array({cacheEntry})}}},
                                    {"verifySha256", true}}));
  EXPECT_EQ(requests[3].body, json({{"storagePath", dist().StoragePath},
                                    {"serviceId", t_.env->profile.ServiceID},
                                    {"name", runtime_.Cache.Name},
                                    {"size", runtime_.Cache.Size},
                                    {"sha256", runtime_.Cache.SHA256},
                                    {"fingerprint", runtime_.Cache.Fingerprint},
                                    {"runtimeImageSha256", runtime_.Cache.RuntimeImageSHA256}}));

  const deploymentRecord r = record();
  EXPECT_EQ(r.Stage, "restoring_cache");
  // Progress is the figure for the whole deployment, not for the stage: the cache stage at its own
  // 100 % stands at 93 overall, which leaves room for the steps after the preparation.
  EXPECT_EQ(r.Progress, 93);
  // The list is exact, so a message added to or dropped from the run has to be changed here as
  // well. Two stages log a note before their own message, and the line on the finished download
  // comes from the wait for the job, not from run(). No load message appears, as nothing is
  // loaded.
  EXPECT_THAT(logMessages(),
              ElementsAre("检查模型文件和运行镜像", "已检查模型文件和运行镜像",
                          "从所选 ModelScope/Hugging Face 下载源下载缺失的文件",
                          "下载并校验缺失的模型和运行制品", "下载制品完成", "传输已校验的模型文件",
                          "模型文件已就绪", "运行镜像已就绪", "准备模型运行缓存",
                          "准备已验证的运行缓存", "运行缓存已就绪"));
}

TEST_F(PrepareTest, ArtifactFilesReachTheHostWithNameSizeDigestAndURLInThatOrder) {
  readyDevice();
  ASSERT_TRUE(prepare().ok());

  const auto status = requestsTo(hostpath::artifactsStatus(kSerial));
  ASSERT_EQ(status.size(), 1u);
  // Compared as raw text because a parsed body no longer tells in which order its members were
  // sent. The prefix stops after the first file, which is enough to fix the order for all, as each
  // entry is built by the same function.
  EXPECT_THAT(
      status[0].bodyText,
      StartsWith(
          R"({"namespace":"pellix38-brisknova-loomcore-test","artifacts":{"target":[)"
          R"({"name":"config.json","size":1200,)"
          R"("sha256":"655a3ef0465a9f30fddf25f4dde0c19a05c6f9069b83961800c1944165955273",)"
          R"("url":"https://www.modelscope.cn/api/v1/models/PellixAI/Pellix-3.8-Brisknova-Test/)"
          R"(repo?FilePath=config.json&Revision=hf-0123456789ab"},)"));
  const auto download = requestsTo(hostpath::artifactsPrepare());
  ASSERT_EQ(download.size(), 1u);
  // The cache entry comes after the namespace and the storage path, hence a substring here and not
  // a prefix. Its query also puts the revision before the file path, the other way round from the
  // model files, and the text comparison pins both forms.
  EXPECT_THAT(
      download[0].bodyText,
      HasSubstr(R"("runtime-cache":[{"name":"loomcore-warm-cache-test.tar.gz","size":348,)"
                R"("sha256":"2e384af86a480f952aa16443fd29646a9063865e62d7c403fc7ed697bb771243",)"
                R"("url":"https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime-test/)"
                R"(repo?Revision=pellix38-test&FilePath=loomcore-warm-cache-test.tar.gz"}])"));
}

TEST_F(PrepareTest, EveryModelFileIsSentWhenNoneIsNamedMissing) {
  writeDriveFiles();
  // Not ready with an empty list names no file, and transferModelFiles takes that to mean every
  // file. Read the other way, it would send nothing and the second status could never turn ready.
  modelStatus({{"ready", false}, {"root", kRoot}, {"missing", json::array()}});
  ImageStatus(loaded(image().ImageID));
  // This job is still running when it is started, so the run has to poll. The blank in the id must
  // reach the poll path as "%20", as the next scripted request expects.
  t_.host->script(
      "POST", hostpath::artifactsPrepare(),
      Answer::Json({{"jobId", "dl 1"}, {"status", "running"}, {"phase", "downloading"}}));
  t_.host->script("GET", hostpath::artifactsPrepareJobPrefix() + "dl%201",
                  Answer::Json({{"status", "succeeded"}}));
  uploads(files_.size());
  // This second answer has no root. The directory checked below can only come from the first
  // answer, whose values are kept where the second is silent.
  modelStatus({{"ready", true}});
  cache();

  Result<std::string> dir = prepare();
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  EXPECT_EQ(*dir, std::string(kRoot) + "/target");
  // Zero pending answers means that each scripted one was used: the poll took place, and neither
  // an upload nor the second status was skipped.
  EXPECT_EQ(t_.host->pending(), 0u);

  std::vector<std::string> names;
  for (const auto& f : files_) names.push_back(f.Name);
  EXPECT_THAT(uploadedNames(), ElementsAreArray(names));
  const auto download = requestsTo(hostpath::artifactsPrepare());
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].body["artifacts"]["target"], modelEntries());
  EXPECT_FALSE(download[0].body["artifacts"].contains("runtime-image"));
  const auto status = requestsTo(hostpath::artifactsStatus(kSerial));
  ASSERT_EQ(status.size(), 2u);
  // The check after the uploads names the whole list again and not just what was sent, so the
  // device verifies the complete set.
  EXPECT_EQ(status[1].body, status[0].body);

  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const std::string at = std::to_string(i + 1) + "/8";
    wanted.push_back("传输模型文件 " + at + "：" + files_[i].Name);
    wanted.push_back("已传输模型文件 " + at);
  }
  // A superset is enough, because the other stages log messages of their own; what counts is that
  // each of the 8 files has both its start and its finish line.
  EXPECT_THAT(logMessages(), IsSupersetOf(wanted));
}

TEST_F(PrepareTest, OnlyTheMissingFilesAreSentAndCountedByTheirPlaceInTheWholeList) {
  writeDriveFiles();
  // Entries as the host may write them: cleaned before they are compared.
  modelStatus({{"ready", false},
               {"root", kRoot},
               {"missing",
                {"target/model-00002-of-00003.safetensors", "target//tokenizer__tokenizer.json",
                 "./target/README.md"}}});
  ImageStatus(loaded(image().ImageID));
  downloadDone();
  struct Seen {
    std::string message;
    std::int64_t completed, total, progress;
  };
  // The callbacks below write to this through a reference while prepare() runs, so it has to be
  // declared before the call and outlive it.
  std::vector<Seen> atUpload;
  for (int i = 0; i < 3; ++i) {
    t_.host->script("POST", hostpath::artifactsUpload(kSerial),
                    Answer::Json({}).onArrival([&](const auto&) {
                      // Reads the store while the upload request is still open. That works only
                      // because the preparation holds no store lock while it waits for the host.
                      const deploymentRecord r = record();
                      atUpload.push_back({r.Message, r.CompletedFiles, r.TotalFiles, r.Progress});
                    }));
  }
  // Once the last file is sent the counters say so, and nothing moves.
  deploymentRecord afterUploads;
  t_.host->script(
      "POST", hostpath::artifactsStatus(kSerial),
      Answer::Json({{"ready", true}}).onArrival([&](const auto&) { afterUploads = record(); }));
  cache();

  ASSERT_TRUE(prepare().ok());
  // The uploads follow the order of the model list, whatever the order in which the host names the
  // missing files.
  EXPECT_THAT(uploadedNames(), ElementsAre("model-00002-of-00003.safetensors",
                                           "tokenizer__tokenizer.json", "README.md"));
  // The last file sent has index 7, so the counter ends at 8 although only three files were sent:
  // files the device already held count as completed.
  EXPECT_EQ(afterUploads.CompletedFiles, 8);
  EXPECT_EQ(afterUploads.TotalFiles, 8);
  EXPECT_EQ(afterUploads.CurrentFile, "README.md");
  EXPECT_EQ(afterUploads.SpeedBytesPerSecond, 0);
  EXPECT_EQ(afterUploads.ETASeconds, 0);
  // The next stage brings no figures of its own: none are shown.
  EXPECT_EQ(record().Stage, "restoring_cache");
  EXPECT_TRUE(record().CurrentFile.empty());
  EXPECT_EQ(record().TotalFiles, 0);
  ASSERT_EQ(atUpload.size(), 3u);
  EXPECT_EQ(atUpload[0].message, "传输模型文件 4/8：model-00002-of-00003.safetensors");
  EXPECT_EQ(atUpload[1].message, "传输模型文件 6/8：tokenizer__tokenizer.json");
  EXPECT_EQ(atUpload[2].message, "传输模型文件 8/8：README.md");
  // Three files precede this one in the list. None of them was sent in this run, yet the counter
  // starts at its index, 3, so that it agrees with the "4/8" in the message.
  EXPECT_EQ(atUpload[0].completed, 3);
  EXPECT_EQ(atUpload[2].completed, 7);
  EXPECT_EQ(atUpload[1].total, 8);
  // Worked with whole numbers: index 5 gives 500 / 8 = 62 percent of the stage, 15 * 62 / 100
  // gives 9, and 60 + 9 is 69.
  EXPECT_EQ(atUpload[1].progress, 69);  // five of eight files before it: 60 + 15 * 62 %
  EXPECT_THAT(logMessages(),
              IsSupersetOf({"已传输模型文件 4/8", "已传输模型文件 6/8", "已传输模型文件 8/8"}));
}

TEST_F(PrepareTest, UploadsAreTimedTogetherOverTheFilesStillToSend) {
  leftByDownloadJob();
  writeDriveFiles();
  // 150000, 90000 and 70000 bytes.
  modelStatus({{"ready", false},
               {"root", kRoot},
               {"missing",
                {"target/model-00001-of-00003.safetensors",
                 "target/model-00003-of-00003.safetensors", "target/tokenizer__tokenizer.json"}}});
  ImageStatus(loaded(image().ImageID));
  downloadDone();
  std::vector<deploymentRecord> atUpload;
  for (int i = 0; i < 3; ++i) {
    // Each file is read at once; its answer then takes a second.
    t_.host->script("POST", hostpath::artifactsUpload(kSerial),
                    Answer::Json({}).onArrival([&](const auto&) {
                      // The record is taken before the clock moves on. The first upload is thus
                      // seen at zero elapsed seconds, the second at one and the third at two;
                      // swapping the two lines would shift every figure below.
                      atUpload.push_back(record());
                      t_.clock->advance(std::chrono::seconds(1));
                    }));
  }
  modelStatus({{"ready", true}});
  cache();

  ASSERT_TRUE(prepare().ok());
  ASSERT_EQ(atUpload.size(), 3u);
  // The first file alone spans no time: nothing to tell yet.
  EXPECT_EQ(atUpload[0].SpeedBytesPerSecond, 0);
  EXPECT_EQ(atUpload[0].ETASeconds, 0);
  // 240000 bytes in the leg's first second; 70000 still to send.
  EXPECT_EQ(atUpload[1].SpeedBytesPerSecond, 240000);
  // 70000 bytes at 240000 a second take about 0.3 seconds; the estimate is rounded up to 1, so
  // that 0 is kept for nothing left to send or nothing measured.
  EXPECT_EQ(atUpload[1].ETASeconds, 1);
  // 310000 bytes in two seconds, and nothing left.
  EXPECT_EQ(atUpload[2].SpeedBytesPerSecond, 155000);
  EXPECT_EQ(atUpload[2].ETASeconds, 0);
  // The byte counter belongs to the current file alone, 70000 for the third one, while speed and
  // remaining time are taken over all 310000 bytes of the three files.
  EXPECT_EQ(atUpload[2].CurrentBytes, 70000);
}

TEST_F(PrepareTest, TheDownloadJobsFiguresAreClearedBeforeTheFirstUploadEvenWithoutAMeasurement) {
  addRecord();  // over the clock that stands still: no upload can be timed
  leftByDownloadJob();
  writeDriveFiles();
  modelStatus({{"ready", false},
               {"root", kRoot},
               {"missing", {"target/model-00001-of-00003.safetensors"}}});
  ImageStatus(loaded(image().ImageID));
  downloadDone();
  std::vector<deploymentRecord> atUpload;
  t_.host->script("POST", hostpath::artifactsUpload(kSerial),
                  Answer::Json({}).onArrival([&](const auto&) { atUpload.push_back(record()); }));
  modelStatus({{"ready", true}});
  cache();

  ASSERT_TRUE(prepare().ok());
  ASSERT_EQ(atUpload.size(), 1u);
  // The clock never moves in this test, so no speed can be worked out and no measurement can have
  // replaced the 999; the zero has to come from clearing the old figures.
  EXPECT_EQ(atUpload[0].SpeedBytesPerSecond, 0);
  EXPECT_EQ(atUpload[0].ETASeconds, 0);
}

TEST_F(PrepareTest, AnInvalidModelDirectoryEndsThePreparation) {
  // The first two fail as empty and as not absolute. The others are absolute but clean to "/":
  // "/a/b/../../", for instance, climbs two levels up from two levels down.
  for (std::string root : {"", "relative/dir", "/", "//", "/a/..", "/./", "/a/b/../../"}) {
    SCOPED_TRACE(root);
    TestEnv t(testing::smallDocuments());
    t.host->script("POST", hostpath::artifactsStatus(kSerial),
                   Answer::Json({{"ready", true}, {"root", root}, {"missing", json::array()}}));
    Result<std::string> dir = preparePublicArtifacts(*t, bg(), kSerial, kUser, "modelscope");
    EXPECT_EQ(dir.status().message(), "Host returned an invalid model directory");
    // One request means that the run stopped at the first status answer, before asking about
    // images or starting a download, even though the host had called the files ready.
    EXPECT_EQ(t.host->requests().size(), 1u);
  }
}

TEST_F(PrepareTest, TheImageStatusDecidesWhichArchivesAreLoaded) {
  // Has the form of a real id, prefix and 64 hex digits, but equals neither pinned id, so a
  // mismatch comes from the value and not from the form.
  const std::string other = "sha256:" + std::string(64, 'e');
  struct Case {
    std::string name;
    Answer runtime;
    // Left empty when the base must not be asked about, as after a failed status of the runtime
    // image.
    std::optional<Answer> base;
    // Each entry also stands for one load: the loop below scripts a load job, its poll and this
    // status for every element, so the length must match the number of loads expected.
    std::vector<Answer> afterLoads;  // the image status after each load
    std::vector<std::string> loads;
    std::string error;
  };
  // A 404 means two things here. Before the load it says that the image is not there, and the
  // archive is loaded; after the load the status is read without that reading, so the same answer
  // ends the run with the host's error. Any other failure, such as the 500, is an error in both
  // places.
  const std::vector<Case> cases = {
      {"neither known (404)",
       Answer::Http(404, "no such image"),
       Answer::Http(404, "no such image"),
       {loaded(base().ImageID), loaded(image().ImageID)},
       {base().Name, image().Name},
       ""},
      {"runtime not loaded, base loaded",
       Answer::Json({{"ready", false}, {"imageId", ""}}),
       loaded(upper(base().ImageID)),
       {loaded(image().ImageID)},
       {image().Name},
       ""},
      {"runtime under another id",
       loaded(other),
       loaded(base().ImageID),
       {loaded(image().ImageID)},
       {image().Name},
       ""},
      {"still another id after the load",
       loaded(other),
       loaded(base().ImageID),
       {loaded(other)},
       {image().Name},
       "imported runtime image ID does not match the pinned image"},
      {"404 after the load is an error",
       loaded(other),
       loaded(base().ImageID),
       {Answer::Http(404, "gone")},
       {image().Name},
       "Host 404 Not Found: gone"},
      {"runtime status fails",
       Answer::Http(500, "engine down"),
       std::nullopt,
       {},
       {},
       "Host 500 Internal Server Error: engine down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t(testing::smallDocuments());
    t.host->script("POST", hostpath::artifactsStatus(kSerial),
                   Answer::Json({{"ready", true}, {"root", kRoot}, {"missing", json::array()}}));
    t.host->script("POST", hostpath::imagesStatus(kSerial), c.runtime);
    // Shares its path with the runtime image's status, so it has to be queued second: the run asks
    // about the runtime image first and about the base only if that one is absent.
    if (c.base) t.host->script("POST", hostpath::imagesStatus(kSerial), *c.base);
    t.host->script("POST", hostpath::artifactsPrepare(), Answer::Json({{"status", "succeeded"}}));
    for (const Answer& a : c.afterLoads) {
      t.host->script(
          "POST", hostpath::imagesLoad(kSerial),
          Answer::Json({{"jobId", "il/1"}, {"status", "running"}, {"phase", "transferring"}}));
      // The slash in the job id has to be escaped as "%2F"; unescaped it would split the id into
      // two path segments and the poll would miss this answer.
      t.host->script("GET", hostpath::imagesLoadJobPrefix(kSerial) + "il%2F1",
                     Answer::Json({{"status", "succeeded"}, {"loaded", true}}));
      t.host->script("POST", hostpath::imagesStatus(kSerial), a);
    }
    t.host->script("POST", hostpath::cacheRestore(kSerial), Answer::Json({{"restored", true}}));

    Result<std::string> dir = preparePublicArtifacts(*t, bg(), kSerial, kUser, "modelscope");
    // A successful result has an empty status message, so one comparison covers both the good
    // cases, with "" expected, and the failing ones.
    EXPECT_EQ(dir.status().message(), c.error);

    std::vector<std::string> loads;
    for (const auto& r : t.host->requests()) {
      if (r.path != hostpath::imagesLoad(kSerial)) continue;
      loads.push_back(r.body["name"]);
      const runtimeArchive& a = r.body["name"] == base().Name ? base() : image();
      EXPECT_EQ(r.body, json({{"storagePath", t.env->distribution.StoragePath},
                              {"image", a.Image},
                              {"imageId", a.ImageID},
                              {"name", a.Name},
                              {"size", a.Size},
                              {"sha256", a.SHA256},
                              {"async", true}}));
    }
    EXPECT_EQ(loads, c.loads);
    // Only a failed status check ends the preparation before the download.
    std::size_t downloads = 0;
    for (const auto& r : t.host->requests()) {
      if (r.path != hostpath::artifactsPrepare()) continue;
      ++downloads;
      if (c.loads.empty()) {
        EXPECT_FALSE(r.body["artifacts"].contains("runtime-image"));
      } else {
        json names = json::array();
        for (const auto& e : r.body["artifacts"]["runtime-image"]) names.push_back(e["name"]);
        // The download lists the archives in the order in which they are loaded later, base first.
        EXPECT_EQ(names, json(c.loads));
      }
    }
    // When the wrong id shows up only after a load, the download has already been made, so those
    // failing cases still count one.
    EXPECT_EQ(downloads, c.error.starts_with("Host 500") ? 0u : 1u);
    // Failing cases stop early and leave at least the cache answer unused, so only the good ones
    // can demand that nothing is pending.
    if (c.error.empty()) {
      EXPECT_EQ(t.host->pending(), 0u);
    }
  }
}

TEST_F(PrepareTest, TheSecondStatusAnswerKeepsWhatItLacksFromTheFirst) {
  struct Case {
    json second;
    std::string result;  // the directory, or the error
  };
  // Each second answer is laid over the first. Where "missing" is absent, the first list stays and
  // is quoted as the host wrote it, double slash included: paths are cleaned for comparing, not
  // for the error text. Where it is present, it replaces the list as a whole.
  const Case cases[] = {
      {{{"ready", true}}, "/dev/ns/target"},
      {{{"ready", true}, {"root", "/other/ns"}}, "/other/ns/target"},
      {{{"ready", false}},
       "device model files are incomplete: [target/config.json target//README.md]"},
      {{{"ready", false}, {"missing", {"target/README.md"}}},
       "device model files are incomplete: [target/README.md]"},
      // The directory handed on comes from this answer: it is checked too.
      {{{"ready", true}, {"root", "/"}}, "Host returned an invalid model directory"},
  };
  writeDriveFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second.dump());
    TestEnv t(testing::smallDocuments());
    // The files written once above serve every case, since each environment is built from the same
    // documents and pointed at the same drive.
    t.env->networkDriveRoot = drive_.string();
    t.host->script("POST", hostpath::artifactsStatus(kSerial),
                   Answer::Json({{"ready", false},
                                 {"root", "/dev/ns"},
                                 {"missing", {"target/config.json", "target//README.md"}}}));
    t.host->script("POST", hostpath::imagesStatus(kSerial), loaded(image().ImageID));
    t.host->script("POST", hostpath::artifactsPrepare(), Answer::Json({{"status", "succeeded"}}));
    for (int i = 0; i < 2; ++i)
      t.host->script("POST", hostpath::artifactsUpload(kSerial), Answer::Json({}));
    t.host->script("POST", hostpath::artifactsStatus(kSerial), Answer::Json(c.second));
    t.host->script("POST", hostpath::cacheRestore(kSerial), Answer::Json({{"restored", true}}));

    Result<std::string> dir = preparePublicArtifacts(*t, bg(), kSerial, kUser, "modelscope");
    EXPECT_EQ(dir.ok() ? *dir : dir.status().message(), c.result);
  }
}

TEST_F(PrepareTest, TheWarmCacheMustBeRestoredOrReused) {
  struct Case {
    json answer;
    std::string error;
  };
  // A flag missing from the answer counts as false. So {"restored": true} alone passes, while an
  // empty object is refused just like two false flags, although the request itself succeeded.
  const Case cases[] = {
      {{{"restored", false}, {"reused", true}}, ""},
      {{{"restored", true}}, ""},
      {{{"restored", false}, {"reused", false}}, "Host did not confirm warm-cache restoration"},
      {json::object(), "Host did not confirm warm-cache restoration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    TestEnv t(testing::smallDocuments());
    t.host->script("POST", hostpath::artifactsStatus(kSerial),
                   Answer::Json({{"ready", true}, {"root", kRoot}, {"missing", json::array()}}));
    t.host->script("POST", hostpath::imagesStatus(kSerial), loaded(image().ImageID));
    t.host->script("POST", hostpath::artifactsPrepare(), Answer::Json({{"status", "succeeded"}}));
    t.host->script("POST", hostpath::cacheRestore(kSerial), Answer::Json(c.answer));
    EXPECT_EQ(preparePublicArtifacts(*t, bg(), kSerial, kUser, "modelscope").status().message(),
              c.error);
  }
}

// ---- against the simulator ----

TEST_F(PrepareTest, PreparesASimulatedDeviceAndThenReusesWhatItHolds) {
  sim::Simulator simulator;
  const std::string serial = "T5K-001";
  simulator.addDevice(kUser, sim::makeDevice(serial, "Thor A"));
  ASSERT_TRUE(simulator.start().ok());
  // Replaces the scripted host with a real client over HTTP, so paths, headers and bodies are
  // exercised as well. The simulator must already be started, since its base URL is read here.
  t_.env->client = std::make_shared<HostClient>(simulator.baseURL(), std::chrono::seconds(60));
  // The download job puts the model files on the simulator's own drive, and the uploads read them
  // from there; that is why this test never calls writeDriveFiles().
  t_.env->networkDriveRoot = simulator.networkDrive();
  // The device already holds five of the eight model files.
  const std::set<std::size_t> missing = {1, 5, 7};
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (missing.count(i)) continue;
    // The size and digest must be the pinned ones, because the status request asks for SHA-256
    // verification and a file that differs would be reported missing. files_ was built for the
    // other source, so only its names, sizes and digests are used here, not its URLs.
    ASSERT_TRUE(simulator.addStoredFile(
        kUser, serial,
        sim::StoredFile{dist().Namespace, "target", files_[i].Name,
                        static_cast<std::uint64_t>(files_[i].Size), files_[i].SHA256}));
  }

  Result<std::string> dir = preparePublicArtifacts(*t_, bg(), serial, kUser, "huggingface");
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  EXPECT_EQ(*dir, "/var/lib/tdw-ai-agent/artifacts/" + dist().Namespace + "/target");

  std::vector<std::string> uploaded;
  for (const sim::UploadRecord& u : simulator.uploads()) {
    EXPECT_TRUE(u.verified) << u.error;
    uploaded.push_back(u.file.name);
  }
  EXPECT_THAT(uploaded, ElementsAre(files_[1].Name, files_[5].Name, files_[7].Name));
  // Five files held before plus three uploaded make eight: nothing was stored twice under another
  // name.
  EXPECT_EQ(simulator.storedFiles(kUser, serial).size(), files_.size());
  // The device starts with no images, so this run takes the longest path: both archives are
  // downloaded and loaded, the base before the runtime image.
  EXPECT_EQ(simulator.imageID(kUser, serial, base().Image), base().ImageID);
  EXPECT_EQ(simulator.imageID(kUser, serial, image().Image), image().ImageID);
  const deploymentRecord r = record();
  EXPECT_EQ(r.Progress, 93);
  EXPECT_EQ(r.Message, "运行缓存已就绪");

  // A second run finds everything in place.
  simulator.clearRequests();
  dir = preparePublicArtifacts(*t_, bg(), serial, kUser, "huggingface");
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  EXPECT_TRUE(simulator.requests(sim::Endpoint::kUpload).empty());
  EXPECT_TRUE(simulator.requests(sim::Endpoint::kImageLoadStart).empty());
  // Even with nothing missing, one download job is started, for the warm cache alone. The checks
  // below hold it to that single entry.
  ASSERT_EQ(simulator.requests(sim::Endpoint::kPrepareStart).size(), 1u);
  const json download = json::parse(simulator.requests(sim::Endpoint::kPrepareStart)[0].body);
  EXPECT_EQ(download["artifacts"].size(), 1u);
  EXPECT_TRUE(download["artifacts"].contains("runtime-cache"));
  const auto restores = simulator.requests(sim::Endpoint::kCacheRestore);
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].status, 200);
}

}  // namespace
}  // namespace loomcore
