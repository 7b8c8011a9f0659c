// Whole runs against the simulator from devices that already hold part of
// what the model needs, with the small test documents: some model files
// stored, the runtime image under another id, a runtime archive that loads
// only onto its base image, and a device that holds everything. Each run
// must reach "succeeded" sending only what is missing, which the simulator's
// request log and the record's saved states show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "host/host_client.h"
#include "pipeline/runner.h"
#include "pipeline/test_documents.h"
#include "pipeline/test_env.h"
#include "records/record_json.h"
#include "pipeline/test_sim_device.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;
using sim::Endpoint;
using sim::Fault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TestEnv;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";

class WholeRunVariants : public ::testing::Test {
 protected:
  WholeRunVariants() : t_(testing::smallDocuments()) {}
  void SetUp() override {
    ASSERT_TRUE(sim_.start().ok());
    t_.env->client = std::make_shared<HostClient>(sim_.baseURL(), std::chrono::seconds(60));
    t_.env->networkDriveRoot = sim_.networkDrive();
    files_ = modelArtifacts(t_.env->distribution, t_.env->docs.modelManifest, "modelscope").value();
    runtime_ = t_.env->distribution.Runtime.clone();
    ASSERT_TRUE(runtime_.Base != nullptr);
    freshDevice();
  }

  // The device as new, without files, images or cache; faults and the
  // request log cleared.
  void freshDevice() {
    sim_.clearFaults();
    sim_.clearRequests();
    sim_.removeDevice(kUser, kSerial);
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
  }

  void store(std::size_t i) {
    ASSERT_TRUE(sim_.addStoredFile(
        kUser, kSerial,
        sim::StoredFile{t_.env->distribution.Namespace, "target", files_[i].Name,
                        static_cast<std::uint64_t>(files_[i].Size), files_[i].SHA256}));
  }

  // Queues a record for the device and waits for its run to end.
  deploymentRecord run() {
    auto queued =
        queueRecord(*t_, kUser, "modelscope", 262144, testing::selectedDeviceOf(device_), {});
    EXPECT_TRUE(queued.ok()) << queued.status().message();
    t_.tasks->waitIdle();
    return getRecord(*t_.env->store, queued.ok() ? queued->ID : "", kUser)
        .value_or(deploymentRecord{});
  }

  // Every state of the record that the store saved, in order.
  std::vector<deploymentRecord> savedStates(const std::string& id) {
    std::vector<deploymentRecord> out;
    for (const auto& w : t_.fs->writes()) {
      auto records = decodeSavedRecords(w.data);
      EXPECT_TRUE(records.ok());
      if (!records.ok()) continue;
      for (const deploymentRecord& r : *records) {
        if (r.ID == id) out.push_back(r);
      }
    }
    return out;
  }

  // The "image" of every images/load request, in order.
  std::vector<std::string> loadedImages() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.requests(Endpoint::kImageLoadStart)) {
      out.push_back(json::parse(r.body).value("image", ""));
    }
    return out;
  }

  std::vector<std::string> uploadedNames() const {
    std::vector<std::string> out;
    for (const sim::UploadRecord& u : sim_.uploads()) {
      EXPECT_TRUE(u.verified) << u.file.name << ": " << u.error;
      out.push_back(u.file.name);
    }
    return out;
  }

  sim::Simulator sim_;  // outlives the runs of t_
  sim::Device device_;
  TestEnv t_;
  std::vector<artifactFile> files_;
  runtimeArchive runtime_;
};

void expectSucceeded(const deploymentRecord& r) {
  EXPECT_EQ(r.Status, "succeeded") << r.Error;
  EXPECT_EQ(r.Stage, "ready");
  EXPECT_EQ(r.Progress, 100);
  EXPECT_TRUE(r.Accessible);
  EXPECT_TRUE(r.Error.empty()) << r.Error;
}

TEST_F(WholeRunVariants, OnlyTheMissingModelFilesAreSentEachAnnouncedByItsPlaceInTheWholeList) {
  const std::set<std::size_t> missing = {1, 5, 7};
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (missing.count(i) == 0) store(i);
  }
  const deploymentRecord r = run();
  expectSucceeded(r);

  EXPECT_THAT(uploadedNames(), ElementsAre(files_[1].Name, files_[5].Name, files_[7].Name));
  EXPECT_EQ(sim_.requests(Endpoint::kUpload).size(), 3u);
  EXPECT_EQ(sim_.storedFiles(kUser, kSerial).size(), files_.size());
  // The files are fetched to the drive as a whole; the device says which
  // of them it lacks.
  const auto downloads = sim_.requests(Endpoint::kPrepareStart);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(json::parse(downloads[0].body)["artifacts"]["target"].size(), files_.size());
  EXPECT_EQ(sim_.requests(Endpoint::kArtifactsStatus).size(), 2u);  // before and after the uploads

  // Before each upload the record was saved naming the file by its place
  // among all eight, with the files before it counted as done. (The
  // download job names files too, in its own stages.)
  std::vector<deploymentRecord> states = savedStates(r.ID);
  std::erase_if(states, [](const deploymentRecord& s) { return s.Stage != "transferring"; });
  for (std::size_t i = 0; i < files_.size(); ++i) {
    SCOPED_TRACE(files_[i].Name);
    auto first = std::find_if(states.begin(), states.end(), [&](const deploymentRecord& s) {
      return s.CurrentFile == files_[i].Name;
    });
    if (missing.count(i) == 0) {
      EXPECT_EQ(first, states.end()) << "a stored file was announced";
      continue;
    }
    ASSERT_NE(first, states.end());
    const std::string place = std::to_string(i + 1) + "/8";
    EXPECT_EQ(first->Message, "传输模型文件 " + place + "：" + files_[i].Name);
    EXPECT_EQ(first->Stage, "transferring");
    EXPECT_EQ(first->CompletedFiles, static_cast<std::int64_t>(i));
    EXPECT_EQ(first->TotalFiles, 8);
    EXPECT_EQ(first->CurrentBytes, 0);
    EXPECT_EQ(first->TotalBytes, files_[i].Size);
    EXPECT_EQ(first->Progress, 60 + 15 * static_cast<std::int64_t>(i * 100 / 8) / 100);
    const auto& logs = r.Logs;
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const deploymentLog& l) {
      return l.message == "已传输模型文件 " + place;
    }));
  }
}

TEST_F(WholeRunVariants, ARuntimeImageUnderAnotherIDIsLoadedAgain) {
  std::string capitals = runtime_.ImageID;
  std::transform(capitals.begin(), capitals.end(), capitals.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string other = "sha256:" + std::string(64, 'f');
  struct Case {
    const char* what;
    std::string heldID;  // the id the device reports at first; empty: not loaded
    std::optional<Fault> fault;
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"held under another id, loaded again", other, std::nullopt, "succeeded", ""},
      {"reported in capitals after loading", "",
       Fault::Sequence(
           {Fault::Pass(), Fault::Status(200, json{{"ready", true}, {"imageId", capitals}}.dump())})
           .forImage(runtime_.Image),
       "succeeded", ""},
      {"still another id after loading", other, Fault::WrongImageID(), "failed",
       "imported runtime image ID does not match the pinned image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDevice();
    // With the base image in place only the runtime archive is loaded.
    sim_.setImage(kUser, kSerial, runtime_.Base->Image, runtime_.Base->ImageID);
    if (!c.heldID.empty()) sim_.setImage(kUser, kSerial, runtime_.Image, c.heldID);
    if (c.fault) {
      const Endpoint at = c.fault->kind == Fault::Kind::kWrongImageID ? Endpoint::kImageLoadStart
                                                                      : Endpoint::kImagesStatus;
      sim_.setFault(at, *c.fault);
    }
    const deploymentRecord r = run();
    EXPECT_EQ(r.Status, c.status) << r.Error;
    EXPECT_EQ(r.Error, c.error);
    EXPECT_THAT(loadedImages(), ElementsAre(runtime_.Image));
    // The runtime image's status before the load and after it; the base's
    // only when the runtime image was not there.
    std::vector<std::string> asked;
    for (const auto& q : sim_.requests(Endpoint::kImagesStatus)) {
      asked.push_back(json::parse(q.body).value("image", ""));
    }
    EXPECT_THAT(asked, ElementsAre(runtime_.Image, runtime_.Base->Image, runtime_.Image));
    if (std::string(c.status) == "succeeded") {
      EXPECT_EQ(sim_.imageID(kUser, kSerial, runtime_.Image), runtime_.ImageID);
      EXPECT_TRUE(r.Accessible);
    } else {
      EXPECT_EQ(sim_.requests(Endpoint::kServicesDeploy).size(), 0u);
    }
  }
}

TEST_F(WholeRunVariants, TheBaseImageIsLoadedFirstWhenTheDeviceLacksIt) {
  // The runtime archive holds only the layers above its base: the device
  // loads it only onto the base image.
  sim_.setBaseImage(runtime_.Image, runtime_.Base->Image);
  struct Case {
    const char* what;
    bool baseHeld;
    std::vector<std::string> loads;
  };
  const Case cases[] = {
      {"base missing", false, {runtime_.Base->Image, runtime_.Image}},
      {"base held", true, {runtime_.Image}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDevice();
    if (c.baseHeld) sim_.setImage(kUser, kSerial, runtime_.Base->Image, runtime_.Base->ImageID);
    const deploymentRecord r = run();
    expectSucceeded(r);
    EXPECT_THAT(loadedImages(), ElementsAreArray(c.loads));
    EXPECT_EQ(sim_.imageID(kUser, kSerial, runtime_.Base->Image), runtime_.Base->ImageID);
    EXPECT_EQ(sim_.imageID(kUser, kSerial, runtime_.Image), runtime_.ImageID);
    // Both archives are fetched to the drive only when both are loaded.
    const auto downloads = sim_.requests(Endpoint::kPrepareStart);
    ASSERT_EQ(downloads.size(), 1u);
    const json download = json::parse(downloads[0].body);
    std::vector<std::string> fetched;
    for (const auto& a : download["artifacts"]["runtime-image"])
      fetched.push_back(a.value("name", ""));
    ASSERT_EQ(fetched.size(), c.loads.size());
    EXPECT_EQ(fetched.back(), runtime_.Name);
  }
}

TEST_F(WholeRunVariants, ADeviceThatHoldsEverythingGetsOnlyTheCacheDownloadAndRestore) {
  for (std::size_t i = 0; i < files_.size(); ++i) store(i);
  sim_.setImage(kUser, kSerial, runtime_.Image, runtime_.ImageID);
  const deploymentRecord r = run();
  expectSucceeded(r);

  EXPECT_TRUE(sim_.requests(Endpoint::kUpload).empty());
  EXPECT_TRUE(sim_.requests(Endpoint::kImageLoadStart).empty());
  EXPECT_EQ(sim_.requests(Endpoint::kImagesStatus).size(), 1u);     // the runtime image only
  EXPECT_EQ(sim_.requests(Endpoint::kArtifactsStatus).size(), 1u);  // nothing to check again
  const auto downloads = sim_.requests(Endpoint::kPrepareStart);
  ASSERT_EQ(downloads.size(), 1u);
  const json artifacts = json::parse(downloads[0].body)["artifacts"];
  ASSERT_EQ(artifacts.size(), 1u);
  ASSERT_EQ(artifacts["runtime-cache"].size(), 1u);
  EXPECT_EQ(artifacts["runtime-cache"][0]["name"], t_.env->distribution.Cache.Name);
  const auto restores = sim_.requests(Endpoint::kCacheRestore);
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].status, 200);
  EXPECT_EQ(sim_.requests(Endpoint::kServicesDeploy).size(), 1u);
  for (const deploymentRecord& s : savedStates(r.ID)) {
    if (s.Stage == "transferring") {
      EXPECT_TRUE(s.CurrentFile.empty()) << s.CurrentFile;
    }
  }
}

}  // namespace
}  // namespace loomcore
