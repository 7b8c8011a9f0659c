// Loading and saving the legacy status over fake effects, with the log lines
// it writes. Single-threaded.
#include "records/legacy.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_log.h"
#include "records/test_store.h"

namespace loomcore {
namespace {

using testing::LogCapture;
using testing::TestStore;

// This path also fixes the store's data directory as /data, since every setFile and write check
// below compares against it literally.
constexpr const char* kPath = "/data/deployment.json";

TEST(LoadStatus, MissingFileKeepsTheStartValuesSilently) {
  TestStore t;
  LogCapture log;
  // Nothing was put in the fake file system, so this load hits the missing-file case, which must
  // leave the start values alone and write no log line.
  loadStatus(*t);
  EXPECT_EQ(t.store->legacyStatus().State, "not_deployed");
  EXPECT_EQ(t.store->legacyStatus().Message, "前往 Forgebay 模型商店部署");
  EXPECT_TRUE(log.lines().empty());
}

// Loading merges into the start values: the file has no message, so the default text survives, and
// the unknown member "other" is skipped without an error.
TEST(LoadStatus, PresentMembersReplaceAndMissingOnesStay) {
  TestStore t;
  t.fs->setFile(kPath, R"({"state":"succeeded","apiUrl":"http://10.0.0.2:8888/v1",
    "serialNumber":"SN1","startedAt":"2024-05-06T07:08:09.5+08:00","other":1})");
  loadStatus(*t);
  const deployStatus s = t.store->legacyStatus();
  EXPECT_EQ(s.State, "succeeded");
  EXPECT_EQ(s.Message, "前往 Forgebay 模型商店部署");
  EXPECT_EQ(s.APIURL, "http://10.0.0.2:8888/v1");
  EXPECT_EQ(s.SerialNumber, "SN1");
  // Both the half second and the +08:00 offset must come back as written, so the time may not be
  // normalised to UTC.
  EXPECT_EQ(s.StartedAt.format(), "2024-05-06T07:08:09.5+08:00");
  EXPECT_TRUE(s.FinishedAt.isZero());
}

// A state of "deploying" read at start has no run behind it any more. State and message are
// replaced, while the serial number and error stay as read.
TEST(LoadStatus, DeployingBecomesInterruptedInMemoryOnly) {
  TestStore t;
  const std::string text =
      R"({"state":"deploying","message":"部署中","serialNumber":"SN1","error":"e"})";
  t.fs->setFile(kPath, text);
  loadStatus(*t);
  EXPECT_EQ(t.store->legacyStatus().State, "interrupted");
  EXPECT_EQ(t.store->legacyStatus().Message, "控制服务重启；请核对模型 API 状态");
  EXPECT_EQ(t.store->legacyStatus().SerialNumber, "SN1");
  EXPECT_EQ(t.store->legacyStatus().Error, "e");
  // The file must keep its exact bytes and no write may happen, so loading the same file again
  // gives the same result.
  EXPECT_EQ(*t.fs->file(kPath), text);
  EXPECT_EQ(t.fs->writeCount(), 0u);
}

TEST(LoadStatus, OtherStatesStayAsRead) {
  TestStore t;
  // A state the program does not know is kept verbatim; only "deploying" is shown to be rewritten.
  t.fs->setFile(kPath, R"({"state":"exploded","message":"?"})");
  loadStatus(*t);
  EXPECT_EQ(t.store->legacyStatus().State, "exploded");
  EXPECT_EQ(t.store->legacyStatus().Message, "?");
}

// The four texts cover broken JSON, a wrong top-level type, a bad time and a wrong member type. In
// the third, "succeeded" is itself readable but must not be taken over, so a failed decode changes
// nothing.
TEST(LoadStatus, UndecodableFileIsLoggedAndIgnored) {
  for (const char* text :
       {"{", "[]", R"({"state":"succeeded","startedAt":"soon"})", R"({"state":5})"}) {
    TestStore t;
    LogCapture log;
    t.fs->setFile(kPath, text);
    loadStatus(*t);
    EXPECT_EQ(t.store->legacyStatus().State, "not_deployed") << text;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].rfind("read status: ", 0), 0u) << lines[0];
  }
}

TEST(SaveStatus, WritesTheIndentedObjectWithBothTimes) {
  TestStore t;
  deployStatus s;
  s.State = "migrated";
  s.SerialNumber = "SN1";
  s.FinishedAt = *Timestamp::parse("2024-01-02T03:04:05+08:00");
  // The whole status is replaced, so the default message expected in the file below comes from the
  // fresh deployStatus and not from the store.
  t.store->setLegacyStatus(s);
  t.store->saveLegacyStatus();
  auto writes = t.fs->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, kPath);
  EXPECT_EQ(writes[0].mode, 0600u);
  EXPECT_EQ(t.fs->dirs().at("/data"), 0700u);
  // Empty apiUrl and error are left out, but a zero startedAt is still written as year 1.
  EXPECT_EQ(writes[0].data,
            "{\n"
            "  \"state\": \"migrated\",\n"
            "  \"message\": \"前往 Forgebay 模型商店部署\",\n"
            "  \"serialNumber\": \"SN1\",\n"
            "  \"startedAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"finishedAt\": \"2024-01-02T03:04:05+08:00\"\n"
            "}\n");
}

TEST(SaveStatus, DirectoryErrorIsLoggedWriteErrorDropped) {
  TestStore t;
  LogCapture log;
  t.fs->failMakeDirs(Status::Error("mkdir /data: permission denied"));
  t.store->saveLegacyStatus();
  // Clearing the directory error lets the second save get as far as the write, so the single log
  // line checked below can only come from the first save.
  t.fs->failMakeDirs(Status::OK());
  t.fs->failWrites(Status::Error("disk full"));
  t.store->saveLegacyStatus();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "create status dir: mkdir /data: permission denied");
  EXPECT_FALSE(t.fs->file(kPath).has_value());
}

}  // namespace
}  // namespace loomcore
