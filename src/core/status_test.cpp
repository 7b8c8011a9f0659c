// The kinds a status keeps through wrapping, and the HTTP status of an
// answer, which callers ask instead of searching the text.
#include "core/status.h"

#include <gtest/gtest.h>

#include <string>

namespace loomcore {
namespace {

TEST(Status, KindAndHTTPStatusSurviveWrapping) {
  struct Case {
    const char* name;
    Status status;
    bool notFound;
    // 0 when no status in the cause chain came from an HTTP answer, as with NotFound, which sets
    // the kind but no code.
    int httpStatus;
    std::string message;
  };
  // Code 404 makes HttpError pick kNotFound and store 404, so the wrapped rows can inherit both.
  const Status gone = Status::HttpError(404, "Host 404 Not Found: gone");
  // Wrap and WrapText build an outer status of kind kError with code 0; the true and 404 expected
  // there come from walking the causes. "text alone" repeats the text of `gone` yet expects false
  // and 0, since messages are not parsed.
  const Case cases[] = {
      {"missing file", Status::NotFound("open /d/x: No such file or directory"), true, 0,
       "open /d/x: No such file or directory"},
      {"404 answer", gone, true, 404, "Host 404 Not Found: gone"},
      {"500 answer", Status::HttpError(500, "Host 500 Internal Server Error: broke"), false, 500,
       "Host 500 Internal Server Error: broke"},
      {"wrapped 404", Status::Wrap("model upload config.json", gone), true, 404,
       "model upload config.json: Host 404 Not Found: gone"},
      {"own text over a 404", Status::WrapText("检查失败", gone), true, 404, "检查失败"},
      {"text alone", Status::Error("Host 404 Not Found: gone"), false, 0,
       "Host 404 Not Found: gone"},
      {"canceled", Status::Canceled(), false, 0, "context canceled"},
      {"ok", Status::OK(), false, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.isNotFound(), c.notFound) << c.name;
    EXPECT_EQ(c.status.httpStatus(), c.httpStatus) << c.name;
    EXPECT_EQ(c.status.message(), c.message) << c.name;
  }
  // Codes other than 404 stay kError.
  EXPECT_EQ(Status::HttpError(503, "x").kind(), Status::Kind::kError);
  EXPECT_FALSE(Status::HttpError(404, "x").ok());
}

}  // namespace
}  // namespace loomcore
