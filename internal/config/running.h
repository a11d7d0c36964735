// RunningConfig: the agent's running configuration, read by request
// threads as immutable snapshots.
//
//   std::shared_ptr<const Config> cfg = running->Load();   // never changes
//   running->Update([](Config& c) { c.Debug = true; });     // publishes a copy
//
// A reader keeps its snapshot for as long as it needs a consistent view
// (one request, one pass) and loads again for the next; it never sees a
// record half-changed. Update copies the current snapshot, applies the
// change to the copy and publishes it.
//
// Thread safety: Load and Update may be called from any thread at any
// time; updates are applied one at a time, in the order they take the
// update lock. A Load that starts after an Update returned sees that
// update or a later one. A thread keeps the snapshot it loaded last
// alive until its next Load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/config/config.h"
#include "pkg/msync/mutex.h"

namespace spedra::config {

class RunningConfig {
 public:
  // Starts from a copy of `initial` (later changes to it are not seen).
  explicit RunningConfig(const Config& initial) : current_(initial.Clone()), id_(NextID()) {}

  std::shared_ptr<const Config> Load() const SPEDRA_EXCLUDES(mu_) {
    // Each thread keeps the snapshot it loaded last: while no update was
    // published since, that is the current one, and a request reads it
    // without taking the lock that every other request takes too.
    thread_local Loaded last;
    const uint64_t version = version_.load(std::memory_order_acquire);
    if (last.owner == id_ && last.version == version) return last.config;
    msync::MutexLock lock(&mu_);
    last.owner = id_;
    last.version = version_.load(std::memory_order_relaxed);
    last.config = current_;
    return current_;
  }

  // Publishes `change` applied to a copy of the current snapshot; returns
  // the new snapshot.
  std::shared_ptr<const Config> Update(const std::function<void(Config&)>& change) SPEDRA_EXCLUDES(update_mu_, mu_) {
    msync::MutexLock update(&update_mu_);
    std::shared_ptr<Config> next = Load()->Clone();
    change(*next);
    std::shared_ptr<const Config> published = std::move(next);
    msync::MutexLock lock(&mu_);
    current_ = published;
    // After the pointer: a reader that sees the new version finds it.
    version_.fetch_add(1, std::memory_order_release);
    return published;
  }

 private:
  // The snapshot a thread loaded last, of which holder (owner: its id, as
  // an address may be reused) at which version.
  struct Loaded {
    uint64_t owner = 0;
    uint64_t version = 0;
    std::shared_ptr<const Config> config;
  };
  static uint64_t NextID() {
    static std::atomic<uint64_t> next{0};
    return ++next;
  }

  // A plain lock around the pointer rather than std::atomic<shared_ptr>:
  // libstdc++'s lock-bit implementation of the latter is invisible to
  // ThreadSanitizer. Readers take it only when the version moved.
  msync::Mutex update_mu_ SPEDRA_ACQUIRED_BEFORE(mu_);  // serialises Update's read-copy-publish
  mutable msync::Mutex mu_;
  std::shared_ptr<const Config> current_ SPEDRA_GUARDED_BY(mu_);
  // Bumped under mu_ after each change of current_.
  std::atomic<uint64_t> version_{0};
  const uint64_t id_;
};

using RunningConfigPtr = std::shared_ptr<RunningConfig>;

}  // namespace spedra::config
