// decodeBody: reads the JSON body of a POST or PATCH into a record.
//
// At most 65536 bytes of the body are read, exactly one JSON value is
// decoded and anything after it is ignored. The value is decoded into the
// fields that the caller declares: member names match without regard to
// case, a member that is not declared is an error, an empty body is an error.
// The field helpers below give the usual JSON-to-C++ typing (null leaves a
// field as it was; a value of another type is an error). Pure: safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_message.h"
#include "core/status.h"

namespace loomcore {

inline constexpr std::size_t kRequestBodyLimit = 65536;

struct BodyField {
  std::string name;  // the JSON member name as declared
  std::function<Status(const nlohmann::json& value)> set;
};

BodyField stringField(std::string name, std::string* out);
BodyField intField(std::string name, std::int64_t* out);
BodyField boolField(std::string name, bool* out);
BodyField stringListField(std::string name, std::vector<std::string>* out);
// Any JSON object, kept as it is (numbers as parsed).
BodyField objectField(std::string name, nlohmann::json* out);

// Decodes the body text (the first kRequestBodyLimit bytes of it).
Status decodeBody(std::string_view body, const std::vector<BodyField>& fields);
inline Status decodeBody(const Request& req, const std::vector<BodyField>& fields) {
  return decodeBody(std::string_view(req.body), fields);
}

}  // namespace loomcore
