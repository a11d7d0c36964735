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

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/config/config.h"

namespace spedra::config {

class RunningConfig {
 public:
  // Starts from a copy of `initial` (later changes to it are not seen).
  explicit RunningConfig(const Config& initial) : current_(initial.Clone()) {}

  std::shared_ptr<const Config> Load() const { return current_.load(std::memory_order_acquire); }

  // Publishes `change` applied to a copy of the current snapshot; returns
  // the new snapshot.
  std::shared_ptr<const Config> Update(const std::function<void(Config&)>& change) {
    std::lock_guard lock(update_mu_);
    std::shared_ptr<Config> next = current_.load(std::memory_order_acquire)->Clone();
    change(*next);
    std::shared_ptr<const Config> published = std::move(next);
    current_.store(published, std::memory_order_release);
    return published;
  }

 private:
  std::mutex update_mu_;  // serialises Update's read-copy-publish
  std::atomic<std::shared_ptr<const Config>> current_;
};

using RunningConfigPtr = std::shared_ptr<RunningConfig>;

}  // namespace spedra::config
