// HttpsFake: a recording HTTPS server on a free loopback port with a
// certificate made for it at start (openssl), for the credential tests.
//
//   HttpsFake fake;
//   fake.On("POST", "/v1/core/api/login", [](const Seen&) { return Reply{200, R"({"access_token":"a"})"}; });
//   ... point a client that skips verification at fake.URL() ...
//   EXPECT_EQ(fake.Requests().size(), 1u);
//
// Unrouted requests get 404. cpp-httplib, independent of the agent's own
// HTTP stack. Thread safety: every method may be called while it serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace spedra::cacheclient_test {

struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class HttpsFake {
 public:
  HttpsFake();
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  // "https://127.0.0.1:<port>".
  std::string URL() const;
  // The answer to requests of `method` whose path is exactly `path`.
  void On(const std::string& method, const std::string& path, std::function<Reply(const Seen&)> handler);
  std::vector<Seen> Requests() const;
  void Clear();

  // A fresh self-signed certificate and key for 127.0.0.1 in `dir`
  // (cert.pem, key.pem); false when openssl failed.
  static bool MakeCertificate(const std::string& dir);

 private:
  std::string dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards the two below
  std::vector<Seen> seen_;
  std::map<std::string, std::function<Reply(const Seen&)>> routes_;  // "METHOD path"
};

}  // namespace spedra::cacheclient_test
