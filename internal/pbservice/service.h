// StandardPBService: the server side of the Protobuf cache protocol, as a
// connection loop in front of the request handlers. It accepts
// connections, answers the 20-byte preamble, reads frames with one reader
// per connection, and routes each segment to an open stream, to the
// authentication step or to the handlers (handler.h; StandardHandlers,
// handlers.h, answers every request of the protocol), which answer through
// the connection's PBServiceConn (service_conn.h) so that frames never
// interleave. The loop holds no store: what a request works with is the
// handlers'.
//
// Stopping: Shutdown stops accepting, lets every running request finish
// (open Put streams keep receiving their pieces, new requests are answered
// "shutting down", idle connections close at once) and returns when all
// connections have closed. Close stops accepting, drops every open
// connection and returns at once.
//
// Threads: per connection a connection thread and a read-loop thread, per
// running request a thread of the request pool. Short requests (head,
// delete, info, gets of small stored items) are answered by the read loop
// itself, and the answers of requests read together leave in one write:
// a hand-off to a pool thread and back costs more than they do. Puts,
// listings and long gets run in the pool, so that they never hold up the
// connection's other streams. The pieces of a stored item go from its
// file straight to a plain socket (sendfile), only each frame's head and
// tail passing through memory; over TLS they are encoded with the piece.
// Every thread is started through msync::StartThread, and a start that
// fails refuses that connection (closed, one error line) or answers that
// request with an ERROR, so that running out of threads never ends the
// process.
//
// Limits against one peer (limits.h): the preamble must arrive within its
// deadline, an open put stream is ended when no piece comes for a while,
// a connection holds a bounded number of open streams, and the
// instance serves a bounded number of connections (one more is accepted
// and closed at once). A connection that has sent its preamble and waits
// without a request is never timed out.
//
// The running configuration (Config::AgentCfg) is read as snapshots: one
// per connection for the preamble, one per segment in the read loop and
// one per request in its handler, so that a published change reaches the
// next request of an open connection.
//
// Thread safety: Serve runs once, in its own thread; Shutdown and Close may
// be called from any thread at any time. The service must be held by a
// shared_ptr (NewStandardPBService): its connection and request threads
// keep it alive. Lock order: connsLock_, then a connection's locks; the
// write lock of a PBServiceConn is taken last and held only for one write.
// The locks of peers_, refusals_ and the access check are leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/pbservice/handler.h"
#include "internal/pbservice/limits.h"
#include "internal/pbservice/peer_limits.h"
#include "internal/pbservice/policy.h"
#include "internal/pbservice/push_pull.h"
#include "internal/pbservice/service_conn.h"
#include "internal/pbservice/task_pool.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/store.h"
#include "pkg/mchan/chan.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"
#include "pkg/mlog/throttle.h"
#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/wire.h"
#include "pkg/pendingherdly/server.h"

namespace spedra::pbservice {

// The agent's CPU load source: whole percent, 0 to 100.
class ResourceMetrics {
 public:
  virtual ~ResourceMetrics() = default;
  virtual int64_t Usage() = 0;
};

// The outcome of one authentication attempt (AuthRequest).
struct AuthOutcome {
  bool ok = false;
  std::string details;
  // The grant's end; used when ok.
  std::chrono::system_clock::time_point expires{};
  // The rank to set when ok (none: keep the current one).
  std::optional<uint8_t> rank;
  // Added to the connection logger when ok (followed by the connection's
  // rank), and the debug line then logged.
  std::vector<mlog::Field> loggerFields;
  std::string debugLine;
};
// Decides an AuthRequest's token. The standard one (when Config leaves it
// unset) grants nothing: credential checks are plugged in here.
using Authenticator = std::function<AuthOutcome(const std::string& token, const mlog::Logger& logger)>;
// The default authenticator: scheme words are recognised and every attempt
// is refused with that scheme's failure text.
AuthOutcome RefuseAllAuthenticator(const std::string& token, bool testBuild);

struct Config {
  std::shared_ptr<ResourceMetrics> CPUMetrics;
  std::string PersistPath;
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<mcache::Store> Cache;
  bool TLS = false;
  // Keys are shared so that the agent may replace its key while a
  // connection still checks a token with the previous one.
  std::function<auth::PublicKey()> JWTPublicKey;
  auth::PublicKey LocalJWTPublicKey;
  bool TestBuild = false;
  int64_t PushErrorLimit = 0;
  int64_t PushWorkerCount = 0;
  mtime::Duration PushDelay;
  mtime::Duration PushReportInterval;
  mtime::Duration PullDelay;
  mtime::Duration PullReportInterval;
  // Replication's parts of push and pull (push_pull.h).
  ReplicationFuncs Replication;
  std::vector<int64_t> Ports;
  // The agent's running configuration, read as snapshots (see above);
  // unset: the built-in defaults.
  config::RunningConfigPtr AgentCfg;
  std::function<void(std::function<void(config::Config&)> edit, std::string version)> ConfigUpdateCallback;
  // Validates Bearer tokens (authentication layer).
  std::shared_ptr<mhttp::Client> DefaultClient;

  // Seams for the authentication and access-policy layer.
  Authenticator Authenticate;
  PolicyCheck Policy;

  // The limits against hostile peers (limits.h); tests shrink them. A
  // value of 0 or less takes the production value.
  ServiceLimits Limits;
};

struct ConnState;

class StandardPBService : public pendingherdly::Server, public std::enable_shared_from_this<StandardPBService> {
 public:
  ~StandardPBService() override;

  merrors::Status Close() override;
  merrors::Status Serve(mnet::ListenerPtr listener) override;
  merrors::Status Shutdown(const pendingherdly::ShutdownContext& ctx) override;

  // Replaces the access-policy check (safe while requests run).
  void SetPolicy(PolicyCheck policy);

 private:
  friend std::shared_ptr<StandardPBService> NewStandardPBService(Config cfg);
  StandardPBService() = default;

  // Accepting: a connection whose thread cannot start is closed at once.
  void RefuseConnection(const mnet::ConnPtr& conn, const merrors::Error& why) SPEDRA_EXCLUDES(connsLock_);
  // Gives back the place of a connection task (and of its peer).
  void ReleaseConnection(const std::string& peer) SPEDRA_EXCLUDES(connsLock_);
  // The caps in force: limits_ with its defaults applied.
  int64_t MaxOpenStreams() const;
  int64_t MaxStreamsPerPeer() const;
  int64_t MaxConnectionsPerPeer(int64_t maxConnections) const;
  // Takes a place for a new connection task; false when the cap is full.
  bool AdmitConnection(int64_t cap) SPEDRA_EXCLUDES(connsLock_);
  bool handlePreamble(const mlog::Logger& log, ConnState& cs);
  void handleConn(const mnet::ConnPtr& conn) SPEDRA_EXCLUDES(connsLock_);
  void ReadLoop(const std::shared_ptr<ConnState>& cs);
  // Starts the request task of a decoded request; false when the read loop
  // must end (an answer that could not be sent).
  bool StartRequest(const std::shared_ptr<ConnState>& cs, Rpc::Segment segment,
                    std::unique_ptr<google::protobuf::Message> request, const RequestHandlers::Kind& kind,
                    const config::Config& cfg);
  // Runs a short request (Kind::answeredHere) on the calling (read loop)
  // thread; the rest of a get whose item turns out large, or still being
  // written, continues as a request task. Gives false when the read loop
  // must end.
  bool RunHere(const std::shared_ptr<ConnState>& cs, Rpc::Segment segment,
               std::unique_ptr<google::protobuf::Message> request, const RequestHandlers::Kind& kind);
  bool AuthStep(ConnState& cs, const Rpc::Segment& segment);
  // Loads the access-policy files for the next connection (policy.cpp).
  merrors::Status reloadPolicy();
  void RequestTask(const std::shared_ptr<ConnState>& cs, const mlog::Logger& log, Rpc::Segment segment,
                   std::unique_ptr<google::protobuf::Message> request, const RequestHandlers::Kind& kind,
                   const std::shared_ptr<StreamQueue>& queue);
  merrors::Status shutdownOrClose(bool g) SPEDRA_EXCLUDES(listenerLock);
  void RaiseShutdown() SPEDRA_EXCLUDES(connsLock_);
  static size_t perStreamBufferSize(const config::Config& cfg);

  // Constant after construction.
  std::shared_ptr<i15n::I15N> instrm;
  mlog::Logger logger;
  bool tls = false;
  std::function<auth::PublicKey()> jwtPublicKey;
  auth::PublicKey localJWTPublicKey;
  std::string persistPath;
  bool testBuild = false;
  std::vector<int64_t> ports;
  // Shared with the agent, which publishes changes; read through Load().
  config::RunningConfigPtr agentCfg;
  std::function<void(std::function<void(config::Config&)>, std::string)> configUpdateCallback;
  std::shared_ptr<mhttp::Client> defaultClient;
  Authenticator authenticate_;
  ServiceLimits limits_;
  std::shared_ptr<i15n::Counter> metricConnects, metricBytesIn, metricBytesOut, metricSegmentsIn, metricSegmentsOut;
  // The access check in force: set here, asked by the handlers.
  const std::shared_ptr<AccessCheck> policy_ = std::make_shared<AccessCheck>();
  // What answers the requests (StandardHandlers).
  std::shared_ptr<RequestHandlers> handlers_;

  msync::Mutex listenerLock;
  mnet::ListenerPtr listener SPEDRA_GUARDED_BY(listenerLock);
  std::atomic<int32_t> graceful{0};

  // Serve's state: the shutdown latch, the live connections (woken when it
  // is raised, dropped by Close) and the count of connection tasks.
  mchan::Event shutdownChan;
  msync::Mutex connsLock_;
  msync::CondVar connTasksChanged_;
  std::unordered_map<uint32_t, std::weak_ptr<ConnState>> conns_ SPEDRA_GUARDED_BY(connsLock_);
  int64_t connTasks_ SPEDRA_GUARDED_BY(connsLock_) = 0;
  std::atomic<bool> serving_{false};
  mchan::Event serveDone_;

  // Runs request tasks; reuses idle threads and grows without bound (the
  // streams that hold them are bounded by peers_).
  TaskPool requestPool_;
  // Connections and open streams per peer address, and the process's open
  // streams.
  PeerLimits peers_;
  // One line per interval for each kind of refusal.
  mlog::LineThrottle refusals_{kRefusedLogInterval};
};

// Cannot fail.
std::shared_ptr<StandardPBService> NewStandardPBService(Config cfg);

}  // namespace spedra::pbservice
