// PutForwarder: sends every item that the local store commits on to the
// peer agents of ProtobufForwardPuts. The worker "put forwarder" of the
// agent:
//
//   auto fwd = replication::NewPutForwarder({.Instrm = instrm, .Cache = store,
//                                            .Endpoints = SplitEndpoints(cfg->ProtobufForwardPuts),
//                                            .AgentCfg = running});
//   director.AddWorker("put forwarder", fwd);   // Init, Run, Cleanup
//
// An item of namespace N goes to the hosts listed for N, then to those
// listed without a namespace. A host whose failures exceed its rate limit
// is skipped for the punishment time; a failed put closes that host's
// connection (the next put reconnects). Nothing is retried.
//
// Committed keys are taken from the store's queue by one pump thread into
// the forwarder's own bounded queue: when the workers fall behind, keys are
// dropped there, counted (Dropped) and logged with the count, and the
// store's commit path never waits.
//
// Thread safety: Init, Run and Cleanup are called in this order by one
// owner (Cleanup may come from another thread while Run still returns).
// Run starts `concurrency` workers and the pump, all of which share the
// connections (Conn is thread-safe), the limiters and the punishment map
// (under punishedLock_).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "herdly/worker.h"
#include "internal/config/running.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/store.h"
#include "pkg/mchan/chan.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/rate_limiter.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/conn.h"

namespace spedra::replication {

struct PutForwarderConfig {
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<mcache::Store> Cache;
  std::vector<std::string> Endpoints;
  config::RunningConfigPtr AgentCfg;  // unset: the built-in defaults
  // The clock of punishments and limiters (unset: the real one).
  mtime::Clock Now;
};

class PutForwarder : public herdly::Worker {
 public:
  explicit PutForwarder(PutForwarderConfig cfg);
  ~PutForwarder() override;

  merrors::Status Init() override;
  merrors::Status Run(herdly::SignalReceiver signals) override;
  merrors::Status Cleanup() override;

  // Sends one item to its targets (what a worker does with a key).
  void forward(const std::string& ns, const std::string& key);

  // Committed keys dropped because the forwarder's queue was full.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  struct Host {
    std::shared_ptr<pb::Conn> conn;
    std::unique_ptr<mtime::RateLimiter> limiter;
  };
  void Pump(const std::shared_ptr<mchan::Chan<std::string>>& queue);
  void Work(const std::shared_ptr<mchan::Chan<std::string>>& queue);
  // Whether `host` is being punished now; an expired punishment is lifted.
  bool Punished(const std::string& host) SPEDRA_EXCLUDES(punishedLock_);

  // Constant after Init.
  std::shared_ptr<i15n::I15N> instrm;
  mlog::Logger logger;
  std::shared_ptr<mcache::Store> cache;
  std::vector<std::string> endpoints;
  int64_t errorRateLimit = 0;
  mtime::Duration errorRateInterval;
  mtime::Duration errorRatePunishment;
  int64_t concurrency = 0;
  size_t queueSize = 0;
  mtime::Clock now;
  std::unordered_map<std::string, Host> addrToConn;
  std::unordered_map<std::string, std::vector<std::string>> namespaceToAddrs;
  std::shared_ptr<i15n::Counter> metricPuts, metricBytes, metricSupercededs, metricErrors;
  std::atomic<int64_t> dropped_{0};

  // The stop of Run's threads.
  mchan::Event stop_;

  msync::SharedMutex punishedLock_;
  std::unordered_map<std::string, mtime::Time> addrToPunished SPEDRA_GUARDED_BY(punishedLock_);
};

std::shared_ptr<PutForwarder> NewPutForwarder(PutForwarderConfig cfg);

}  // namespace spedra::replication
