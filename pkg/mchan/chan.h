// Chan<T>: a bounded, closable queue between threads, in the manner of a Go
// channel. Capacity 0 is a hand-over: Send returns only once a receiver has
// taken the item. Receiving from a closed channel drains what is left, then
// reports the end. Sending on a closed channel fails (returns false) instead
// of aborting. Event is a latch that is set once and wakes every waiter.
//
// There is no general select: a thread that waits for several sources owns
// one Chan of a std::variant, and the sources send into it.
//
// All methods are safe to call from any number of threads. Waiters are woken
// after the lock is released (so that a woken thread does not block on it
// at once), and only when one waits: the channel must outlive every call
// made on it, which shared ownership of it gives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace spedra::mchan {

enum class RecvStatus { kOk, kClosed, kTimeout };

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until there is room (or, with capacity 0, until a receiver took
  // the item). False when the channel is or becomes closed first.
  bool Send(T value) { return SendUntil(std::move(value), std::chrono::steady_clock::time_point::max()); }

  // Like Send, but gives up at the deadline (false).
  bool SendUntil(T value, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) {
        ++waiting_senders_;
        WaitUntil(lock, not_full_, deadline, [&] { return closed_ || items_.size() < capacity_; });
        --waiting_senders_;
      }
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(Entry{0, std::move(value)});
      const bool wake = waiting_receivers_ > 0;
      lock.unlock();
      if (wake) not_empty_.notify_one();
      return true;
    }
    // Hand-over: queue the item, then wait until a receiver has taken it.
    const uint64_t id = ++next_id_;
    items_.push_back(Entry{id, std::move(value)});
    if (waiting_receivers_ > 0) not_empty_.notify_one();
    ++waiting_senders_;
    WaitUntil(lock, not_full_, deadline, [&] { return closed_ || !Queued(id); });
    --waiting_senders_;
    if (!Queued(id)) return true;
    // Not taken in time (or closed): withdraw the item.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->id == id) {
        items_.erase(it);
        break;
      }
    }
    return false;
  }

  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Never blocks: succeeds only when there is room now (capacity 0: when a
  // receiver is waiting for it).
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) return false;
    } else if (waiting_receivers_ <= items_.size()) {
      return false;
    }
    items_.push_back(Entry{0, std::move(value)});
    const bool wake = waiting_receivers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    RecvUntil(out, std::chrono::steady_clock::time_point::max());
    return out;
  }

  RecvStatus RecvUntil(std::optional<T>& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    WaitUntil(lock, not_empty_, deadline, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    if (!items_.empty()) {
      out.emplace(std::move(items_.front().value));
      items_.pop_front();
      const bool wake = waiting_senders_ > 0;
      lock.unlock();
      if (wake) not_full_.notify_all();
      return RecvStatus::kOk;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }

  template <typename Rep, typename Period>
  RecvStatus RecvFor(std::optional<T>& out, std::chrono::duration<Rep, Period> timeout) {
    return RecvUntil(out, std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().value));
    items_.pop_front();
    const bool wake = waiting_senders_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return out;
  }

  // Closing twice is harmless. Blocked senders fail; receivers drain what
  // is buffered, then see the end.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    uint64_t id;  // non-zero for an item whose hand-over sender waits
    T value;
  };

  template <typename Pred>
  static void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::steady_clock::time_point deadline, Pred pred) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock, pred);
    } else {
      cv.wait_until(lock, deadline, pred);
    }
  }

  bool Queued(uint64_t id) const {
    for (const auto& e : items_) {
      if (e.id == id) return true;
    }
    return false;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Entry> items_;       // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  uint64_t next_id_ = 0;          // guarded by mu_
  size_t waiting_receivers_ = 0;  // guarded by mu_
  size_t waiting_senders_ = 0;    // guarded by mu_
};

// A one-shot latch: Set() once, every Wait() returns from then on.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // True when set before the time-out.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

}  // namespace spedra::mchan
