// Mutex, SharedMutex and CondVar: std::mutex, std::shared_mutex and
// std::condition_variable with clang's thread-safety annotations, so that
// the members a lock guards are checked at compile time (thread_annotations.h).
//
//   msync::Mutex mu_;
//   std::vector<int> items_ SPEDRA_GUARDED_BY(mu_);
//   ...
//   msync::MutexLock lock(&mu_);      // held to the end of the scope
//   msync::UniqueLock lock(&mu_);     // the same, and may Unlock()/Lock()
//   while (items_.empty()) cv_.Wait(&mu_);
//
// Prefer a loop around Wait to the predicate forms: the analysis checks a
// loop's condition against the held lock, but not the body of a lambda.
//
// Thread safety: these are locks; every method may be called from any
// thread, with the usual rules (only the holder unlocks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/msync/thread_annotations.h"

namespace spedra::msync {

class SPEDRA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() SPEDRA_ACQUIRE() { mu_.lock(); }
  void Unlock() SPEDRA_RELEASE() { mu_.unlock(); }
  bool TryLock() SPEDRA_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock (checked nowhere).
  void AssertHeld() const SPEDRA_ASSERT_CAPABILITY(this) {}

  // BasicLockable, for std::scoped_lock and friends; prefer the guards below.
  void lock() SPEDRA_ACQUIRE() { mu_.lock(); }
  void unlock() SPEDRA_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SPEDRA_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() SPEDRA_ACQUIRE() { mu_.lock(); }
  void Unlock() SPEDRA_RELEASE() { mu_.unlock(); }
  void ReaderLock() SPEDRA_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() SPEDRA_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SPEDRA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) SPEDRA_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() SPEDRA_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds a Mutex for its scope, and may let it go and take it again in
// between (to wait or do slow work without it).
class SPEDRA_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex* mu) SPEDRA_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~UniqueLock() SPEDRA_RELEASE() {
    if (held_) mu_->Unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Unlock() SPEDRA_RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() SPEDRA_ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }
  bool Held() const { return held_; }
  Mutex* mutex() const { return mu_; }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class SPEDRA_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) SPEDRA_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() SPEDRA_RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex shared for its scope.
class SPEDRA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) SPEDRA_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderLock() SPEDRA_RELEASE() { mu_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable over a Mutex the caller holds. Waits release the
// mutex while they sleep and hold it again when they return.
class CondVar {
 public:
  void Wait(Mutex* mu) SPEDRA_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <typename Predicate>
  void Wait(Mutex* mu, Predicate ready) SPEDRA_REQUIRES(mu) {
    while (!ready()) Wait(mu);
  }
  // False when the deadline passed first.
  template <typename Clock, typename Dur>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Dur> deadline) SPEDRA_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // The predicate's last value: false when the deadline passed first.
  template <typename Clock, typename Dur, typename Predicate>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Dur> deadline, Predicate ready) SPEDRA_REQUIRES(mu) {
    while (!ready()) {
      if (!WaitUntil(mu, deadline)) return ready();
    }
    return true;
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> timeout, Predicate ready) SPEDRA_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace spedra::msync
