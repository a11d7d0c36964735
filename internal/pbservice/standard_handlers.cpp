// StandardHandlers' construction, its routes by type URL and what every
// handler shares: the access check, the answer and the request counts.
#include <algorithm>

#include "internal/pbservice/handlers.h"

namespace spedra::pbservice {

// Limits below 1 fall back to defaults: a PushErrorLimit of 0 gives 1000, a PushWorkerCount of -3
// gives 10. A report interval of zero or less becomes 15 seconds, while the two delays are taken
// as given. The body then fills routes_, which must be done before the first Find.
StandardHandlers::StandardHandlers(const Config& cfg, config::RunningConfigPtr agentConfig,
                                   std::shared_ptr<AccessCheck> policy, std::chrono::milliseconds putPieceTimeout)
    : instrm(cfg.Instrm),
      cache(cfg.Cache),
      agentCfg(std::move(agentConfig)),
      cpuMetrics(cfg.CPUMetrics),
      policy_(std::move(policy)),
      putPieceTimeout_(putPieceTimeout),
      pushErrorLimit(cfg.PushErrorLimit < 1 ? 1000 : cfg.PushErrorLimit),
      pushWorkerCount(cfg.PushWorkerCount < 1 ? 10 : cfg.PushWorkerCount),
      pushDelay(cfg.PushDelay),
      pushReportInterval(cfg.PushReportInterval.Nanoseconds() <= 0 ? mtime::Second * 15 : cfg.PushReportInterval),
      pullDelay(cfg.PullDelay),
      pullReportInterval(cfg.PullReportInterval.Nanoseconds() <= 0 ? mtime::Second * 15 : cfg.PullReportInterval),
      replication(cfg.Replication) {
  // CountRequest has to supply these same two labels, code and method.
  metricRequests = instrm->Counters("protobuf", "requests", {"code", "method"});
  cacheMetrics = mcache::NewMetrics(*instrm, "protobuf");

  using M = std::unique_ptr<google::protobuf::Message>;
  // A second add for the same URL would replace the first route, since routes_ is assigned by key.
  auto add = [&](const std::string& url, std::function<M()> factory, Method method, bool answeredHere = false) {
    Route r;
    // Makes one throwaway message to read its type. The descriptor of a generated message belongs
    // to its class, so it outlives the message. This must come before the move below, after which
    // factory can no longer be called.
    r.descriptor = factory()->GetDescriptor();
    r.make = std::move(factory);
    r.answeredHere = answeredHere;
    r.method = method;
    routes_[url] = std::move(r);
  };
  add(
      pb::TypeURL<Rpc::InfoRequest>(), [] { return M(new Rpc::InfoRequest); }, &StandardHandlers::HandleInfoRequest,
      true);
  add(
      pb::TypeURL<CacheServer::HeadRequest>(), [] { return M(new CacheServer::HeadRequest); },
      &StandardHandlers::HandleHeadRequest, true);
  add(
      pb::TypeURL<CacheServer::GetRequest>(), [] { return M(new CacheServer::GetRequest); },
      &StandardHandlers::HandleGetRequest, true);
  add(
      pb::TypeURL<CacheServer::PutRequest>(), [] { return M(new CacheServer::PutRequest); },
      &StandardHandlers::HandlePutRequest);
  add(
      pb::TypeURL<CacheServer::DeleteRequest>(), [] { return M(new CacheServer::DeleteRequest); },
      &StandardHandlers::HandleDeleteRequest, true);
  add(
      pb::TypeURL<CacheServer::DeleteNamespaceRequest>(), [] { return M(new CacheServer::DeleteNamespaceRequest); },
      &StandardHandlers::HandleDeleteNamespaceRequest);
  add(
      pb::TypeURL<CacheServer::PushRequest>(), [] { return M(new CacheServer::PushRequest); },
      &StandardHandlers::HandlePushRequest);
  add(
      pb::TypeURL<CacheServer::PullRequest>(), [] { return M(new CacheServer::PullRequest); },
      &StandardHandlers::HandlePullRequest);
  add(
      pb::TypeURL<CacheServer::ListNamespacesRequest>(), [] { return M(new CacheServer::ListNamespacesRequest); },
      &StandardHandlers::HandleListNamespacesRequest);
  add(
      pb::TypeURL<CacheServer::KeysSinceRequest>(), [] { return M(new CacheServer::KeysSinceRequest); },
      &StandardHandlers::HandleKeysSinceRequest);
}

StandardHandlers::~StandardHandlers() = default;

// Null for a URL without a route. Otherwise the pointer leads into routes_ and must not outlive
// this object; what it names is a Route, which Handle and HandleHere rely on when they cast.
const RequestHandlers::Kind* StandardHandlers::Find(const std::string& typeURL) const {
  auto it = routes_.find(typeURL);
  return it == routes_.end() ? nullptr : &it->second;
}

bool StandardHandlers::Handle(const Kind& kind, const mlog::Logger& log, const Rpc::Segment& segment,
                              google::protobuf::Message& request, PBServiceConn& conn,
                              const std::shared_ptr<StreamQueue>& more, const mchan::Event& shutdown) {
  // Every kind the loop holds came from Find.
  const Method method = static_cast<const Route&>(kind).method;
  return (this->*method)(log, segment, request, conn, more, shutdown);
}

// Runs a request without a StreamQueue. Get goes to GetHere, which also receives the caller's
// buffer and can hand back a Rest; the other kinds finish inside the call, set keep from their
// result and return null.
std::unique_ptr<RequestHandlers::Rest> StandardHandlers::HandleHere(const Kind& kind, const mlog::Logger& log,
                                                                    const Rpc::Segment& segment,
                                                                    google::protobuf::Message& request,
                                                                    PBServiceConn& conn, const mchan::Event& shutdown,
                                                                    std::span<char> buffer, bool& keep) {
  const Method method = static_cast<const Route&>(kind).method;
  if (method != &StandardHandlers::HandleGetRequest) {
    keep = (this->*method)(log, segment, request, conn, nullptr, shutdown);
    return nullptr;
  }
  // The cast is unchecked, so request must have been built by this same route's make.
  return GetHere(log, segment.id(), static_cast<CacheServer::GetRequest&>(request), conn, buffer, keep);
}

// --- What every handler shares ----------------------------------------------------------------

bool StandardHandlers::Allowed(std::string_view subject, PBServiceConn& pbsc, std::string_view method) {
  // The peer's address is passed without its port, so the port has no part in the decision.
  return policy_->Allowed(subject, pbsc.conn().RemoteAddr().ip, method);
}

// False when the segment could not be built or could not be sent. Both failures are logged here,
// so a caller need not log them again.
bool StandardHandlers::sendResponse(const mlog::Logger& log, PBServiceConn& pbsc, uint32_t id,
                                    const google::protobuf::Message& message, bool continues) {
  auto segment = pb::MakeSegment(id, message, continues);
  merrors::Status st = segment ? pbsc.Send(*segment) : merrors::Status(merrors::Fail(segment.error()));
  if (!st) {
    logNetworkError(log, "sendResponse error", st.error());
    return false;
  }
  return true;
}

void StandardHandlers::CountRequest(std::string_view method, int code) {
  // The counters of the usual methods and codes are made once and kept,
  // so that a request counts without building its labels.
  const auto word = std::find(kCountedMethods.begin(), kCountedMethods.end(), method);
  // Guards the array index below. An unlisted method or a code such as -1 is still counted, by
  // building its labels.
  if (word == kCountedMethods.end() || code < 0 || code >= kCountedCodes) {
    metricRequests->Counter({{"code", std::to_string(code)}, {"method", std::string(method)}})->Add(1);
    return;
  }
  // One cell per pair: code 0 of the third listed method is requestCounters_[2][0].
  std::atomic<i15n::Counter*>& cell = requestCounters_[static_cast<size_t>(word - kCountedMethods.begin())][code];
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // counter behind it.
  i15n::Counter* counter = cell.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Made before the lock is taken, so two threads may both get here. The later one finds the
    // cell filled, drops its own handle and adds to the kept counter.
    auto made = metricRequests->Counter({{"code", std::to_string(code)}, {"method", std::string(method)}});
    msync::MutexLock lock(&requestCountersLock_);
    counter = cell.load(std::memory_order_acquire);
    if (counter == nullptr) {
      counter = made.get();
      // The cell holds a bare pointer, so ownership goes into keptRequestCounters_ before the
      // pointer is published.
      keptRequestCounters_.push_back(std::move(made));
      cell.store(counter, std::memory_order_release);
    }
  }
  counter->Add(1);
}

}  // namespace spedra::pbservice
