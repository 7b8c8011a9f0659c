// CannedServer: a loopback HTTP server for tests that gives every connection
// the same canned answer, for answers no real server would be asked to give
// (a reason phrase of its own, an endless body, a redirect).
//
// Test-only and header-only. The server serves connections one at a time on
// its own thread; requests() may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"

#include <gtest/gtest.h>

namespace loomcore::hosttest {

class CannedServer {
 public:
  // Answers every connection with `head` and then either `body` or, when
  // `endless`, `body` repeated until the client goes away.
  CannedServer(std::string head, std::string body, bool endless)
      : head_(std::move(head)), body_(std::move(body)), endless_(endless) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request received so far: its head and, when it declared a
  // Content-Length, its body, as the bytes arrived.
  std::vector<std::string> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (end != std::string::npos) {
        std::size_t want = end + 4 + contentLength(request.substr(0, end));
        while (request.size() < want) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
      }
      {
        MutexLock lock(mu_);
        requests_.push_back(request);
      }
      bool open = send(c, head_) && send(c, body_);
      while (open && endless_) open = send(c, body_);
      ::close(c);
    }
  }
  static std::size_t contentLength(const std::string& head) {
    const std::string name = "\r\ncontent-length:";
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t at = lower.find(name);
    if (at == std::string::npos) return 0;
    return std::strtoull(head.c_str() + at + name.size(), nullptr, 10);
  }
  static bool send(int c, const std::string& s) {
    return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string head_, body_;
  bool endless_;
  std::thread thread_;
  mutable Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
};

}  // namespace loomcore::hosttest
