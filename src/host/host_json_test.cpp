// Tests of merging host answers into result values.
#include "host/host_json.h"

#include <gtest/gtest.h>

#include "host/host_device.h"

namespace loomcore {
namespace {

using nlohmann::json;

// Every field set here holds a non-default value, so a test can tell a member the merge kept from
// one it reset.
artifactJob StartedJob() {
  artifactJob job;
  job.JobID = "j1";
  job.Status = "running";
  job.Phase = "downloading";
  job.Progress = 40;
  job.TotalBytes = 1000;
  return job;
}

TEST(MergeArtifactJob, AbsentAndNullMembersKeepValuesUnknownOnesAreIgnored) {
  artifactJob job = StartedJob();
  ASSERT_TRUE(mergeArtifactJob(json::parse(R"({"status":"succeeded","phase":null,
      "currentBytes":9007199254740993,"loaded":true,"somethingNew":{"x":1}})"),
                               &job)
                  .ok());
  EXPECT_EQ(job.JobID, "j1");
  EXPECT_EQ(job.Status, "succeeded");
  EXPECT_EQ(job.Phase, "downloading");
  EXPECT_EQ(job.Progress, 40);
  EXPECT_EQ(job.TotalBytes, 1000);
  // 9007199254740993 is 2^53 + 1. Had the number passed through a double on its way, it would
  // arrive as 9007199254740992.
  EXPECT_EQ(job.CurrentBytes, 9007199254740993);  // beyond a double's exact range
  EXPECT_TRUE(job.Loaded);
}

TEST(MergeArtifactJob, EveryMemberIsRead) {
  artifactJob job;
  ASSERT_TRUE(mergeArtifactJob(json::parse(R"({"jobId":"a","status":"b","message":"c",
      "error":"d","phase":"e","progress":1,"loaded":true,"reused":true,"currentBytes":2,
      "totalBytes":3,"speedBytesPerSecond":4,"etaSeconds":5,"currentFile":"f",
      "completedFiles":6,"totalFiles":7,"estimated":true})"),
                               &job)
                  .ok());
  // The letters a to f follow the order of this concatenation, so a text left unread or stored in
  // another text's field changes the result.
  EXPECT_EQ(job.JobID + job.Status + job.Message + job.Error + job.Phase + job.CurrentFile,
            "abcdef");
  // The numbers are 1 to 7, which add up to 28. A single member left at zero lowers the sum by its
  // own value, which points to the member: 23 would mean the 5 of etaSeconds is absent.
  EXPECT_EQ(job.Progress + job.CurrentBytes + job.TotalBytes + job.SpeedBytesPerSecond +
                job.ETASeconds + job.CompletedFiles + job.TotalFiles,
            28);
  EXPECT_TRUE(job.Loaded && job.Reused && job.Estimated);
}

TEST(MergeArtifactJob, WrongShapesFailAndLeaveTheJobUnchanged) {
  // `error` is the whole message, compared for equality, so rewording an error also means changing
  // its case here. 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but
  // exceeds the signed maximum of 9223372036854775807, hence the range error.
  struct Case {
    const char* answer;
    const char* error;
  } cases[] = {
      {R"({"status":"running","jobId":5})",
       "host answer: member \"jobId\" of artifact job is an integer, not a string"},
      {R"({"progress":"50"})",
       "host answer: member \"progress\" of artifact job is a string, not an integer"},
      {R"({"progress":12.5})",
       "host answer: member \"progress\" of artifact job is a fractional number, not an integer"},
      {R"({"totalBytes":18446744073709551615})",
       "host answer: member \"totalBytes\" of artifact job is out of the 64-bit range"},
      {R"({"loaded":"true"})",
       "host answer: member \"loaded\" of artifact job is a string, not a boolean"},
      {R"([{"jobId":"x"}])", "host answer: artifact job is an array, not an object"},
      {R"("done")", "host answer: artifact job is a string, not an object"},
      // Either would address another resource in the job's paths.
      {R"({"status":"running","jobId":"."})", "host answer: invalid job id \".\""},
      {R"({"status":"running","jobId":".."})", "host answer: invalid job id \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    artifactJob job = StartedJob();
    // Each answer is well-formed JSON, so parsing succeeds and the error comes from the merge
    // itself.
    Status s = mergeArtifactJob(json::parse(c.answer), &job);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(job.Status, "running");
    EXPECT_EQ(job.JobID, "j1");
    EXPECT_EQ(job.Progress, 40);
  }
}

// checkJobID compares the whole id with "." and "..", so dots inside a longer id, or three of
// them, do not matter.
TEST(MergeArtifactJob, IdsWithDotsThatAreNotPathStepsPass) {
  for (const char* id : {"...", ".a", "a..", "j.1"}) {
    artifactJob job = StartedJob();
    EXPECT_TRUE(mergeArtifactJob(json{{"jobId", id}}, &job).ok()) << id;
    EXPECT_EQ(job.JobID, id);
  }
}

// A null answer counts as an object that lacks every member, whereas the array and the string in
// the cases above are errors.
TEST(MergeArtifactJob, NullAnswerChangesNothing) {
  artifactJob job = StartedJob();
  ASSERT_TRUE(mergeArtifactJob(json(nullptr), &job).ok());
  EXPECT_EQ(job.JobID, "j1");
}

// The element merge handed to decodeArray. It reads just two members, so Name, Model and IP stay
// at the defaults of the fresh element.
Status mergeDevice(const json& v, hostDevice* d) {
  return JsonMembers(v, JsonWording::kHostAnswer, "device")
      .text("serialNumber", &d->SerialNumber)
      .flag("online", &d->Online)
      .status();
}

TEST(DecodeArray, FreshElementsInOrderAndErrorsKeepTheList) {
  // The list starts with one old element to show that decoding replaces the contents: appending
  // would give three elements, not two.
  std::vector<hostDevice> list(1);
  list[0].SerialNumber = "old";
  ASSERT_TRUE(decodeArray(json::parse(R"([{"serialNumber":"b","online":true},{"x":1}])"), "devices",
                          &list, mergeDevice)
                  .ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SerialNumber, "b");
  EXPECT_TRUE(list[0].Online);
  // The second element has no member that mergeDevice knows, so it shows the defaults of a new
  // hostDevice and nothing carried over from "b" or "old".
  EXPECT_EQ(list[1].SerialNumber, "");
  EXPECT_FALSE(list[1].Online);

  // An object around the array is not unwrapped, even when its member has the expected name.
  EXPECT_EQ(decodeArray(json::parse(R"({"devices":[]})"), "devices", &list, mergeDevice).message(),
            "host answer: devices is an object, not an array");
  // The element's own error comes back as it is, without the position in the array. Elements are
  // gathered in a separate vector, which is dropped on this path.
  EXPECT_EQ(decodeArray(json::parse(R"([{"online":1}])"), "devices", &list, mergeDevice).message(),
            "host answer: member \"online\" of device is an integer, not a boolean");
  EXPECT_EQ(list.size(), 2u);
  // The list still holds two elements here, so finding it empty afterwards proves that null clears
  // it.
  ASSERT_TRUE(decodeArray(json(nullptr), "devices", &list, mergeDevice).ok());
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace loomcore
