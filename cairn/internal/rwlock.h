// Small locks of the engine whose unlock may come from another thread than
// the lock (a transaction may be finished on a different thread than the
// one that began it).
//
// RWLock is writer-preferring: once a writer waits, new readers queue
// behind it, so a remap that waits for the open readers cannot be starved.
// A thread that already holds the read side must not take it again while a
// writer may be waiting (it would wait for itself).
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace spedra::cairn {

class RWLock {
 public:
  void LockShared() {
    std::unique_lock l(mu_);
    readers_cv_.wait(l, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void UnlockShared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0 && waiting_writers_ > 0) writers_cv_.notify_one();
  }
  void Lock() {
    std::unique_lock l(mu_);
    ++waiting_writers_;
    writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void Unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    if (waiting_writers_ > 0) {
      writers_cv_.notify_one();
    } else {
      readers_cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // guarded by mu_
  int waiting_writers_ = 0;  // guarded by mu_
  bool writer_ = false;      // guarded by mu_
};

// A mutex that another thread may release.
class HandoffLock {
 public:
  void Lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace spedra::cairn
