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
// update lock.
#pragma once

#include <functional>
#include <memory>

#include "internal/config/config.h"
#include "pkg/msync/mutex.h"

namespace spedra::config {

class RunningConfig {
 public:
  // Starts from a copy of `initial` (later changes to it are not seen).
  explicit RunningConfig(const Config& initial) : current_(initial.Clone()) {}

  std::shared_ptr<const Config> Load() const SPEDRA_EXCLUDES(mu_) {
    msync::MutexLock lock(&mu_);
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
    return published;
  }

 private:
  // A plain lock around the pointer rather than std::atomic<shared_ptr>:
  // libstdc++'s lock-bit implementation of the latter is invisible to
  // ThreadSanitizer, and a load here is one reference-count increment.
  msync::Mutex update_mu_ SPEDRA_ACQUIRED_BEFORE(mu_);  // serialises Update's read-copy-publish
  mutable msync::Mutex mu_;
  std::shared_ptr<const Config> current_ SPEDRA_GUARDED_BY(mu_);
};

using RunningConfigPtr = std::shared_ptr<RunningConfig>;

}  // namespace spedra::config
