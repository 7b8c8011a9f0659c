// The reading of model-host answers. Pure functions: safe from any thread.
#include "host/host_rules.h"

#include <sstream>

#include <boost/beast/http/status.hpp>

#include "core/text.h"

namespace loomcore {

using nlohmann::json;

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

std::string statusLineText(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (!reason.empty()) return text.append(" ").append(reason);
  // int_to_status maps a code it does not know to the unknown status, whose phrase is
  // "<unknown-status>". The comparison below keeps that placeholder out of the text, so 299
  // without a reason gives just "299".
  std::string_view phrase =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  if (phrase != "<unknown-status>") text.append(" ").append(phrase);
  return text;
}

Status hostError(int status, std::string_view reason, std::string_view body) {
  // The cut comes before the trimming, so leading white space counts towards the limit.
  return Status::HttpError(status, "Host " + statusLineText(status, reason) + ": " +
                                       std::string(trimSpace(body.substr(0, kHostErrorBodyLimit))));
}

Result<json> decodeHostAnswer(std::string body) {
  // A longer body is cut, not refused: it still decodes if its first value ends within the limit,
  // and a value cut in the middle fails as a parse error.
  if (body.size() > kHostDecodeLimit) body.resize(kHostDecodeLimit);
  std::istringstream in(std::move(body));
  json value;
  // The stream operator stops after one value, so `{"a":1}xyz` decodes, where json::parse would
  // reject the rest. An empty body throws and becomes an error.
  try {
    in >> value;
  } catch (const json::exception& e) {
    return Status::Error(std::string("decode host answer: ") + e.what());
  }
  return value;
}

Result<json> jsonAnswer(int status, std::string_view reason, std::string body, bool decode) {
  if (!isSuccessStatus(status)) return hostError(status, reason, body);
  // The status is checked first, so a failed request is reported even when the caller wants no
  // result. A 2xx body is then ignored, whether empty or not JSON.
  if (!decode) return json(nullptr);
  return decodeHostAnswer(std::move(body));
}

Status deleteAnswer(int status, std::string_view reason, std::string_view body) {
  if (isSuccessStatus(status) || status == 404) return Status::OK();
  // Cut before the search, so a phrase that crosses the limit does not match, and hostError below
  // quotes the same shortened body.
  body = body.substr(0, kHostDeleteBodyLimit);
  if (status == 400 || status == 502) {
    // The host words "already gone" this way, with its own misspelling too.
    std::string lower = asciiLower(body);
    if (lower.find("service direcory not found") != std::string::npos ||
        lower.find("service directory not found") != std::string::npos) {
      return Status::OK();
    }
  }
  return hostError(status, reason, body);
}

Result<std::string> encodeHostRequest(const nlohmann::ordered_json& body) {
  try {
    // An indent of -1 gives the compact form. The default error handler would throw on invalid
    // UTF-8.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception& e) {
    return Status::Error(std::string("encode host request: ") + e.what());
  }
}

Status checkUserID(std::string_view userID) {
  // The length 3 is needed: without it the view would end at the NUL and search for CR and LF
  // only.
  if (userID.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Status::Error("invalid user id for the model-host service");
  }
  return Status::OK();
}

Status checkJobID(std::string_view jobID) {
  if (jobID == "." || jobID == "..") {
    return Status::Error("host answer: invalid job id \"" + std::string(jobID) + "\"");
  }
  return Status::OK();
}

}  // namespace loomcore
