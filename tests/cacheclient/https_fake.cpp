/*
 * Runs a TLS server on its own thread and keeps a copy of each GET or POST it receives. The
 * constructor makes a certificate, binds a port and returns once the server is running; if the
 * certificate fails there is no server and the port stays 0, which a caller can see in the URL.
 * Server threads and the test share the route table and the request list under one mutex.
 */
#include "tests/cacheclient/https_fake.h"

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace spedra::cacheclient_test {

// -nodes leaves the key without a passphrase, and the subjectAltName entry matches the IP address
// that URL() uses.
bool HttpsFake::MakeCertificate(const std::string& dir) {
  const std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                          " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                          " -keyout key.pem -out cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe): test set-up
}

HttpsFake::HttpsFake() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "spedra-https-fake-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
  if (!MakeCertificate(dir_)) return;
  server_ = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str());
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers[lower] = v;
    }
    s.body = req.body;
    std::function<Reply(const Seen&)> route;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      auto it = routes_.find(s.method + " " + s.path);
      if (it != routes_.end()) route = it->second;
    }
    // The route runs from a copy, after the lock is released, so it may itself call On() or
    // Requests() without a deadlock.
    Reply r = route ? route(s) : Reply{404, "not found", {}};
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, "application/json");
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsFake::~HttpsFake() {
  if (server_) {
    // stop() makes listen_after_bind() return, which lets join() finish. Without a certificate no
    // thread was started.
    server_->stop();
    thread_.join();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string HttpsFake::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsFake::On(const std::string& method, const std::string& path, std::function<Reply(const Seen&)> handler) {
  std::lock_guard lock(mu_);
  routes_[method + " " + path] = std::move(handler);
}

std::vector<Seen> HttpsFake::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void HttpsFake::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

}  // namespace spedra::cacheclient_test
