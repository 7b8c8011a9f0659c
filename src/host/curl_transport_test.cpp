// Tests of the curl transport on its own, against a canned loopback server:
// what goes out is exactly the caller's request, what comes back is the raw
// answer cut at the limit of its status class, and headers that could split
// the request are refused before anything is sent.
#include "host/curl_transport.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "host/canned_server.h"

namespace loomcore {
namespace {

using hosttest::CannedServer;

ContextPtr bg() { return Context::Background(); }

// Runs the same exchange once per method and checks both directions: the bytes the server saw and
// the answer handed back. A 503 is used because an error status must still come back as an answer,
// not as an error.
TEST(CurlTransport, SendsTheCallersRequestAndReturnsTheRawAnswer) {
  struct Case {
    HttpMethod method;
    // The ".." and the "%2F" must both survive in the request line. Without CURLOPT_PATH_AS_IS
    // curl would fold "/v1/../models" into "/models".
    std::string requestLine;
  } cases[] = {
      {HttpMethod::kGet, "GET /v1/../models/a%2Fb HTTP/1.1\r\n"},
      {HttpMethod::kPost, "POST /v1/../models/a%2Fb HTTP/1.1\r\n"},
      {HttpMethod::kDelete, "DELETE /v1/../models/a%2Fb HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestLine);
    // The body is 9 bytes including its outer spaces and line feed, matching Content-Length, so
    // trimming anywhere would show in the comparison below.
    CannedServer server("HTTP/1.1 503 Slow Down\r\nContent-Length: 9\r\nConnection: close\r\n\r\n",
                        "  busy \n ", false);
    CurlTransport transport(std::chrono::seconds(30));
    HttpRequest r;
    r.method = c.method;
    r.url = server.url() + "/v1/../models/a%2Fb";
    r.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
    if (c.method == HttpMethod::kPost) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = R"({"a":1})";
    }
    // Both limits lie well above the 9 bytes, so nothing is cut here.
    r.limits = {100, 100};
    Result<HttpAnswer> a = transport.exchange(bg(), r);
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(a->status, 503);
    // The reason is everything after the second space of the status line, so its own space is kept
    // and only the trailing line end is removed.
    EXPECT_EQ(a->reason, "Slow Down");
    EXPECT_EQ(a->body, "  busy \n ");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& sent = seen[0];
    EXPECT_TRUE(sent.starts_with(c.requestLine)) << sent;
    EXPECT_NE(sent.find("\r\nAuthorization: Bearer k\r\n"), std::string::npos) << sent;
    // An empty value must still produce the header line; buildHeaders writes "X-Empty;" for this,
    // since curl would take "X-Empty:" as an order to leave the header out.
    EXPECT_NE(sent.find("\r\nX-Empty:\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Expect:"), std::string::npos) << sent;
    if (c.method == HttpMethod::kPost) {
      // The body must follow the blank line directly and end the request, with nothing added after
      // it.
      EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"a\":1}")) << sent;
    }
  }
}

// Sends each bad header through both entry points, exchange() and postMultipart(), as both build
// their headers before they start a transfer.
TEST(CurlTransport, RefusesHeadersThatCouldSplitTheRequest) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false);
  CurlTransport transport(std::chrono::seconds(30));
  // The cases cover CR LF, a lone LF and a NUL in the value, then a line break, a colon and
  // nothing at all in the name. The NUL case needs its length of 11 (6 + 1 + 4), or the string
  // would end at "secret".
  const HttpHeader bad[] = {
      {"X-Key", "secret\r\nX-Admin: 1"},
      {"X-Key", "secret\nmore"},
      {"X-Key", std::string("secret\0more", 11)},
      {"X-Admin: 1\r\nX-Key", "v"},
      {"X-Key:", "v"},
      {"", "v"},
  };
  for (const HttpHeader& h : bad) {
    SCOPED_TRACE(h.name);
    HttpRequest r;
    r.url = server.url() + "/";
    r.headers = {h};
    Result<HttpAnswer> a = transport.exchange(bg(), r);
    ASSERT_FALSE(a.ok());
    // The error may name the header but must not quote its value, which could be a credential.
    EXPECT_EQ(a.status().message().find("secret"), std::string::npos) << a.status().message();

    // A file that opens gives the upload a valid source, so the refusal comes from the header.
    // `empty` must outlive the call because the MultipartFile gets only a plain pointer.
    auto empty = makeRealFileSystem()->openRead("/dev/null");
    ASSERT_TRUE(empty.ok());
    MultipartFile file;
    file.source = empty->get();
    EXPECT_FALSE(transport.postMultipart(bg(), r.url, r.headers, {}, {}, file).ok());
  }
  // Checked once after the loop: none of the twelve refused calls may have reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// The body is kept up to the limit of its status class, also when the
// server would send without end; a redirect is an answer like any other.
TEST(CurlTransport, KeepsBodiesUpToTheLimitOfTheirStatusClass) {
  // `kept` is the part of `body` that must come back: all of it when it fits the limit, otherwise
  // the first bytes up to the limit.
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    bool endless;
    int status;
    std::string kept;
  } cases[] = {
      {"2xx under the limit", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", false, 200,
       "ok"},
      {"2xx endless", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(4096, 's'), true,
       200, std::string(10, 's')},
      {"5xx endless", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", std::string(4096, 'e'),
       true, 500, std::string(7, 'e')},
      {"redirect not followed",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 5\r\n\r\n",
       "moved", false, 302, "moved"},
      {"interim answer passed over",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\n", "made",
       false, 201, "made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.head, c.body, c.endless);
    CurlTransport transport(std::chrono::seconds(30));
    HttpRequest r;
    r.url = server.url() + "/";
    // The two limits differ so that using the wrong one shows: the endless 200 keeps 10 bytes and
    // the endless 500 keeps 7. Stopping there makes curl report a write error, which run() accepts
    // as success because the cut was deliberate.
    r.limits = {10, 7};
    Result<HttpAnswer> a = transport.exchange(bg(), r);
    ASSERT_TRUE(a.ok()) << a.status().message();
    // For the interim case this must be 201: onHeader starts the answer afresh at each status
    // line, so nothing of the 100 remains.
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.kept);
  }
}

// Only http and https, and never through a proxy of the environment.
TEST(CurlTransport, GoesOnlyToHttpAndHttpsDirectly) {
  CurlTransport transport(std::chrono::seconds(30));
  HttpRequest file;
  file.url = "file:///etc/hostname";
  file.limits = {1024, 1024};
  Result<HttpAnswer> refused = transport.exchange(bg(), file);
  ASSERT_FALSE(refused.ok());
  // Only the prefix is compared, since the rest of the text comes from curl.
  EXPECT_TRUE(refused.status().message().starts_with("GET \"file:///etc/hostname\": "))
      << refused.status().message();

  CannedServer server("HTTP/1.1 204 No Content\r\n\r\n", "", false);
  // The value is copied because setenv may invalidate the pointer from getenv, and the optional
  // tells an unset variable from an empty one.
  std::optional<std::string> saved;
  if (const char* p = std::getenv("http_proxy")) saved = p;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  HttpRequest direct;
  direct.url = server.url() + "/";
  // The variable now names a proxy on port 1, where no answer is expected; the 204 can arrive only
  // if the empty CURLOPT_PROXY overrides it.
  Result<HttpAnswer> a = transport.exchange(bg(), direct);
  // The environment is restored before the assertions, because a failing ASSERT_TRUE leaves the
  // test at once and later tests would inherit the proxy.
  if (saved) {
    ::setenv("http_proxy", saved->c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->status, 204);
}

}  // namespace
}  // namespace loomcore
