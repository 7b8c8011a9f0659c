// The JSON forms of a record: member order, omitted members, times, the
// owner only in the file, and decoding of the records file. Single-threaded.
#include "records/record_json.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

using nlohmann::ordered_json;

// Names in the order they were inserted, which ordered_json keeps; with plain json they would come
// out sorted and the order tests would prove nothing.
std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Gives every optional member of the API form a value that is not empty, so that recordJSON leaves
// none out. FinishedAt, Claim and Job stay unset: tests rely on the zero finish time and on
// "userId" being the last stored member. A new optional member needs a value here as well.
deploymentRecord fullRecord() {
  deploymentRecord r;
  r.ID = "0123456789abcdef0123456789abcdef";
  r.ModelName = "Pellix 3.8 Brisknova Loomcore";
  r.ModelVersion = "0.2.2";
  r.ModelID = "Pellix3.8-Brisknova";
  r.APIKey = "pellixkey";
  r.SerialNumber = "1234567890123";
  r.DeviceName = "Thor A";
  r.DeviceModel = "NVIDIA Thor T5000";
  r.Mode = "loomcore";
  r.Concurrency = r.MaxNumSeqs = r.MaxConcurrency = 8;
  r.ContextLength = 256000;
  r.ModelProvider = "huggingface";
  // Listed out of alphabetical order, so the check of the dumped parameters shows that they come
  // out sorted.
  r.Parameters = {{"modelProvider", "huggingface"}, {"contextLength", 256000}, {"concurrency", 8}};
  r.Status = "deploying";
  r.Stage = "downloading";
  r.Message = "下载中";
  r.StartedAt = *Timestamp::parse("2025-03-14T09:26:53.25Z");
  r.Progress = 27;
  r.PhaseProgress = 40;
  r.CurrentBytes = 10;
  r.TotalBytes = 20;
  r.SpeedBytesPerSecond = 5;
  r.ETASeconds = 2;
  r.CurrentFile = "model-00001.safetensors";
  r.CompletedFiles = 1;
  r.TotalFiles = 123;
  r.Estimated = true;
  r.APIURL = "http://127.0.0.2:8888/v1";
  r.Accessible = true;
  r.Error = "boom";
  r.PiAgentConfigPath = "~/.pi/agent/models.json";
  r.PiAgentConfigReady = true;
  // The spaces around the message show that log text is kept as it is, not trimmed.
  r.Logs = {{*Timestamp::parse("2025-03-14T09:26:54Z"), "  spaced  "}};
  r.UserID = "user-1";
  return r;
}

// Compares the whole list of names, so a member that is added, dropped or moved in recordJSON
// fails here until the list is changed with it.
TEST(RecordJSON, FullRecordHasEveryMemberInOrder) {
  const std::vector<std::string> want = {"id",
                                         "modelName",
                                         "modelVersion",
                                         "modelId",
                                         "apiKey",
                                         "serialNumber",
                                         "deviceName",
                                         "deviceModel",
                                         "mode",
                                         "concurrency",
                                         "maxNumSeqs",
                                         "maxConcurrency",
                                         "contextLength",
                                         "modelProvider",
                                         "parameters",
                                         "status",
                                         "stage",
                                         "message",
                                         "startedAt",
                                         "finishedAt",
                                         "progress",
                                         "phaseProgress",
                                         "currentBytes",
                                         "totalBytes",
                                         "speedBytesPerSecond",
                                         "etaSeconds",
                                         "currentFile",
                                         "completedFiles",
                                         "totalFiles",
                                         "estimated",
                                         "apiUrl",
                                         "accessible",
                                         "error",
                                         "piAgentConfigPath",
                                         "piAgentConfigReady",
                                         "logs"};
  deploymentRecord r = fullRecord();
  ordered_json api = recordJSON(r);
  EXPECT_EQ(keys(api), want);
  EXPECT_FALSE(api.contains("userId"));
  EXPECT_EQ(api["startedAt"], "2025-03-14T09:26:53.25Z");
  // The finish time was never set. A zero time is still written, as the first moment of year 1,
  // rather than left out.
  EXPECT_EQ(api["finishedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(api["parameters"].dump(),
            R"({"concurrency":8,"contextLength":256000,"modelProvider":"huggingface"})");
  EXPECT_EQ(api["logs"].dump(), R"([{"timestamp":"2025-03-14T09:26:54Z","message":"  spaced  "}])");

  ordered_json saved = savedRecordJSON(r);
  auto savedKeys = keys(saved);
  // Exactly one more than the API form, since neither a claim nor a job is held in this record. It
  // is an ASSERT so that back() below never meets an empty list.
  ASSERT_EQ(savedKeys.size(), want.size() + 1);
  EXPECT_EQ(savedKeys.back(), "userId");
  EXPECT_EQ(saved["userId"], "user-1");
}

// The other end of the range: with only the id set, the 22 members that are written regardless
// remain of the 36 in the full record. Empty texts, zero numbers and false "accessible" among them
// must still appear.
TEST(RecordJSON, EmptyOptionalMembersAreLeftOut) {
  deploymentRecord r;
  r.ID = "id";
  ordered_json api = recordJSON(r);
  const std::vector<std::string> want = {"id",
                                         "modelName",
                                         "modelVersion",
                                         "modelId",
                                         "apiKey",
                                         "serialNumber",
                                         "deviceName",
                                         "deviceModel",
                                         "mode",
                                         "concurrency",
                                         "maxNumSeqs",
                                         "maxConcurrency",
                                         "contextLength",
                                         "modelProvider",
                                         "status",
                                         "stage",
                                         "message",
                                         "startedAt",
                                         "finishedAt",
                                         "progress",
                                         "phaseProgress",
                                         "accessible"};
  EXPECT_EQ(keys(api), want);
  EXPECT_EQ(api["accessible"], false);
  EXPECT_EQ(api["progress"], 0);
}

TEST(RecordJSON, FileRoundTripKeepsEverythingAndTheOwner) {
  deploymentRecord r = fullRecord();
  // A time with an offset other than UTC, to see that the offset survives the file. It lies before
  // StartedAt, which does not matter here, as neither encoding nor decoding compares the two.
  r.FinishedAt = *Timestamp::parse("2024-01-02T03:04:05.5+08:00");
  std::string text = encodeSavedRecords({&r});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // rfind with position 0 tests only the start of the text. It pins the layout: the record's brace
  // two spaces in, its members four.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": ", 0), 0u) << text.substr(0, 40);

  auto back = decodeSavedRecords(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  ASSERT_EQ(back->size(), 1u);
  const deploymentRecord& got = (*back)[0];
  // Encoding the decoded record again and comparing the texts covers every member that is written,
  // without naming each one.
  EXPECT_EQ(encodeSavedRecords({&got}), text);
  EXPECT_EQ(got.UserID, "user-1");
  // 8 * 3600 is 28800 seconds for "+08:00". A decoder that turned the time into UTC would keep the
  // moment but give 0 here.
  EXPECT_EQ(got.FinishedAt.offsetSeconds, 8 * 3600);
}

TEST(RecordJSON, EmptyStoreIsAnEmptyArrayAndLineFeed) { EXPECT_EQ(encodeSavedRecords({}), "[]\n"); }

// A save joins each record's kept piece; the file is the one the whole
// encoder writes, byte for byte, whatever the records hold.
TEST(RecordJSON, PiecesJoinIntoTheFileTheEncoderWrites) {
  // With a claim and a job held, the text has nested objects, whose lines must be indented further
  // by savedRecordText just like the others.
  deploymentRecord full = fullRecord();
  full.Claim = DeviceClaim{"stop", *Timestamp::parse("2025-03-14T09:27:00Z")};
  full.Job = StartedJob{"job-1", "/model-host/v1/artifacts/prepare/", full.StartedAt};
  deploymentRecord bare;
  deploymentRecord odd = fullRecord();
  // Each part tries the line-wise indenting: the bad byte is replaced, the line feed is escaped
  // and so must gain no indent, and the Chinese text and U+2028 are written as raw bytes that must
  // not be taken for a line end.
  odd.Message = std::string("bad \xff byte, \"quoted\"\n\ttab, 中文, \u2028");
  // Empty parameters and logs take the paths that leave a member out, in a record that is
  // otherwise full.
  odd.Parameters = nlohmann::json::object();
  odd.Logs.clear();
  // No record takes the "[]" branch, one record has no separator, and three have two.
  for (const std::vector<const deploymentRecord*>& records :
       std::vector<std::vector<const deploymentRecord*>>{
           {}, {&bare}, {&full}, {&full, &bare, &odd}}) {
    std::vector<std::string> pieces;
    for (const deploymentRecord* r : records) pieces.push_back(savedRecordText(*r));
    // The addresses are taken only once `pieces` is complete; a later push_back could move the
    // strings and leave the pointers dangling.
    std::vector<const std::string*> refs;
    for (const std::string& p : pieces) refs.push_back(&p);
    EXPECT_EQ(joinSavedRecordTexts(refs), encodeSavedRecords(records));
  }
}

// The byte 0xFF never occurs in valid UTF-8. It comes back as the three bytes EF BF BD, which are
// U+FFFD, so the save succeeds but the original byte is gone.
TEST(RecordJSON, InvalidUTF8IsReplacedNotFatal) {
  deploymentRecord r;
  r.Message = std::string("bad \xff byte");
  std::string text = encodeSavedRecords({&r});
  auto back = decodeSavedRecords(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ((*back)[0].Message, "bad \xEF\xBF\xBD byte");
}

// One input holds several cases: an unknown object is passed over, a null list and a null text
// count as empty, missing members keep their defaults, and a null entry still yields a second,
// empty record.
TEST(RecordJSON, DecodingIgnoresUnknownAndDefaultsMissingMembers) {
  auto got = decodeSavedRecords(
      R"([{"id":"a","userId":"u","unknown":{"x":1},"progress":5,"logs":null,"error":null},null])");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "a");
  EXPECT_EQ((*got)[0].Progress, 5);
  EXPECT_TRUE((*got)[0].StartedAt.isZero());
  EXPECT_TRUE((*got)[0].Logs.empty());
  EXPECT_EQ((*got)[1].ID, "");
  // Null as the whole file is an empty list, not an error.
  auto null = decodeSavedRecords("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
}

// The cases fail at different depths. The empty text and the trailing word stop in the parser,
// "{}" at the list check, and the others inside an entry. Numbers are not converted: "5" as a text
// and 1.5 are both refused for "progress".
TEST(RecordJSON, DecodingRefusesWrongShapes) {
  const char* bad[] = {
      "",
      "{}",
      R"([{"id":1}])",
      R"([{"progress":"5"}])",
      R"([{"progress":1.5}])",
      R"([{"accessible":"yes"}])",
      R"([{"startedAt":"yesterday"}])",
      R"([{"parameters":[1]}])",
      R"([{"logs":[{"timestamp":5}]}])",
      R"([] trailing)",
      "[1]",
  };
  // EXPECT goes on after a failure, and the printed text tells which input was wrongly accepted.
  for (const char* text : bad) EXPECT_FALSE(decodeSavedRecords(text).ok()) << text;
}

}  // namespace
}  // namespace loomcore
