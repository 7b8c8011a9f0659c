// Fuzz target: the simulator's streaming multipart parser. The input's first
// line is the Content-Type (or the bare boundary), the rest the body. The
// body is parsed whole, a byte at a time and in uneven chunks: since the
// parser works on bytes as they arrive, every way of cutting the body must
// give the same parts, the same bytes in each and the same outcome.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sim/multipart_stream.h"

using namespace loomcore;
using namespace loomcore::sim;

namespace {

// A small header limit, so that inputs reach it.
constexpr std::size_t kHeaderLimit = 64;

struct Outcome {
  std::vector<std::string> events;  // "begin name|file|type", "data <bytes>", "end"
  bool ok = false;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(const std::string& boundary, std::string_view body,
              const std::vector<std::size_t>& cuts) {
  Outcome out;
  PartSink sink;
  sink.begin = [&](const PartHeader& h) {
    out.events.push_back("begin " + h.name + "|" + (h.fileName ? "=" + *h.fileName : "-") + "|" +
                         h.contentType);
    return Status::OK();
  };
  sink.data = [&](std::string_view bytes) {
    FUZZ_CHECK(!bytes.empty(), "no empty data is handed on");
    if (!out.events.empty() && out.events.back().starts_with("data ")) {
      out.events.back().append(bytes);
    } else {
      out.events.push_back("data " + std::string(bytes));
    }
    return Status::OK();
  };
  sink.end = [&] {
    out.events.push_back("end");
    return Status::OK();
  };
  MultipartStream stream(boundary, kHeaderLimit);
  std::size_t at = 0;
  Status s;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, body.size() - at);
    s = stream.feed(body.substr(at, n), sink);
    at += n;
    if (!s.ok()) break;
  }
  if (s.ok()) s = stream.feed(body.substr(at), sink);
  if (s.ok()) s = stream.finish();
  out.ok = s.ok();
  out.error = s.message();
  return out;
}

// Both outcomes, for the report of a difference.
std::string describe(const Outcome& o) {
  std::string text = o.ok ? "ok" : "error: " + o.error;
  for (const std::string& e : o.events) text += "\n  " + e.substr(0, 80);
  return text;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a == b) return true;
  std::fprintf(stderr, "one way:\n%s\nthe other:\n%s\n", describe(a).c_str(), describe(b).c_str());
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::splitLines(fuzz::asText(data, size), 2);
  std::string boundary;
  if (auto b = multipartBoundary(lines[0]); b.ok()) {
    boundary = *b;
    FUZZ_CHECK(!boundary.empty() && boundary.size() <= 70, "a boundary of 1 to 70 bytes");
  } else if (!lines[0].empty() && lines[0].size() <= 70) {
    boundary = std::string(lines[0]);
  } else {
    return 0;
  }
  const std::string_view body = lines[1];

  const Outcome whole = parse(boundary, body, {});
  const Outcome bytewise = parse(boundary, body, std::vector<std::size_t>(body.size(), 1));
  FUZZ_CHECK(same(bytewise, whole), "a byte at a time parses as the whole body does");

  std::vector<std::size_t> cuts;
  std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u + 1;
  for (std::size_t total = 0; total < body.size();) {
    x = x * 1664525u + 1013904223u;
    const std::size_t n = 1 + (x >> 24) % 97;
    cuts.push_back(n);
    total += n;
  }
  FUZZ_CHECK(same(parse(boundary, body, cuts), whole),
             "uneven chunks parse as the whole body does");
  return 0;
}
