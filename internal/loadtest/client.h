// Client: the load-test client, a small HTTP server that runs load-test
// jobs against one Protobuf cache service. A job is posted as one JSON
// object to POST /job; the answer streams JSON lines (launched, progress
// every 15 seconds, the final progress, completed) and ends with the job.
// Anyone who can reach the client can make it send load to any address it
// can reach, so the command binds it to loopback unless told otherwise.
//
//   auto client = std::make_shared<Client>(logger);
//   director->AddWorker("http", pendingherdly::NewServerWorker(client, listener));
//
// Thread safety: Serve runs on one thread; Close, Shutdown and ServeHTTP
// may be called from any thread at once. Each job runs on the thread of
// its request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/loadtest/stop_signal.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mhttp/router.h"
#include "pkg/mhttp/server.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"
#include "pkg/pendingherdly/server.h"

namespace spedra::loadtest {

// A job request larger than this is not read further: a job is a few
// hundred bytes, and the body is held in memory while it is decoded.
inline constexpr size_t kMaxJobRequestBytes = 1 << 20;

class Client : public pendingherdly::Server, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(mlog::Logger logger);

  merrors::Status Close() override;
  merrors::Status Serve(mnet::ListenerPtr listener) override;
  // Immediate, as Close: running jobs are cut off either way.
  merrors::Status Shutdown(const pendingherdly::ShutdownContext& ctx) override;
  void ServeHTTP(mhttp::HTTPResponseWriter& w, mhttp::Request& r);

  // For tests: the jobs' progress interval (15 seconds otherwise).
  void SetProgressIntervalForTesting(std::chrono::nanoseconds d) { progressInterval_ = d; }
  // For tests: requests being handled now (jobs run inside theirs).
  int64_t ActiveRequestsForTesting() const { return active_.load(); }

 private:
  merrors::Status close();
  void stopServing() SPEDRA_EXCLUDES(shutdownChanLock_);
  void routeJob(mhttp::HTTPResponseWriter& w, mhttp::Request& r);

  const mlog::Logger logger_;
  msync::Mutex shutdownChanLock_;
  StopSignalPtr shutdownChan_ SPEDRA_GUARDED_BY(shutdownChanLock_);
  mhttp::Router<> router_;  // fixed after construction
  msync::Mutex httpServerLock_;
  std::shared_ptr<mhttp::HTTPServer> httpServer_ SPEDRA_GUARDED_BY(httpServerLock_);
  std::atomic<uint64_t> jobID_{0};
  std::atomic<int64_t> active_{0};
  std::chrono::nanoseconds progressInterval_{0};  // set before serving
};

std::shared_ptr<Client> NewClient(mlog::Logger logger);

}  // namespace spedra::loadtest
