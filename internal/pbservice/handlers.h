// StandardHandlers: the request handlers of the Protobuf service, with
// what they work with: the store, the access check, the running
// configuration, the CPU load, replication's parts of push and pull, and
// the "requests" and cache counters. Handlers for Get, Put, Head, Delete,
// DeleteNamespace, ListNamespaces, KeysSince and Info (handlers.cpp), Push
// and Pull (push_pull.cpp) are chosen by the exact type URL of the
// payload.
//
// Every handler but Info logs one debug line when it is done ("handled
// getRequest" ...) and counts one request by method word and code.
//
// Thread safety: constant after construction but for the counters made at
// first use (atomics, and requestCountersLock_ for the kept ones), the
// access check (AccessCheck's own lock) and the kept piece checksums
// (their own lock); any number of requests may run at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/config/running.h"
#include "internal/pbservice/handler.h"
#include "internal/pbservice/limits.h"
#include "internal/pbservice/piece_checksums.h"
#include "internal/pbservice/policy.h"
#include "internal/pbservice/push_pull.h"
#include "internal/pbservice/service.h"
#include "internal/pbservice/service_conn.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/store.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/duration.h"

namespace spedra::pbservice {

class StandardHandlers : public RequestHandlers {
 public:
  // From the service's settings: `agentCfg` in place of cfg.AgentCfg (set,
  // and shared with the connection loop), the check that `policy` holds,
  // and the time a put waits for its next piece.
  StandardHandlers(const Config& cfg, config::RunningConfigPtr agentCfg, std::shared_ptr<AccessCheck> policy,
                   std::chrono::milliseconds putPieceTimeout);
  ~StandardHandlers() override;
  StandardHandlers(const StandardHandlers&) = delete;
  StandardHandlers& operator=(const StandardHandlers&) = delete;

  const Kind* Find(const std::string& typeURL) const override;
  bool Handle(const Kind& kind, const mlog::Logger& log, const Rpc::Segment& segment,
              google::protobuf::Message& request, PBServiceConn& conn, const std::shared_ptr<StreamQueue>& more,
              const mchan::Event& shutdown) override;
  std::unique_ptr<Rest> HandleHere(const Kind& kind, const mlog::Logger& log, const Rpc::Segment& segment,
                                   google::protobuf::Message& request, PBServiceConn& conn,
                                   const mchan::Event& shutdown, std::span<char> buffer, bool& keep) override;

 private:
  using Method = bool (StandardHandlers::*)(const mlog::Logger& logger, const Rpc::Segment& segment,
                                            google::protobuf::Message& payload, PBServiceConn& pbsc,
                                            const std::shared_ptr<StreamQueue>& moreSegmentsChan,
                                            const mchan::Event& shutdownChan);
  struct Route : Kind {
    Method method = nullptr;
  };

  // Request handlers (one segment each way unless noted).
  bool HandleInfoRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleHeadRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  // A GetResponse, then a Chunk per further piece.
  bool HandleGetRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                        const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  // A PutRequest, then Chunks from the stream queue.
  bool HandlePutRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                        const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleDeleteRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                           const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleDeleteNamespaceRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&,
                                    PBServiceConn&, const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleListNamespacesRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                                   const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleKeysSinceRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                              const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  // A stream of JSON report lines each (push_pull.cpp).
  bool HandlePushRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandlePullRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, PBServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);

  // A get in two steps, so that the read loop can answer small stored
  // items itself and hand larger ones on: OpenGet makes the checks and
  // opens the item, giving no job when it has answered already (`keep`
  // then says what the handler would give); SendGet sends the pieces.
  struct GetJob;
  std::unique_ptr<GetJob> OpenGet(const mlog::Logger& streamLog, uint32_t id, const CacheServer::GetRequest& req,
                                  PBServiceConn& pbsc, bool& keep);
  // `readBuf`: a buffer of at least one piece to read into, or none (a
  // buffer of the thread's own).
  bool SendGet(GetJob& job, PBServiceConn& pbsc, std::span<char> readBuf = {});
  // Whether the job is quick to finish: a small item already stored (not
  // one being written, whose reader waits for the writer's pieces).
  static bool SmallStoredItem(const GetJob& job);
  // HandleHere of a get: a small stored item is sent at once, anything
  // else is given back as the rest.
  std::unique_ptr<Rest> GetHere(const mlog::Logger& log, uint32_t id, const CacheServer::GetRequest& req,
                                PBServiceConn& pbsc, std::span<char> buffer, bool& keep);
  // A GetResponse without data: the end of a get that failed.
  bool AnswerGet(GetJob& job, CacheServer::GetResponse::ReturnCode code, PBServiceConn& pbsc);

  // Runs the access check; true when the request may go on.
  bool Allowed(std::string_view subject, PBServiceConn& pbsc, std::string_view method);
  // Sends `message` as the last (or a continued) segment of `id`.
  bool sendResponse(const mlog::Logger& log, PBServiceConn& pbsc, uint32_t id, const google::protobuf::Message& message,
                    bool continues = false);
  void CountRequest(std::string_view method, int code) SPEDRA_EXCLUDES(requestCountersLock_);
  std::function<void(std::string_view, int)> RequestCounter() {
    return [this](std::string_view method, int code) { CountRequest(method, code); };
  }

  // Constant after construction.
  std::shared_ptr<i15n::I15N> instrm;
  std::shared_ptr<mcache::Store> cache;
  // Shared with the agent, which publishes changes; read through Load().
  config::RunningConfigPtr agentCfg;
  std::shared_ptr<ResourceMetrics> cpuMetrics;
  const std::shared_ptr<AccessCheck> policy_;
  const std::chrono::milliseconds putPieceTimeout_;
  int64_t pushErrorLimit = 0;
  int64_t pushWorkerCount = 0;
  mtime::Duration pushDelay;
  mtime::Duration pushReportInterval;
  mtime::Duration pullDelay;
  mtime::Duration pullReportInterval;
  ReplicationFuncs replication;
  std::unordered_map<std::string, Route> routes_;
  std::shared_ptr<i15n::Counters> metricRequests;
  mcache::Metrics cacheMetrics;
  // The piece checksums of stored items that were sent from their files.
  PieceChecksums pieceChecksums_{kKeptPieceChecksums};

  // The "requests" counters by method word and code, made at first use.
  static constexpr std::array<std::string_view, 9> kCountedMethods = {
      "get", "put", "head", "delete", "delete_namespace", "list_namespaces", "keys_since", "push", "pull"};
  static constexpr int kCountedCodes = 16;
  std::array<std::array<std::atomic<i15n::Counter*>, kCountedCodes>, kCountedMethods.size()> requestCounters_{};
  msync::Mutex requestCountersLock_;
  std::vector<std::shared_ptr<i15n::Counter>> keptRequestCounters_ SPEDRA_GUARDED_BY(requestCountersLock_);
};

}  // namespace spedra::pbservice
