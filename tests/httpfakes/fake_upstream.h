// FakeUpstream: a cpp-httplib server on a free loopback port standing in
// for a remote HTTP service (the Versa service, a storage host, a forward
// proxy). Every request is recorded before the test's handler runs; a
// handler registered for the pattern ".*" also takes the absolute targets
// a forward proxy receives.
//
//   FakeUpstream up;
//   up.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain");
//   }); up.Start();
//   ... up.URL("/base") ... up.Seen() ...
//
// Header-only, for tests. Handlers run on the server's threads: Seen() and
// Hits() lock what they read.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spedra::httpfakes {

struct SeenRequest {
  std::string method;
  std::string target;        // as the request line carried it
  std::string path;          // decoded, without the query
  httplib::Headers headers;  // (bodies are read after this record: handlers see them)

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeUpstream {
 public:
  FakeUpstream() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(SeenRequest{req.method, req.target, req.path, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~FakeUpstream() { Stop(); }
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // Register handlers first, then start.
  httplib::Server& server() { return server_; }
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t Hits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace spedra::httpfakes
