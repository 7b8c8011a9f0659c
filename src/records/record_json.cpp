// The JSON forms of a deployment record and the decoding of the records
// file. Pure functions: safe from any thread.
#include "records/record_json.h"

#include <limits>

namespace loomcore {
namespace {

using ojson = nlohmann::ordered_json;

std::string_view typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

Status typeError(const nlohmann::json& v, std::string_view name, std::string_view want) {
  std::string msg = "json: cannot decode ";
  msg += typeName(v);
  msg += " into member \"";
  msg += name;
  msg += "\" of type ";
  msg += want;
  return Status::Error(std::move(msg));
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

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

Status decodeLogs(const nlohmann::json& obj, std::vector<deploymentLog>* out) {
  const nlohmann::json* logs = member(obj, "logs");
  if (logs == nullptr) return Status::OK();
  if (!logs->is_array()) return typeError(*logs, "logs", "list");
  for (const auto& e : *logs) {
    deploymentLog entry;
    if (e.is_null()) {
      out->push_back(entry);
      continue;
    }
    if (!e.is_object()) return typeError(e, "logs", "list of log entries");
    if (Status s = readTimeMember(e, "timestamp", &entry.timestamp); !s.ok()) return s;
    if (Status s = readStringMember(e, "message", &entry.message); !s.ok()) return s;
    out->push_back(std::move(entry));
  }
  return Status::OK();
}

}  // namespace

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
  if (!r.Parameters.is_null() && !r.Parameters.empty()) j["parameters"] = ojson(r.Parameters);
  j["status"] = r.Status;
  j["stage"] = r.Stage;
  j["message"] = r.Message;
  j["startedAt"] = r.StartedAt.format();
  j["finishedAt"] = r.FinishedAt.format();
  j["progress"] = r.Progress;
  j["phaseProgress"] = r.PhaseProgress;
  if (r.CurrentBytes != 0) j["currentBytes"] = r.CurrentBytes;
  if (r.TotalBytes != 0) j["totalBytes"] = r.TotalBytes;
  if (r.SpeedBytesPerSecond != 0) j["speedBytesPerSecond"] = r.SpeedBytesPerSecond;
  if (r.ETASeconds != 0) j["etaSeconds"] = r.ETASeconds;
  if (!r.CurrentFile.empty()) j["currentFile"] = r.CurrentFile;
  if (r.CompletedFiles != 0) j["completedFiles"] = r.CompletedFiles;
  if (r.TotalFiles != 0) j["totalFiles"] = r.TotalFiles;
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
  return j;
}

std::string encodeSavedRecords(const std::vector<const deploymentRecord*>& records) {
  ojson list = ojson::array();
  for (const deploymentRecord* r : records) list.push_back(savedRecordJSON(*r));
  std::string text = list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return text;
}

Status readStringMember(const nlohmann::json& obj, std::string_view name, std::string* out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr) return Status::OK();
  if (!v->is_string()) return typeError(*v, name, "string");
  *out = v->get<std::string>();
  return Status::OK();
}

Status readIntMember(const nlohmann::json& obj, std::string_view name, std::int64_t* out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr) return Status::OK();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<std::int64_t>();
    return Status::OK();
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    *out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return Status::OK();
  }
  return typeError(*v, name, "integer");
}

Status readBoolMember(const nlohmann::json& obj, std::string_view name, bool* out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr) return Status::OK();
  if (!v->is_boolean()) return typeError(*v, name, "bool");
  *out = v->get<bool>();
  return Status::OK();
}

Status readTimeMember(const nlohmann::json& obj, std::string_view name, Timestamp* out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr) return Status::OK();
  if (!v->is_string()) return typeError(*v, name, "time");
  auto ts = Timestamp::parse(v->get_ref<const std::string&>());
  if (!ts.ok()) return ts.status();
  *out = *ts;
  return Status::OK();
}

Result<nlohmann::json> parseJSONText(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
}

Result<deploymentRecord> decodeSavedRecord(const nlohmann::json& value) {
  deploymentRecord r;
  if (value.is_null()) return r;
  if (!value.is_object()) return typeError(value, "records", "list of records");
  const std::pair<const char*, std::string*> strings[] = {
      {"id", &r.ID},
      {"modelName", &r.ModelName},
      {"modelVersion", &r.ModelVersion},
      {"modelId", &r.ModelID},
      {"apiKey", &r.APIKey},
      {"serialNumber", &r.SerialNumber},
      {"deviceName", &r.DeviceName},
      {"deviceModel", &r.DeviceModel},
      {"mode", &r.Mode},
      {"modelProvider", &r.ModelProvider},
      {"status", &r.Status},
      {"stage", &r.Stage},
      {"message", &r.Message},
      {"currentFile", &r.CurrentFile},
      {"apiUrl", &r.APIURL},
      {"error", &r.Error},
      {"piAgentConfigPath", &r.PiAgentConfigPath},
      {"userId", &r.UserID},
  };
  for (const auto& [name, out] : strings) {
    if (Status s = readStringMember(value, name, out); !s.ok()) return s;
  }
  const std::pair<const char*, std::int64_t*> ints[] = {
      {"concurrency", &r.Concurrency},
      {"maxNumSeqs", &r.MaxNumSeqs},
      {"maxConcurrency", &r.MaxConcurrency},
      {"contextLength", &r.ContextLength},
      {"progress", &r.Progress},
      {"phaseProgress", &r.PhaseProgress},
      {"currentBytes", &r.CurrentBytes},
      {"totalBytes", &r.TotalBytes},
      {"speedBytesPerSecond", &r.SpeedBytesPerSecond},
      {"etaSeconds", &r.ETASeconds},
      {"completedFiles", &r.CompletedFiles},
      {"totalFiles", &r.TotalFiles},
  };
  for (const auto& [name, out] : ints) {
    if (Status s = readIntMember(value, name, out); !s.ok()) return s;
  }
  const std::pair<const char*, bool*> bools[] = {
      {"estimated", &r.Estimated},
      {"accessible", &r.Accessible},
      {"piAgentConfigReady", &r.PiAgentConfigReady},
  };
  for (const auto& [name, out] : bools) {
    if (Status s = readBoolMember(value, name, out); !s.ok()) return s;
  }
  if (Status s = readTimeMember(value, "startedAt", &r.StartedAt); !s.ok()) return s;
  if (Status s = readTimeMember(value, "finishedAt", &r.FinishedAt); !s.ok()) return s;
  if (const nlohmann::json* params = member(value, "parameters")) {
    if (!params->is_object()) return typeError(*params, "parameters", "object");
    r.Parameters = *params;
  }
  if (Status s = decodeLogs(value, &r.Logs); !s.ok()) return s;
  return r;
}

Result<std::vector<deploymentRecord>> decodeSavedRecords(std::string_view text) {
  auto parsed = parseJSONText(text);
  if (!parsed.ok()) return parsed.status();
  std::vector<deploymentRecord> out;
  const nlohmann::json& list = *parsed;
  if (list.is_null()) return out;
  if (!list.is_array()) {
    return Status::Error(std::string("json: cannot decode ") + std::string(typeName(list)) +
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
