// Tests of the scripted fake of the model-host service: it records what it
// is asked, answers in the scripted order by the host's own rules, and a
// blocked request ends with its context, so that tests of the service's
// runs can rely on it instead of sockets.
#include "host/fake_host_service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_paths.h"

namespace loomcore {
namespace {

using nlohmann::json;
using Answer = FakeHostService::Answer;

constexpr char kUser[] = "user-1";
constexpr char kSerial[] = "SN-1";

ContextPtr bg() { return Context::Background(); }

class FakeHostServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the path apart from those of other tests and of test
    // processes running at the same time.
    path_ = (std::filesystem::temp_directory_path() /
             ("fake_host_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    content_.resize(150000);  // more than one read
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7);
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before `file` opens the path.
    std::ofstream(path_, std::ios::binary)
        .write(content_.data(), static_cast<std::streamsize>(content_.size()));
  }
  // The files in `opened_` are still open here, as the fixture's members are destroyed after this
  // call; POSIX allows an open file to be removed.
  void TearDown() override { std::filesystem::remove(path_); }

  // The file part over a fresh open of the file, kept open by the fixture.
  MultipartFile file() {
    // `source` is a raw pointer, so the fixture has to own the file. Growing the vector moves the
    // unique_ptrs but not the files they point to, so earlier parts stay valid.
    opened_.push_back(std::move(files_->openRead(path_)).value());
    MultipartFile f;
    f.fieldName = "file";
    f.fileName = "weights.bin";
    f.source = opened_.back().get();
    return f;
  }

  std::unique_ptr<FileSystem> files_ = makeRealFileSystem();
  std::vector<std::unique_ptr<ReadableFile>> opened_;
  FakeHostService fake_;
  std::string path_;
  std::string content_;
};

// Scripts all its answers first and then makes the calls. Two calls have nothing queued on
// purpose, the third device GET and the DELETE of "c", and show what the default 404 means for
// each method.
TEST_F(FakeHostServiceTest, RecordsRequestsAndAnswersFromTheScriptInOrder) {
  const std::string jobPrefix = hostpath::artifactsPrepareJobPrefix();
  fake_.script("GET", hostpath::devices(),
               Answer::Json(json::array({{{"serialNumber", kSerial}}})));
  fake_.script("GET", hostpath::devices(), Answer::Http(502, " upstream broke\n"));
  fake_.script("POST", hostpath::artifactsPrepare(), Answer::Json({{"jobId", "j/1"}}));
  // Text follows the JSON value here, and the poll below still expects "running": the host rules
  // take the first value and pass over the rest.
  fake_.scriptPrefix("GET", jobPrefix, Answer::Http(200, R"({"status":"running"} <html>)"));
  fake_.scriptPrefix("GET", jobPrefix, Answer::Json({{"status", "succeeded"}}));
  fake_.script("POST", hostpath::artifactsUpload(kSerial), Answer::Http(413, "too large"));
  fake_.script("DELETE", hostpath::service(kSerial, "a"),
               Answer::Http(502, "Service direcory not found"));
  fake_.script("DELETE", hostpath::service(kSerial, "b"),
               Answer::Fail(Status::Error("connection reset")));

  Result<json> devices = fake_.getHost(bg(), hostpath::devices(), kUser);
  ASSERT_TRUE(devices.ok()) << devices.status().message();
  EXPECT_EQ((*devices)[0]["serialNumber"], kSerial);
  // The scripted body has a space in front and a newline behind; the error text is expected
  // without them.
  EXPECT_EQ(fake_.getHost(bg(), hostpath::devices(), kUser).status().message(),
            "Host 502 Bad Gateway: upstream broke");
  EXPECT_EQ(fake_.getHost(bg(), hostpath::devices(), kUser).status().message(),
            "Host 404 Not Found: no answer scripted for GET /model-host/v1/devices");

  const json prepare = {{"files", {"a", "b"}}};
  Result<json> job = fake_.postHost(bg(), hostpath::artifactsPrepare(), prepare, kUser, true);
  ASSERT_TRUE(job.ok()) << job.status().message();
  // The slash in "j/1" is escaped, giving a path that ends in "j%2F1". It still begins with the
  // prefix, so the two polls take the two prefix answers in the order queued.
  const std::string jobPath = hostpath::job(jobPrefix, (*job)["jobId"].get<std::string>());
  EXPECT_EQ(fake_.getHost(bg(), jobPath, kUser)->value("status", ""), "running");
  EXPECT_EQ(fake_.getHost(bg(), jobPath, kUser)->value("status", ""), "succeeded");

  MultipartFile f = file();
  std::vector<std::pair<std::int64_t, bool>> reads;
  f.onRead = [&](std::int64_t n, bool atEnd) { reads.emplace_back(n, atEnd); };
  Result<UploadAnswer> upload = fake_.uploadMultipart(bg(), hostpath::artifactsUpload(kSerial),
                                                      kUser, {{"role", "target"}}, f, 3);
  ASSERT_TRUE(upload.ok()) << upload.status().message();
  EXPECT_EQ(upload->statusLine, "413 Payload Too Large");
  EXPECT_EQ(upload->body, "too");
  // The data and the end of the file are reported by separate reads, so there are at least two;
  // the check also guards the index two lines below.
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads.back(), std::make_pair(static_cast<std::int64_t>(content_.size()), true));
  EXPECT_FALSE(reads[reads.size() - 2].second);

  // Succeeds despite its 502, as the delete rules read this body as a service that is already
  // gone.
  EXPECT_TRUE(fake_.deleteHost(bg(), hostpath::service(kSerial, "a"), kUser).ok());
  EXPECT_EQ(fake_.deleteHost(bg(), hostpath::service(kSerial, "b"), kUser).message(),
            "connection reset");
  EXPECT_TRUE(fake_.deleteHost(bg(), hostpath::service(kSerial, "c"), kUser).ok());
  // Every scripted answer was used; the two default answers are not part of this count.
  EXPECT_EQ(fake_.pending(), 0u);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", hostpath::devices()},
      {"GET", hostpath::devices()},
      {"GET", hostpath::devices()},
      {"POST", hostpath::artifactsPrepare()},
      {"GET", jobPrefix + "j%2F1"},
      {"GET", jobPrefix + "j%2F1"},
      {"POST", hostpath::artifactsUpload(kSerial)},
      {"DELETE", hostpath::service(kSerial, "a")},
      {"DELETE", hostpath::service(kSerial, "b")},
      {"DELETE", hostpath::service(kSerial, "c")},
  };
  auto seen = fake_.requests();
  // Has to stop the test on a mismatch, because the loop and the checks after it index `seen` by
  // position.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::make_pair(seen[i].method, seen[i].path), expected[i]);
    EXPECT_EQ(seen[i].userID, kUser);
  }
  // Index 3 is the prepare POST and index 6 the upload, counted in the list above.
  EXPECT_EQ(seen[3].body, prepare);
  EXPECT_TRUE(seen[3].wantResult);
  EXPECT_TRUE(seen[6].upload);
  EXPECT_EQ(seen[6].fields.size(), 1u);
  EXPECT_EQ(seen[6].fileField, "file");
  EXPECT_EQ(seen[6].fileName, "weights.bin");
  EXPECT_EQ(seen[6].fileData, content_);
}

TEST_F(FakeHostServiceTest, ABlockedRequestEndsWithItsContext) {
  fake_.script("GET", hostpath::devices(), Answer::Block());
  ContextPtr ctx = Context::WithCancel(bg());
  // A Result needs a value or an error to start with; the null is overwritten by the thread and
  // read only after the join.
  Result<json> blocked = json(nullptr);
  std::thread caller([&] { blocked = fake_.getHost(ctx, hostpath::devices(), kUser); });
  // Waits until the request is recorded, so the cancel hits a call in progress. Cancelled earlier,
  // the call could end before it was recorded and the blocking would go untested.
  Status arrived = fake_.awaitRequests(1, bg());
  ctx->cancel();
  caller.join();
  // Checked only after the join: an ASSERT that returned while the thread was still joinable would
  // destroy it and terminate the process.
  EXPECT_TRUE(arrived.ok()) << arrived.message();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.status().isCanceled()) << blocked.status().message();

  // A context that ends while a request is answered wins over the answer;
  // one that has ended sends nothing.
  ContextPtr other = Context::WithCancel(bg());
  fake_.script("POST", hostpath::processStop(kSerial),
               Answer::Json(json::object()).onArrival([&](const FakeHostService::Request&) {
                 // Runs after the request is recorded and before its answer is read, so the call
                 // must return the context's error instead of the scripted object.
                 other->cancel();
               }));
  EXPECT_TRUE(fake_.postHost(other, hostpath::processStop(kSerial), json::object(), kUser, true)
                  .status()
                  .isCanceled());
  EXPECT_TRUE(fake_.deleteHost(other, hostpath::service(kSerial, "s"), kUser).isCanceled());
  // The blocked GET and the POST. The DELETE is missing because its context had ended before the
  // call.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// As a real upload: one whose file fails to read, or that is cancelled
// while the file is read, is recorded as far as it got, without using the
// answer scripted for it.
TEST_F(FakeHostServiceTest, UploadsEndLikeRealOnes) {
  // One answer serves both uploads below: neither may take it, so `pending` stays at 1 to the end.
  fake_.script("POST", hostpath::artifactsUpload(kSerial), Answer::Http(201, ""));
  // A directory opens but does not read.
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  std::unique_ptr<ReadableFile> opened = std::move(files_->openRead(dir)).value();
  MultipartFile unreadable = file();
  // Swaps only the source; `dir` is opened outside the fixture, so `opened` must live until the
  // upload returns.
  unreadable.source = opened.get();
  Result<UploadAnswer> failed =
      fake_.uploadMultipart(bg(), hostpath::artifactsUpload(kSerial), kUser, {}, unreadable, 10);
  EXPECT_EQ(failed.status().message(), "read " + dir + ": Is a directory");
  ASSERT_EQ(fake_.requests().size(), 1u);
  // The first read already fails, so the record exists but holds no bytes.
  EXPECT_TRUE(fake_.requests()[0].fileData.empty());
  EXPECT_EQ(fake_.pending(), 1u);

  ContextPtr ctx = Context::WithCancel(bg());
  MultipartFile f = file();
  // Ends the context in the first report. `readUpload` checks it right after the callback, so
  // exactly one chunk is recorded, at most 65536 of the 150000 bytes.
  f.onRead = [&](std::int64_t, bool) { ctx->cancel(); };
  Result<UploadAnswer> cancelled =
      fake_.uploadMultipart(ctx, hostpath::artifactsUpload(kSerial), kUser, {}, f, 10);
  EXPECT_TRUE(cancelled.status().isCanceled()) << cancelled.status().message();
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[1].fileData.size(), 0u);
  EXPECT_LT(seen[1].fileData.size(), content_.size());
  EXPECT_EQ(fake_.pending(), 1u);
}

}  // namespace
}  // namespace loomcore
