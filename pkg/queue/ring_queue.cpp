#include "pkg/queue/ring_queue.h"

#include <mutex>

namespace spedra::queue {

StringRingQueue::StringRingQueue(int limit)
    : mutex_(std::make_shared<std::shared_mutex>()),
      messages_(static_cast<size_t>(limit < 1 ? defaultLogQueueSize : limit)) {}

std::shared_ptr<StringRingQueue> NewStringRingQueue(int limit) { return std::make_shared<StringRingQueue>(limit); }

void StringRingQueue::Add(std::string line) {
  if (line.size() > kMaxRingLineSize) return;
  std::unique_lock lock(*mutex_);
  messages_[position_] = std::move(line);
  position_ = (position_ + 1) % messages_.size();
}

int StringRingQueue::Messages(RingWriter& writer, bool clear) {
  std::unique_lock lock(*mutex_);
  const size_t n = messages_.size();
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (position_ + i) % n;
    auto& slot = messages_[idx];
    if (!slot) continue;
    merrors::Result<size_t> written = writer.WriteString(*slot);
    if (!clear) {
      ++count;
      continue;
    }
    if (!written) {
      // Keep the lines not written, oldest first, from the start position,
      // with the free slots after them, so that later Adds neither
      // overwrite them early nor come before them.
      std::vector<std::string> rest;
      for (size_t j = i; j < n; ++j) {
        auto& s = messages_[(position_ + j) % n];
        if (s) rest.push_back(std::move(*s));
        s.reset();
      }
      for (size_t j = 0; j < rest.size(); ++j) messages_[(position_ + j) % n] = std::move(rest[j]);
      position_ = (position_ + rest.size()) % n;
      return count;
    }
    slot.reset();
    ++count;
  }
  return count;
}

std::vector<std::optional<std::string>> StringRingQueue::OrderedSlotsLocked() {
  const size_t n = messages_.size();
  std::vector<std::optional<std::string>> ordered;
  ordered.reserve(n);
  for (size_t i = 0; i < n; ++i) ordered.push_back(std::move(messages_[(position_ + i) % n]));
  return ordered;
}

void StringRingQueue::SetSize(int n) {
  const size_t want = static_cast<size_t>(n < 1 ? defaultLogQueueSize : n);
  std::unique_lock lock(*mutex_);
  const size_t have = messages_.size();
  if (want == have) return;
  std::vector<std::optional<std::string>> ordered = OrderedSlotsLocked();
  if (want > have) {
    // New empty slots go between the newest and the oldest slot, and the
    // position moves to the first of them.
    ordered.insert(ordered.begin(), want - have, std::nullopt);
  } else {
    // Drop the oldest slots (from the position on); the oldest kept one
    // becomes the position.
    ordered.erase(ordered.begin(), ordered.begin() + static_cast<ptrdiff_t>(have - want));
  }
  messages_ = std::move(ordered);
  position_ = 0;
}

int StringRingQueue::Size() const {
  std::shared_lock lock(*mutex_);
  return static_cast<int>(messages_.size());
}

}  // namespace spedra::queue
