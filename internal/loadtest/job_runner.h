// The part that the three job kinds share: the request loop over the
// shared load engine, the stop and span handling, and the progress loop.
// Internal to the package.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/loadtest/stop_signal.h"
#include "pkg/pb/conn_context.h"

namespace spedra::loadtest {

struct JobLimits {
  int64_t count = 0;  // 0 or less: no limit; loop mode: keys cycled
  bool loop = false;
  std::chrono::nanoseconds span{0};
  std::chrono::nanoseconds timeout{0};
  int64_t concurrency = 1;
  std::chrono::nanoseconds progressInterval{0};
};

// What one request is given: the worker's index, the key number and its
// namespace and text, and the request's context (its time limit, cancelled
// when the job is stopped).
struct KeyRequest {
  int worker = 0;
  uint64_t k = 0;
  const std::string* nspace = nullptr;
  std::string key;
  pb::Context ctx;
};

// Applies the defaults shared by the kinds.
void ApplyJobDefaults(std::string& namespacePrefix, std::chrono::nanoseconds& span, std::chrono::nanoseconds& timeout,
                      int64_t& concurrency, std::chrono::nanoseconds& progressInterval);

// Runs the workers until the span, the count or `stop` ends them, calling
// `report` every progressInterval and once after the workers have ended.
// `started` is the job's started-requests counter, for the count test.
void RunJob(const JobLimits& limits, const std::string& namespacePrefix, const StopSignalPtr& stop,
            const std::atomic<uint64_t>& started, const std::function<void(const KeyRequest&)>& request,
            const std::function<void()>& report);

}  // namespace spedra::loadtest
