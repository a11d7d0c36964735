// StandardPBService: the server side of the Protobuf cache protocol. It
// accepts connections, answers the 20-byte preamble, reads frames with one
// reader per connection, routes each segment to an open stream, to the
// authentication step or to a new request task, and answers through
// pbServiceConn::Send so that frames never interleave. Handlers for Get,
// Put, Head, Delete, DeleteNamespace, ListNamespaces, KeysSince and Info
// are chosen by the exact type URL of the payload.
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
// write lock of a pbServiceConn is taken last and held only for one write.
// The locks of peers_ and refusals_ are leaves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/pbservice/cache.h"
#include "internal/pbservice/limits.h"
#include "internal/pbservice/peer_limits.h"
#include "internal/pbservice/task_pool.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mchan/chan.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"
#include "pkg/mlog/throttle.h"
#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/piece_codec.h"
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

// Asks the access policy about (subject, client address, method word):
// true allows. Absent: every request passes.
using PolicyCheck =
    std::function<merrors::Result<bool>(std::string_view subject, std::string_view ip, std::string_view method)>;

struct Config {
  std::shared_ptr<ResourceMetrics> CPUMetrics;
  std::string PersistPath;
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<pbserviceCache> Cache;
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

using StreamQueue = mchan::Chan<Rpc::Segment>;

// The server side of one connection, shared by its reader and its request
// tasks. Send writes one whole frame under the write lock.
class pbServiceConn {
 public:
  pbServiceConn(mnet::ConnPtr conn, uint32_t connID, std::shared_ptr<i15n::Counter> bytesOut,
                std::shared_ptr<i15n::Counter> segmentsOut)
      : conn_(std::move(conn)),
        connID_(connID),
        metricBytesOut_(std::move(bytesOut)),
        metricSegmentsOut_(std::move(segmentsOut)) {}

  merrors::Status Send(const Rpc::Segment& segment) SPEDRA_EXCLUDES(lock_);
  merrors::Status sendError(uint32_t id, Rpc::Error::ErrorCode code, std::string_view details) SPEDRA_EXCLUDES(lock_);
  // Sends the Chunk {offset, piece, CRC-32 of piece, blobHash} of stream
  // id, encoded straight into `frame` (reused across pieces): the same
  // bytes and counts as Send of that segment, without the copies.
  merrors::Status SendChunk(std::string& frame, uint32_t id, uint64_t offset, std::string_view piece, uint64_t blobHash,
                            bool continues) SPEDRA_EXCLUDES(lock_);
  // Writes one frame already encoded (length field and segment), counted
  // as Send counts it.
  merrors::Status SendFrame(std::string_view frame) SPEDRA_EXCLUDES(lock_);
  // Whether SendFileFrame works from this thread: a plain socket, and not
  // the read loop (whose frames are queued for its writer).
  bool CanSendFileHere() const;
  // Writes the frame head + `count` bytes of the file `fd` from `offset` +
  // tail, the file's bytes straight from the page cache; the same bytes
  // and counts as SendFrame of the whole frame. `more`: the stream's next
  // frame follows at once.
  merrors::Status SendFileFrame(const pb::PieceFrame& frame, int fd, int64_t offset, size_t count, bool more)
      SPEDRA_EXCLUDES(lock_);

  // Segments whose buffers the reader decodes the next frames into: a
  // 64 KiB piece otherwise costs a fresh allocation, its page faults and a
  // free on another thread. Consumers hand segments back when done.
  Rpc::Segment ReusedSegment();
  void RecycleSegment(Rpc::Segment&& segment);
  // Likewise decoded requests (a PutRequest holds its first piece): one of
  // type `type` given back, or a new one made by `make`.
  std::unique_ptr<google::protobuf::Message> ReusedRequest(
      const google::protobuf::Descriptor* type, const std::function<std::unique_ptr<google::protobuf::Message>()>& make)
      SPEDRA_EXCLUDES(requestsLock_);
  void RecycleRequest(std::unique_ptr<google::protobuf::Message> request) SPEDRA_EXCLUDES(requestsLock_);
  // Writes a frame without counting it (the authentication answer).
  merrors::Status SendUncounted(std::string_view frame) SPEDRA_EXCLUDES(lock_);

  // The answers the read loop gives on its own thread are queued, never
  // written there: a peer that stops reading while it writes must not
  // stop the read loop (its requests then wait in the socket, and the
  // peer's writes with them). A writer task drains the queue, sending what
  // has gathered in one write; answers of other threads go out directly,
  // after what is queued, so that frames of one stream keep their order.
  //
  // SetReader names the read loop's thread and how it starts a writer
  // task (false: none could start; the queue is then written at once, on
  // the calling thread). Called by the read loop before any answer.
  void SetReader(std::function<bool()> startWriter);
  // Starts the writer when answers wait and none runs. Read loop only.
  void FlushQueued() SPEDRA_EXCLUDES(queueLock_);
  // The writer task's work: writes the queue until it is empty; the first
  // write error ends it (what is queued is dropped).
  merrors::Status DrainQueued() SPEDRA_EXCLUDES(lock_, queueLock_);
  size_t QueuedBytes() SPEDRA_EXCLUDES(queueLock_);

  mnet::Conn& conn() { return *conn_; }
  const mnet::ConnPtr& connPtr() const { return conn_; }
  uint32_t connID() const { return connID_; }
  uint8_t rank() const { return rank_.load(); }
  void setRank(uint8_t r) { rank_.store(r); }

 private:
  // One whole frame to the connection, under the write lock.
  merrors::Status WriteFrame(std::string_view frame, bool counted) SPEDRA_EXCLUDES(lock_);
  // Writes what the read loop queued, ahead of a frame of another thread.
  merrors::Status WriteQueuedLocked() SPEDRA_REQUIRES(lock_) SPEDRA_EXCLUDES(queueLock_);
  void CountFrame(size_t bytes);

  // The write lock: every frame goes out whole under it, so that frames of
  // concurrent streams never interleave. Held for one write, nothing else.
  msync::Mutex lock_;
  // The read loop's answers waiting for the writer (taken after lock_ by
  // the writer; alone by the read loop, which never waits for lock_).
  msync::Mutex queueLock_;
  std::string queued_ SPEDRA_GUARDED_BY(queueLock_);
  bool writerRunning_ SPEDRA_GUARDED_BY(queueLock_) = false;
  // The read loop's thread, whose frames are queued; set once.
  std::atomic<std::thread::id> reader_{};
  // Used by the read loop's thread only.
  std::function<bool()> startWriter_;
  const mnet::ConnPtr conn_;
  const uint32_t connID_;
  std::atomic<uint8_t> rank_{0};
  const std::shared_ptr<i15n::Counter> metricBytesOut_;
  const std::shared_ptr<i15n::Counter> metricSegmentsOut_;
  pb::SegmentPool recycled_;
  msync::Mutex requestsLock_;
  std::vector<std::unique_ptr<google::protobuf::Message>> requests_ SPEDRA_GUARDED_BY(requestsLock_);
};

class StandardPBService;
using PayloadHandler = bool (StandardPBService::*)(const mlog::Logger& logger, const Rpc::Segment& segment,
                                                   google::protobuf::Message& payload, pbServiceConn& pbsc,
                                                   const std::shared_ptr<StreamQueue>& moreSegmentsChan,
                                                   const mchan::Event& shutdownChan);
struct pbServicePayloadTranslator {
  std::function<std::unique_ptr<google::protobuf::Message>()> payload;
  PayloadHandler payloadHandler = nullptr;
  const google::protobuf::Descriptor* descriptor = nullptr;  // of what payload makes
};

struct ConnState;

class StandardPBService : public pendingherdly::Server, public std::enable_shared_from_this<StandardPBService> {
 public:
  ~StandardPBService() override;

  merrors::Status Close() override;
  merrors::Status Serve(mnet::ListenerPtr listener) override;
  merrors::Status Shutdown(const pendingherdly::ShutdownContext& ctx) override;

  // Request handlers (one segment each way unless noted).
  bool HandleInfoRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleHeadRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  // A GetResponse, then a Chunk per further piece.
  bool HandleGetRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                        const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  // A PutRequest, then Chunks from the stream queue.
  bool HandlePutRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                        const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleDeleteRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                           const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleDeleteNamespaceRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&,
                                    pbServiceConn&, const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleListNamespacesRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                                   const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandleKeysSinceRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                              const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  // A stream of JSON report lines each (push_pull.cpp).
  bool HandlePushRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);
  bool HandlePullRequest(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&, pbServiceConn&,
                         const std::shared_ptr<StreamQueue>&, const mchan::Event&);

  // Replaces the access-policy check (safe while requests run).
  void SetPolicy(PolicyCheck policy);

  // A get in two steps, so that the read loop can answer small stored
  // items itself and hand larger ones on: OpenGet makes the checks and
  // opens the item, giving no job when it has answered already (`keep`
  // then says what the handler would give); SendGet sends the pieces.
  struct GetJob;
  struct GetJobDeleter {
    void operator()(GetJob* job) const;
  };
  using GetJobPtr = std::unique_ptr<GetJob, GetJobDeleter>;
  GetJobPtr OpenGet(const mlog::Logger& streamLog, uint32_t id, const CacheServer::GetRequest& req, pbServiceConn& pbsc,
                    bool& keep);
  // `readBuf`: a buffer of at least one piece to read into, or none (a
  // buffer of the thread's own).
  bool SendGet(GetJob& job, pbServiceConn& pbsc, std::span<char> readBuf = {});
  // Whether the job is quick to finish: a small item already stored (not
  // one being written, whose reader waits for the writer's pieces).
  static bool SmallStoredItem(const GetJob& job);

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
                    std::unique_ptr<google::protobuf::Message> request, PayloadHandler handler,
                    const config::Config& cfg);
  // Short requests (head, delete, info, gets of small stored items) are
  // answered on the read loop's own thread: a hand-off to a request thread
  // and back costs more than they do.
  static bool AnsweredHere(PayloadHandler handler);
  // Runs such a request on the calling (read loop) thread; a get whose
  // item turns out large, or still being written, continues as a request
  // task. Gives false when the read loop must end.
  bool RunHere(const std::shared_ptr<ConnState>& cs, Rpc::Segment segment,
               std::unique_ptr<google::protobuf::Message> request, PayloadHandler handler);
  bool AuthStep(ConnState& cs, const Rpc::Segment& segment);
  // Loads the access-policy files for the next connection (policy.cpp).
  merrors::Status reloadPolicy();
  void RequestTask(const std::shared_ptr<ConnState>& cs, const mlog::Logger& log, Rpc::Segment segment,
                   std::unique_ptr<google::protobuf::Message> request, PayloadHandler handler,
                   const std::shared_ptr<StreamQueue>& queue);
  merrors::Status shutdownOrClose(bool g) SPEDRA_EXCLUDES(listenerLock);
  void RaiseShutdown() SPEDRA_EXCLUDES(connsLock_);
  // Runs the access check; true when the request may go on.
  bool Allowed(std::string_view subject, pbServiceConn& pbsc, std::string_view method) SPEDRA_EXCLUDES(policyLock_);
  // Sends `message` as the last (or a continued) segment of `id`.
  bool sendResponse(const mlog::Logger& log, pbServiceConn& pbsc, uint32_t id, const google::protobuf::Message& message,
                    bool continues = false);
  // A GetResponse without data: the end of a get that failed.
  bool AnswerGet(GetJob& job, CacheServer::GetResponse::ReturnCode code, pbServiceConn& pbsc);
  void CountRequest(std::string_view method, int code);
  std::function<void(std::string_view, int)> RequestCounter() {
    return [this](std::string_view method, int code) { CountRequest(method, code); };
  }
  static size_t perStreamBufferSize(const config::Config& cfg);

  // Constant after construction.
  std::shared_ptr<i15n::I15N> instrm;
  mlog::Logger logger;
  std::shared_ptr<pbserviceCache> cache;
  bool tls = false;
  std::function<auth::PublicKey()> jwtPublicKey;
  auth::PublicKey localJWTPublicKey;
  std::string persistPath;
  bool testBuild = false;
  int64_t pushErrorLimit = 0;
  int64_t pushWorkerCount = 0;
  mtime::Duration pushDelay;
  mtime::Duration pushReportInterval;
  mtime::Duration pullDelay;
  mtime::Duration pullReportInterval;
  std::unordered_map<std::string, pbServicePayloadTranslator> payloadTranslators;
  std::shared_ptr<ResourceMetrics> cpuMetrics;
  std::vector<int64_t> ports;
  // Shared with the agent, which publishes changes; read through Load().
  config::RunningConfigPtr agentCfg;
  std::function<void(std::function<void(config::Config&)>, std::string)> configUpdateCallback;
  std::shared_ptr<mhttp::Client> defaultClient;
  Authenticator authenticate_;
  ServiceLimits limits_;
  std::shared_ptr<i15n::Counter> metricConnects, metricBytesIn, metricBytesOut, metricSegmentsIn, metricSegmentsOut;
  std::shared_ptr<i15n::Counters> metricRequests;
  // The "requests" counters by method word and code, made at first use.
  static constexpr std::array<std::string_view, 9> kCountedMethods = {
      "get", "put", "head", "delete", "delete_namespace", "list_namespaces", "keys_since", "push", "pull"};
  static constexpr int kCountedCodes = 16;
  std::array<std::array<std::atomic<i15n::Counter*>, kCountedCodes>, kCountedMethods.size()> requestCounters_{};
  msync::Mutex requestCountersLock_;
  std::vector<std::shared_ptr<i15n::Counter>> keptRequestCounters_ SPEDRA_GUARDED_BY(requestCountersLock_);
  mcache::Metrics cacheMetrics;

  // The access check, swapped whole while requests of other connections
  // use the one they took.
  msync::Mutex policyLock_;
  std::shared_ptr<const PolicyCheck> policyTable SPEDRA_GUARDED_BY(policyLock_);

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

// Logs `err` under `message` unless it is an ordinary end of a peer: a
// closed connection (mnet::ErrNetClosed), a broken pipe, a reset.
void logNetworkError(const mlog::Logger& logger, std::string_view message, const merrors::Error& err);

}  // namespace spedra::pbservice
