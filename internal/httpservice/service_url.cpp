/*
 * Builds the front end's own URL and completes request URLs from a fixed scheme, fixed ports and a
 * host name that Fix may supply once. updateURL reads the name through agentHostName, which takes
 * mu_ itself.
 */
#include "internal/httpservice/service_url.h"

#include <algorithm>
#include <utility>

namespace spedra::httpservice {

ServiceURL::ServiceURL(std::string scheme, std::vector<int64_t> ports, std::string agent_host_name)
    : scheme_(std::move(scheme)), ports_(std::move(ports)) {
  msync::MutexLock lock(&mu_);
  agentHostName_ = std::move(agent_host_name);
}

bool ServiceURL::notUsingPort(int64_t port) const {
  return std::find(ports_.begin(), ports_.end(), port) == ports_.end();
}

std::string ServiceURL::agentHostName() const {
  msync::MutexLock lock(&mu_);
  return agentHostName_;
}

std::string ServiceURL::url() const {
  msync::MutexLock lock(&mu_);
  return url_;
}

void ServiceURL::updateURL(murl::URL& u) const {
  u.scheme = scheme_;
  if (u.host.empty()) {
    u.host = agentHostName();
    if (!ports_.empty()) u.host += ":" + std::to_string(ports_[0]);
  }
}

std::string ServiceURL::Fix(const std::string& host) {
  msync::MutexLock lock(&mu_);
  // The first name wins: a configured one is not replaced by `host`.
  if (agentHostName_.empty()) agentHostName_ = host;
  url_ = scheme_ + "://" + agentHostName_;
  if (((scheme_ == "http" && notUsingPort(80)) || (scheme_ == "https" && notUsingPort(443))) && !ports_.empty()) {
    url_ += ":" + std::to_string(ports_[0]);
  }
  return url_;
}

}  // namespace spedra::httpservice
