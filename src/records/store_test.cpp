// The record store over fake effects: loading, saving, ids, lookup, the
// locked update and every rule of the log.
// Single-threaded; store_concurrency_test covers several threads.
#include "records/store.h"

#include <gtest/gtest.h>

#include "core/json_reply.h"
#include "core/test_log.h"
#include "records/record_json.h"
#include "records/test_store.h"

namespace loomcore {
namespace {

using testing::makeRecord;
using testing::TestStore;

// The path a default TestStore reads and writes. Tests that pass their own directory ask
// recordsPath instead.
constexpr const char* kPath = "/data/deployments.json";

// Encodes records in the order given without going through a store, so a test can put entries in
// the file that loading would drop or merge. The pointers refer into the by-value parameter, which
// outlives the encoding.
std::string fileOf(std::vector<deploymentRecord> records) {
  std::vector<const deploymentRecord*> list;
  for (const auto& r : records) list.push_back(&r);
  return encodeSavedRecords(list);
}

// ---- loading ----

TEST(LoadRecords, MissingFileGivesEmptyStore) {
  // A missing file is a first start, not an error. The load also creates nothing, so the file
  // first appears with the first save.
  TestStore t;
  ASSERT_TRUE(loadRecords(*t).ok());
  EXPECT_TRUE(t.store->all().empty());
  EXPECT_EQ(t.fs->writeCount(), 0u);
}

TEST(RemoveStaleTemporaries, RemovesBothAndLogsEach) {
  TestStore t;
  testing::LogCapture log;
  // What saves killed between writing and renaming leave behind.
  t.fs->setFile("/data/deployments.json.tmp", "[\n  {\n    \"id\": \"a");
  // This name is singular, so it is not the temporary of kPath. The clean-up has to cover both
  // names, each holding text cut off mid-write.
  t.fs->setFile("/data/deployment.json.tmp", "{\"state\"");
  // A complete records file stands beside the leftovers to show that removal goes by exact name
  // and leaves the real data alone.
  t.fs->setFile(kPath, "[]\n");
  removeStaleTemporaries(*t);
  EXPECT_FALSE(t.fs->file("/data/deployments.json.tmp"));
  EXPECT_FALSE(t.fs->file("/data/deployment.json.tmp"));
  EXPECT_EQ(t.fs->file(kPath), "[]\n");
  // The comparison includes the order, so the clean-up must take the plural name first.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"removed stale temporary file /data/deployments.json.tmp",
                                      "removed stale temporary file /data/deployment.json.tmp"}));
}

TEST(RemoveStaleTemporaries, SilentWhenThereAreNone) {
  TestStore t;
  testing::LogCapture log;
  removeStaleTemporaries(*t);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(t.fs->writeCount(), 0u);
}

// A file that exists but cannot be read must stop the load. Treating it like a missing file would
// start an empty store, and the next save would replace the records with it.
TEST(LoadRecords, ReadErrorIsReturnedUnchanged) {
  TestStore t;
  t.fs->failReads(Status::Error("open /data/deployments.json: permission denied"));
  Status s = loadRecords(*t);
  // The message gets no "load deployment records: " prefix, unlike a decoding error, because it
  // already names the operation and the path.
  EXPECT_EQ(s.message(), "open /data/deployments.json: permission denied");
}

TEST(LoadRecords, UndecodableFileIsWrappedWithTheDecoderError) {
  TestStore t;
  // Three ways to be undecodable: no bytes at all, an array cut off in the middle, and valid JSON
  // whose top level is an object instead of an array. An empty file is therefore an error, while a
  // missing one is an empty store.
  for (const char* text : {"", "[{\"id\":", "{\"id\":\"a\"}"}) {
    t.fs->setFile(kPath, text);
    Status s = loadRecords(*t);
    ASSERT_FALSE(s.ok()) << text;
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(s.message().rfind("load deployment records: ", 0), 0u) << s.message();
    // Must be an ASSERT, since the next line dereferences the cause.
    ASSERT_NE(s.cause(), nullptr);
    EXPECT_EQ(s.message(), "load deployment records: " + s.cause()->message());
  }
}

TEST(LoadRecords, SkipsEntriesWithoutOwnerOrIdAndLaterDuplicatesWin) {
  TestStore t;
  deploymentRecord noUser = makeRecord("a", "", "succeeded");
  deploymentRecord noID = makeRecord("", "u", "succeeded");
  deploymentRecord first = makeRecord("c", "u", "succeeded");
  first.Message = "first";
  deploymentRecord second = makeRecord("c", "u", "stopped");
  second.Message = "second";
  // Four entries go in and one comes out: the first lacks an owner, the second lacks an id, and
  // the two with id "c" collapse into the later one.
  t.fs->setFile(kPath, fileOf({noUser, noID, first, second}));
  ASSERT_TRUE(loadRecords(*t).ok());
  ASSERT_EQ(t.store->all().size(), 1u);
  EXPECT_EQ(t.store->find("c")->Message, "second");

  // Entries skipped by the load are not carried along anywhere, so the next save drops them from
  // the file too.
  ASSERT_TRUE(t.store->save().ok());
  auto saved = decodeSavedRecords(*t.fs->file(kPath));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].ID, "c");
}

TEST(LoadRecords, ActiveRecordsBecomeFailedByTheRestart) {
  TestStore t;
  std::vector<deploymentRecord> records;
  for (const char* status : {"queued", "deploying", "starting", "succeeded", "canceled"}) {
    // The status doubles as the record's id, so each record can be looked up below by the status
    // it had in the file.
    deploymentRecord r = makeRecord(status, "u", status);
    r.Stage = "downloading";
    r.Progress = 27;
    r.PhaseProgress = 40;
    r.Logs = {{Timestamp{}, "one"}};
    records.push_back(r);
  }
  const std::string text = fileOf(records);
  t.fs->setFile(kPath, text);
  ASSERT_TRUE(loadRecords(*t).ok());
  // FinishedAt is compared exactly, which relies on the fake clock standing still between the load
  // and this reading.
  const Timestamp now = Timestamp::fromSystem(t.clock->now());
  for (const char* status : {"queued", "deploying", "starting"}) {
    const deploymentRecord r = *t.store->find(status);
    EXPECT_EQ(r.Status, "failed") << status;
    EXPECT_EQ(r.Stage, "failed");
    EXPECT_EQ(r.Message, kRestartMessage);
    EXPECT_EQ(r.Error, kRestartMessage);
    EXPECT_EQ(r.FinishedAt, now);
    // Both progress values and the log stay as they were, so a user can still see how far the
    // interrupted attempt got. The restart adds no log entry of its own.
    EXPECT_EQ(r.Progress, 27);
    EXPECT_EQ(r.PhaseProgress, 40);
    EXPECT_EQ(r.Logs.size(), 1u);
  }
  EXPECT_EQ(t.store->find("succeeded")->Status, "succeeded");
  // A record that had already ended is left alone entirely. Even its odd stage "downloading" is
  // not tidied up.
  EXPECT_EQ(t.store->find("succeeded")->Stage, "downloading");
  EXPECT_EQ(t.store->find("canceled")->Status, "canceled");
  // Loading does not rewrite the file.
  EXPECT_EQ(t.fs->writeCount(), 0u);
  // The file still says "queued", "deploying" and "starting" here. The failed state exists in
  // memory until some later save writes it, and another restart before that would derive it again.
  EXPECT_EQ(*t.fs->file(kPath), text);
}

// ---- saving and ids ----

TEST(SaveRecords, WritesTheWholeStoreWithPrivateModes) {
  TestStore t;
  // Saving an empty store still writes a file, an empty array with a newline, which a later load
  // accepts.
  ASSERT_TRUE(t.store->save().ok());
  auto writes = t.fs->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, kPath);
  EXPECT_EQ(writes[0].data, "[]\n");
  // Octal modes: 0600 lets only the owner read and write the file, and 0700 lets only the owner
  // enter the directory, which the save creates itself.
  EXPECT_EQ(writes[0].mode, 0600u);
  EXPECT_EQ(t.fs->dirs().at("/data"), 0700u);

  ASSERT_TRUE(t.store->put(makeRecord("x", "u", "succeeded")).ok());
  auto back = decodeSavedRecords(*t.fs->file(kPath));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].UserID, "u");
}

TEST(SaveRecords, ReturnsDirectoryAndWriteErrors) {
  TestStore t;
  // The directory is made before the file is written, so its error comes back first. It is cleared
  // below so that the second save gets as far as the write.
  t.fs->failMakeDirs(Status::Error("mkdir /data: read-only file system"));
  EXPECT_EQ(t.store->save().message(), "mkdir /data: read-only file system");
  t.fs->failMakeDirs(Status::OK());
  t.fs->failWrites(Status::Error("write: no space left on device"));
  EXPECT_EQ(t.store->save().message(), "write: no space left on device");
}

TEST(RecordsPath, JoinsTheDataDirectory) {
  // A data directory given with a trailing slash must lead to the same path, without a doubled
  // separator.
  TestStore a("/var/x");
  EXPECT_EQ(recordsPath(*a), "/var/x/deployments.json");
  TestStore b("/var/x/");
  EXPECT_EQ(recordsPath(*b), "/var/x/deployments.json");
}

TEST(NewRecordID, SixteenRandomBytesAsLowerHex) {
  TestStore t;
  // The bytes are chosen for their hex form: 0x00 and 0x01 must keep their leading zeros ("0001"),
  // and 0xab must come out in lower case. Sixteen bytes give 32 characters.
  t.random->script({0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                    0x90, 0xa0, 0xff});
  auto id = newRecordID(*t);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "0001abcdef102030405060708090a0ff");
  // When the random source fails there is no substitute id. The caller gets the source's own
  // error.
  t.random->failNext(Status::Error("getrandom: no entropy"));
  auto failed = newRecordID(*t);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "getrandom: no entropy");
}

// ---- lookup and update ----

TEST(GetRecord, OnlyTheOwnerFindsACopy) {
  TestStore t;
  deploymentRecord r = makeRecord("x", "alice", "succeeded");
  r.Logs = {{Timestamp{}, "hello"}};
  ASSERT_TRUE(t.store->put(r).ok());
  // A wrong owner and an unknown id give the same empty result, so a caller cannot learn that
  // another user's record exists. The owner is compared case-sensitively.
  EXPECT_FALSE(getRecord(*t, "x", "bob").has_value());
  EXPECT_FALSE(getRecord(*t, "x", "Alice").has_value());
  EXPECT_FALSE(getRecord(*t, "y", "alice").has_value());
  auto copy = getRecord(*t, "x", "alice");
  ASSERT_TRUE(copy.has_value());
  // Writing through the copy must not reach the store, not even through the nested log vector.
  copy->Logs[0].message = "changed";
  EXPECT_EQ(t.store->find("x")->Logs[0].message, "hello");
}

TEST(ChangeRecord, CapsActiveProgressAndSavesEveryChange) {
  TestStore t;
  ASSERT_TRUE(t.store->put(makeRecord("x", "u", "deploying")).ok());
  const std::size_t writesBefore = t.fs->writeCount();
  // An unknown id is reported by found() being false, and the store is not saved for it.
  EXPECT_FALSE(t.store->change("missing", RecordPremise::any(), [](deploymentRecord&) {}).found());
  EXPECT_EQ(t.fs->writeCount(), writesBefore);

  struct Case {
    const char* status;
    std::int64_t set;
    std::int64_t want;
  };
  // Progress is held at 99 while the status is deploying or starting, so 150 becomes 99 and 99
  // stays. Other statuses, queued among them, may show 100.
  const Case cases[] = {{"deploying", 100, 99},  {"starting", 150, 99}, {"deploying", 99, 99},
                        {"succeeded", 100, 100}, {"queued", 100, 100},  {"failed", 100, 100}};
  for (const auto& c : cases) {
    // The same record runs through all cases, and the callback sets status and progress together.
    // The cap must therefore look at the status after the callback: going from deploying to
    // succeeded with 100 has to keep 100.
    auto got = t.store->change("x", RecordPremise::any(), [&](deploymentRecord& r) {
      r.Status = c.status;
      r.Progress = c.set;
    });
    ASSERT_TRUE(got.applied());
    EXPECT_EQ(got.record->Progress, c.want) << c.status << " " << c.set;
    EXPECT_EQ(t.store->find("x")->Progress, c.want);
  }
  // One write for each row of the table above, so this number has to follow when rows are added.
  EXPECT_EQ(t.fs->writeCount(), writesBefore + 6);
}

TEST(ChangeRecord, SaveFailureKeepsTheChangeForTheNextSave) {
  TestStore t;
  ASSERT_TRUE(t.store->put(makeRecord("x", "u", "succeeded")).ok());
  t.fs->failWrites(Status::Error("disk full"));
  // change() reports applied even though the disk refused the write. Callers that need the change
  // on disk use changeSaved, which takes it back instead.
  auto got = t.store->change("x", RecordPremise::any(),
                             [](deploymentRecord& r) { r.DeviceName = "renamed"; });
  ASSERT_TRUE(got.applied());
  EXPECT_EQ(got.record->DeviceName, "renamed");
  t.fs->failWrites(Status::OK());
  // The callback does nothing, but the save it triggers writes the whole store and so carries the
  // earlier rename to disk.
  t.store->change("x", RecordPremise::any(), [](deploymentRecord&) {});
  auto back = decodeSavedRecords(*t.fs->file(kPath));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].DeviceName, "renamed");
}

// A change decided on an older copy of a record (another attempt, or a
// status since left) is not applied, and its caller sees the record as it
// now stands; nothing is written.
TEST(ChangeRecord, AppliesOnlyWhileItsPremiseHolds) {
  // The stored record started at b, and a stands for an earlier attempt. The start time is what
  // tells two attempts of one record apart.
  const Timestamp a = *Timestamp::parse("2025-03-14T08:00:00Z");
  const Timestamp b = *Timestamp::parse("2025-03-14T08:05:00Z");
  struct Case {
    const char* name;
    RecordPremise premise;
    bool applied;
  };
  // A premise pairs a start time with a list of accepted statuses, and an empty list accepts every
  // status. Both parts must hold: in the last row the status matches, but the older start time
  // alone refuses the change.
  const Case cases[] = {
      {"any", RecordPremise::any(), true},
      {"same attempt", RecordPremise{b, {}}, true},
      {"older attempt", RecordPremise{a, {}}, false},
      {"status listed", RecordPremise{b, {kStatusQueued, kStatusDeploying}}, true},
      {"status not listed", RecordPremise{b, {kStatusSucceeded}}, false},
      {"older attempt, status listed", RecordPremise{a, {kStatusDeploying}}, false},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh store, because an applied change leaves the record canceled and
    // would spoil the status checks of the next row.
    TestStore t;
    deploymentRecord r = makeRecord("x", "u", "deploying");
    r.StartedAt = b;
    ASSERT_TRUE(t.store->put(r).ok());
    const std::size_t writes = t.fs->writeCount();
    auto got =
        t.store->change("x", c.premise, [](deploymentRecord& rec) { rec.Status = "canceled"; });
    EXPECT_EQ(got.applied(), c.applied) << c.name;
    EXPECT_TRUE(got.found()) << c.name;
    // The outcome carries the record whether or not the change applied, so a refused caller can
    // answer from the current state without a second lookup.
    EXPECT_EQ(got.record->Status, c.applied ? "canceled" : "deploying") << c.name;
    EXPECT_EQ(t.store->find("x")->Status, c.applied ? "canceled" : "deploying") << c.name;
    EXPECT_EQ(t.fs->writeCount(), writes + (c.applied ? 1 : 0)) << c.name;
  }
}

// ---- queueing and removal ----

TEST(QueueInStore, RefusesABusyDeviceAndReusesTheNewestRecord) {
  // Both records sit on SN1, the serial number makeRecord gives by default. The one started at
  // 09:00 is reused ahead of the one from 08:00, and neither is active, so the device is free.
  TestStore t;
  deploymentRecord older = makeRecord("old", "u", "failed");
  older.StartedAt = *Timestamp::parse("2025-03-14T08:00:00Z");
  deploymentRecord newer = makeRecord("new", "u", "stopped");
  newer.StartedAt = *Timestamp::parse("2025-03-14T09:00:00Z");
  ASSERT_TRUE(t.store->put(older).ok());
  ASSERT_TRUE(t.store->put(newer).ok());
  auto fill = [](deploymentRecord& r) { r.Status = "queued"; };

  QueueOutcome q = t.store->queue("u", "SN1", fill);
  ASSERT_EQ(q.kind, QueueOutcome::Kind::kQueued);
  EXPECT_EQ(q.record.ID, "new");
  // The queueing just above made the record active, and one active record of the user is enough to
  // make the device busy.
  EXPECT_EQ(t.store->queue("u", "SN1", fill).kind, QueueOutcome::Kind::kBusy);
  // Another user's record on the device does not count.
  t.random->script(std::vector<unsigned char>(16, 0xab));
  // This user has no record on the device to reuse, so a new one is made. Its id comes from the
  // sixteen scripted bytes, each 0xab.
  QueueOutcome other = t.store->queue("v", "SN1", fill);
  ASSERT_EQ(other.kind, QueueOutcome::Kind::kQueued);
  EXPECT_EQ(other.record.ID, "abababababababababababababababab");
  EXPECT_EQ(other.record.UserID, "v");
}

// A queueing whose save fails leaves nothing queued without a run: a new
// record is gone, a reused one is back as the file still holds it.
TEST(QueueInStore, FailedSaveLeavesMemoryAsTheFileHoldsIt) {
  TestStore t;
  deploymentRecord done = makeRecord("done", "u", "succeeded");
  done.SerialNumber = "SN2";
  done.Message = "模型已就绪";
  ASSERT_TRUE(t.store->put(done).ok());
  t.fs->failWrites(Status::Error("write /data/deployments.json.tmp: no space left on device"));
  // Changes both status and message, so the checks below can tell a full restore from one that
  // resets the status alone.
  auto fill = [](deploymentRecord& r) {
    r.Status = "queued";
    r.Message = "等待部署";
  };

  // Nothing is on SN1 yet, so this would add a record. After the failed save the user's list must
  // be back to the single record on SN2.
  QueueOutcome fresh = t.store->queue("u", "SN1", fill);
  EXPECT_EQ(fresh.kind, QueueOutcome::Kind::kFailed);
  EXPECT_EQ(fresh.error.message(), "write /data/deployments.json.tmp: no space left on device");
  EXPECT_EQ(t.store->listOf("u").size(), 1u);

  // SN2 has a finished record, so this takes the reuse path, where undoing means restoring the old
  // contents and not erasing the record.
  QueueOutcome reused = t.store->queue("u", "SN2", fill);
  EXPECT_EQ(reused.kind, QueueOutcome::Kind::kFailed);
  EXPECT_EQ(t.store->find("done")->Status, "succeeded");
  EXPECT_EQ(t.store->find("done")->Message, "模型已就绪");
  // An active record left behind here would keep the device busy with no run that could ever end
  // it.
  EXPECT_FALSE(t.store->anyActiveOn("u", {"SN1", "SN2"}));
}

// A claim holds the device: no second claim, no new attempt and no
// queueing there until it is settled; other devices and users are free.
TEST(ClaimInStore, HoldsTheDeviceUntilSettled) {
  TestStore t;
  // This record is on the default SN1. The second one goes to SN2 to show that a claim is tied to
  // one device.
  deploymentRecord r = makeRecord("x", "u", "succeeded");
  r.StartedAt = *Timestamp::parse("2025-03-14T08:00:00Z");
  ASSERT_TRUE(t.store->put(r).ok());
  deploymentRecord other = makeRecord("y", "u", "failed");
  other.SerialNumber = "SN2";
  ASSERT_TRUE(t.store->put(other).ok());
  auto fill = [](deploymentRecord& q) { q.Status = "queued"; };

  // A claim whose premise fails is not taken.
  EXPECT_EQ(t.store->claim("x", RecordPremise::attemptOf(r, {"stopped"}), "stop", {}).kind,
            ChangeOutcome::Kind::kPremiseFailed);
  EXPECT_FALSE(t.store->find("x")->Claim.held());

  const std::size_t writes = t.fs->writeCount();
  ASSERT_TRUE(
      t.store->claim("x", RecordPremise::attemptOf(r, {"succeeded"}), "stop", {}).applied());
  EXPECT_EQ(t.fs->writeCount(), writes + 1);  // on disk before anything is sent
  EXPECT_EQ(t.store->find("x")->Claim.action, "stop");
  // The premise itself holds here, so the refusal comes from the claim alone. The separate kind
  // lets a caller tell a device in use from a record that has changed.
  EXPECT_EQ(t.store->claim("x", RecordPremise::attemptOf(r), "delete", {}).kind,
            ChangeOutcome::Kind::kDeviceClaimed);
  // unclaimed() adds the demand that no claim is held on the device. A new attempt has to ask for
  // it, since a change without it can go through during a claim, as the rename below does.
  EXPECT_EQ(t.store->change("x", RecordPremise::attemptOf(r).unclaimed(), fill).kind,
            ChangeOutcome::Kind::kDeviceClaimed);
  EXPECT_EQ(t.store->queue("u", "SN1", fill).kind, QueueOutcome::Kind::kClaimed);
  // One claimed device in the list is enough. SN1 stands second, so the check must look past the
  // unclaimed SN2.
  EXPECT_TRUE(t.store->anyClaimedOn("u", {"SN2", "SN1"}));
  EXPECT_FALSE(t.store->anyClaimedOn("v", {"SN1"}));
  EXPECT_EQ(t.store->queue("u", "SN2", fill).kind, QueueOutcome::Kind::kQueued);
  EXPECT_EQ(t.store->queue("v", "SN1", fill).kind, QueueOutcome::Kind::kQueued);
  // A rename names no premise and applies.
  EXPECT_TRUE(
      t.store->change("x", RecordPremise::any(), [](deploymentRecord& q) { q.DeviceName = "书房"; })
          .applied());

  // Only the claim's own action settles it.
  EXPECT_FALSE(t.store->settle("x", "delete", {}).applied());
  // Releasing the claim and applying the result happen in one change, so no reader finds the
  // device free with the old status still on the record.
  ChangeOutcome settled =
      t.store->settle("x", "stop", [](deploymentRecord& q) { q.Status = "stopped"; });
  ASSERT_TRUE(settled.applied());
  EXPECT_FALSE(settled.record->Claim.held());
  EXPECT_EQ(settled.record->Status, "stopped");
  // Once settled, the same queueing that was refused with kClaimed goes through.
  EXPECT_EQ(t.store->queue("u", "SN1", fill).kind, QueueOutcome::Kind::kQueued);
}

// The claim and the noted job are in the file, so a restart knows what was
// in flight; a file written before them loads with neither.
TEST(ClaimInStore, ClaimAndJobSurviveARestart) {
  TestStore t;
  deploymentRecord r = makeRecord("x", "u", "succeeded");
  r.Claim = DeviceClaim{"stop", *Timestamp::parse("2025-03-14T08:00:00Z")};
  r.Job = StartedJob{"job-7", "/model-host/v1/artifacts/prepare/",
                     *Timestamp::parse("2025-03-14T07:00:00Z")};
  ASSERT_TRUE(t.store->put(r).ok());
  const std::string text = *t.fs->file(kPath);
  EXPECT_NE(text.find(R"("claim": {)"), std::string::npos) << text;

  // A second store that shares nothing with the first but the file text plays the part of the
  // restarted process.
  TestStore again;
  again.fs->setFile(kPath, text);
  ASSERT_TRUE(loadRecords(*again).ok());
  const deploymentRecord back = *again.store->find("x");
  EXPECT_EQ(back.Claim.action, "stop");
  EXPECT_EQ(back.Claim.since.format(), "2025-03-14T08:00:00Z");
  EXPECT_EQ(back.Job.id, "job-7");
  EXPECT_EQ(back.Job.pollPath, "/model-host/v1/artifacts/prepare/");
  // Neither is part of what the API shows.
  EXPECT_FALSE(recordJSON(back).contains("claim"));
  EXPECT_FALSE(recordJSON(back).contains("job"));

  // Loading again replaces the record held from the first load. Fields absent from the file must
  // come out empty and not keep the claim and job read before.
  again.fs->setFile(kPath, R"([{"id":"x","userId":"u","status":"succeeded"}])");
  ASSERT_TRUE(loadRecords(*again).ok());
  EXPECT_FALSE(again.store->find("x")->Claim.held());
  EXPECT_FALSE(again.store->find("x")->Job.held());
}

// Every way of beginning an attempt leaves nothing of the one before.
TEST(BeginAttempt, ClearsWhatTheAttemptBeforeLeft) {
  // Gives the old attempt a value in the fields a run fills in, so one that is not cleared shows
  // up in the comparison. A new per-attempt field needs a value here to be covered.
  deploymentRecord r = makeRecord("x", "u", "succeeded");
  r.StartedAt = *Timestamp::parse("2025-03-14T08:00:00Z");
  r.FinishedAt = *Timestamp::parse("2025-03-14T09:00:00Z");
  r.Stage = "ready";
  r.Progress = r.PhaseProgress = 100;
  r.CurrentBytes = r.TotalBytes = 5;
  r.SpeedBytesPerSecond = 7;
  r.ETASeconds = 9;
  r.CurrentFile = "model.safetensors";
  r.CompletedFiles = r.TotalFiles = 3;
  r.APIURL = "http://10.0.0.5:8888/v1";
  r.Accessible = r.PiAgentConfigReady = true;
  r.Error = "old";
  r.DeviceName = "书房";
  const Timestamp now = *Timestamp::parse("2025-03-14T10:00:00Z");
  beginAttempt(r, "queued", "重试部署", now);

  // The expected record is built afresh, so whatever is not set here must be back at its default.
  // The device name belongs to the device and is kept, and the message also becomes the first log
  // entry.
  deploymentRecord want = makeRecord("x", "u", "queued");
  want.Stage = "checking";
  want.Message = "重试部署";
  want.StartedAt = now;
  want.DeviceName = "书房";
  want.Logs = {deploymentLog{now, "重试部署"}};
  // Compares what the API shows. Claim and job are not part of that encoding, so this check does
  // not cover them.
  EXPECT_EQ(recordJSON(r), recordJSON(want));
}

// A change a user asked for stays only once it is on disk; the first
// failed save and the first that succeeds after failures are logged, the
// error redacted.
TEST(ChangeSaved, AFailedSaveTakesTheChangeBackAndIsLogged) {
  // This directory lies under a prefix that the log redacts, which the default /data would not
  // show.
  TestStore t("/tdwapp/var/loomcore");
  testing::LogCapture log;
  deploymentRecord r = makeRecord("x", "u", "succeeded");
  r.DeviceName = "Thor A";
  ASSERT_TRUE(t.store->put(r).ok());
  const Status full =
      Status::Error("write /tdwapp/var/loomcore/deployments.json.tmp: no space left on device");
  t.fs->failWrites(full);
  auto rename = [](deploymentRecord& q) { q.DeviceName = "书房"; };

  ChangeOutcome renamed = t.store->changeSaved("x", RecordPremise::any(), rename);
  EXPECT_TRUE(renamed.saveFailed());
  // The caller gets the error with its full path. Redaction applies to the log line alone.
  EXPECT_EQ(renamed.saveError.message(), full.message());
  EXPECT_EQ(t.store->find("x")->DeviceName, "Thor A");
  // A claim that cannot be saved is not taken; a removal puts the record back.
  EXPECT_TRUE(t.store->claim("x", RecordPremise::any(), "stop", {}).saveFailed());
  EXPECT_FALSE(t.store->find("x")->Claim.held());
  EXPECT_TRUE(t.store->remove("x", RecordPremise::any()).saveFailed());
  EXPECT_TRUE(t.store->find("x").has_value());
  // A run's progress stays in memory and is carried by the next save;
  // readers see it once it is on disk.
  t.store->change("x", RecordPremise::any(), [](deploymentRecord& q) { q.Message = "进度"; });
  // The message is still the old empty one: lookups show the state that is on disk, while the
  // change waits in memory for a save that succeeds.
  EXPECT_EQ(t.store->find("x")->Message, "");

  t.fs->failWrites(Status::OK());
  // This one save carries both the rename and the waiting progress message, so both become visible
  // together.
  EXPECT_TRUE(t.store->changeSaved("x", RecordPremise::any(), rename).applied());
  EXPECT_EQ(t.store->find("x")->DeviceName, "书房");
  EXPECT_EQ(t.store->find("x")->Message, "进度");
  EXPECT_EQ(decodeSavedRecords(*t.fs->file(recordsPath(*t)))->at(0).Message, "进度");
  // Four saves failed above (rename, claim, removal, progress) but logged a single line, and the
  // first success after them logs the second. A full disk thus does not flood the log.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "save deployment records: write [应用数据]/loomcore/deployments.json.tmp: no "
                "space left on device",
                "deployment records saved again"}));
}

// Start-up tries the data directory as saves use it, and leaves nothing.
TEST(CheckDataDirectory, ADirectoryThatCannotBeWrittenIsAStartUpFault) {
  TestStore t;
  ASSERT_TRUE(checkDataDirectory(*t).ok());
  // The check writes a file of its own beside the records file and removes it, so a successful
  // check leaves the records file neither created nor touched.
  EXPECT_FALSE(t.fs->file("/data/deployments.json.check"));
  EXPECT_FALSE(t.fs->file(kPath));
  t.fs->failWrites(Status::Error("write /data/deployments.json.check.tmp: read-only file system"));
  EXPECT_EQ(checkDataDirectory(*t).message(),
            "data directory /data cannot be written: write /data/deployments.json.check.tmp: "
            "read-only file system");
}

// The API texts a list is made of follow every kind of change: each is the
// encoding of the record as it stands.
TEST(ApiTexts, FollowEveryChangeOfTheRecord) {
  TestStore t;
  // Called after each kind of change, with a label that SCOPED_TRACE adds to any failure inside.
  // It compares the kept texts with a fresh encoding of each record, then the file with a fresh
  // encoding of the whole store.
  auto agrees = [&](const char* after, bool fileToo = true) {
    SCOPED_TRACE(after);
    const auto texts = t.store->apiTextsOf("u");
    const auto mine = t.store->listOf("u");
    ASSERT_EQ(texts.size(), mine.size());
    for (const auto& [at, text] : texts) {
      bool found = false;
      for (const deploymentRecord& r : mine) {
        if (*text == encodeJSON(recordJSON(r))) found = r.StartedAt == at;
      }
      EXPECT_TRUE(found) << *text;
    }
    // The file, made of each record's kept piece, is what the whole
    // encoder writes for the store as it stands (memory holds what the file
    // holds after a change that was taken back).
    if (!fileToo) return;
    const std::vector<deploymentRecord> all = t.store->all();
    std::vector<const deploymentRecord*> list;
    for (const deploymentRecord& q : all) list.push_back(&q);
    // Compares byte for byte, so a piece left stale by a change, or joined differently from the
    // whole encoder, fails here.
    EXPECT_EQ(t.fs->file(kPath).value_or(""), encodeSavedRecords(list));
  };
  deploymentRecord r = makeRecord("x", "u", "succeeded");
  ASSERT_TRUE(t.store->put(r).ok());
  agrees("put");
  const auto first = t.store->apiTextsOf("u");
  EXPECT_EQ(t.store->apiTextsOf("u").at(0).second, first.at(0).second);  // kept, not made again
  t.store->change("x", RecordPremise::any(), [](deploymentRecord& q) { q.DeviceName = "书房"; });
  agrees("change");
  ASSERT_TRUE(
      t.store
          ->changeSaved("x", RecordPremise::any(), [](deploymentRecord& q) { q.Message = "saved"; })
          .applied());
  agrees("changeSaved");
  // From here to the reset below each save fails. The texts and the file must then match the
  // record as it was before the change, so undoing a change has to undo its kept text too.
  t.fs->failWrites(Status::Error("disk full"));
  EXPECT_TRUE(
      t.store
          ->changeSaved("x", RecordPremise::any(), [](deploymentRecord& q) { q.Message = "lost"; })
          .saveFailed());
  agrees("a change taken back");
  EXPECT_TRUE(t.store->remove("x", RecordPremise::any()).saveFailed());
  agrees("a removal taken back");
  t.fs->failWrites(Status::OK());
  ASSERT_TRUE(t.store->claim("x", RecordPremise::any(), "stop", {}).applied());
  ASSERT_TRUE(
      t.store->settle("x", "stop", [](deploymentRecord& q) { q.Status = "stopped"; }).applied());
  agrees("claim and settle");
  // The file is compared right after this call, so with this store the background change must
  // already be written by then.
  t.store->changeInBackground("x", RecordPremise::any(),
                              [](deploymentRecord& q) { q.Progress = 5; });
  agrees("changeInBackground");
  ASSERT_EQ(t.store->queue("u", "SN1", [](deploymentRecord& q) { q.Status = "queued"; }).kind,
            QueueOutcome::Kind::kQueued);
  agrees("queue");
  // The record is queued at this point, so the load turns it into failed in memory while the file
  // still says queued. That is why the file comparison is left out once.
  ASSERT_TRUE(t.store->load().ok());
  agrees("load", /*fileToo=*/false);  // the restart rule is not written back
  // The next save writes the restart's result along with this message, so file and memory agree
  // again.
  t.store->change("x", RecordPremise::any(), [](deploymentRecord& q) { q.Message = "after"; });
  agrees("a change after the load");
  EXPECT_TRUE(t.store->remove("x", RecordPremise::any()).applied());
  EXPECT_TRUE(t.store->apiTextsOf("u").empty());
}

TEST(RemoveRecord, OnlyTheAttemptItWasDecidedOn) {
  TestStore t;
  deploymentRecord r = makeRecord("x", "u", "canceled");
  r.StartedAt = *Timestamp::parse("2025-03-14T08:00:00Z");
  ASSERT_TRUE(t.store->put(r).ok());
  // Stands for a caller that looked at the record during an earlier attempt: same id, but a start
  // time one hour before.
  deploymentRecord looked = r;
  looked.StartedAt = *Timestamp::parse("2025-03-14T07:00:00Z");
  EXPECT_EQ(t.store->remove("x", RecordPremise::attemptOf(looked)).kind,
            ChangeOutcome::Kind::kPremiseFailed);
  EXPECT_TRUE(t.store->find("x").has_value());
  EXPECT_TRUE(t.store->remove("x", RecordPremise::attemptOf(r)).applied());
  EXPECT_FALSE(t.store->find("x").has_value());
  // Removing a record that is already gone reports not found, which differs from the failed
  // premise above, where the record still exists.
  EXPECT_FALSE(t.store->remove("x", RecordPremise::any()).found());
}

// ---- the run in progress ----

// A cancel decided on one attempt reaches only the run of that attempt.
TEST(RunOf, HandsOutTheRunOnlyForItsAttempt) {
  TestStore t;
  const Timestamp a = *Timestamp::parse("2025-03-14T08:00:00Z");
  const Timestamp b = *Timestamp::parse("2025-03-14T08:05:00Z");
  int cancels = 0;
  // The run is registered under the record id and the start time of its attempt. followJob below
  // takes neither, so the job attaches to the run in progress.
  t.store->beginRun("x", b, [&] { ++cancels; });
  t.store->followJob("/model-host/v1/images/load/", "j1");

  // For another attempt the handle comes back empty, with neither a cancel function nor a job id.
  // A late cancel then cannot stop the newer run or its job.
  RunHandle old = t.store->runOf("x", a);
  EXPECT_FALSE(old.cancel);
  EXPECT_TRUE(old.jobID.empty());
  RunHandle now = t.store->runOf("x", b);
  // Must be an ASSERT, because the next line calls the function.
  ASSERT_TRUE(now.cancel);
  now.cancel();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(now.jobID, "j1");
  EXPECT_EQ(now.jobPath, "/model-host/v1/images/load/");

  // Ending the run has to clear each place it can be seen: the handle, the list of active ids and
  // the current run.
  t.store->endRun("x");
  EXPECT_FALSE(t.store->runOf("x", b).cancel);
  EXPECT_TRUE(t.store->snapshot().activeIDs.empty());
  EXPECT_TRUE(t.store->currentRun().first.empty());
}

// ---- log ----

TEST(AddRecordLog, SkipsBlanksAndImmediateRepeatsOnly) {
  deploymentRecord r;
  const Timestamp now = *Timestamp::parse("2025-01-01T00:00:00Z");
  // Traced: A is kept, the second A repeats the last entry, B is kept, and A is kept again because
  // B lies between. The four blank texts are dropped, including one made of an ideographic and a
  // no-break space. " A" is kept because the comparison does not trim.
  for (const char* m : {"A", "A", "B", "A", "   ", "", "\t\n", "\u3000\u00a0", " A"})
    addRecordLog(r, m, now);
  ASSERT_EQ(r.Logs.size(), 4u);
  EXPECT_EQ(r.Logs[0].message, "A");
  EXPECT_EQ(r.Logs[1].message, "B");
  EXPECT_EQ(r.Logs[2].message, "A");
  EXPECT_EQ(r.Logs[3].message, " A");  // kept exactly as passed
  EXPECT_EQ(r.Logs[3].timestamp, now);
}

TEST(AddRecordLog, KeepsTheNewest150) {
  deploymentRecord r;
  // The messages must differ, or the repeat rule would drop them before the limit is reached. With
  // 151 added and 150 kept, m1 is the one to go.
  for (int i = 1; i <= 151; ++i) addRecordLog(r, "m" + std::to_string(i), Timestamp{});
  ASSERT_EQ(r.Logs.size(), 150u);
  EXPECT_EQ(r.Logs.front().message, "m2");
  EXPECT_EQ(r.Logs.back().message, "m151");
}

TEST(NextAttemptStart, DiffersFromThePreviousStart) {
  const Timestamp a = *Timestamp::parse("2025-03-14T08:00:00.999999999Z");
  const Timestamp later = *Timestamp::parse("2025-03-14T08:00:05Z");
  EXPECT_EQ(nextAttemptStart(a, later), later);
  // The clock has not moved on, yet the start must differ, because premises and runOf tell
  // attempts apart by it. The fraction is at its maximum, so the step carries into the next
  // second, 08:00:01.
  EXPECT_EQ(nextAttemptStart(a, a), *Timestamp::parse("2025-03-14T08:00:01Z"));
  // A zero timestamp means there was no earlier attempt, so the current time is taken as it is.
  EXPECT_EQ(nextAttemptStart(Timestamp{}, later), later);
}

}  // namespace
}  // namespace loomcore
