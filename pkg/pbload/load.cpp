/*
 * Drives a request function from several threads and adds up the results. Run builds one RunState
 * on its stack, starts the workers on it, joins them and only then reads the totals. Workers share
 * atomic counters and take the mutex only to record an error.
 */
#include "pkg/pbload/load.h"

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"

namespace spedra::pbload {

double Figures::Seconds() const { return std::chrono::duration<double>(elapsed).count(); }

double Figures::PerSecond(double value) const {
  const double s = Seconds();
  return s > 0 ? value / s : 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Shared by reference between the workers. The const fields are set before the first thread starts
// and need no locking; count must be at least 1, because Work divides by it.
struct RunState {
  RunState(int64_t count_, std::chrono::nanoseconds at_least_, std::chrono::nanoseconds at_most_,
           std::function<bool()> stop_)
      : count(count_), start(Clock::now()), at_least(at_least_), at_most(at_most_), stop(std::move(stop_)) {}
  const int64_t count;
  const Clock::time_point start;
  const std::chrono::nanoseconds at_least;
  const std::chrono::nanoseconds at_most;
  const std::function<bool()> stop;
  // Serves both as the source of ids and as the reported total, so a draw that makes no request
  // has to be taken back.
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> seq{0};
  std::atomic<int64_t> successes{0};
  std::atomic<int64_t> failures{0};
  std::atomic<int64_t> bytes{0};
  msync::Mutex mu;
  std::optional<merrors::Error> first_error SPEDRA_GUARDED_BY(mu);
};

void Work(RunState& s, int worker, const RequestFunc& request) {
  for (;;) {
    // Asked before the draw, so stopping here leaves nothing to undo.
    if (s.stop && s.stop()) return;
    int64_t id = s.requests.fetch_add(1) + 1;
    const auto since = Clock::now() - s.start;
    if (s.at_most.count() > 0 && since >= s.at_most) {
      s.requests.fetch_sub(1);
      return;
    }
    if (id > s.count) {
      if (since >= s.at_least) {
        s.requests.fetch_sub(1);
        return;
      }
      // With a count of 3, draws 4, 5, 6 and 7 become ids 2, 3, 1 and 2, which stays within
      // 1..count.
      id = (id % s.count) + 1;
    }
    // The sequence number is taken only once the request is certain, so it has no gaps from
    // abandoned draws.
    const Outcome out = request(Draw{worker, id, s.seq.fetch_add(1)});
    s.bytes.fetch_add(static_cast<int64_t>(out.bytes));
    if (!out.error) {
      s.successes.fetch_add(1);
      continue;
    }
    s.failures.fetch_add(1);
    msync::MutexLock lock(&s.mu);
    // The first worker to get the lock sets the error, which needn't be the one with the lowest
    // id.
    if (!s.first_error) s.first_error = out.error;
  }
}

}  // namespace

merrors::Result<Figures> Run(const LoadOptions& options, const RequestFunc& request) {
  const int64_t workers = std::max<int64_t>(options.concurrency, 1);
  RunState s(std::max<int64_t>(options.count, 1), options.at_least, options.at_most, options.stop);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  std::optional<merrors::Error> start_error;
  for (int64_t w = 0; w < workers; ++w) {
    auto t = msync::StartThread([&s, &request, w] { Work(s, static_cast<int>(w), request); });
    if (!t) {
      start_error = t.error();
      // The workers already running carry on and share out the same count among fewer threads.
      break;
    }
    threads.push_back(std::move(*t));
  }
  // The threads hold references to `s` and `request`, so they must end before this function
  // returns.
  for (auto& t : threads) t.join();
  if (threads.empty()) return merrors::Fail(*start_error);
  Figures f;
  f.elapsed = Clock::now() - s.start;
  f.requests = s.requests.load();
  f.successes = s.successes.load();
  f.failures = s.failures.load();
  f.bytes = s.bytes.load();
  // The workers have ended, but first_error is declared as guarded by mu, so the read holds the
  // lock too.
  msync::MutexLock lock(&s.mu);
  f.first_error = s.first_error;
  return f;
}

}  // namespace spedra::pbload
