// The JSON forms of a deployment record: the API form (every member in its
// declared order, the optional members left out when empty, no owner), the
// stored form `savedRecord` (the API form followed by "userId") and the
// decoding of the records file.
//
// Pure functions over plain values: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "core/timestamp.h"
#include "records/record.h"

namespace loomcore {

// The record as API answers show it.
nlohmann::ordered_json recordJSON(const deploymentRecord& r);
// The record as the file keeps it: the API form, then "userId".
nlohmann::ordered_json savedRecordJSON(const deploymentRecord& r);

// The text of deployments.json for these records, in the given order: a JSON
// array indented by two spaces, then one line feed. Invalid UTF-8 in a text is
// written as U+FFFD rather than failing the save.
std::string encodeSavedRecords(const std::vector<const deploymentRecord*>& records);

// The same text in pieces, so that a save encodes only the records that
// changed: one record as it stands inside the file (its lines indented for
// the array it is in, no separator), and the file from such pieces, in the
// given order. joinSavedRecordTexts of the pieces of some records is byte
// for byte encodeSavedRecords of those records.
std::string savedRecordText(const deploymentRecord& r);
std::string joinSavedRecordTexts(const std::vector<const std::string*>& pieces);

// One savedRecord object: members the record does not have are ignored,
// missing members (and null) leave the empty value; a member of the wrong
// type is an error.
Result<deploymentRecord> decodeSavedRecord(const nlohmann::json& value);
// The whole file text: a JSON array of savedRecord objects (null counts as an
// empty array). The error is the decoder's own text.
Result<std::vector<deploymentRecord>> decodeSavedRecords(std::string_view text);

// Parses JSON text; the error is the parser's message.
Result<nlohmann::json> parseJSONText(std::string_view text);

}  // namespace loomcore
