// The legacy status file: its JSON form, loading and saving. The status
// itself lives in the record store, under its lock.
#include "records/legacy.h"

#include "core/json_members.h"
#include "core/log.h"
#include "core/package.h"
#include "records/record_json.h"

namespace loomcore {
namespace {}  // namespace

// A slash is added only where one is missing: "/data" and "/data/" both give
// "/data/deployment.json". An empty directory gives the bare file name, relative to the working
// directory, not a file in the root. The empty test must stay first, since back() of an empty
// string is undefined.
std::string statusPath(const RecordStore& store) {
  if (store.dataDir().empty() || store.dataDir().back() == '/')
    return store.dataDir() + "deployment.json";
  return store.dataDir() + "/deployment.json";
}

nlohmann::ordered_json statusJSON(const deployStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = status.State;
  j["message"] = status.Message;
  if (!status.Error.empty()) j["error"] = status.Error;
  if (!status.APIURL.empty()) j["apiUrl"] = status.APIURL;
  if (!status.SerialNumber.empty()) j["serialNumber"] = status.SerialNumber;
  if (!status.ModelProvider.empty()) j["modelProvider"] = status.ModelProvider;
  j["startedAt"] = status.StartedAt.format();
  j["finishedAt"] = status.FinishedAt.format();
  return j;
}

Status decodeStatus(const nlohmann::json& value, deployStatus* status) {
  // A file holding just null counts as success and changes nothing, so loadStatus logs no error
  // for it.
  if (value.is_null()) return Status::OK();
  if (!value.is_object()) return Status::Error("json: cannot decode into the deployment status");
  // Decoding fills a copy, so a wrong type in a late member such as "finishedAt" cannot leave the
  // earlier ones already replaced in `*status`.
  deployStatus next = *status;
  Status s = JsonMembers(value, JsonWording::kDataFile)
                 .text("state", &next.State)
                 .text("message", &next.Message)
                 .text("error", &next.Error)
                 .text("apiUrl", &next.APIURL)
                 .text("serialNumber", &next.SerialNumber)
                 .text("modelProvider", &next.ModelProvider)
                 .time("startedAt", &next.StartedAt)
                 .time("finishedAt", &next.FinishedAt)
                 .status();
  if (!s.ok()) return s;
  *status = std::move(next);
  return Status::OK();
}

void loadStatus(RecordStore& store) {
  auto text = store.fs().readFile(statusPath(store));
  if (!text.ok()) return;
  auto parsed = parseJSONText(*text);
  deployStatus next = store.legacyStatus();
  Status s = parsed.ok() ? decodeStatus(*parsed, &next) : parsed.status();
  if (!s.ok()) {
    // The start-up values stay whole rather than half replaced.
    logLine("read status: " + s.message());
    return;
  }
  // Only the value handed to the store changes. The file still says "deploying" until a save
  // replaces it, so another start before that makes the same change again.
  if (next.State == kLegacyStateDeploying) {
    next.State = kLegacyStateInterrupted;
    next.Message = kLegacyInterruptedMessage;
  }
  store.setLegacyStatus(std::move(next));
}

// Takes no lock itself although it reads `status_`, so the caller must already hold the store's
// lock.
void RecordStore::saveStatusLocked() {
  if (Status s = fs().makeDirs(dataDir(), package::kDataDirMode); !s.ok()) {
    logLine("create status dir: " + s.message());
    return;
  }
  std::string text;
  try {
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw and
    // the status would not be written.
    text = statusJSON(status_).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  text += '\n';
  fs().writeFileAtomic(statusPath(*this), text, package::kDataFileMode).ignore();
}

}  // namespace loomcore
