// The load-test jobs: put, get and delete jobs that drive one Protobuf
// cache service as fast as it answers. A job with the namespace prefix P
// uses the namespaces P-metadata, P-artifacts and P-shadercache; key k
// (decimal text, from 1) lives in the namespace at position k mod 3, so a
// get or delete job with the same prefix and count addresses exactly what a
// put job wrote.
//
//   auto job = newPutJob({.target = addr, .count = 3, .itemSizes = table,
//                         .progress = [](uint64_t puts, ...) { ... }});
//   job->run(stop);   // blocks; progress runs on this thread
//
// A job runs `concurrency` workers (through the shared load engine) over
// one connection (put, delete) or `conns` connections (get). Its counters
// are lock-free and reported every `progressInterval` and once more after
// the workers have stopped. A job ends when its span has passed, its keys
// are used up, or its stop signal is raised; it is always bounded, even
// when given no span or count (kMaxJobSpan, kMaxJobRequests).
//
// Thread safety: run is called once, from one thread. `errored` is called
// from the worker threads at once; `progress` only on run's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/loadtest/itemsizes.h"
#include "internal/loadtest/stop_signal.h"
#include "pkg/merrors/error.h"

namespace spedra::loadtest {

// A job that was given no time limit (or a longer one) runs this long at
// most, so that a forgotten job on a reachable client cannot load a cache
// for ever.
inline constexpr std::chrono::hours kMaxJobSpan{24};
// A job that was given no count (or a larger one, or loop mode) makes at
// most this many requests.
inline constexpr int64_t kMaxJobRequests = 1'000'000'000;

using PutProgress =
    std::function<void(uint64_t put_count, uint64_t success_count, uint64_t byte_count, uint64_t error_count)>;
using GetProgress = std::function<void(uint64_t get_count, uint64_t success_count, uint64_t byte_count,
                                       uint64_t missing_count, uint64_t error_count)>;
using DeleteProgress = std::function<void(uint64_t delete_count, uint64_t success_count, uint64_t error_count)>;
using PutErrored =
    std::function<void(const std::string& nspace, const std::string& key, uint64_t size, const merrors::Error& err)>;
using KeyErrored = std::function<void(const std::string& nspace, const std::string& key, const merrors::Error& err)>;

struct PutJobConfig {
  std::string target;
  std::string namespacePrefix;
  int64_t count = 0;
  std::chrono::nanoseconds span{0};
  std::chrono::nanoseconds timeout{0};
  int64_t concurrency = 0;
  PutProgress progress;
  std::chrono::nanoseconds progressInterval{0};
  std::shared_ptr<const ItemSizeTable> itemSizes;
  PutErrored errored;
};

struct GetJobConfig {
  std::string target;
  std::string namespacePrefix;
  int64_t count = 0;
  std::chrono::nanoseconds span{0};
  std::chrono::nanoseconds timeout{0};
  int64_t conns = 0;
  int64_t concurrency = 0;
  bool loop = false;
  GetProgress progress;
  std::chrono::nanoseconds progressInterval{0};
  KeyErrored errored;
};

struct DeleteJobConfig {
  std::string target;
  std::string namespacePrefix;
  int64_t count = 0;
  std::chrono::nanoseconds span{0};
  std::chrono::nanoseconds timeout{0};
  int64_t concurrency = 0;
  DeleteProgress progress;
  std::chrono::nanoseconds progressInterval{0};
  KeyErrored errored;
};

class Job {
 public:
  virtual ~Job() = default;
  // Runs the job to its end; `shutdownChan` stops it early.
  virtual void run(const StopSignalPtr& shutdownChan) = 0;
};

// Fails for a put job without a table of kItemSizesLen entries, and for a
// get job in loop mode whose count is below 1 (it has no keys to cycle).
merrors::Result<std::unique_ptr<Job>> newPutJob(PutJobConfig cfg);
merrors::Result<std::unique_ptr<Job>> newGetJob(GetJobConfig cfg);
merrors::Result<std::unique_ptr<Job>> newDeleteJob(DeleteJobConfig cfg);

// The three namespaces of a prefix, in key order (index k mod 3).
std::array<std::string, 3> JobNamespaces(const std::string& prefix);

}  // namespace spedra::loadtest
