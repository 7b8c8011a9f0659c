// MultipartStream: parts come out the same however the body is cut, and
// malformed bodies are refused with a reason. Single-threaded.
#include "sim/multipart_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loomcore::sim {
namespace {

// Runs whole bodies through a MultipartStream and compares the collected parts or the error text.
// parse() does the work for the body tests: its sink callbacks append to a list of Part records,
// and the cut positions decide how the body is divided between feed() calls. The tests then repeat
// one body under many cuts, so a result that depends on chunk borders shows up as a failure naming
// the cut.
struct Part {
  std::string name, fileName, data;
  bool ended = false;
};

// Feeds `body` in pieces cut at `cuts` and collects the parts.
Status parse(const std::string& body, const std::vector<std::size_t>& cuts,
             std::vector<Part>& parts, const std::string& boundary = "XyZ") {
  MultipartStream mp(boundary, 256);
  PartSink sink;
  sink.begin = [&](const PartHeader& h) {
    parts.push_back({h.name, h.fileName.value_or(""), "", false});
    return Status::OK();
  };
  // One part's data may come in several calls, so it is appended; the view is copied here because
  // it points into the parser's buffer.
  sink.data = [&](std::string_view b) {
    parts.back().data.append(b);
    return Status::OK();
  };
  sink.end = [&]() {
    parts.back().ended = true;
    return Status::OK();
  };
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // Cuts must be ascending and within the body. A cut equal to the previous one feeds an empty
    // chunk.
    Status s = mp.feed(std::string_view(body).substr(at, cut - at), sink);
    if (!s.ok()) return s;
    at = cut;
  }
  Status s = mp.feed(std::string_view(body).substr(at), sink);
  if (!s.ok()) return s;
  return mp.finish();
}

using namespace std::string_literals;

// The s suffix keeps the zero byte in the literal, which a plain C string conversion would stop
// at. The look-alikes share the first six and five bytes of the seven-byte delimiter, so they are
// held back and then released as data.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"size\"\r\n\r\n"
    "12\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a;b \\\"q\\\".bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n--XyQ\r\n--X\0\r\n"  // delimiter look-alikes inside the data
    "\r\n--XyZ--\r\nepilogue"s;

TEST(MultipartStream, SamePartsWhereverTheBodyIsCut) {
  const std::string& body = kBody;
  // Every single cut and every byte-by-byte feed give the same parts.
  std::vector<std::vector<std::size_t>> cutSets;
  // The positions 0 and body.size() are included, so an empty first and an empty last chunk are
  // tried as well.
  for (std::size_t i = 0; i <= body.size(); ++i) cutSets.push_back({i});
  std::vector<std::size_t> every;
  // Cuts at 1 up to size - 1 make every chunk one byte long; the last byte goes in with the feed
  // after the loop in parse().
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  cutSets.push_back(every);
  for (const auto& cuts : cutSets) {
    std::vector<Part> parts;
    Status s = parse(body, cuts, parts);
    ASSERT_TRUE(s.ok()) << s.message() << " cut at " << (cuts.empty() ? 0 : cuts[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "size");
    EXPECT_EQ(parts[0].data, "12");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].fileName, "a;b \"q\".bin");
    EXPECT_EQ(parts[1].data, "\r\n--XyQ\r\n--X\0\r\n"s);
    EXPECT_TRUE(parts[1].ended);
  }
}

TEST(MultipartStream, BodyMayOpenWithTheDelimiter) {
  std::vector<Part> parts;
  ASSERT_TRUE(
      parse("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--", {}, parts).ok());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "v");
}

TEST(MultipartStream, RefusesMalformedBodies) {
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // Each error is a fragment of the expected message. The missing closing delimiter is reported by
  // finish(), the others by feed().
  const std::vector<Case> cases = {
      {"no closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv",
       "ended before its closing delimiter"},
      {"part without a name", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--",
       "without a field name"},
      {"headers too large",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX: " + std::string(400, 'x') +
           "\r\n\r\n",
       "headers too large"},
      {"garbage after delimiter", "--XyZxx\r\n", "malformed multipart delimiter"},
  };
  for (const auto& c : cases) {
    std::vector<Part> parts;
    Status s = parse(c.body, {}, parts);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.message().find(c.error), std::string::npos) << c.what << ": " << s.message();
  }
}

TEST(MultipartStream, HeaderLimitHoldsWhereverTheBodyIsCut) {
  // The parser under test allows 256 bytes of part headers.
  const std::string first = "Content-Disposition: form-data; name=a\r\nX: ";
  // The two sizes are the largest block allowed and one byte more. first is 43 bytes long, so 213
  // or 214 filler bytes make up the rest.
  for (const std::size_t block : {256u, 257u}) {
    const std::string body =
        "--XyZ\r\n" + first + std::string(block - first.size(), 'x') + "\r\n\r\nv\r\n--XyZ--";
    // With a 256-byte block, a cut before the blank line's last byte leaves 259 bytes waiting,
    // exactly the limit plus three, and that must still pass.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      std::vector<Part> parts;
      Status s = parse(body, {cut}, parts);
      EXPECT_EQ(s.ok(), block == 256u) << block << " bytes cut at " << cut << ": " << s.message();
    }
  }
}

TEST(MultipartStream, BoundaryFromContentType) {
  // Dashes in the parameter belong to the boundary itself; the parser puts its own two in front.
  EXPECT_EQ(*multipartBoundary("multipart/form-data; boundary=------abc"), "------abc");
  EXPECT_EQ(*multipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_FALSE(multipartBoundary("application/json").ok());
  EXPECT_FALSE(multipartBoundary("multipart/form-data").ok());
  // 71 characters is one more than the longest boundary accepted.
  EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')).ok());
}

}  // namespace
}  // namespace loomcore::sim
