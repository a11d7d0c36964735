#include "internal/pbservice/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "internal/pbservice/conn_state.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mtext/quote.h"
#include "pkg/pb/piece_codec.h"

namespace spedra::pbservice {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads exactly buf.size() bytes, counting every byte read (also of a
// read that fails partway). ErrEOF when the stream ends before any byte.
merrors::Status ReadFullCounted(mnet::Conn& conn, std::span<char> buf, i15n::Counter& counter) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) return merrors::Fail(n.error());
    if (*n == 0) return merrors::Fail(got == 0 ? merrors::Error(merrors::ErrEOF) : merrors::ErrUnexpectedEOF);
    counter.Add(static_cast<double>(*n));
    got += *n;
  }
  return {};
}

// Reads a connection through a small read-ahead buffer, so that several
// small frames (heads, gets, the length fields) cost one system call;
// reads of at least kDirectRead bytes (piece bodies) skip the buffer.
// Counts what it hands out, as ReadFullCounted does.
class frameReader {
 public:
  explicit frameReader(mnet::Conn& conn) : conn_(conn), buf_(kBufferSize) {}

  merrors::Status ReadFull(std::span<char> out, i15n::Counter& counter) {
    size_t got = 0;
    while (got < out.size()) {
      if (pos_ == end_) {
        const size_t want = out.size() - got;
        std::span<char> into = want >= kDirectRead ? out.subspan(got) : std::span<char>(buf_);
        auto n = conn_.Read(into);
        if (!n) return merrors::Fail(n.error());
        if (*n == 0) return merrors::Fail(got == 0 ? merrors::Error(merrors::ErrEOF) : merrors::ErrUnexpectedEOF);
        if (into.data() != buf_.data()) {
          counter.Add(static_cast<double>(*n));
          got += *n;
          continue;
        }
        pos_ = 0;
        end_ = *n;
      }
      const size_t n = std::min(out.size() - got, end_ - pos_);
      std::memcpy(out.data() + got, buf_.data() + pos_, n);
      pos_ += n;
      got += n;
      counter.Add(static_cast<double>(n));
    }
    return {};
  }

 private:
  static constexpr size_t kBufferSize = 16 << 10;
  static constexpr size_t kDirectRead = 8 << 10;
  mnet::Conn& conn_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

const std::string kDecodeError = "proto: cannot parse invalid wire-format data";

struct PendingRequest {
  std::shared_ptr<connState> cs;
  mlog::Logger logger;
  Rpc::Segment segment;
  std::unique_ptr<google::protobuf::Message> request;
  PayloadHandler handler;
  std::shared_ptr<StreamQueue> queue;
};

}  // namespace

// --- pbServiceConn -------------------------------------------------------------

merrors::Status pbServiceConn::Send(const Rpc::Segment& segment) {
  // The length and the body go out in one write (one syscall, one packet
  // for small answers); the encoding happens before the lock is taken.
  const size_t size = segment.ByteSizeLong();
  std::string frame(4 + size, '\0');
  if (size > UINT32_MAX || !segment.SerializeToArray(frame.data() + 4, static_cast<int>(size))) {
    return merrors::Failf("error marshaling segment: {}\n{}", "message could not be encoded",
                          segment.ShortDebugString());
  }
  pb::PutUint32LE(frame.data(), static_cast<uint32_t>(size));
  std::lock_guard lock(lock_);
  // A failed write is counted as a failed length write: not at all.
  if (auto st = conn_->Write(frame); !st) return st;
  metricBytesOut_->Add(static_cast<double>(frame.size()));
  metricSegmentsOut_->Add(1);
  return {};
}

merrors::Status pbServiceConn::SendChunk(std::string& frame, uint32_t id, uint64_t offset, std::string_view piece,
                                         uint64_t blobHash, bool continues) {
  // Chunk: 1 offset, 2 value, 3 checksum, 4 blobHash.
  std::string before, after;
  pb::AppendVarintField(before, 1, offset);
  pb::AppendVarintField(after, 3, pb::CRC32(piece));
  pb::AppendVarintField(after, 4, blobHash);
  if (!pb::EncodePieceFrame(frame, id, pb::TypeURL<Rpc::Chunk>(), before, 2, piece, after, continues)) {
    return merrors::Failf("error marshaling segment: {}", "segment too large");
  }
  return SendFrame(frame);
}

merrors::Status pbServiceConn::SendFrame(std::string_view frame) {
  std::lock_guard lock(lock_);
  if (auto st = conn_->Write(frame); !st) return st;
  metricBytesOut_->Add(static_cast<double>(frame.size()));
  metricSegmentsOut_->Add(1);
  return {};
}

Rpc::Segment pbServiceConn::ReusedSegment() { return recycled_.Take(); }

void pbServiceConn::RecycleSegment(Rpc::Segment&& segment) { recycled_.Give(std::move(segment)); }

std::unique_ptr<google::protobuf::Message> pbServiceConn::ReusedRequest(
    const google::protobuf::Descriptor* type, const std::function<std::unique_ptr<google::protobuf::Message>()>& make) {
  {
    std::lock_guard lock(requestsLock_);
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if ((*it)->GetDescriptor() == type) {
        std::unique_ptr<google::protobuf::Message> m = std::move(*it);
        requests_.erase(it);
        return m;
      }
    }
  }
  return make();
}

void pbServiceConn::RecycleRequest(std::unique_ptr<google::protobuf::Message> request) {
  // Decoding into it clears it first (keeping its buffers), so what it
  // held does not leak into the next request.
  std::lock_guard lock(requestsLock_);
  if (requests_.size() < kMaxRecycledRequests) requests_.push_back(std::move(request));
}

merrors::Status pbServiceConn::sendError(uint32_t id, Rpc::Error::ErrorCode code, std::string_view details) {
  Rpc::Error e;
  e.set_code(code);
  e.set_details(std::string(details));
  Rpc::Segment segment;
  segment.set_id(id);
  std::string value;
  if (!e.SerializeToString(&value)) return merrors::Failf("proto.Marshal error: {}", "cannot encode Rpc.Error");
  segment.mutable_payload()->set_type_url(pb::TypeURL<Rpc::Error>());
  segment.mutable_payload()->set_value(std::move(value));
  return Send(segment);
}

merrors::Status pbServiceConn::sendUncounted(const std::string& frame) {
  std::lock_guard lock(lock_);
  return conn_->Write(frame);
}

void logNetworkError(const mlog::Logger& logger, std::string_view message, const merrors::Error& err) {
  const std::string& text = err.Message();
  if (EndsWith(text, "broken pipe") || EndsWith(text, "closed network connection") || EndsWith(text, "reset by peer")) {
    return;
  }
  logger.Error(message, {mlog::Err(err)});
}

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
  s->metricRequests = s->instrm->Counters("protobuf", "requests", {"code", "method"});
  s->cacheMetrics = mcache::NewMetrics(*s->instrm, "protobuf");

  s->cache = std::move(cfg.Cache);
  s->tls = cfg.TLS;
  s->jwtPublicKey = cfg.JWTPublicKey ? std::move(cfg.JWTPublicKey) : [] { return static_cast<EVP_PKEY*>(nullptr); };
  s->localJWTPublicKey = cfg.LocalJWTPublicKey;
  s->persistPath = std::move(cfg.PersistPath);
  s->testBuild = cfg.TestBuild;
  s->pushErrorLimit = cfg.PushErrorLimit < 1 ? 1000 : cfg.PushErrorLimit;
  s->pushWorkerCount = cfg.PushWorkerCount < 1 ? 10 : cfg.PushWorkerCount;
  s->pushDelay = cfg.PushDelay;
  s->pushReportInterval = cfg.PushReportInterval.Nanoseconds() <= 0 ? mtime::Second * 15 : cfg.PushReportInterval;
  s->pullDelay = cfg.PullDelay;
  s->pullReportInterval = cfg.PullReportInterval.Nanoseconds() <= 0 ? mtime::Second * 15 : cfg.PullReportInterval;
  s->cpuMetrics = std::move(cfg.CPUMetrics);
  s->ports = std::move(cfg.Ports);
  s->agentCfg = cfg.AgentCfg ? std::move(cfg.AgentCfg) : config::NewConfig();
  s->configUpdateCallback = std::move(cfg.ConfigUpdateCallback);
  s->defaultClient = std::move(cfg.DefaultClient);
  if (cfg.Authenticate) {
    s->authenticate = std::move(cfg.Authenticate);
  } else {
    bool testBuild = s->testBuild;
    s->authenticate = [testBuild](const std::string& token, const mlog::Logger&) {
      return RefuseAllAuthenticator(token, testBuild);
    };
  }
  if (cfg.Policy) s->policy = std::make_shared<const PolicyCheck>(std::move(cfg.Policy));

  using M = std::unique_ptr<google::protobuf::Message>;
  auto add = [&](const std::string& url, std::function<M()> factory, PayloadHandler h) {
    const google::protobuf::Descriptor* type = factory()->GetDescriptor();
    s->payloadTranslators[url] = pbServicePayloadTranslator{std::move(factory), h, type};
  };
  add(
      pb::TypeURL<Rpc::InfoRequest>(), [] { return M(new Rpc::InfoRequest); }, &StandardPBService::HandleInfoRequest);
  add(
      pb::TypeURL<CacheServer::HeadRequest>(), [] { return M(new CacheServer::HeadRequest); },
      &StandardPBService::HandleHeadRequest);
  add(
      pb::TypeURL<CacheServer::GetRequest>(), [] { return M(new CacheServer::GetRequest); },
      &StandardPBService::HandleGetRequest);
  add(
      pb::TypeURL<CacheServer::PutRequest>(), [] { return M(new CacheServer::PutRequest); },
      &StandardPBService::HandlePutRequest);
  add(
      pb::TypeURL<CacheServer::DeleteRequest>(), [] { return M(new CacheServer::DeleteRequest); },
      &StandardPBService::HandleDeleteRequest);
  add(
      pb::TypeURL<CacheServer::DeleteNamespaceRequest>(), [] { return M(new CacheServer::DeleteNamespaceRequest); },
      &StandardPBService::HandleDeleteNamespaceRequest);
  add(
      pb::TypeURL<CacheServer::PushRequest>(), [] { return M(new CacheServer::PushRequest); },
      &StandardPBService::HandlePushRequest);
  add(
      pb::TypeURL<CacheServer::PullRequest>(), [] { return M(new CacheServer::PullRequest); },
      &StandardPBService::HandlePullRequest);
  add(
      pb::TypeURL<CacheServer::ListNamespacesRequest>(), [] { return M(new CacheServer::ListNamespacesRequest); },
      &StandardPBService::HandleListNamespacesRequest);
  add(
      pb::TypeURL<CacheServer::KeysSinceRequest>(), [] { return M(new CacheServer::KeysSinceRequest); },
      &StandardPBService::HandleKeysSinceRequest);
  return s;
}

StandardPBService::~StandardPBService() = default;

void StandardPBService::SetPolicy(PolicyCheck p) {
  std::lock_guard lock(policyLock);
  policy = p ? std::make_shared<const PolicyCheck>(std::move(p)) : nullptr;
}

size_t StandardPBService::perStreamBufferSize() const {
  int64_t n = agentCfg->ProtobufPerStreamBuffer;
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// --- Accept loop ---------------------------------------------------------------------

merrors::Status StandardPBService::Serve(mnet::ListenerPtr l) {
  {
    std::lock_guard lock(listenerLock);
    listener = l;
  }
  serving.store(true);
  const std::string scheme = tls ? "protobuftls" : "protobuf";
  std::string host = agentCfg->LastUsedIP;
  auto addr = l->Addr();
  if (host.empty()) {
    host = addr ? addr->ip : "";
    if (host.empty() || host == "::") host = "127.0.0.1";
  }
  const std::string shown = agentCfg->AgentHostName.empty() ? host : agentCfg->AgentHostName;
  int64_t port = ports.empty() ? 0 : ports.back();
  if (port == 0 && addr) port = addr->port;
  logger.Info("handling " + scheme + " connections",
              {mlog::String("url", fmt::format("{}://{}:{}", scheme, shown, port))});

  auto finish = [&](merrors::Status st) {
    logger.Info("no longer handling " + scheme + " connections");
    serveDone.Set();
    return st;
  };

  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto conn = l->Accept();
    if (!conn) {
      // Running out of descriptors or memory must not end the service:
      // wait a little and accept again, unless a stop was asked for.
      if (mnet::IsTransientAcceptError(conn.error()) && !shutdownChan.IsSet() && !serveDone.IsSet()) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger.Error("accept error; retrying", {mlog::Err(conn.error())});
        std::this_thread::sleep_for(backoff);
        continue;
      }
      raiseShutdown();
      if (graceful.load() == 1) {
        std::unique_lock lock(connsLock);
        connsCv.wait(lock, [&] { return connTasks == 0; });
      }
      if (EndsWith(conn.error().Message(), "use of closed network connection")) return finish({});
      return finish(merrors::Fail(conn.error()));
    }
    backoff = std::chrono::milliseconds(0);
    {
      std::lock_guard lock(connsLock);
      ++connTasks;
    }
    std::thread([self = shared_from_this(), c = std::move(*conn)]() mutable {
      self->handleConn(std::move(c));
    }).detach();
  }
}

void StandardPBService::raiseShutdown() {
  shutdownChan.Set();
  std::lock_guard lock(connsLock);
  for (auto& [id, weak] : conns) {
    if (auto cs = weak.lock()) cs->wake.Set();
  }
}

merrors::Status StandardPBService::Shutdown(const pendingherdly::ShutdownContext&) {
  auto st = shutdownOrClose(true);
  // Returns once every connection has finished its requests and closed.
  if (serving.load()) serveDone.Wait();
  return st;
}

merrors::Status StandardPBService::Close() {
  auto st = shutdownOrClose(false);
  std::vector<std::shared_ptr<connState>> open;
  {
    std::lock_guard lock(connsLock);
    for (auto& [id, weak] : conns) {
      if (auto cs = weak.lock()) open.push_back(cs);
    }
  }
  for (auto& cs : open) (void)cs->conn->Close();
  return st;
}

merrors::Status StandardPBService::shutdownOrClose(bool g) {
  mnet::ListenerPtr l;
  {
    std::lock_guard lock(listenerLock);
    l = listener;
  }
  graceful.store(g ? 1 : 0);
  if (!l) return {};
  auto st = l->Close();
  if (!st && !EndsWith(st.error().Message(), "use of closed network connection")) return st;
  return {};
}

// --- Preamble ---------------------------------------------------------------------------

bool StandardPBService::handlePreamble(const mlog::Logger& log, mnet::Conn& conn) {
  pb::PreambleBytes in{};
  if (auto st = ReadFullCounted(conn, in, *metricBytesIn); !st) {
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
  } else if (agentCfg->ProtobufTLSRequired && !tls) {
    answer = "ERR TLS_REQUIRED";
    reason = "tls required";
  }
  pb::PreambleBytes out = pb::PreambleAnswer(answer);
  if (auto st = conn.Write(std::string_view(out.data(), out.size())); !st) {
    log.Error("error sending preamble response", {mlog::Err(st.error())});
    return false;
  }
  metricBytesOut->Add(static_cast<double>(out.size()));
  if (answer == "OK") return true;
  log.Error("preamble failed", {mlog::String("reason", reason), mlog::String("preamble_name", p.name),
                                mlog::Uint("preamble_version", p.version)});
  return false;
}

// --- Connection task ------------------------------------------------------------------------

void StandardPBService::handleConn(mnet::ConnPtr conn) {
  const uint32_t connID = pb::Ider();
  mlog::Logger log = logger.With({mlog::Uint("conn_id", connID), mlog::String("remote", conn->RemoteAddr().String())});
  metricConnects->Add(1);
  if (handlePreamble(log, *conn)) {
    auto cs = std::make_shared<connState>();
    cs->conn = conn;
    cs->logger = log;
    cs->pbsc = std::make_shared<pbServiceConn>(conn, connID, metricBytesOut, metricSegmentsOut);
    {
      std::lock_guard lock(connsLock);
      conns[connID] = cs;
    }
    if (shutdownChan.IsSet()) cs->wake.Set();
    std::thread([self = shared_from_this(), cs] { self->readLoop(cs); }).detach();
    cs->wake.Wait();
    {
      std::unique_lock lock(cs->opsLock);
      while (cs->operationCount != 0) {
        log.Debug("Still have outstanding processes",
                  {mlog::Int("process count", cs->operationCount), mlog::Uint("conn id", connID)});
        cs->opsCv.wait_for(lock, std::chrono::seconds(1));
      }
    }
    log.Debug("All outstanding requests have finished");
    std::lock_guard lock(connsLock);
    conns.erase(connID);
  }
  (void)conn->Close();
  std::lock_guard lock(connsLock);
  --connTasks;
  connsCv.notify_all();
}

// --- Read loop ---------------------------------------------------------------------------------

void StandardPBService::readLoop(std::shared_ptr<connState> cs) {
  cs->logger.Debug("new connection");
  pbServiceConn& pbsc = *cs->pbsc;
  frameReader reader(*cs->conn);
  for (;;) {
    if (auto st = reader.ReadFull(cs->sizeBuf, *metricBytesIn); !st) {
      if (shutdownChan.IsSet()) {
        cs->logger.Debug("Connection closed");
      } else if (st.error().Message() == "EOF") {
        cs->logger.Debug("TEMPLOG: disconnect due to received EOF");
      } else {
        logNetworkError(cs->logger, "error reading size preamble", st.error());
      }
      break;
    }
    const uint32_t n = pb::GetUint32LE(cs->sizeBuf.data());
    if (n > maxSegmentSize) {
      cs->logger.Error("error reading size preamble",
                       {mlog::String("error", fmt::format("size {} is > max size {}", n, maxSegmentSize))});
      break;
    }
    if (auto st = reader.ReadFull(std::span<char>(cs->fullBuf.data(), n), *metricBytesIn); !st) {
      if (shutdownChan.IsSet()) {
        cs->logger.Debug("Connection closed");
      } else {
        cs->logger.Error("error reading request", {mlog::Err(st.error())});
      }
      break;
    }
    metricSegmentsIn->Add(1);
    Rpc::Segment segment = pbsc.ReusedSegment();
    if (!pb::DecodeSegmentInto(std::string_view(cs->fullBuf.data(), n), segment) &&
        !segment.ParseFromArray(cs->fullBuf.data(), static_cast<int>(n))) {
      cs->logger.Error("error unmarshaling request",
                       {mlog::Uint("size from preamble", n), mlog::Int("size of segment read", n),
                        mlog::String("error", kDecodeError)});
      break;
    }
    const uint32_t id = segment.id();
    if (!segment.has_payload()) {
      cs->logger.Error("segment with no payload", {mlog::String("segment", segment.ShortDebugString())});
      if (auto st = pbsc.sendError(id, Rpc::Error::ERROR, "segment with no payload"); !st) {
        cs->logger.Error("sendError error", {mlog::Err(st.error())});
        break;
      }
      continue;
    }
    const std::string& url = segment.payload().type_url();
    if (url == pb::TypeURL<Rpc::AuthRequest>()) {
      if (!authStep(*cs, segment)) break;
      continue;
    }
    if (agentCfg->ProtobufAuthRequired && std::chrono::system_clock::now() > cs->authExpires) {
      if (auto st = pbsc.sendError(id, Rpc::Error::NOT_AUTHORIZED, "authorization required"); !st) {
        cs->logger.Error("sendError error", {mlog::Err(st.error())});
        break;
      }
      continue;
    }
    if (auto queue = cs->moreSegmentsChanFor(id)) {
      // A handler closes its stream before it sends the answer, and a client
      // reuses an id only after the answer: a segment that finds the stream
      // closed is a new request under a freed id, while one whose hand-over
      // fails because the stream closed meanwhile was a late piece of it.
      if (queue->Closed()) {
        cs->removeStream(id, queue);
      } else {
        const bool continues = segment.continues();
        if (queue->SendFor(std::move(segment), kStreamQueueTimeout)) {
          if (!continues) cs->removeStream(id, queue);
          continue;
        }
        if (queue->Closed()) {
          cs->removeStream(id, queue);
          continue;
        }
        cs->logger.Error("timed out queueing segment for processing", {mlog::Uint("segment_id", id)});
        cs->removeStream(id, queue);
        break;
      }
    }
    auto it = payloadTranslators.find(url);
    if (it != payloadTranslators.end()) {
      if (shutdownChan.IsSet()) {
        if (auto st = pbsc.sendError(id, Rpc::Error::ERROR, "shutting down"); !st) {
          cs->logger.Error("sendError error", {mlog::Err(st.error())});
        }
        continue;
      }
      std::unique_ptr<google::protobuf::Message> request =
          pbsc.ReusedRequest(it->second.descriptor, it->second.payload);
      if (!request->ParseFromString(segment.payload().value())) {
        cs->logger.Error("error unmarshaling payload",
                         {mlog::String("segment", segment.ShortDebugString()), mlog::String("TypeUrl", url),
                          mlog::String("error", kDecodeError)});
        if (auto st = pbsc.sendError(id, Rpc::Error::ERROR, "error unmarshaling payload: " + kDecodeError); !st) {
          cs->logger.Error("sendError error", {mlog::Err(st.error())});
          break;
        }
        continue;
      }
      std::shared_ptr<StreamQueue> queue;
      if (segment.continues()) {
        queue = std::make_shared<StreamQueue>(perStreamBufferSize());
        std::unique_lock lock(cs->moreSegmentsChansLock);
        cs->moreSegmentsChans[id] = queue;
      }
      {
        std::lock_guard lock(cs->opsLock);
        ++cs->operationCount;
      }
      // std::function needs a copyable callable: the move-only parts ride
      // in a shared holder.
      auto work = std::make_shared<PendingRequest>(
          PendingRequest{cs, cs->logger, std::move(segment), std::move(request), it->second.payloadHandler, queue});
      requestPool.Run([self = shared_from_this(), work]() {
        self->requestTask(std::move(work->cs), std::move(work->logger), std::move(work->segment),
                          std::move(work->request), work->handler, std::move(work->queue));
      });
      continue;
    }
    if (url == pb::TypeURL<Rpc::Chunk>()) continue;
    cs->logger.Error("segment with an unknown payload type", {mlog::String("type_url", url)});
    if (auto st = pbsc.sendError(id, Rpc::Error::NOT_IMPLEMENTED, ""); !st) {
      cs->logger.Error("sendError error", {mlog::Err(st.error())});
      break;
    }
  }
  cs->closeAllStreams();
  cs->unprocessableSegment.Set();
  cs->wake.Set();
}

bool StandardPBService::authStep(connState& cs, const Rpc::Segment& segment) {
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
  AuthOutcome outcome = authenticate(request.token(), cs.logger);
  Rpc::AuthResponse response;
  response.set_code(outcome.ok ? Rpc::AuthResponse::OK : Rpc::AuthResponse::ERROR);
  response.set_details(outcome.details);
  if (outcome.ok) {
    cs.authExpires = outcome.expires;
    if (outcome.rank) cs.pbsc->setRank(*outcome.rank);
    cs.logger = cs.logger.With(outcome.loggerFields);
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
  if (auto st = cs.pbsc->sendUncounted(*frame); !st) {
    logger.Error("write of auth response failed", {remote, mlog::Err(st.error())});
    return false;
  }
  return true;
}

// --- Request task ---------------------------------------------------------------------------------

void StandardPBService::requestTask(std::shared_ptr<connState> cs, mlog::Logger log, Rpc::Segment segment,
                                    std::unique_ptr<google::protobuf::Message> request, PayloadHandler handler,
                                    std::shared_ptr<StreamQueue> queue) {
  mlog::Logger reqLog = log.With({mlog::Uint("segment_id", segment.id())});
  const uint32_t id = segment.id();
  bool keep = (this->*handler)(reqLog, segment, *request, *cs->pbsc, queue, shutdownChan);
  cs->pbsc->RecycleSegment(std::move(segment));
  cs->pbsc->RecycleRequest(std::move(request));
  if (!keep) (void)cs->conn->Close();
  if (queue) {
    // Only this request's own entry: the client may already have reused
    // the id for a new stream.
    cs->removeStream(id, queue);
    // Later pieces of this stream are dropped by the reader.
    queue->Close();
  }
  std::lock_guard lock(cs->opsLock);
  --cs->operationCount;
  cs->opsCv.notify_all();
}

// --- Handler frame helpers --------------------------------------------------------------------------

bool StandardPBService::allowed(std::string_view subject, pbServiceConn& pbsc, std::string_view method) {
  std::shared_ptr<const PolicyCheck> p;
  {
    std::lock_guard lock(policyLock);
    p = policy;
  }
  if (!p) return true;
  auto verdict = (*p)(subject, pbsc.conn().RemoteAddr().ip, method);
  return verdict && *verdict;
}

bool StandardPBService::sendResponse(const mlog::Logger& log, pbServiceConn& pbsc, uint32_t id,
                                     const google::protobuf::Message& message, bool continues) {
  auto segment = pb::MakeSegment(id, message, continues);
  merrors::Status st = segment ? pbsc.Send(*segment) : merrors::Status(merrors::Fail(segment.error()));
  if (!st) {
    logNetworkError(log, "sendResponse error", st.error());
    return false;
  }
  return true;
}

void StandardPBService::countRequest(std::string_view method, int code) {
  metricRequests->Counter({{"code", std::to_string(code)}, {"method", std::string(method)}})->Add(1);
}

}  // namespace spedra::pbservice
