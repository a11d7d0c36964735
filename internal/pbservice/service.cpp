#include "internal/pbservice/service.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "internal/pbservice/auth.h"
#include "internal/pbservice/conn_state.h"
#include "internal/pbservice/handlers.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mnet/tcp.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"
#include "pkg/pb/frame_reader.h"
#include "pkg/pb/piece_codec.h"

namespace spedra::pbservice {

namespace {

const std::string kDecodeError(pb::kSegmentDecodeError);

// A decoded request on its way to its task. std::function needs a
// copyable callable: the move-only parts ride in a shared holder.
struct PendingRequest {
  std::shared_ptr<ConnState> cs;
  mlog::Logger logger;
  Rpc::Segment segment;
  std::unique_ptr<google::protobuf::Message> request;
  const RequestHandlers::Kind* kind;
  std::shared_ptr<StreamQueue> queue;
};

// The rest of an answer begun on the read loop, handed on to a request
// task with the request it answers.
struct PendingRest {
  std::shared_ptr<ConnState> cs;
  Rpc::Segment segment;
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<RequestHandlers::Rest> rest;
};

// Closing a connection that is being given up: a failure (a second close)
// changes nothing.
void Drop(mnet::Conn& conn) { (void)conn.Close(); }

// The answer to a request that would open a stream beyond the cap.
constexpr std::string_view kTooManyStreams = "too many open streams";

// kMaxConnections, or a quarter of the open-files limit when that is less.
int64_t DefaultMaxConnections() {
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<int64_t>(static_cast<int64_t>(files.rlim_cur / 4), 1, kMaxConnections);
}

}  // namespace

// --- Authentication seam ---------------------------------------------------------

AuthOutcome RefuseAllAuthenticator(const std::string& token, bool testBuild) {
  std::string scheme;
  size_t cut = token.find(':');
  if (cut == std::string::npos) cut = token.find(' ');
  scheme = token.substr(0, cut);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  AuthOutcome out;
  if (scheme == "basic") {
    out.details = testBuild ? "Invalid basic auth." : "Invalid basic auth; not a test build.";
  } else if (scheme == "jwt") {
    out.details = "Invalid JWT auth.";
  } else if (scheme == "bearer") {
    out.details = "Invalid Bearer auth.";
  } else if (scheme == "orvaneprotectedbearer") {
    out.details = "Invalid OrvaneProtectedBearer auth.";
  } else {
    out.details = fmt::format("Invalid auth; unsure how to handle auth type {}.", mtext::Quote(scheme));
  }
  return out;
}

// --- Construction -----------------------------------------------------------------

std::shared_ptr<StandardPBService> NewStandardPBService(Config cfg) {
  std::shared_ptr<StandardPBService> s(new StandardPBService());
  s->instrm = cfg.Instrm;
  mlog::Logger root = s->instrm ? s->instrm->Logger() : mlog::Logger::Nop();
  s->logger = root.With({mlog::String("component", "pbservice"), mlog::Uint("subprocess_id", i15n::NewID())});
  s->metricConnects = s->instrm->Counter("protobuf", "connects");
  s->metricBytesIn = s->instrm->Counter("protobuf", "bytes_in");
  s->metricBytesOut = s->instrm->Counter("protobuf", "bytes_out");
  s->metricSegmentsIn = s->instrm->Counter("protobuf", "segments_in");
  s->metricSegmentsOut = s->instrm->Counter("protobuf", "segments_out");
  s->tls = cfg.TLS;
  s->jwtPublicKey = cfg.JWTPublicKey ? std::move(cfg.JWTPublicKey) : [] { return auth::PublicKey(); };
  s->localJWTPublicKey = cfg.LocalJWTPublicKey;
  s->persistPath = cfg.PersistPath;
  s->testBuild = cfg.TestBuild;
  s->ports = cfg.Ports;
  s->agentCfg = cfg.AgentCfg ? cfg.AgentCfg : std::make_shared<config::RunningConfig>(*config::NewConfig());
  s->configUpdateCallback = cfg.ConfigUpdateCallback;
  s->defaultClient = cfg.DefaultClient;
  if (cfg.Authenticate) {
    s->authenticate_ = cfg.Authenticate;
  } else {
    localaccounts::Accounts accounts;
    if (s->testBuild) accounts = LoadLocalAccounts(s->persistPath, *s->agentCfg->Load(), s->logger);
    s->authenticate_ = NewStandardAuthenticator(
        {s->testBuild, std::move(accounts), s->jwtPublicKey, s->localJWTPublicKey, s->agentCfg, s->defaultClient});
  }
  s->SetPolicy(cfg.Policy);
  const ServiceLimits production;
  s->limits_ = cfg.Limits;
  if (s->limits_.PreambleTimeout.count() <= 0) s->limits_.PreambleTimeout = production.PreambleTimeout;
  if (s->limits_.PutPieceTimeout.count() <= 0) s->limits_.PutPieceTimeout = production.PutPieceTimeout;
  if (s->limits_.MaxStreamsPerConnection <= 0) s->limits_.MaxStreamsPerConnection = production.MaxStreamsPerConnection;
  s->handlers_ = std::make_shared<StandardHandlers>(cfg, s->agentCfg, s->policy_, s->limits_.PutPieceTimeout);
  return s;
}

StandardPBService::~StandardPBService() = default;

void StandardPBService::SetPolicy(PolicyCheck p) { policy_->Set(std::move(p)); }

size_t StandardPBService::perStreamBufferSize(const config::Config& cfg) {
  const int64_t n = cfg.ProtobufPerStreamBuffer;
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// --- Accept loop ---------------------------------------------------------------------

merrors::Status StandardPBService::Serve(mnet::ListenerPtr l) {
  {
    msync::MutexLock lock(&listenerLock);
    listener = l;
  }
  serving_.store(true);
  const std::string scheme = tls ? "protobuftls" : "protobuf";
  const std::shared_ptr<const config::Config> cfg = agentCfg->Load();
  std::string host = cfg->LastUsedIP;
  auto addr = l->Addr();
  if (host.empty()) {
    host = addr ? addr->ip : "";
    if (host.empty() || host == "::") host = "127.0.0.1";
  }
  const std::string shown = cfg->AgentHostName.empty() ? host : cfg->AgentHostName;
  int64_t port = ports.empty() ? 0 : ports.back();
  if (port == 0 && addr) port = addr->port;
  logger.Info("handling " + scheme + " connections",
              {mlog::String("url", fmt::format("{}://{}:{}", scheme, shown, port))});

  auto finish = [&](merrors::Status st) {
    logger.Info("no longer handling " + scheme + " connections");
    serveDone_.Set();
    return st;
  };

  const int64_t maxConnections = limits_.MaxConnections > 0 ? limits_.MaxConnections : DefaultMaxConnections();
  const int64_t peerConnections = MaxConnectionsPerPeer(maxConnections);

  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto conn = l->Accept();
    if (!conn) {
      // Running out of descriptors or memory must not end the service:
      // wait a little and accept again, unless a stop was asked for.
      if (mnet::IsTransientAcceptError(conn.error()) && !shutdownChan.IsSet() && !serveDone_.IsSet()) {
        backoff = backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMax);
        logger.Error("accept error; retrying", {mlog::Err(conn.error())});
        std::this_thread::sleep_for(backoff);
        continue;
      }
      RaiseShutdown();
      if (graceful.load() == 1) {
        msync::MutexLock lock(&connsLock_);
        while (connTasks_ != 0) connTasksChanged_.Wait(&connsLock_);
      }
      if (merrors::Is(conn.error(), mnet::ErrNetClosed)) return finish({});
      return finish(merrors::Fail(conn.error()));
    }
    backoff = std::chrono::milliseconds(0);
    if (testBuild) {
      if (auto st = reloadPolicy(); !st) {
        Drop(**conn);
        return finish(st);
      }
    }
    const mnet::ConnPtr c = *conn;
    if (!AdmitConnection(maxConnections)) {
      // Closed at once rather than left in the listen queue, where it would
      // wait for a place and hold up the connections behind it.
      metricConnects->Add(1);
      refusals_.Error(logger, "too many connections; connection refused", {mlog::Int("limit", maxConnections)});
      Drop(*c);
      continue;
    }
    const std::string peer = c->RemoteAddr().ip;
    if (!peers_.AdmitConnection(peer, peerConnections)) {
      // One peer holding its whole share (idle connections are never
      // timed out) must not shut the other clients out.
      metricConnects->Add(1);
      refusals_.Error(logger, "too many connections from one peer; connection refused",
                      {mlog::String("remote", peer), mlog::Int("limit", peerConnections)});
      Drop(*c);
      msync::MutexLock lock(&connsLock_);
      --connTasks_;
      connTasksChanged_.SignalAll();
      continue;
    }
    if (auto st = msync::StartDetachedThread([self = shared_from_this(), c] { self->handleConn(c); }); !st) {
      RefuseConnection(c, st.error());
    }
  }
}

bool StandardPBService::AdmitConnection(int64_t cap) {
  msync::MutexLock lock(&connsLock_);
  if (connTasks_ >= cap) return false;
  ++connTasks_;
  return true;
}

void StandardPBService::RefuseConnection(const mnet::ConnPtr& conn, const merrors::Error& why) {
  metricConnects->Add(1);
  refusals_.Error(logger, "connection refused", {mlog::String("remote", conn->RemoteAddr().String()), mlog::Err(why)});
  Drop(*conn);
  ReleaseConnection(conn->RemoteAddr().ip);
}

void StandardPBService::ReleaseConnection(const std::string& peer) {
  peers_.ReleaseConnection(peer);
  msync::MutexLock lock(&connsLock_);
  --connTasks_;
  connTasksChanged_.SignalAll();
}

int64_t StandardPBService::MaxOpenStreams() const {
  return limits_.MaxOpenStreams > 0 ? limits_.MaxOpenStreams : kMaxOpenStreams;
}

int64_t StandardPBService::MaxStreamsPerPeer() const {
  return limits_.MaxStreamsPerPeer > 0 ? limits_.MaxStreamsPerPeer : PeerShare(MaxOpenStreams(), kMinStreamsPerPeer);
}

int64_t StandardPBService::MaxConnectionsPerPeer(int64_t maxConnections) const {
  return limits_.MaxConnectionsPerPeer > 0 ? limits_.MaxConnectionsPerPeer
                                           : PeerShare(maxConnections, kMinConnectionsPerPeer);
}

void StandardPBService::RaiseShutdown() {
  shutdownChan.Set();
  msync::MutexLock lock(&connsLock_);
  for (auto& [id, weak] : conns_) {
    if (auto cs = weak.lock()) cs->wake_.Set();
  }
}

merrors::Status StandardPBService::Shutdown(const pendingherdly::ShutdownContext&) {
  auto st = shutdownOrClose(true);
  // Returns once every connection has finished its requests and closed.
  if (serving_.load()) serveDone_.Wait();
  return st;
}

merrors::Status StandardPBService::Close() {
  auto st = shutdownOrClose(false);
  std::vector<std::shared_ptr<ConnState>> open;
  {
    msync::MutexLock lock(&connsLock_);
    for (auto& [id, weak] : conns_) {
      if (auto cs = weak.lock()) open.push_back(cs);
    }
  }
  for (auto& cs : open) Drop(*cs->conn);
  return st;
}

merrors::Status StandardPBService::shutdownOrClose(bool g) {
  mnet::ListenerPtr l;
  {
    msync::MutexLock lock(&listenerLock);
    l = listener;
  }
  graceful.store(g ? 1 : 0);
  if (!l) return {};
  auto st = l->Close();
  if (!st && !merrors::Is(st.error(), mnet::ErrNetClosed)) return st;
  return {};
}

// --- Preamble ---------------------------------------------------------------------------

bool StandardPBService::handlePreamble(const mlog::Logger& log, ConnState& cs) {
  // A peer that never completes the exchange gives up its place; the
  // deadline is lifted once the preamble is accepted.
  cs.conn->SetDeadline(mnet::Conn::After(limits_.PreambleTimeout));
  pb::PreambleBytes in{};
  if (auto st = cs.reader.ReadFull(in); !st) {
    log.Error("error receiving preamble", {mlog::Err(st.error())});
    return false;
  }
  pb::ParsedPreamble p = pb::ParsePreamble(in);
  std::string answer = "OK";
  std::string reason;
  if (p.name != pb::PreambleName) {
    answer = "ERR VERSION";
    reason = "name mismatch";
  } else if (p.version != pb::PreambleVersion) {
    answer = "ERR VERSION";
    reason = "version mismatch";
  } else if (agentCfg->Load()->ProtobufTLSRequired && !tls) {
    answer = "ERR TLS_REQUIRED";
    reason = "tls required";
  }
  pb::PreambleBytes out = pb::PreambleAnswer(answer);
  if (auto st = cs.conn->Write(std::string_view(out.data(), out.size())); !st) {
    log.Error("error sending preamble response", {mlog::Err(st.error())});
    return false;
  }
  metricBytesOut->Add(static_cast<double>(out.size()));
  if (answer == "OK") {
    cs.conn->SetDeadline(mnet::kNoDeadline);
    return true;
  }
  log.Error("preamble failed", {mlog::String("reason", reason), mlog::String("preamble_name", p.name),
                                mlog::Uint("preamble_version", p.version)});
  return false;
}

// --- Connection task ------------------------------------------------------------------------

void StandardPBService::handleConn(const mnet::ConnPtr& conn) {
  const uint32_t connID = pb::Ider();
  mlog::Logger log = logger.With({mlog::Uint("conn_id", connID), mlog::String("remote", conn->RemoteAddr().String())});
  metricConnects->Add(1);
  auto cs = std::make_shared<ConnState>(conn, metricBytesIn);
  if (handlePreamble(log, *cs)) {
    cs->logger = log;
    cs->pbsc = std::make_shared<PBServiceConn>(conn, connID, metricBytesOut, metricSegmentsOut);
    {
      msync::MutexLock lock(&connsLock_);
      conns_[connID] = cs;
    }
    if (shutdownChan.IsSet()) cs->wake_.Set();
    if (auto st = msync::StartDetachedThread([self = shared_from_this(), cs] { self->ReadLoop(cs); }); st) {
      cs->wake_.Wait();
      msync::MutexLock lock(&cs->opsLock_);
      while (cs->operationCount != 0) {
        log.Debug("Still have outstanding processes",
                  {mlog::Int("process count", cs->operationCount), mlog::Uint("conn id", connID)});
        cs->opsChanged_.WaitUntil(&cs->opsLock_, std::chrono::steady_clock::now() + kOutstandingPoll);
      }
      log.Debug("All outstanding requests have finished");
    } else {
      refusals_.Error(log, "connection refused", {mlog::Err(st.error())});
    }
    msync::MutexLock lock(&connsLock_);
    conns_.erase(connID);
  }
  Drop(*conn);
  ReleaseConnection(conn->RemoteAddr().ip);
}

// --- Read loop ---------------------------------------------------------------------------------

void StandardPBService::ReadLoop(const std::shared_ptr<ConnState>& cs) {
  cs->logger.Debug("new connection");
  PBServiceConn& pbsc = *cs->pbsc;
  cs->fullBuf.resize(maxSegmentSize);
  const std::string peer = cs->conn->RemoteAddr().ip;
  cs->streamReleased = [self = shared_from_this(), peer] { self->peers_.ReleaseStream(peer); };
  // The writer task counts as a running request, so that the connection
  // closes only once the answers queued here are out.
  // (The connection's state is held weakly: it holds this function.)
  pbsc.SetReader([this, weak = std::weak_ptr<ConnState>(cs), log = cs->logger] {
    std::shared_ptr<ConnState> conn = weak.lock();
    if (!conn) return false;
    conn->AddOperation();
    auto started = requestPool_.Run([self = shared_from_this(), conn, log] {
      if (auto st = conn->pbsc->DrainQueued(); !st) {
        logNetworkError(log, "sendResponse error", st.error());
        Drop(*conn->conn);
      }
      conn->EndOperation();
    });
    if (!started) conn->EndOperation();
    return static_cast<bool>(started);
  });
  // Ends the loop: an answer that cannot go out leaves nothing to do.
  auto sendErrorOrEnd = [&](uint32_t id, Rpc::Error::ErrorCode code, std::string_view details) {
    if (auto st = pbsc.sendError(id, code, details); !st) {
      cs->logger.Error("sendError error", {mlog::Err(st.error())});
      return false;
    }
    return true;
  };
  // A queued answer that cannot go out ends the connection, as it does
  // in the writer task.
  auto flushOrEnd = [&] {
    if (auto st = pbsc.FlushQueued(); !st) {
      logNetworkError(cs->logger, "sendResponse error", st.error());
      Drop(*cs->conn);
      return false;
    }
    return true;
  };
  // Set while new streams are refused for the cap, so that a run of
  // refusals logs one line.
  bool streamsFull = false;
  for (;;) {
    // Queued answers leave together once no further request is at hand.
    if (!cs->reader.HasBufferedFrame() && !flushOrEnd()) break;
    auto n = cs->reader.ReadLength();
    if (!n) {
      if (shutdownChan.IsSet()) {
        cs->logger.Debug("Connection closed");
      } else if (merrors::Is(n.error(), merrors::ErrEOF)) {
        cs->logger.Debug("TEMPLOG: disconnect due to received EOF");
      } else {
        logNetworkError(cs->logger, "error reading size preamble", n.error());
      }
      break;
    }
    if (*n > maxSegmentSize) {
      cs->logger.Error("error reading size preamble",
                       {mlog::String("error", fmt::format("size {} is > max size {}", *n, maxSegmentSize))});
      break;
    }
    const std::string_view body(cs->fullBuf.data(), *n);
    if (auto st = cs->reader.ReadFull(std::span<char>(cs->fullBuf.data(), *n)); !st) {
      if (shutdownChan.IsSet()) {
        cs->logger.Debug("Connection closed");
      } else {
        cs->logger.Error("error reading request", {mlog::Err(st.error())});
      }
      break;
    }
    metricSegmentsIn->Add(1);
    Rpc::Segment segment = pbsc.ReusedSegment();
    if (!pb::DecodeSegment(body, segment)) {
      cs->logger.Error("error unmarshaling request",
                       {mlog::Uint("size from preamble", *n), mlog::Int("size of segment read", *n),
                        mlog::String("error", kDecodeError)});
      break;
    }
    const uint32_t id = segment.id();
    if (!segment.has_payload()) {
      cs->logger.Error("segment with no payload", {mlog::String("segment", segment.ShortDebugString())});
      if (!sendErrorOrEnd(id, Rpc::Error::ERROR, "segment with no payload")) break;
      continue;
    }
    const std::string& url = segment.payload().type_url();
    if (url == pb::TypeURL<Rpc::AuthRequest>()) {
      // A check of the token may take a while: nothing queued waits for it.
      if (!flushOrEnd() || !AuthStep(*cs, segment)) break;
      continue;
    }
    // One snapshot per segment: a change reaches the next one.
    const std::shared_ptr<const config::Config> cfg = agentCfg->Load();
    if (cfg->ProtobufAuthRequired && std::chrono::system_clock::now() > cs->authExpires) {
      if (!sendErrorOrEnd(id, Rpc::Error::NOT_AUTHORIZED, "authorization required")) break;
      // A refused piece of an open stream ends that stream, so that its
      // handler answers and lets go of what it holds (a put in progress).
      if (auto queue = cs->moreSegmentsChanFor(id)) cs->RemoveStream(id, queue);
      continue;
    }
    if (auto queue = cs->moreSegmentsChanFor(id)) {
      // A handler closes its stream before it sends the answer, and a client
      // reuses an id only after the answer: a segment that finds the stream
      // closed is a new request under a freed id, while one whose hand-over
      // fails because the stream closed meanwhile was a late piece of it.
      if (queue->Closed()) {
        cs->RemoveStream(id, queue);
      } else {
        const bool continues = segment.continues();
        // The queue may be full: nothing queued waits for its room.
        if (queue->Size() >= queue->Capacity() && !flushOrEnd()) break;
        if (queue->SendFor(std::move(segment), kStreamQueueTimeout)) {
          if (!continues) cs->RemoveStream(id, queue);
          continue;
        }
        if (queue->Closed()) {
          cs->RemoveStream(id, queue);
          continue;
        }
        cs->logger.Error("timed out queueing segment for processing", {mlog::Uint("segment_id", id)});
        cs->RemoveStream(id, queue);
        break;
      }
    }
    if (const RequestHandlers::Kind* kind = handlers_->Find(url)) {
      if (shutdownChan.IsSet()) {
        // Reading goes on: running requests may still take their pieces.
        (void)sendErrorOrEnd(id, Rpc::Error::ERROR, "shutting down");
        continue;
      }
      if (segment.continues() && cs->OpenStreams() >= limits_.MaxStreamsPerConnection) {
        if (!streamsFull) {
          refusals_.Error(cs->logger, "request refused: too many open streams",
                          {mlog::Uint("segment_id", id), mlog::Int("limit", limits_.MaxStreamsPerConnection)});
        }
        streamsFull = true;
        if (!sendErrorOrEnd(id, Rpc::Error::ERROR, kTooManyStreams)) break;
        continue;
      }
      if (segment.continues()) streamsFull = false;
      std::unique_ptr<google::protobuf::Message> request = pbsc.ReusedRequest(kind->descriptor, kind->make);
      if (!request->ParseFromString(segment.payload().value())) {
        cs->logger.Error("error unmarshaling payload",
                         {mlog::String("segment", segment.ShortDebugString()), mlog::String("TypeUrl", url),
                          mlog::String("error", kDecodeError)});
        if (!sendErrorOrEnd(id, Rpc::Error::ERROR, "error unmarshaling payload: " + kDecodeError)) break;
        continue;
      }
      // While the peer does not take its answers, requests go to tasks as
      // they did, so that what waits for it stays bounded.
      if (!segment.continues() && kind->answeredHere && pbsc.QueuedBytes() < kMaxQueuedAnswerBytes) {
        if (!RunHere(cs, std::move(segment), std::move(request), *kind)) break;
        continue;
      }
      if (segment.continues()) {
        // Every open stream holds a thread: the process and each peer get
        // only so many. The place is taken by the stream's entry.
        using Refusal = PeerLimits::StreamRefusal;
        const Refusal refusal = peers_.ReserveStream(peer, MaxOpenStreams(), MaxStreamsPerPeer());
        if (refusal != Refusal::kNone) {
          const bool process = refusal == Refusal::kProcess;
          refusals_.Error(
              cs->logger,
              process ? "request refused: too many open streams in the service"
                      : "request refused: too many open streams from one peer",
              {mlog::Uint("segment_id", id), mlog::Int("limit", process ? MaxOpenStreams() : MaxStreamsPerPeer())});
          if (!sendErrorOrEnd(id, Rpc::Error::ERROR, kTooManyStreams)) break;
          continue;
        }
      }
      if (!StartRequest(cs, std::move(segment), std::move(request), *kind, *cfg)) break;
      continue;
    }
    if (url == pb::TypeURL<Rpc::Chunk>()) continue;
    cs->logger.Error("segment with an unknown payload type", {mlog::String("type_url", url)});
    if (!sendErrorOrEnd(id, Rpc::Error::NOT_IMPLEMENTED, "")) break;
  }
  (void)flushOrEnd();
  cs->CloseAllStreams();
  cs->unprocessableSegment.Set();
  cs->wake_.Set();
}

bool StandardPBService::StartRequest(const std::shared_ptr<ConnState>& cs, Rpc::Segment segment,
                                     std::unique_ptr<google::protobuf::Message> request,
                                     const RequestHandlers::Kind& kind, const config::Config& cfg) {
  const uint32_t id = segment.id();
  std::shared_ptr<StreamQueue> queue;
  if (segment.continues()) {
    queue = std::make_shared<StreamQueue>(perStreamBufferSize(cfg));
    cs->AddStream(id, queue);
  }
  cs->AddOperation();
  auto work = std::make_shared<PendingRequest>(
      PendingRequest{cs, cs->logger, std::move(segment), std::move(request), &kind, queue});
  auto started = requestPool_.Run([self = shared_from_this(), work]() {
    self->RequestTask(work->cs, work->logger, std::move(work->segment), std::move(work->request), *work->kind,
                      work->queue);
  });
  if (started) return true;
  // No thread for it: the request is answered here, its stream released
  // first so that its later pieces are dropped.
  refusals_.Error(cs->logger, "error starting request", {mlog::Uint("segment_id", id), mlog::Err(started.error())});
  if (queue) cs->RemoveStream(id, queue);
  cs->EndOperation();
  if (auto st = cs->pbsc->sendError(id, Rpc::Error::ERROR, "error starting request: " + started.error().Message());
      !st) {
    cs->logger.Error("sendError error", {mlog::Err(st.error())});
    return false;
  }
  return true;
}

bool StandardPBService::RunHere(const std::shared_ptr<ConnState>& cs, Rpc::Segment segment,
                                std::unique_ptr<google::protobuf::Message> request, const RequestHandlers::Kind& kind) {
  PBServiceConn& pbsc = *cs->pbsc;
  const mlog::Logger reqLog = cs->logger.With({mlog::Uint("segment_id", segment.id())});
  auto recycle = [&pbsc](Rpc::Segment& seg, std::unique_ptr<google::protobuf::Message>& req) {
    pbsc.RecycleSegment(std::move(seg));
    pbsc.RecycleRequest(std::move(req));
  };
  bool keep = true;
  // The frame buffer is free: the request was decoded out of it.
  std::unique_ptr<RequestHandlers::Rest> rest =
      handlers_->HandleHere(kind, reqLog, segment, *request, pbsc, shutdownChan,
                            std::span<char>(cs->fullBuf.data(), cs->fullBuf.size()), keep);
  if (rest) {
    // A long answer runs as a request task of its own; the rest refers
    // to the request, which goes with it.
    auto work = std::make_shared<PendingRest>(PendingRest{cs, std::move(segment), std::move(request), std::move(rest)});
    cs->AddOperation();
    // The service (and with it the handlers the rest belongs to) lives
    // until the task ends.
    auto started = requestPool_.Run([self = shared_from_this(), work] {
      const bool kept = work->rest->Send(*work->cs->pbsc);
      work->rest.reset();
      if (!kept) Drop(*work->cs->conn);
      work->cs->pbsc->RecycleSegment(std::move(work->segment));
      work->cs->pbsc->RecycleRequest(std::move(work->request));
      work->cs->EndOperation();
    });
    if (started) return true;
    // No thread for it: it is answered here.
    cs->EndOperation();
    keep = work->rest->Send(pbsc);
    work->rest.reset();
    recycle(work->segment, work->request);
    if (!keep) Drop(*cs->conn);
    return true;
  }
  recycle(segment, request);
  // The read loop then ends with a failed read.
  if (!keep) Drop(*cs->conn);
  return true;
}

bool StandardPBService::AuthStep(ConnState& cs, const Rpc::Segment& segment) {
  Rpc::AuthRequest request;
  if (!request.ParseFromString(segment.payload().value())) {
    cs.logger.Error("error unmarshaling payload",
                    {mlog::String("segment", segment.ShortDebugString()),
                     mlog::String("TypeUrl", segment.payload().type_url()), mlog::String("error", kDecodeError)});
    if (auto st = cs.pbsc->sendError(segment.id(), Rpc::Error::ERROR, "error unmarshaling payload: " + kDecodeError);
        !st) {
      cs.logger.Error("sendError error", {mlog::Err(st.error())});
      return false;
    }
    return true;
  }
  AuthOutcome outcome = authenticate_(request.token(), cs.logger);
  Rpc::AuthResponse response;
  response.set_code(outcome.ok ? Rpc::AuthResponse::OK : Rpc::AuthResponse::ERROR);
  response.set_details(outcome.details);
  if (outcome.ok) {
    cs.authExpires = outcome.expires;
    if (outcome.rank) cs.pbsc->setRank(*outcome.rank);
    cs.logger = cs.logger.With(outcome.loggerFields).With({mlog::Uint("rank", cs.pbsc->rank())});
    if (!outcome.debugLine.empty()) cs.logger.Debug(outcome.debugLine);
  }
  const mlog::Field remote = mlog::String("remote", cs.conn->RemoteAddr().String());
  Rpc::Segment answer;
  answer.set_id(segment.id());
  std::string value;
  if (!response.SerializeToString(&value)) {
    logger.Error("marshal of auth response payload failed", {remote, mlog::String("error", "cannot encode")});
    return false;
  }
  answer.mutable_payload()->set_type_url(pb::TypeURL<Rpc::AuthResponse>());
  answer.mutable_payload()->set_value(std::move(value));
  auto frame = pb::EncodeFrame(answer);
  if (!frame) {
    logger.Error("marshal of auth response failed", {remote, mlog::Err(frame.error())});
    return false;
  }
  if (auto st = cs.pbsc->SendUncounted(*frame); !st) {
    logger.Error("write of auth response failed", {remote, mlog::Err(st.error())});
    return false;
  }
  return true;
}

// --- Request task ---------------------------------------------------------------------------------

void StandardPBService::RequestTask(const std::shared_ptr<ConnState>& cs, const mlog::Logger& log, Rpc::Segment segment,
                                    std::unique_ptr<google::protobuf::Message> request,
                                    const RequestHandlers::Kind& kind, const std::shared_ptr<StreamQueue>& queue) {
  mlog::Logger reqLog = log.With({mlog::Uint("segment_id", segment.id())});
  const uint32_t id = segment.id();
  const bool keep = handlers_->Handle(kind, reqLog, segment, *request, *cs->pbsc, queue, shutdownChan);
  cs->pbsc->RecycleSegment(std::move(segment));
  cs->pbsc->RecycleRequest(std::move(request));
  if (!keep) Drop(*cs->conn);
  if (queue) {
    // Only this request's own entry: the client may already have reused
    // the id for a new stream. Later pieces of this stream are dropped by
    // the reader.
    cs->RemoveStream(id, queue);
  }
  cs->EndOperation();
}

}  // namespace spedra::pbservice
