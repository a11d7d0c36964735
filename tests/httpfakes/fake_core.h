// FakeCore: a fake of the core authentication service on a free loopback
// port. GET <base path>api/orgs/<org> with "Authorization: Bearer good"
// answers 200 with the "sc-token-expires-in" header (SetExpiresIn); any
// other credential is refused with the status given. Requests are
// recorded as FakeUpstream records them (Seen, Hits).
//
//   httpfakes::FakeCore core("/v1/core/", 403, "60");
//   cfg.CoreURL = core.CoreURL();
//
// Header-only, for tests; handlers run on the server's threads.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>

#include "tests/httpfakes/fake_upstream.h"

namespace spedra::httpfakes {

class FakeCore : public FakeUpstream {
 public:
  FakeCore(const std::string& base_path, int refusal_status, std::string expires_in)
      : base_path_(base_path), expires_in_(std::move(expires_in)) {
    server().Get(base_path + R"(api/orgs/([^/]+))",
                 [this, refusal_status](const httplib::Request& req, httplib::Response& res) {
                   if (req.get_header_value("Authorization") == "Bearer good") {
                     res.set_header("sc-token-expires-in", ExpiresIn());
                     res.set_content("", "text/plain");
                   } else {
                     res.status = refusal_status;
                   }
                 });
    Start();
  }
  // The handler reads this object's members: stop before they go.
  ~FakeCore() { Stop(); }

  // The service's base URL, as CoreURL settings name it.
  std::string CoreURL() const { return URL(base_path_); }

  void SetExpiresIn(std::string v) {
    std::lock_guard<std::mutex> lock(mu_);
    expires_in_ = std::move(v);
  }

 private:
  std::string ExpiresIn() const {
    std::lock_guard<std::mutex> lock(mu_);
    return expires_in_;
  }

  const std::string base_path_;
  mutable std::mutex mu_;
  std::string expires_in_;  // guarded by mu_
};

}  // namespace spedra::httpfakes
