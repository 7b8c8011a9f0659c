/*
 * Each test builds a resource handler and calls it directly with plain Request and Reply values,
 * with no router or listener in between. Bodies are compared byte for byte, so a change in member
 * order, escaping or the final line feed fails a test.
 */
#include "service/resources.h"

#include <gtest/gtest.h>

#include "core/test_request.h"

namespace loomcore {
namespace {

// One handler answers all three calls, which also shows that the text encoded once is not used up
// by the first reply.
TEST(Health, AnyMethod) {
  Handler h = healthHandler("cloud.tidewell.forgebay.pellix38-brisknova-loomcore");
  for (const char* m : {"GET", "POST", "DELETE"}) {
    Reply reply;
    h(testing::makeRequest(m, "/api/v1/health"), reply);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body,
              "{\"package\":\"cloud.tidewell.forgebay.pellix38-brisknova-loomcore\","
              "\"protocolVersion\":\"1.1\",\"status\":\"ok\"}\n");
  }
}

// 0.50 must not become 0.5, and "package" must stay ahead of "apiPort", so the text cannot pass
// through a parser that sorts members or rewrites numbers.
TEST(PinnedDocument, CompactedWithContentAndOrderKept) {
  std::string doc = "{\n  \"package\": \"p<&>\",\n  \"apiPort\": 8888,\n  \"ratio\": 0.50\n}\n";
  Handler h = pinnedDocumentHandler(doc);
  doc.assign(doc.size(), '?');  // the handler keeps its own text
  Reply reply;
  h(testing::makeRequest("PATCH", "/api/v1/profile"), reply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body,
            "{\"package\":\"p\\u003c\\u0026\\u003e\",\"apiPort\":8888,\"ratio\":0.50}\n");
}

TEST(Index, LandingPageOnlyAtTheRoot) {
  Handler h = indexHandler("<!doctype html><p>hi</p>");
  Reply page;
  h(testing::makeRequest("POST", "/"), page);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!doctype html><p>hi</p>");

  // The handler compares the whole path itself, so a trailing slash is enough for the 404.
  for (const char* path : {"/index.html", "/api/v1/devices/", "/api/v1/health/"}) {
    Reply reply;
    h(testing::makeRequest("GET", path), reply);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace loomcore
