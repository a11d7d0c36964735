#include "internal/httpservice/storage_hosts.h"

#include <algorithm>
#include <cctype>

#include "pkg/murl/url.h"

namespace spedra::httpservice {

std::string storageHostOf(std::string_view link) {
  auto u = murl::ParseURL(link);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user) return "";
  std::string host = u->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

void storageHosts::Remember(std::string_view project, std::string_view link) {
  const std::string host = storageHostOf(link);
  if (host.empty()) return;
  msync::MutexLock lock(&mu_);
  auto it = hosts_.find(project);
  if (it == hosts_.end()) {
    if (projects_.size() >= kMaxStorageHostProjects) {
      hosts_.erase(projects_.front());
      projects_.pop_front();
    }
    it = hosts_.emplace(std::string(project), std::deque<std::string>()).first;
    projects_.emplace_back(project);
  }
  auto& list = it->second;
  if (std::find(list.begin(), list.end(), host) != list.end()) return;
  if (list.size() >= kMaxStorageHostsPerProject) list.pop_front();
  list.push_back(host);
}

bool storageHosts::Allowed(std::string_view project, std::string_view link) const {
  const std::string host = storageHostOf(link);
  if (host.empty()) return false;
  msync::MutexLock lock(&mu_);
  auto it = hosts_.find(project);
  return it != hosts_.end() && std::find(it->second.begin(), it->second.end(), host) != it->second.end();
}

}  // namespace spedra::httpservice
