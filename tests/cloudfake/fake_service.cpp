/*
 * Serves HTTP on a loopback port, records each request it handles and answers from scripted
 * replies. The server's threads turn a request into a RecordedRequest and pass it to Answer, which
 * stores it and picks the reply under mu_. The test's thread sets up replies and reads copies of
 * the records under the same lock.
 */
#include "tests/cloudfake/fake_service.h"

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>

#include "product.h"

namespace spedra::cloudfake {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  // Names were lowered when recorded, so the lookup must lower its key as well.
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(std::string_view name) const { return headers.count(Lower(name)) > 0; }

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    size_t q = req.target.find('?');
    // For a target of /a?x=1 this keeps x=1; without a question mark the query stays empty.
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) r.headers.emplace(Lower(name), value);
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    Reply reply = Answer(r);
    // Answer has released the lock by now, so a slow reply holds up no other request, and
    // WaitForRequests can see this one before its reply is sent.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  };
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->set_keep_alive_timeout(1);
  // Binding before the thread starts makes the port known to URL() and lets the system pick a free
  // one.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop(), so it needs its own thread. The wait below keeps the
  // constructor from returning before the server runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  server_->stop();
  // Handlers use the members through this, so the thread must end before they are destroyed.
  thread_.join();
}

std::string FakeService::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::Script(std::string method, std::string path_prefix, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  for (auto& s : scripts_) {
    if (s.method == method && s.prefix == path_prefix) {
      // Replaced in place, the script keeps its rank. Answer takes the first match, so a script
      // for /api/ added before one for /api/v1/ wins for both paths.
      s.replies = std::move(replies);
      s.next = 0;
      return;
    }
  }
  scripts_.push_back(ScriptEntry{std::move(method), std::move(path_prefix), std::move(replies), 0});
}

void FakeService::SetDefault(Reply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

void FakeService::RequireAuthorization(std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  required_authorization_ = std::move(value);
}

Reply FakeService::Answer(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  // Recorded before the authorization check, so a request answered 401 still counts but uses up no
  // scripted reply.
  requests_.push_back(r);
  recorded_.notify_all();
  if (required_authorization_ && StartsWith(r.path, "/api/") && r.Header("Authorization") != *required_authorization_) {
    return Reply{401, "{\"error\":\"unauthorized\"}", "application/json"};
  }
  for (auto& s : scripts_) {
    // A script with no replies is passed over, leaving the request to later scripts or the
    // default.
    if (s.method != r.method || !StartsWith(r.path, s.prefix) || s.replies.empty()) continue;
    // With three replies next runs 0, 1, 2 and stops at 3, where min(3, 2) repeats the last one.
    Reply reply = s.replies[std::min(s.next, s.replies.size() - 1)];
    if (s.next < s.replies.size()) ++s.next;
    return reply;
  }
  return default_reply_;
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::RequestsTo(std::string_view path_prefix) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (StartsWith(r.path, path_prefix)) out.push_back(r);
  }
  return out;
}

size_t FakeService::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts all requests since the last Clear, not since this call, so it returns at once if enough
  // are there; false means the timeout passed first.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeService::Clear() {
  std::lock_guard lock(mu_);
  // Scripts keep their position, and the default reply and required authorization stay set.
  requests_.clear();
}

bool EnableTestBuild() {
  // Called before the test starts any thread.
  setenv(kTestBuildEnvVar, std::string(kTestBuildEnvValue).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  return TestBuild();
}

}  // namespace spedra::cloudfake
