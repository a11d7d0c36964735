// ServiceURL: the front end's scheme, ports, agent host name and service
// URL. The host name comes from the configuration at construction; Serve
// fills it in when it is empty and computes the URL once. Request URLs
// are completed with them, and the rewriting routes put the URL into the
// links they hand out.
//
// Thread safety: every method may be called from any thread; the name and
// the URL are written once (Fix), under mu_.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/msync/mutex.h"
#include "pkg/murl/url.h"

namespace spedra::httpservice {

class ServiceURL {
 public:
  ServiceURL(std::string scheme, std::vector<int64_t> ports, std::string agent_host_name);

  const std::string& scheme() const { return scheme_; }
  // The ports the agent listens on; the first is the HTTP port.
  const std::vector<int64_t>& ports() const { return ports_; }
  bool notUsingPort(int64_t port) const;
  // Sets the scheme; a URL without a host gets agentHostName and, when
  // there are ports, ":" and the first of them.
  void updateURL(murl::URL& url) const SPEDRA_EXCLUDES(mu_);
  std::string agentHostName() const SPEDRA_EXCLUDES(mu_);
  // Empty until Fix.
  std::string url() const SPEDRA_EXCLUDES(mu_);

  // For Serve: takes `host` as the agent host name when there is none yet,
  // computes the URL from the name (its port left out where the scheme's
  // default port is among the ports) and returns it.
  std::string Fix(const std::string& host) SPEDRA_EXCLUDES(mu_);

 private:
  const std::string scheme_;
  const std::vector<int64_t> ports_;
  mutable msync::Mutex mu_;
  std::string agentHostName_ SPEDRA_GUARDED_BY(mu_);
  std::string url_ SPEDRA_GUARDED_BY(mu_);
};

}  // namespace spedra::httpservice
