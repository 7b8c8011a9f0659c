// writeJSON and the JSON text form of every reply.
//
// Compact JSON plus one line feed; "<", ">", "&", U+2028 and U+2029 inside
// strings written as \u003c, \u003e, \u0026, \u2028, \u2029; everything else
// as UTF-8 (invalid UTF-8 becomes U+FFFD). `nlohmann::json` objects have their
// members in byte order of the keys; `nlohmann::ordered_json` keeps the order
// in which members were added (records use it for their declared order).
// Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_message.h"

namespace loomcore {

// The compact, escaped text, without the final line feed.
std::string encodeJSON(const nlohmann::json& value);
std::string encodeJSON(const nlohmann::ordered_json& value);
// Already-JSON text (a pinned document) compacted the same way, members kept
// in their order. Fails when the text is not JSON.
Result<std::string> compactJSONText(std::string_view text);

// Sets "Content-Type: application/json; charset=utf-8", the status, and the
// body: the encoded value and a line feed.
void writeJSON(Reply& reply, int status, const nlohmann::json& value);
void writeJSON(Reply& reply, int status, const nlohmann::ordered_json& value);
// The same for a value that is already JSON text (compacted first).
void writeJSONText(Reply& reply, int status, std::string_view jsonText);
// The same for text already in that form, the line feed included (an
// answer encoded once ahead, with encodeJSON or compactJSONText): the text
// is written as it is (moved in: a caller that gives its text up saves a
// copy).
void writeEncodedJSON(Reply& reply, int status, std::string encoded);
// {"error": message} with `status`.
void writeError(Reply& reply, int status, std::string_view message);

}  // namespace loomcore
