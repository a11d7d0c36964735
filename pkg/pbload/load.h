// Run: the request loop of a load test. `concurrency` worker threads draw
// request numbers from one shared counter and call the request function
// for each; the engine counts requests, successes, failures and content
// bytes with lock-free atomics, so workers never wait on each other except
// inside the request itself.
//
//   auto figures = pbload::Run(pbload::LoadOptions(100, 10000), [&](const pbload::Draw& d) {
//     return DoOneRequest(d.worker, d.id);   // an Outcome
//   });
//
// Numbering: ids run 1..count. With `at_least`, a worker that draws past
// count before that much time has passed goes on with (id mod count) + 1;
// after it, the first draw past count ends the worker, and `requests`
// holds the requests really made. With `at_most` (benchmarks), no request
// starts once that much time has passed.
//
// Thread safety: the request function is called from all workers at once
// and must be safe for that. Run itself blocks until every worker ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "pkg/merrors/error.h"

namespace spedra::pbload {

struct LoadOptions {
  LoadOptions() = default;
  LoadOptions(int64_t concurrency_, int64_t count_, std::chrono::nanoseconds at_least_ = {},
              std::chrono::nanoseconds at_most_ = {})
      : concurrency(concurrency_), count(count_), at_least(at_least_), at_most(at_most_) {}

  int64_t concurrency = 1;  // below 1: one worker
  int64_t count = 1;        // below 1: one request
  std::chrono::nanoseconds at_least{0};
  std::chrono::nanoseconds at_most{0};  // 0 or less: no limit
  // Asked by each worker before it draws; true ends that worker. Called
  // from all workers at once.
  std::function<bool()> stop;
};

// One drawn request: the worker's index (0..concurrency-1), the request id
// after wrapping (1..count) and the draw's sequence number (0, 1, 2 …,
// never wrapped).
struct Draw {
  int worker = 0;
  int64_t id = 0;
  int64_t seq = 0;
};

// What one request did: the content bytes it moved (counted also when it
// failed) and its error, if any.
struct Outcome {
  Outcome() = default;
  explicit Outcome(uint64_t bytes_moved, std::optional<merrors::Error> err = std::nullopt)
      : bytes(bytes_moved), error(std::move(err)) {}
  explicit Outcome(merrors::Error err) : error(std::move(err)) {}

  uint64_t bytes = 0;
  std::optional<merrors::Error> error;
};

struct Figures {
  int64_t requests = 0;
  int64_t successes = 0;
  int64_t failures = 0;
  int64_t bytes = 0;
  std::chrono::nanoseconds elapsed{0};
  std::optional<merrors::Error> first_error;

  double Seconds() const;
  // Per second of elapsed time; 0 when no time passed.
  double PerSecond(double value) const;
};

using RequestFunc = std::function<Outcome(const Draw&)>;

// Fails only when no worker thread could be started; the workers that did
// start have ended by then.
merrors::Result<Figures> Run(const LoadOptions& options, const RequestFunc& request);

}  // namespace spedra::pbload
