// StorageHosts: the storage hosts, per project, of the links this agent
// rewrote in batch and upload answers. The agent's transfer routes fetch
// from or send to a decoded link only when its host is one of them, so
// that the routes never become an open proxy (any URL, any scheme, any
// internal host) for whoever can reach the agent. Link-local addresses
// (169.254.0.0/16, fe80::/10: cloud metadata services live there) are
// never remembered nor allowed.
//
// Both maps are bounded: the oldest project goes when too many are known,
// and a project keeps its most recent hosts only.
//
// A set opened on a file (the https front end's, in the persist directory)
// is read at start and written through the safe save at every change, so
// that links handed out before a restart or a self-update stay usable for
// as long as their storage signature lasts. A file that cannot be read
// starts an empty set; a save that fails keeps the change in memory. Both
// are logged.
//
//   auto hosts = StorageHosts::Open(persist_dir + "/" + std::string(kStorageHostsFileName), logger);
//   hosts->Remember("p1", "https://store.test/b/p1/x?sig=1");
//   hosts->Allowed("p1", "https://store.test/b/p1/y?sig=2");   // true
//
// File format: one JSON object {"projects":[{"project":"p1","hosts":
// ["store.test","other.test:8443"]},...]}, projects and hosts oldest first.
//
// Locks: mu_ guards the set, saveMu_ the file; they are never held
// together, so that Allowed never waits for a disk. A change takes its
// snapshot under mu_ and writes it under saveMu_ unless a newer snapshot
// was written meanwhile.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"

namespace spedra::httpservice {

// Projects whose storage hosts are kept: far more than one agent serves.
inline constexpr size_t kMaxStorageHostProjects = 4096;
// Hosts kept per project: storage services use a handful.
inline constexpr size_t kMaxStorageHostsPerProject = 16;

// The file of the https front end's set, in the persist directory.
inline constexpr std::string_view kStorageHostsFileName = "orvane-spedra-storage-hosts.json";

class StorageHosts {
 public:
  // A set kept in memory only.
  StorageHosts() = default;
  // A set kept in `path` as well: read now, written at every change.
  static std::shared_ptr<StorageHosts> Open(std::string path, mlog::Logger logger);

  // Records the host of `link` (http or https only) for the project.
  void Remember(std::string_view project, std::string_view link) SPEDRA_EXCLUDES(saveMu_, mu_);
  // Whether `link` is http or https and its host (with port) was
  // remembered for the project.
  bool Allowed(std::string_view project, std::string_view link) const SPEDRA_EXCLUDES(mu_);

 private:
  // Adds a host (as storageHostOf gives it); true when the set changed.
  bool AddLocked(std::string_view project, const std::string& host) SPEDRA_REQUIRES(mu_);
  std::string EncodeLocked() const SPEDRA_REQUIRES(mu_);
  void Load();

  // Constant after Open.
  std::string path_;  // empty: memory only
  mlog::Logger logger_;

  msync::Mutex saveMu_;
  uint64_t saved_generation_ SPEDRA_GUARDED_BY(saveMu_) = 0;  // what the file holds

  mutable msync::Mutex mu_;
  std::map<std::string, std::deque<std::string>, std::less<>> hosts_ SPEDRA_GUARDED_BY(mu_);
  std::deque<std::string> projects_ SPEDRA_GUARDED_BY(mu_);  // oldest first
  uint64_t generation_ SPEDRA_GUARDED_BY(mu_) = 0;           // counts changes
};

// The lower-cased "host[:port]" of an http or https link without user
// information, or "" (also for a link-local address).
std::string storageHostOf(std::string_view link);

}  // namespace spedra::httpservice
