// Fuzz target: the records file. The input is the text of deployments.json;
// it is decoded directly and loaded into a record store over an in-memory
// file system. Decoding never throws; what decodes is saved and read back to
// the same records (a save is a fixed point); loading accepts exactly what
// decodes, keeps only records with an id and an owner and leaves none of them
// waiting or running, since no run survives a restart.
#include <memory>
#include <string>
#include <vector>

#include "core/fake_effects.h"
#include "fuzz_check.h"
#include "records/record_json.h"
#include "records/store.h"

using namespace loomcore;

namespace {

std::string encode(const std::vector<deploymentRecord>& records) {
  std::vector<const deploymentRecord*> list;
  for (const deploymentRecord& r : records) list.push_back(&r);
  return encodeSavedRecords(list);
}

struct Store {
  std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
  RecordStore store{"/data", fs, std::make_shared<FakeClock>(), std::make_shared<FakeRandom>()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  auto decoded = decodeSavedRecords(text);
  if (decoded.ok()) {
    const std::string saved = encode(*decoded);
    auto again = decodeSavedRecords(saved);
    FUZZ_CHECK(again.ok(), "a saved file decodes");
    FUZZ_CHECK(again->size() == decoded->size(), "a save keeps every record");
    FUZZ_CHECK(encode(*again) == saved, "saving what was read back changes nothing");
  }

  Store first;
  first.fs->setFile("/data/deployments.json", std::string(text));
  const Status loaded = first.store.load();
  FUZZ_CHECK(loaded.ok() == decoded.ok(), "the store loads exactly what decodes");
  if (!loaded.ok()) {
    FUZZ_CHECK(first.store.all().empty(), "a failed load leaves the store empty");
    return 0;
  }
  const std::vector<deploymentRecord> records = first.store.all();
  for (const deploymentRecord& r : records) {
    FUZZ_CHECK(!r.ID.empty() && !r.UserID.empty(), "every record has an id and an owner");
    FUZZ_CHECK(!isActiveStatus(r.Status), "no record is left waiting or running");
  }
  FUZZ_CHECK(first.store.save().ok(), "the loaded records save");

  Store second;
  second.fs->setFile("/data/deployments.json", *first.fs->file("/data/deployments.json"));
  FUZZ_CHECK(second.store.load().ok(), "the saved file loads");
  FUZZ_CHECK(encode(second.store.all()) == encode(records), "a reload keeps the records");
  return 0;
}
