// KeyStream: the result of a listing of the cache store (keys by eviction
// order, namespaces, keys created since a marker).
//
// A listing returns at once; a feeder thread fills two bounded queues of
// 1024 slots each, a value queue and an error queue, from read
// transactions of at most 1024 entries. The stream ends when the feeder
// closes both queues, the error queue first; what was queued stays
// readable after the close. A transaction error is always the last item
// the feeder sends.
//
// A consumer that stops early calls Stop() (or destroys the stream): both
// queues are closed and the feeder ends at its next send instead of
// waiting for ever.
//
// Thread-safety: the queues may be read from any thread; the KeyStream
// object itself belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"

namespace spedra::mcache {

// Queue capacities and batch sizes of the three listings.
inline constexpr size_t cairnCacheKeysByLeastEvictableChanSize = 1024;
inline constexpr size_t namespacesChanSize = 1024;
inline constexpr size_t keysSinceChanSize = 1024;

template <typename T>
class KeyStream {
 public:
  KeyStream(std::shared_ptr<mchan::Chan<T>> values, std::shared_ptr<mchan::Chan<merrors::Error>> errors)
      : values_(std::move(values)), errors_(std::move(errors)) {}
  KeyStream(KeyStream&&) noexcept = default;
  KeyStream& operator=(KeyStream&& other) noexcept {
    if (this != &other) {
      Stop();
      values_ = std::move(other.values_);
      errors_ = std::move(other.errors_);
    }
    return *this;
  }
  KeyStream(const KeyStream&) = delete;
  KeyStream& operator=(const KeyStream&) = delete;
  ~KeyStream() { Stop(); }

  // Read until Recv() gives nullopt (closed and drained).
  mchan::Chan<T>& Values() const { return *values_; }
  mchan::Chan<merrors::Error>& Errors() const { return *errors_; }
  const std::shared_ptr<mchan::Chan<T>>& ValuesPtr() const { return values_; }
  const std::shared_ptr<mchan::Chan<merrors::Error>>& ErrorsPtr() const { return errors_; }

  // Ends the stream early; harmless after the end.
  void Stop() {
    if (errors_) errors_->Close();
    if (values_) values_->Close();
  }

 private:
  std::shared_ptr<mchan::Chan<T>> values_;
  std::shared_ptr<mchan::Chan<merrors::Error>> errors_;
};

}  // namespace spedra::mcache
