// The JSON forms of a deployment record and the decoding of the records
// file. Pure functions: safe from any thread.
#include "records/record_json.h"

#include "core/json_members.h"

namespace loomcore {
namespace {

using ojson = nlohmann::ordered_json;

// Entries keep their order, and both members are written even when the message is empty.
ojson logsJSON(const std::vector<deploymentLog>& logs) {
  ojson out = ojson::array();
  for (const auto& entry : logs) {
    ojson e = ojson::object();
    e["timestamp"] = entry.timestamp.format();
    e["message"] = entry.message;
    out.push_back(std::move(e));
  }
  return out;
}

// Appends to `out` as it goes, so after an error `out` may hold the entries before the bad one.
// decodeSavedRecord then returns the error and drops the whole record, so no half-read log gets
// out.
Status decodeLogs(JsonMembers& m, std::vector<deploymentLog>* out) {
  const nlohmann::json* logs = m.find("logs");
  if (logs == nullptr) return Status::OK();
  if (!logs->is_array()) return m.wrongType("logs", *logs, "list").status();
  for (const auto& e : *logs) {
    deploymentLog entry;
    // A null entry keeps its place as an empty one: [null, {"message":"x"}] gives two entries, the
    // first with a zero time and no message.
    if (e.is_null()) {
      out->push_back(entry);
      continue;
    }
    if (!e.is_object()) return m.wrongType("logs", e, "list of log entries").status();
    Status s = JsonMembers(e, JsonWording::kDataFile)
                   .time("timestamp", &entry.timestamp)
                   .text("message", &entry.message)
                   .status();
    if (!s.ok()) return s;
    out->push_back(std::move(entry));
  }
  return Status::OK();
}

}  // namespace

// Members come out in the order they are inserted here, so moving a line changes the API answer
// and the file alike. A member added here shows up in both; what must stay out of API answers
// belongs in savedRecordJSON.
ojson recordJSON(const deploymentRecord& r) {
  ojson j = ojson::object();
  j["id"] = r.ID;
  j["modelName"] = r.ModelName;
  j["modelVersion"] = r.ModelVersion;
  j["modelId"] = r.ModelID;
  j["apiKey"] = r.APIKey;
  j["serialNumber"] = r.SerialNumber;
  j["deviceName"] = r.DeviceName;
  j["deviceModel"] = r.DeviceModel;
  j["mode"] = r.Mode;
  j["concurrency"] = r.Concurrency;
  j["maxNumSeqs"] = r.MaxNumSeqs;
  j["maxConcurrency"] = r.MaxConcurrency;
  j["contextLength"] = r.ContextLength;
  j["modelProvider"] = r.ModelProvider;
  // Null and {} are both left out. As a missing member decodes to {}, a null value comes back from
  // the file as {}. The members inside stay sorted by name, because the plain json they are
  // converted from keeps them so.
  if (!r.Parameters.is_null() && !r.Parameters.empty()) j["parameters"] = ojson(r.Parameters);
  j["status"] = r.Status;
  j["stage"] = r.Stage;
  j["message"] = r.Message;
  j["startedAt"] = r.StartedAt.format();
  j["finishedAt"] = r.FinishedAt.format();
  j["progress"] = r.Progress;
  j["phaseProgress"] = r.PhaseProgress;
  // From here on, a figure of zero is left out, which loses nothing in the file: the decoder
  // leaves a missing number at 0.
  if (r.CurrentBytes != 0) j["currentBytes"] = r.CurrentBytes;
  if (r.TotalBytes != 0) j["totalBytes"] = r.TotalBytes;
  if (r.SpeedBytesPerSecond != 0) j["speedBytesPerSecond"] = r.SpeedBytesPerSecond;
  if (r.ETASeconds != 0) j["etaSeconds"] = r.ETASeconds;
  if (!r.CurrentFile.empty()) j["currentFile"] = r.CurrentFile;
  if (r.CompletedFiles != 0) j["completedFiles"] = r.CompletedFiles;
  if (r.TotalFiles != 0) j["totalFiles"] = r.TotalFiles;
  // Written only when true, since a missing flag decodes as false. "accessible" below is written
  // either way.
  if (r.Estimated) j["estimated"] = true;
  if (!r.APIURL.empty()) j["apiUrl"] = r.APIURL;
  j["accessible"] = r.Accessible;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.PiAgentConfigPath.empty()) j["piAgentConfigPath"] = r.PiAgentConfigPath;
  if (r.PiAgentConfigReady) j["piAgentConfigReady"] = true;
  if (!r.Logs.empty()) j["logs"] = logsJSON(r.Logs);
  return j;
}

ojson savedRecordJSON(const deploymentRecord& r) {
  ojson j = recordJSON(r);
  j["userId"] = r.UserID;
  // held() looks at the action alone, so a claim with a time but no action is not stored. The job
  // below is judged the same way by its id.
  if (r.Claim.held()) {
    // A brace list made up of pairs that each begin with a string becomes a JSON object, with its
    // members in the order of the list.
    j["claim"] = ojson{{"action", r.Claim.action}, {"since", r.Claim.since.format()}};
  }
  if (r.Job.held()) {
    j["job"] =
        ojson{{"id", r.Job.id}, {"pollPath", r.Job.pollPath}, {"since", r.Job.since.format()}};
  }
  return j;
}

// The pointers are borrowed for the call and none may be null. A change to the layout here must be
// matched in savedRecordText and joinSavedRecordTexts, which rebuild the same text by hand.
std::string encodeSavedRecords(const std::vector<const deploymentRecord*>& records) {
  ojson list = ojson::array();
  for (const deploymentRecord* r : records) list.push_back(savedRecordJSON(*r));
  std::string text = list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return text;
}

// Encodes the record alone and shifts it by one array level: "{", line feed, two spaces, "id"
// becomes two spaces, "{", line feed, four spaces, "id". The lone text does not end in a line
// feed, so no stray indent follows the closing brace.
std::string savedRecordText(const deploymentRecord& r) {
  const std::string alone =
      savedRecordJSON(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Inside the array every line is two spaces further in; a string never
  // holds a raw line feed (it is written as \n), so every line feed of the
  // text ends a line.
  std::string out;
  // An estimate, not a limit: a sixteenth more leaves room for two spaces per 32 characters, and
  // the 2 is the indent of the first line. Shorter lines only cost a reallocation.
  out.reserve(alone.size() + alone.size() / 16 + 2);
  out += "  ";
  for (char c : alone) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string joinSavedRecordTexts(const std::vector<const std::string*>& pieces) {
  // The encoder writes an empty array as "[]" on one line. The general path below would give a
  // bracket, an empty line and a bracket instead.
  if (pieces.empty()) return "[]\n";
  // Enough for the brackets and separators. One piece of 100 bytes reserves 106 and fills 105: two
  // bytes before it, three after it. Each further piece adds its own size and the two bytes of
  // ",\n".
  std::size_t size = 4;
  for (const std::string* p : pieces) size += p->size() + 2;
  std::string text;
  text.reserve(size);
  text += "[\n";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += ",\n";
    text += *pieces[i];
  }
  text += "\n]\n";
  return text;
}

// Turns the parser's exceptions into a Status, so callers need no try block. Empty text and
// anything but white space after the value are errors too.
Result<nlohmann::json> parseJSONText(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
}

Result<deploymentRecord> decodeSavedRecord(const nlohmann::json& value) {
  deploymentRecord r;
  // A null entry becomes an empty record and is not skipped, so the list keeps its length.
  if (value.is_null()) return r;
  JsonMembers m(value, JsonWording::kDataFile, "member \"records\" of type list of records");
  m.text("id", &r.ID)
      .text("modelName", &r.ModelName)
      .text("modelVersion", &r.ModelVersion)
      .text("modelId", &r.ModelID)
      .text("apiKey", &r.APIKey)
      .text("serialNumber", &r.SerialNumber)
      .text("deviceName", &r.DeviceName)
      .text("deviceModel", &r.DeviceModel)
      .text("mode", &r.Mode)
      .text("modelProvider", &r.ModelProvider)
      .text("status", &r.Status)
      .text("stage", &r.Stage)
      .text("message", &r.Message)
      .text("currentFile", &r.CurrentFile)
      .text("apiUrl", &r.APIURL)
      .text("error", &r.Error)
      .text("piAgentConfigPath", &r.PiAgentConfigPath)
      .text("userId", &r.UserID)
      .integer("concurrency", &r.Concurrency)
      .integer("maxNumSeqs", &r.MaxNumSeqs)
      .integer("maxConcurrency", &r.MaxConcurrency)
      .integer("contextLength", &r.ContextLength)
      .integer("progress", &r.Progress)
      .integer("phaseProgress", &r.PhaseProgress)
      .integer("currentBytes", &r.CurrentBytes)
      .integer("totalBytes", &r.TotalBytes)
      .integer("speedBytesPerSecond", &r.SpeedBytesPerSecond)
      .integer("etaSeconds", &r.ETASeconds)
      .integer("completedFiles", &r.CompletedFiles)
      .integer("totalFiles", &r.TotalFiles)
      .flag("estimated", &r.Estimated)
      .flag("accessible", &r.Accessible)
      .flag("piAgentConfigReady", &r.PiAgentConfigReady)
      .time("startedAt", &r.StartedAt)
      .time("finishedAt", &r.FinishedAt);
  // The chained reads above are judged once, here, before the nested members are looked at.
  if (!m.ok()) return m.status();
  if (const nlohmann::json* params = m.find("parameters")) {
    if (!params->is_object()) return m.wrongType("parameters", *params, "object").status();
    r.Parameters = *params;
  }
  if (Status s = decodeLogs(m, &r.Logs); !s.ok()) return s;
  // Files written before claims and jobs were kept have neither.
  if (const nlohmann::json* claim = m.find("claim"); claim != nullptr && !claim->is_null()) {
    // Null was let through above and leaves the claim unheld. An object without "action" decodes
    // as well, but held() stays false and the next save leaves it out.
    if (!claim->is_object()) return m.wrongType("claim", *claim, "object").status();
    Status s = JsonMembers(*claim, JsonWording::kDataFile)
                   .text("action", &r.Claim.action)
                   .time("since", &r.Claim.since)
                   .status();
    if (!s.ok()) return s;
  }
  if (const nlohmann::json* job = m.find("job"); job != nullptr && !job->is_null()) {
    if (!job->is_object()) return m.wrongType("job", *job, "object").status();
    Status s = JsonMembers(*job, JsonWording::kDataFile)
                   .text("id", &r.Job.id)
                   .text("pollPath", &r.Job.pollPath)
                   .time("since", &r.Job.since)
                   .status();
    if (!s.ok()) return s;
  }
  return r;
}

// All or nothing: one bad entry fails the whole file, and the records decoded before it are
// dropped. Records come back in file order, one for each entry.
Result<std::vector<deploymentRecord>> decodeSavedRecords(std::string_view text) {
  auto parsed = parseJSONText(text);
  if (!parsed.ok()) return parsed.status();
  std::vector<deploymentRecord> out;
  const nlohmann::json& list = *parsed;
  // The text null is an empty list, while an empty text has already failed in the parser.
  if (list.is_null()) return out;
  if (!list.is_array()) {
    return Status::Error(std::string("json: cannot decode ") + jsonFileTypeName(list) +
                         " into a list of records");
  }
  out.reserve(list.size());
  for (const auto& entry : list) {
    auto r = decodeSavedRecord(entry);
    if (!r.ok()) return r.status();
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace loomcore
