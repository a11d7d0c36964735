// A ring of numbers with an average: the last `limit` samples.
//
// Add takes the ring's exclusive lock and Average its shared lock, so
// samplers and readers may run on different threads.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

namespace spedra::queue {

inline constexpr int defaultFloat64RingQueueSize = 100;

class Float64 {
 public:
  virtual ~Float64() = default;
  virtual void Add(double value) = 0;
  // The mean of the stored values; 0 when there are none.
  virtual double Average() const = 0;
};

class Float64RingQueue : public Float64 {
 public:
  // A limit below 1 gives defaultFloat64RingQueueSize.
  explicit Float64RingQueue(int limit);
  void Add(double value) override;
  double Average() const override;

 private:
  std::shared_ptr<std::shared_mutex> mutex_;  // guards all below
  int count_ = 0;
  int limit_;
  std::vector<double> numbers_;  // slots [0, count_) in fill order hold values
  size_t position_ = 0;
};

std::shared_ptr<Float64RingQueue> NewFloat64RingQueue(int limit);

}  // namespace spedra::queue
