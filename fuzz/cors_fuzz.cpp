// Fuzz target: the cross-origin check of the model API. The input's lines
// are the method, the Origin header and the Host header (a missing line is a
// missing header). Only an https origin on "ai." of the request host's
// domain is echoed, exactly as sent; every reply says no-store; a preflight
// is answered 204 with no body and anything else is left to the route.
#include <algorithm>
#include <string>

#include "core/router.h"
#include "core/text.h"
#include "fuzz_check.h"

using namespace loomcore;

namespace {

std::string_view trimASCII(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// "[v6]:port" -> "v6", "name:port" -> "name".
std::string_view hostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto lines = fuzz::splitLines(text, 3);
  const std::size_t lineCount =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));

  Request req;
  req.method = std::string(lines[0]);
  if (lineCount >= 2) req.headers.add("Origin", std::string(lines[1]));
  if (lineCount >= 3) req.headers.add("Host", std::string(lines[2]));
  Reply reply;
  reply.headers.set("Content-Type", "text/plain");
  reply.body = "routed";

  const bool answered = applyModelAPICORS(req, reply);
  FUZZ_CHECK(reply.headers.get("Cache-Control") == "no-store", "no reply is cached");
  FUZZ_CHECK(answered == (req.method == "OPTIONS"), "only a preflight is answered here");
  if (answered) {
    FUZZ_CHECK(reply.status == 204 && reply.body.empty() && !reply.headers.has("Content-Type"),
               "a preflight is 204 with no body");
  } else {
    FUZZ_CHECK(reply.body == "routed" && !reply.statusWritten, "the route's reply is kept");
  }

  const std::string* allowed = reply.headers.find("Access-Control-Allow-Origin");
  if (allowed == nullptr) return 0;
  FUZZ_CHECK(lineCount >= 3, "an origin is echoed only with an Origin and a Host");
  FUZZ_CHECK(*allowed == trimASCII(lines[1]), "the origin is echoed as sent, trimmed");
  const std::string origin = asciiLower(*allowed);
  FUZZ_CHECK(origin.starts_with("https://"), "only an https origin is accepted");
  // The origin's host, read here without a URL parser: the authority up to
  // its port (a name holds no colon). A browser's Origin has no user part
  // and no escapes; other texts are not checked further.
  std::string_view authority = std::string_view(origin).substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find_first_of("@%") != std::string_view::npos) return 0;
  const std::string_view originHost = authority.substr(0, authority.find(':'));
  const std::string requestHost = asciiLower(hostWithoutPort(lines[2]));
  const std::size_t dot = requestHost.find('.');
  FUZZ_CHECK(dot != std::string::npos && dot > 0, "the request host has a domain");
  FUZZ_CHECK(originHost == "ai." + requestHost.substr(dot + 1),
             "the origin is the store page on the request host's domain");
  FUZZ_CHECK(reply.headers.get("Access-Control-Allow-Credentials") == "true" &&
                 reply.headers.get("Vary") == "Origin",
             "an echoed origin comes with credentials and Vary");
  return 0;
}
