#include "pkg/queue/float64_ring_queue.h"

#include <mutex>

namespace spedra::queue {

Float64RingQueue::Float64RingQueue(int limit)
    : mutex_(std::make_shared<std::shared_mutex>()),
      limit_(limit < 1 ? defaultFloat64RingQueueSize : limit),
      numbers_(static_cast<size_t>(limit_), 0.0) {}

std::shared_ptr<Float64RingQueue> NewFloat64RingQueue(int limit) { return std::make_shared<Float64RingQueue>(limit); }

void Float64RingQueue::Add(double value) {
  std::unique_lock lock(*mutex_);
  if (count_ < limit_) ++count_;
  numbers_[position_] = value;
  position_ = (position_ + 1) % numbers_.size();
}

double Float64RingQueue::Average() const {
  std::shared_lock lock(*mutex_);
  if (count_ == 0) return 0;
  // Slots fill from 0 on, so until the ring is full the filled ones are
  // those before the position; visit them in ring order from the position.
  const size_t n = numbers_.size();
  const double count = static_cast<double>(count_);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (position_ + i) % n;
    if (static_cast<int>(n) != count_ && idx >= position_) continue;  // empty slot
    sum += numbers_[idx] / count;
  }
  return sum;
}

}  // namespace spedra::queue
