// storageHosts: the storage hosts, per project, of the links this agent
// rewrote in batch and upload answers. The agent's transfer routes fetch
// from or send to a decoded link only when its host is one of them, so
// that the routes never become an open proxy (any URL, any scheme, any
// internal host) for whoever can reach the agent.
//
// Both maps are bounded: the oldest project goes when too many are known,
// and a project keeps its most recent hosts only.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "pkg/msync/mutex.h"

namespace spedra::httpservice {

// Projects whose storage hosts are kept: far more than one agent serves.
inline constexpr size_t kMaxStorageHostProjects = 4096;
// Hosts kept per project: storage services use a handful.
inline constexpr size_t kMaxStorageHostsPerProject = 16;

class storageHosts {
 public:
  // Records the host of `link` (http or https only) for the project.
  void Remember(std::string_view project, std::string_view link) SPEDRA_EXCLUDES(mu_);
  // Whether `link` is http or https and its host (with port) was
  // remembered for the project.
  bool Allowed(std::string_view project, std::string_view link) const SPEDRA_EXCLUDES(mu_);

 private:
  mutable msync::Mutex mu_;
  std::map<std::string, std::deque<std::string>, std::less<>> hosts_ SPEDRA_GUARDED_BY(mu_);
  std::deque<std::string> projects_ SPEDRA_GUARDED_BY(mu_);  // oldest first
};

// The lower-cased "host[:port]" of an http or https link, or "".
std::string storageHostOf(std::string_view link);

}  // namespace spedra::httpservice
