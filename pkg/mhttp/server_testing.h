// Helpers for tests of HTTP servers: a raw HTTP/1.1 client on a plain
// socket that parses answers itself (so a server is checked against code of
// its own), and an HTTPServer running on a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/mhttp/server.h"
#include "pkg/mnet/tcp.h"

namespace spedra::mhttp::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> header;  // names in lower case; repeated fields joined by ", "
  std::string body;
  bool chunked = false;

  std::string Get(const std::string& lower_name) const {
    auto it = header.find(lower_name);
    return it == header.end() ? "" : it->second;
  }
  bool Has(const std::string& lower_name) const { return header.count(lower_name) > 0; }
};

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval tv {};
    tv.tv_sec = 20;  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer; a HEAD answer has no body. Informational answers (100)
  // are returned like others.
  std::optional<RawResponse> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawResponse res;
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    res.status = std::atoi(status_line.substr(9, 3).c_str());
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      if (res.header.count(name)) {
        res.header[name] += ", " + value;
      } else {
        res.header[name] = value;
      }
      pos = next + 2;
    }
    if (head || res.status < 200 || res.status == 204 || res.status == 304) return res;
    if (res.Get("transfer-encoding") == "chunked") {
      res.chunked = true;
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < size + 2) {
          if (!Fill()) return std::nullopt;
        }
        res.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
      return res;
    }
    if (res.Has("content-length")) {
      size_t n = std::strtoul(res.Get("content-length").c_str(), nullptr, 10);
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      res.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return res;
    }
    while (Fill()) {
    }
    res.body = std::move(buf_);
    buf_.clear();
    return res;
  }

  // True when the server closed the connection (reads reach the end of
  // the stream or a reset) before `within` passed; bytes read on the way
  // are kept in pending().
  bool PeerClosed(std::chrono::milliseconds within = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct timeval tv {};
      tv.tv_sec = left.count() / 1000000;
      tv.tv_usec = left.count() % 1000000;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // Bytes received but not yet parsed.
  const std::string& pending() const { return buf_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A server on a free loopback port, closed at the end of the test.
class RunningServer {
 public:
  explicit RunningServer(HandlerFunc handler, ServerOptions options = {})
      : server_(std::move(handler), mlog::Logger::Nop(), options) {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    listener_ = *l;
    port_ = listener_->Addr()->port;
    thread_ = std::thread([this] { serve_result_ = server_.Serve(listener_); });
  }
  ~RunningServer() {
    (void)server_.Close();  // the test may have stopped it already
    if (thread_.joinable()) thread_.join();
  }

  HTTPServer& server() { return server_; }
  uint16_t port() const { return port_; }
  // Waits for Serve to return; its result.
  merrors::Status Join() {
    if (thread_.joinable()) thread_.join();
    return serve_result_;
  }

 private:
  HTTPServer server_;
  std::shared_ptr<mnet::TCPListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  merrors::Status serve_result_;
};

}  // namespace spedra::mhttp::testing
