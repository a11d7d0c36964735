// FakeService: a recording stand-in for the upstream product service and
// the analytics ingestion service, on a free loopback port.
//
//   cloudfake::FakeService fake;
//   fake.Script("POST", "/api/v1/orgs/", {{500}, {500}, {200}});
//   ... point the client's base URL at fake.URL() ...
//   ASSERT_TRUE(fake.WaitForRequests(3, 5s));
//   EXPECT_EQ(fake.Requests()[2].body, "...");
//
// Every request is recorded (method, path, query, headers, body, arrival
// time) and answered from the first script whose method and path prefix
// match; a script's replies are used in order and its last reply repeats.
// Unscripted requests get the default reply (200 with an empty body). With
// RequireAuthorization set, a request to a product-service path
// ("/api/...") whose Authorization header differs gets 401 before any
// script is consulted, as the real service answers a stale credential.
//
// The server is cpp-httplib, independent of the agent's own HTTP stack.
// cpp-httplib drops a header line whose value is empty, so such a header
// never shows in a recorded request; tests that must see one check the
// request the client built instead.
// Thread safety: every method may be called from any thread while the
// server runs; replies are chosen under one lock, in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace spedra::cloudfake {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  // Header names in lower case, values in arrival order.
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // The first value of a header (any case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  Reply(int s = 200, std::string b = "", std::string type = "text/plain",
        std::chrono::milliseconds wait = std::chrono::milliseconds(0))
      : status(s), body(std::move(b)), content_type(std::move(type)), delay(wait) {}

  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  // Held before answering (a slow service).
  std::chrono::milliseconds delay{0};
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const { return port_; }

  // Replies for `method` requests whose path begins with `path_prefix`.
  // A later script for the same method and prefix replaces the earlier one.
  void Script(std::string method, std::string path_prefix, std::vector<Reply> replies);
  void SetDefault(Reply reply);
  // Product-service paths answer 401 unless Authorization equals `value`;
  // nullopt turns the check off.
  void RequireAuthorization(std::optional<std::string> value);

  std::vector<RecordedRequest> Requests() const;
  // The recorded requests whose path begins with `path_prefix`.
  std::vector<RecordedRequest> RequestsTo(std::string_view path_prefix) const;
  size_t RequestCount() const;
  // Waits until at least `n` requests were recorded.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  struct ScriptEntry {
    std::string method;
    std::string prefix;
    std::vector<Reply> replies;
    size_t next = 0;
  };

  Reply Answer(const RecordedRequest& r);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::vector<ScriptEntry> scripts_;
  Reply default_reply_;
  std::optional<std::string> required_authorization_;
};

// The path of the analytics service's event upload.
inline constexpr std::string_view kEventsPath = "/v1/events";

// Makes this process a test build, so that the seams only test builds
// honour (the analytics base URL) are open. Call it before anything asks
// TestBuild(), for instance from a namespace-scope initialiser of the test.
bool EnableTestBuild();

}  // namespace spedra::cloudfake
