// A minimal libcurl client for the simulator's own tests: plain requests and
// a multipart upload streamed from a file without a declared length (the way
// the service sends model files). Test-only; each call uses its own handle,
// so calls may run on several threads at once.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace loomcore::sim::testing {

struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
};

inline std::size_t appendBody(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline HttpReply httpCall(const std::string& method, const std::string& url,
                          const std::string& userID, const std::string& body = "",
                          long timeoutMs = 20000) {
  HttpReply r;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!userID.empty()) headers = curl_slist_append(headers, ("X-TW-User-ID: " + userID).c_str());
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST" || !body.empty()) {  // a PATCH carries its body too
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    r.contentType = type;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

inline std::size_t readFile(char* buf, std::size_t size, std::size_t n, void* f) {
  return std::fread(buf, size, n, static_cast<FILE*>(f));
}

// POSTs text fields and then the file at `path` as the part "file".
inline HttpReply httpUpload(const std::string& url, const std::string& userID,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& fileName, const std::string& path,
                            long timeoutMs = 600000) {
  HttpReply r;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    r.code = CURLE_READ_ERROR;
    return r;
  }
  CURL* h = curl_easy_init();
  curl_mime* mime = curl_mime_init(h);
  for (const auto& [k, v] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, k.c_str());
    curl_mime_data(part, v.c_str(), CURL_ZERO_TERMINATED);
  }
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, fileName.c_str());
  curl_mime_type(part, "application/octet-stream");
  curl_mime_data_cb(part, -1, readFile, nullptr, nullptr, f);  // length unknown: chunked
  curl_slist* headers = curl_slist_append(nullptr, ("X-TW-User-ID: " + userID).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(h);
  std::fclose(f);
  return r;
}

// Sends `request` as it is on a new connection to 127.0.0.1:`port` and
// returns what comes back until the server closes or `timeoutMs` passes:
// for requests no well-behaved client would send, such as a body cut short.
inline std::string rawExchange(std::uint16_t port, const std::string& request,
                               int timeoutMs = 20000) {
  std::string got;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return got;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace loomcore::sim::testing
