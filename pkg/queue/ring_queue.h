// Log rings: bounded rings of the most recent log lines.
//
// A StringRingQueue keeps up to its size of lines; a full ring loses its
// oldest line with each Add. Lines longer than kMaxRingLineSize bytes are
// not kept. Every operation takes the ring's exclusive lock, so any number
// of threads may Add while others read the ring out with Messages.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/queue/ring_writer.h"

namespace spedra::queue {

inline constexpr int defaultLogQueueSize = 100;
// The longest line a ring keeps, in bytes (the final newline included).
inline constexpr size_t kMaxRingLineSize = 65536;

class RingQueue {
 public:
  virtual ~RingQueue() = default;
  // Stores `line` in place of the oldest (when full); too long a line is
  // dropped without notice.
  virtual void Add(std::string line) = 0;
  // Writes the stored lines, oldest first, to `writer`. Without `clear` the
  // ring is unchanged, the writer's failures are ignored and the result is
  // the number of lines passed. With `clear` each written line leaves the
  // ring; a failing write ends the pass, the result is the number of lines
  // written before it, and the lines not written stay, oldest first.
  virtual int Messages(RingWriter& writer, bool clear) = 0;
  // Resizes to `n` slots (below 1: defaultLogQueueSize). Growing keeps
  // every line and fills the new slots first; shrinking keeps the newest.
  virtual void SetSize(int n) = 0;
};

class StringRingQueue : public RingQueue {
 public:
  explicit StringRingQueue(int limit);
  void Add(std::string line) override;
  int Messages(RingWriter& writer, bool clear) override;
  void SetSize(int n) override;

  // The number of slots.
  int Size() const;

 private:
  // Slots in ring order starting at the position.
  std::vector<std::optional<std::string>> OrderedSlotsLocked();

  // Shared by reference, as the ring's users may hold it; guards all below.
  std::shared_ptr<std::shared_mutex> mutex_;
  std::vector<std::optional<std::string>> messages_;
  size_t position_ = 0;  // the slot the next Add fills
};

// A ring of `limit` empty slots (below 1: defaultLogQueueSize).
std::shared_ptr<StringRingQueue> NewStringRingQueue(int limit);

}  // namespace spedra::queue
