#include "pkg/pb/conn.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <span>
#include <unordered_map>

#include "pkg/cleanup/cleanup.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"
#include "pkg/pb/client_socket.h"
#include "pkg/pb/conn_frame.h"
#include "pkg/pb/frame_reader.h"
#include "pkg/pb/piece_codec.h"

namespace spedra::pb {
namespace {

using merrors::Error;
using merrors::Fail;
using merrors::Result;
using merrors::Status;
using Clock = std::chrono::steady_clock;

constexpr size_t kPerStreamBufferSize = 16;

// How many of a put's pieces go out in one write (each up to
// maxSegmentValueSize, read into a buffer kept per thread).
constexpr size_t kPiecesPerWrite = 2;

// A frame holding `message` on stream `id`, valid until this thread
// encodes the next one.
Result<std::string_view> EncodeMessageFrame(uint32_t id, const google::protobuf::Message& message, bool continues) {
  return EncodeFrameReusing(id, message, continues);
}

// Decodes a segment's payload as M; another type (the service's Error, for
// one) fails with Go's type-mismatch text.
template <typename M>
Status UnpackPayload(const Rpc::Segment& seg, M& out) {
  const std::string& url = seg.payload().type_url();
  if (url != TypeURL<M>()) {
    std::string_view got = url;
    if (auto slash = got.rfind('/'); slash != std::string_view::npos) got.remove_prefix(slash + 1);
    return merrors::Failf("mismatched message type: got {} want {}", mtext::Quote(got),
                          mtext::Quote(std::string(M::descriptor()->full_name())));
  }
  if (!out.ParseFromString(seg.payload().value())) {
    return merrors::Failf("proto: cannot parse invalid wire-format data");
  }
  return {};
}

Error CodeError(int code) { return merrors::Errorf("unexpected return code {}; expected OK {}", code, 0); }

Error ClosedConnection() { return Error(errUnexpectedClosedConnection); }

// Put's wording for a context that ended without saying why.
Error PutContextError(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return Error("context expired");
}

// Reads exactly buf.size() bytes from a mio reader: ErrEOF when nothing
// came, ErrUnexpectedEOF when part did.
Status ReadFullFrom(mio::Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (mio::IsEOF(n.error())) {
        return Fail(got == 0 ? Error(merrors::ErrEOF) : Error(merrors::ErrUnexpectedEOF));
      }
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

// A socket that reports every byte it moves (ConnConfig::OnTraffic).
class TrafficConn : public mnet::Conn {
 public:
  TrafficConn(mnet::ConnPtr inner, std::function<void(bool)> onTraffic)
      : inner_(std::move(inner)), onTraffic_(std::move(onTraffic)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && *n > 0) onTraffic_(true);
    return n;
  }
  Status Write(std::string_view data) override {
    auto st = inner_->Write(data);
    if (st && !data.empty()) onTraffic_(false);
    return st;
  }
  Status WriteParts(std::span<const std::string_view> parts, size_t& sent) override {
    auto st = inner_->WriteParts(parts, sent);
    if (sent > 0) onTraffic_(false);
    return st;
  }
  bool GathersParts() const override { return inner_->GathersParts(); }
  bool CanWakeReads() const override { return inner_->CanWakeReads(); }
  Result<size_t> ReadOrWake(std::span<char> buf, int wake_fd) override {
    auto n = inner_->ReadOrWake(buf, wake_fd);
    if (n && *n > 0) onTraffic_(true);
    return n;
  }
  Result<size_t> ReadOrWakeTwo(std::span<char> first, std::span<char> second, int wake_fd) override {
    auto n = inner_->ReadOrWakeTwo(first, second, wake_fd);
    if (n && *n > 0) onTraffic_(true);
    return n;
  }
  bool PeerEnded() override { return inner_->PeerEnded(); }
  Status Shutdown() override { return inner_->Shutdown(); }
  Status Close() override { return inner_->Close(); }
  mnet::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  mnet::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(mnet::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(mnet::Deadline d) override { inner_->SetWriteDeadline(d); }

 private:
  const mnet::ConnPtr inner_;
  const std::function<void(bool)> onTraffic_;
};

class ConnImpl;

// The content reader of a successful Get. The stream stays registered
// until the last piece has been taken or the reader is closed. Pieces are
// handed out from the segment they came in, without copying them first.
class GetContentReadCloser : public mio::ReadCloser {
 public:
  // The first value is the `size` bytes at `at` of the first answer's
  // payload, handed out from that segment; `more`: further segments are
  // due on the stream.
  GetContentReadCloser(std::shared_ptr<ClientSocket> socket, ClientSocket::StreamPtr stream, Rpc::Segment first,
                       size_t at, size_t size, bool more)
      : socket_(std::move(socket)),
        stream_(std::move(stream)),
        segment_(std::move(first)),
        pending_(std::string_view(segment_.payload().value()).substr(at, size)),
        more_(more) {}
  // The first value as protobuf decoded it.
  GetContentReadCloser(std::shared_ptr<ClientSocket> socket, ClientSocket::StreamPtr stream, std::string value,
                       bool more)
      : socket_(std::move(socket)),
        stream_(std::move(stream)),
        first_(std::move(value)),
        pending_(first_),
        more_(more) {}
  ~GetContentReadCloser() override;

  Result<size_t> Read(std::span<char> buf) override;
  Status Close() override;

 private:
  void Release();

  const std::shared_ptr<ClientSocket> socket_;
  const ClientSocket::StreamPtr stream_;
  std::string first_;         // the first answer's value, when decoded by protobuf
  Rpc::Segment segment_;      // the segment whose piece is being handed out
  Rpc::Chunk parsed_;         // its decoded form when it is not in the plain one
  std::string_view pending_;  // bytes not yet handed out, in first_, segment_ or parsed_
  // Close may come from another thread while a Read waits on the stream.
  std::atomic<bool> more_;  // the stream still has segments due
  std::atomic<bool> released_{false};
};

// What a StandardConn shares with the standby threads of its sockets.
class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::string addr, ConnConfig config) : addr_(std::move(addr)), config_(std::move(config)) {}

  const std::string& addr() const { return addr_; }

  size_t RegisteredStreams() SPEDRA_EXCLUDES(lock_) {
    std::shared_ptr<ClientSocket> socket;
    {
      msync::MutexLock lock(&lock_);
      socket = socket_;
    }
    return socket ? socket->Registered() : 0;
  }

  void Close() SPEDRA_EXCLUDES(lock_, dialingLock_) {
    {
      // A socket still in its set-up (preamble, auth) is held under lock_
      // by the request that opens it: closing it here ends that wait, so
      // that a Close never waits on a peer that does not answer.
      msync::MutexLock dialing(&dialingLock_);
      ++closes_;
      if (dialing_) (void)dialing_->Close();  // wakes the set-up; its failure is that request's
    }
    msync::MutexLock lock(&lock_);
    haveLockCloseConnection();
  }

  // Registers the stream, makes sure a socket is up and writes one frame.
  // Once the stream is registered, *on holds the socket it is registered
  // on; once the frame is out, *written holds that socket's generation
  // (also when the context ended right after).
  //
  // Callers that come while another writes queue their frames, and the
  // next to hold the lock writes all of them in one go. Each frame still
  // fares as if written alone, one after the other: the frame a write
  // failure stops in gets the error, those wholly out before it went, and
  // those after it go on a new socket as the next request's would.
  //
  // `parts` are the frame's bytes in order (or those of several frames of
  // the stream, which then fare as one); they go out as they lie.
  Status writeToConnection(const Context& ctx, const ClientSocket::StreamPtr& stream,
                           std::span<const std::string_view> parts, std::shared_ptr<ClientSocket>* on,
                           uint64_t* written = nullptr) SPEDRA_EXCLUDES(lock_, queueLock_) {
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    QueuedFrame mine{ctx, stream, parts, size, on, written, std::nullopt};
    {
      msync::MutexLock queue(&queueLock_);
      queued_.push_back(&mine);
    }
    msync::MutexLock lock(&lock_);
    // Written by whoever held the lock before, or now by this thread.
    if (!mine.result) HaveLockWriteQueued();
    return std::move(*mine.result);
  }

  Status writeToConnection(const Context& ctx, const ClientSocket::StreamPtr& stream, std::string_view frame,
                           std::shared_ptr<ClientSocket>* on) SPEDRA_EXCLUDES(lock_, queueLock_) {
    return writeToConnection(ctx, stream, std::span<const std::string_view>(&frame, 1), on);
  }

  // Later frames of a stream that is already registered: they must go on
  // the socket that carried the stream's first frame.
  Status WriteOnGeneration(uint64_t generation, std::span<const std::string_view> parts) SPEDRA_EXCLUDES(lock_) {
    msync::MutexLock lock(&lock_);
    if (!net_conn_ || generation_ != generation) return Fail(ClosedConnection());
    return HaveLockWrite(parts);
  }

  // Drops the socket when it is still the given one (an abandoned put).
  void DisconnectGeneration(uint64_t generation) SPEDRA_EXCLUDES(lock_) {
    msync::MutexLock lock(&lock_);
    if (net_conn_ && generation_ == generation) haveLockCloseConnection();
  }

 private:
  // A request frame waiting for the socket; its owner waits for lock_
  // meanwhile, and `result` is set under lock_ once it is dealt with.
  struct QueuedFrame {
    const Context& ctx;
    const ClientSocket::StreamPtr& stream;
    std::span<const std::string_view> parts;
    size_t size;  // of all the parts
    std::shared_ptr<ClientSocket>* on;
    uint64_t* written;
    std::optional<Status> result;
  };

  // Writes every queued frame, in the order they came, as few writes as
  // the socket allows.
  void HaveLockWriteQueued() SPEDRA_REQUIRES(lock_) SPEDRA_EXCLUDES(queueLock_) {
    std::deque<QueuedFrame*> todo;
    {
      msync::MutexLock queue(&queueLock_);
      todo.assign(queued_.begin(), queued_.end());
      queued_.clear();
    }
    std::vector<QueuedFrame*> run;  // the frames of one write, on one socket
    std::vector<std::string_view> parts;
    std::deque<std::string> joined;  // frames in one piece, where parts are not gathered
    while (!todo.empty()) {
      run.clear();
      parts.clear();
      // Nobody may be reading an idle socket: a peer that has closed it is
      // found here, and the write then fails as on a socket whose reader
      // has stopped.
      if (net_conn_ && !reader_stopped_ && socket_->Ended()) reader_stopped_ = true;
      while (!todo.empty()) {
        QueuedFrame& q = *todo.front();
        todo.pop_front();
        // Sets up a socket only for the first frame of a write.
        if (auto st = haveLockEnsureConnection(q.ctx); !st) {
          q.result = std::move(st);
          continue;
        }
        // Before the frame goes out, so that its answer finds the stream.
        socket_->Add(q.stream);
        *q.on = socket_;
        if (auto err = q.ctx.Err()) {
          q.result = Fail(*err);
          continue;
        }
        if (reader_stopped_) {
          // Fails and disconnects; the frames after it start again.
          q.result = HaveLockWrite(q.parts);
          break;
        }
        run.push_back(&q);
        if (net_conn_->GathersParts() || q.parts.size() == 1) {
          parts.insert(parts.end(), q.parts.begin(), q.parts.end());
        } else {
          // One Write per frame, as when it is written alone.
          parts.push_back(Joined(q.parts, joined.emplace_back()));
        }
      }
      if (run.empty()) continue;
      const uint64_t generation = generation_;
      size_t sent = 0;
      auto st = net_conn_->WriteParts(parts, sent);
      size_t i = 0;
      for (size_t end = 0; i < run.size(); ++i) {
        end += run[i]->size;
        if (!st && end > sent) break;
        QueuedFrame& q = *run[i];
        if (q.written != nullptr) *q.written = generation;
        q.result = Status{};
        if (auto err = q.ctx.Err()) q.result = Fail(*err);
      }
      if (i < run.size()) {
        run[i]->result = Fail(st.error());
        haveLockCloseConnection();
        for (size_t j = run.size(); j-- > i + 1;) todo.push_front(run[j]);
      }
    }
  }

  // `parts` joined into `storage`, unless there is only one.
  static std::string_view Joined(std::span<const std::string_view> parts, std::string& storage) {
    if (parts.size() == 1) return parts[0];
    storage.clear();
    for (std::string_view part : parts) storage.append(part);
    return storage;
  }

  Status HaveLockWrite(std::span<const std::string_view> parts) SPEDRA_REQUIRES(lock_) {
    if (reader_stopped_) {
      haveLockCloseConnection();
      return Fail(mnet::ClosedError("write tcp " + addr_));
    }
    Status st;
    if (net_conn_->GathersParts()) {
      size_t sent = 0;
      st = net_conn_->WriteParts(parts, sent);
    } else {
      std::string storage;
      st = net_conn_->Write(Joined(parts, storage));
    }
    if (!st) {
      haveLockCloseConnection();
      return st;
    }
    return {};
  }

  void haveLockCloseConnection() SPEDRA_REQUIRES(lock_) {
    if (!net_conn_) return;
    // Closes the socket and wakes every exchange on it now.
    socket_->Close();
    socket_.reset();
    net_conn_.reset();
  }

  // Reading socket `generation` failed: only its owner closes it (under
  // this lock); it is just stopped, so that the next write fails and
  // disconnects.
  void ReaderStopped(uint64_t generation) SPEDRA_EXCLUDES(lock_) {
    msync::MutexLock lock(&lock_);
    if (!net_conn_ || generation_ != generation) return;
    reader_stopped_ = true;
    net_conn_->SetWriteDeadline(mnet::Conn::After(std::chrono::seconds(1)));
    // A half-close of a socket that failed: nothing to do if it fails too.
    (void)net_conn_->Shutdown();
  }

  Result<std::shared_ptr<mnet::TlsContext>> HaveLockTlsClientContext() SPEDRA_REQUIRES(lock_) {
    if (!tls_ctx_) {
      mnet::TlsClientOptions opts;
      opts.insecure_skip_verify = config_.InsecureSkipVerify;
      auto ctx = mnet::TlsContext::NewClient(opts);
      if (!ctx) return Fail(ctx.error());
      tls_ctx_ = *ctx;
    }
    return tls_ctx_;
  }

  Status haveLockEnsureConnection(const Context& ctx) SPEDRA_REQUIRES(lock_) {
    if (net_conn_) return {};
    if (auto err = ctx.Err()) return Fail(*err);
    mnet::DialOptions dial;
    if (ctx.HasDeadline()) {
      dial.timeout = std::max<std::chrono::nanoseconds>(ctx.Deadline() - Clock::now(), std::chrono::nanoseconds(1));
    }
    uint64_t closes = 0;
    {
      msync::MutexLock dialing(&dialingLock_);
      closes = closes_;
    }
    auto tcp = mnet::DialTCP(addr_, dial);
    if (!tcp) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(tcp.error());
    }
    {
      msync::MutexLock dialing(&dialingLock_);
      if (closes != closes_) {
        (void)(*tcp)->Close();  // given up: nothing to report
        return Fail(ClosedConnection());
      }
      dialing_ = *tcp;
    }
    cleanup::Cleanup dialed([this] {
      msync::MutexLock dialing(&dialingLock_);
      dialing_.reset();
    });
    // Only a latency setting: the connection works without it.
    (void)(*tcp)->SetNoDelay(true);
    mnet::ConnPtr conn = *tcp;
    // Closing a socket that is given up: its own failure changes nothing.
    auto drop = [](const mnet::ConnPtr& c) { (void)c->Close(); };
    if (config_.TLS) {
      auto tls_ctx = HaveLockTlsClientContext();
      if (!tls_ctx) {
        drop(conn);
        return Fail(tls_ctx.error());
      }
      auto host = mnet::SplitHostPort(addr_);
      std::string server_name = host ? host->first : addr_;
      auto tls = mnet::TlsConn::Client(conn, *tls_ctx, server_name);
      if (!tls) {
        drop(conn);
        return Fail(tls.error());
      }
      conn = *tls;
    }
    if (config_.OnTraffic) conn = std::make_shared<TrafficConn>(conn, config_.OnTraffic);
    // The set-up is bounded by the context: its deadline on the socket, its
    // cancellation closing the socket.
    conn->SetDeadline(ctx.Deadline() == Clock::time_point::max() ? mnet::kNoDeadline : ctx.Deadline());
    auto reg = ctx.OnCancel([conn, drop] { drop(conn); });
    auto fail = [&](Error err) -> Status {
      drop(conn);
      if (auto cerr = ctx.Err()) return Fail(*cerr);
      return Fail(std::move(err));
    };
    if (auto st = ClientHandshake(*conn); !st) return fail(st.error());
    if (!config_.Auth.empty()) {
      if (auto err = ctx.Err()) return fail(*err);
      Rpc::AuthRequest req;
      req.set_token(config_.Auth);
      // An owned frame: the caller's request frame sits in this thread's
      // reused buffer.
      auto seg = MakeSegment(Ider(), req, false);
      if (!seg) return fail(seg.error());
      auto frame = EncodeFrame(*seg);
      if (!frame) return fail(frame.error());
      if (auto st = conn->Write(*frame); !st) return fail(st.error());
      // Read without read-ahead: the reader thread takes over the socket.
      auto answer = ReadFrame(*conn, kMaxClientFrameSize);
      if (!answer) return fail(answer.error());
      Rpc::AuthResponse resp;
      if (auto st = UnpackPayload(*answer, resp); !st) return fail(st.error());
      if (resp.code() != 0) {
        return fail(merrors::Errorf("unexpected return code {} {}; expected OK {}", static_cast<int>(resp.code()),
                                    mtext::Quote(resp.details()), 0));
      }
    }
    reg = Context::Registration();
    if (ctx.Err()) return fail(*ctx.Err());
    conn->SetDeadline(mnet::kNoDeadline);

    const uint64_t generation = generation_ + 1;
    // Without its standby thread the socket is of no use: the set-up fails
    // and the next request tries again.
    auto socket = ClientSocket::Start(conn, kMaxClientFrameSize, [weak = weak_from_this(), generation] {
      if (auto self = weak.lock()) self->ReaderStopped(generation);
    });
    if (!socket) return fail(socket.error());
    net_conn_ = conn;
    socket_ = *socket;
    generation_ = generation;
    reader_stopped_ = false;
    return {};
  }

  const std::string addr_;
  const ConnConfig config_;

  msync::Mutex lock_;
  mnet::ConnPtr net_conn_ SPEDRA_GUARDED_BY(lock_);
  std::shared_ptr<ClientSocket> socket_ SPEDRA_GUARDED_BY(lock_);  // net_conn_'s streams and reading
  uint64_t generation_ SPEDRA_GUARDED_BY(lock_) = 0;               // of net_conn_; counts sockets opened
  bool reader_stopped_ SPEDRA_GUARDED_BY(lock_) = false;           // reading net_conn_ has failed
  std::shared_ptr<mnet::TlsContext> tls_ctx_ SPEDRA_GUARDED_BY(lock_);

  // Frames waiting for lock_ to be written; taken alone or after lock_.
  msync::Mutex queueLock_;
  std::vector<QueuedFrame*> queued_ SPEDRA_GUARDED_BY(queueLock_);

  // The TCP socket of a set-up in progress, and the count of Close calls;
  // taken after lock_ or alone, never before it.
  msync::Mutex dialingLock_;
  mnet::ConnPtr dialing_ SPEDRA_GUARDED_BY(dialingLock_);
  uint64_t closes_ SPEDRA_GUARDED_BY(dialingLock_) = 0;
};

GetContentReadCloser::~GetContentReadCloser() {
  (void)Close();  // always succeeds
  socket_->Recycle(std::move(segment_));
}

Result<size_t> GetContentReadCloser::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pending_.empty()) {
    if (!more_.load()) return Fail(Error(merrors::ErrEOF));
    Rpc::Segment seg;
    if (socket_->Receive(stream_, seg, Context::Background()) != ClientSocket::Got::kSegment) {
      return Fail(ClosedConnection());
    }
    if (!seg.continues()) {
      more_.store(false);
      Release();
    }
    socket_->Recycle(std::move(segment_));
    segment_ = std::move(seg);
    const std::string& url = segment_.payload().type_url();
    std::optional<ChunkView> chunk;
    if (url == TypeURL<Rpc::Chunk>()) chunk = DecodeChunkView(segment_.payload().value());
    if (chunk) {
      pending_ = chunk->value;
    } else {
      if (auto st = UnpackPayload(segment_, parsed_); !st) return Fail(st.error());
      pending_ = parsed_.value();
    }
    if (pending_.empty()) return 0;
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.remove_prefix(n);
  return n;
}

void GetContentReadCloser::Release() {
  if (!released_.exchange(true)) socket_->Remove(stream_);
}

Status GetContentReadCloser::Close() {
  more_.store(false);
  Release();
  return {};
}

class StandardConn : public Conn {
 public:
  StandardConn(std::string addr, ConnConfig config)
      : impl_(std::make_shared<ConnImpl>(std::move(addr), std::move(config))) {}
  // The reader thread holds the shared state; closing the socket ends it.
  ~StandardConn() override { impl_->Close(); }

  std::string Addr() const override { return impl_->addr(); }
  size_t RegisteredStreams() const { return impl_->RegisteredStreams(); }

  Status Close() override {
    impl_->Close();
    return {};
  }

  Status Delete(const Context& ctx, std::string_view nspace, std::string_view key) override {
    CacheServer::DeleteRequest req;
    req.set_nspace(std::string(nspace));
    req.set_key(std::string(key));
    auto resp = Exchange<CacheServer::DeleteResponse>(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->code() != 0) return Fail(CodeError(resp->code()));
    return {};
  }

  Status DeleteNamespace(const Context& ctx, std::string_view nspace) override {
    CacheServer::DeleteNamespaceRequest req;
    req.set_nspace(std::string(nspace));
    auto resp = Exchange<CacheServer::DeleteNamespaceResponse>(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->code() != 0) return Fail(CodeError(resp->code()));
    return {};
  }

  Result<GetResult> Get(const Context& ctx, std::string_view nspace, std::string_view key) override {
    CacheServer::GetRequest req;
    req.set_nspace(std::string(nspace));
    req.set_key(std::string(key));
    RequestStream rs;
    auto seg = FirstAnswer(ctx, rs, req);
    if (!seg) return Fail(seg.error());
    // The first piece is handed out in place when the answer is in the
    // plain form (almost always); otherwise from protobuf's decoding.
    std::optional<GetResponseView> view;
    const std::string& payload = seg->payload().value();
    if (seg->payload().type_url() == TypeURL<CacheServer::GetResponse>()) view = DecodeGetResponseView(payload);
    CacheServer::GetResponse resp;
    if (!view) {
      if (auto st = UnpackPayload(*seg, resp); !st) return Fail(st.error());
    } else {
      resp.set_code(static_cast<CacheServer::GetResponse::ReturnCode>(view->code));
      resp.set_size(view->size);
      resp.set_blobhash(view->blobHash);
    }
    switch (resp.code()) {
      case 0:
        break;
      case 2:
        return Fail(Error(ErrNamespaceNotFound));
      case 3:
        return Fail(Error(ErrKeyNotFound));
      default:
        return Fail(CodeError(resp.code()));
    }
    GetResult out;
    out.size = resp.size();
    out.blob_hash = resp.blobhash();
    const bool more = seg->continues();
    // The content reader owns the stream from here on.
    auto socket = std::move(rs.socket);
    if (view) {
      // An empty value points nowhere.
      const size_t at = view->value.empty() ? 0 : static_cast<size_t>(view->value.data() - payload.data());
      out.content = std::make_unique<GetContentReadCloser>(std::move(socket), rs.stream, std::move(*seg), at,
                                                           view->value.size(), more);
    } else {
      out.content =
          std::make_unique<GetContentReadCloser>(std::move(socket), rs.stream, std::move(*resp.mutable_value()), more);
    }
    return out;
  }

  Result<HeadResult> Head(const Context& ctx, std::string_view nspace, std::string_view key) override {
    CacheServer::HeadRequest req;
    req.set_nspace(std::string(nspace));
    req.set_key(std::string(key));
    auto resp = Exchange<CacheServer::HeadResponse>(ctx, req);
    if (!resp) return Fail(resp.error());
    switch (resp->code()) {
      case 0:
        return HeadResult{resp->size(), resp->blobhash()};
      case 2:
        return Fail(Error(ErrNamespaceNotFound));
      case 3:
        return Fail(Error(ErrKeyNotFound));
      default:
        return Fail(CodeError(resp->code()));
    }
  }

  Result<std::string> Info(const Context& ctx, std::string_view info) override {
    Rpc::InfoRequest req;
    req.set_info(std::string(info));
    auto resp = Exchange<Rpc::InfoResponse>(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->code() != 0) return Fail(CodeError(resp->code()));
    return std::move(*resp->mutable_info());
  }

  Result<std::vector<KeyTimestamp>> KeysSince(const Context& ctx, std::string_view nspace, std::string_view marker,
                                              const mtime::Time& since, int64_t count) override {
    CacheServer::KeysSinceRequest req;
    req.set_namespace_(std::string(nspace));
    req.set_marker(std::string(marker));
    req.set_timestampns(since.UnixNano());
    req.set_count(static_cast<uint32_t>(count));
    auto resp = Exchange<CacheServer::KeysSinceResponse>(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->code() != 0) return Fail(CodeError(resp->code()));
    if (resp->timestampnses_size() < resp->keys_size()) {
      return merrors::Failf("keys since answer holds {} keys but {} timestamps", resp->keys_size(),
                            resp->timestampnses_size());
    }
    std::vector<KeyTimestamp> out;
    out.reserve(resp->keys_size());
    for (int i = 0; i < resp->keys_size(); ++i) {
      out.push_back(KeyTimestamp{std::move(*resp->mutable_keys(i)), mtime::Unix(0, resp->timestampnses(i))});
    }
    return out;
  }

  Result<std::vector<std::string>> ListNamespaces(const Context& ctx, std::string_view marker, int64_t count) override {
    CacheServer::ListNamespacesRequest req;
    req.set_marker(std::string(marker));
    req.set_count(static_cast<uint32_t>(count));
    auto resp = Exchange<CacheServer::ListNamespacesResponse>(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->code() != 0) return Fail(CodeError(resp->code()));
    std::vector<std::string> out;
    out.reserve(resp->namespaces_size());
    for (auto& n : *resp->mutable_namespaces()) out.push_back(std::move(n));
    return out;
  }

  void Pull(const Context& ctx, const std::vector<std::string>& endpoints, const ReportCallback& callback) override {
    CacheServer::PullRequest req;
    for (const auto& e : endpoints) req.add_endpoints(e);
    Report<CacheServer::PullResponse>(ctx, req, callback);
  }

  void Push(const Context& ctx, std::string_view destination, const ReportCallback& callback) override {
    CacheServer::PushRequest req;
    req.set_destination(std::string(destination));
    Report<CacheServer::PushResponse>(ctx, req, callback);
  }

  Status Put(const Context& ctx, std::string_view nspace, std::string_view key, const mtime::Time& creation,
             uint64_t size, uint64_t blob_hash, mio::Reader& value) override;

 private:
  // One request's stream and the socket it is registered on, removed from
  // it when this goes (unless the socket was handed on).
  struct RequestStream {
    RequestStream() : stream(ClientSocket::NewStream(Ider(), kPerStreamBufferSize)) {}
    ~RequestStream() {
      if (socket) socket->Remove(stream);
    }
    RequestStream(const RequestStream&) = delete;
    RequestStream& operator=(const RequestStream&) = delete;
    uint32_t id() const { return stream->id; }
    ClientSocket::StreamPtr stream;
    std::shared_ptr<ClientSocket> socket;
  };

  // Waits for the stream's next segment, the end of the connection or the
  // end of the context, whichever comes first: a service that never
  // answers cannot hold the caller past its deadline. A segment that comes
  // after the context ended is dropped.
  static Result<Rpc::Segment> NextSegment(const Context& ctx, RequestStream& rs) {
    Rpc::Segment seg;
    const auto got = rs.socket->Receive(rs.stream, seg, ctx);
    if (auto err = ctx.Err()) return Fail(*err);
    if (got == ClientSocket::Got::kDone) return Fail(Error(ErrContextDeadlineExceeded));
    if (got != ClientSocket::Got::kSegment) return Fail(ClosedConnection());
    return seg;
  }

  // Sends a one-segment request on the stream and waits for its first
  // answer.
  Result<Rpc::Segment> FirstAnswer(const Context& ctx, RequestStream& rs, const google::protobuf::Message& req) {
    auto frame = EncodeMessageFrame(rs.id(), req, false);
    if (!frame) return Fail(frame.error());
    if (auto st = impl_->writeToConnection(ctx, rs.stream, *frame, &rs.socket); !st) return Fail(st.error());
    return NextSegment(ctx, rs);
  }

  template <typename Resp>
  Result<Resp> Exchange(const Context& ctx, const google::protobuf::Message& req) {
    RequestStream rs;
    auto seg = FirstAnswer(ctx, rs, req);
    if (!seg) return Fail(seg.error());
    Resp resp;
    auto st = UnpackPayload(*seg, resp);
    // The answer's buffers go back to the reader for its next frame.
    rs.socket->Recycle(std::move(*seg));
    if (!st) return Fail(st.error());
    return resp;
  }

  template <typename Resp>
  void Report(const Context& ctx, const google::protobuf::Message& req, const ReportCallback& callback) {
    RequestStream rs;
    auto seg = FirstAnswer(ctx, rs, req);
    if (!seg) return callback("", seg.error());
    for (bool first = true;; first = false) {
      Resp resp;
      if (auto st = UnpackPayload(*seg, resp); !st) {
        callback("", st.error());
        if (first) return;
      } else if (resp.code() != 0) {
        callback(resp.detail(), CodeError(resp.code()));
        if (first) return;
      } else {
        callback(resp.detail(), std::nullopt);
      }
      if (!seg->continues()) return;
      // Later lines may be far apart (a push reports every 15 s): the wait
      // is bounded by the context alone, and a connection that closes
      // before the last line is reported.
      auto next = NextSegment(ctx, rs);
      if (!next) return callback("", next.error());
      seg = std::move(*next);
    }
  }

  std::shared_ptr<ConnImpl> impl_;
};

Status StandardConn::Put(const Context& ctx, std::string_view nspace, std::string_view key, const mtime::Time& creation,
                         uint64_t size, uint64_t blob_hash, mio::Reader& value) {
  RequestStream rs;
  const uint32_t id = rs.id();

  // Pieces are read into a buffer kept per thread and go to the socket
  // from there, between their frames' heads and tails: the piece is not
  // copied on its way out. Up to kPiecesPerWrite of them are read before
  // they are written together, in one write.
  thread_local std::string pieces;
  thread_local std::vector<PieceFrame> frames(kPiecesPerWrite);
  std::array<std::string_view, 3 * kPiecesPerWrite> parts;
  // Expiration and retention stay 0.
  auto putFrame = [&](PieceFrame& out, std::string_view piece, uint64_t hash, bool continues) {
    PutRequestView req;
    req.nspace = nspace;
    req.key = key;
    req.size = size;
    req.value = piece;
    req.checksum = CRC32(piece);
    req.creation = creation.Unix();
    req.creationNS = creation.UnixNano();
    req.blobHash = hash;
    return EncodePutRequestFrameAround(out, id, req, continues);
  };
  auto chunkFrame = [&](PieceFrame& out, std::string_view piece, uint64_t offset, uint64_t hash, bool continues) {
    return EncodeChunkFrameAround(out, id, ChunkView{offset, piece, CRC32(piece), hash}, continues);
  };
  // The parts of frames [0, n) around their pieces.
  auto partsOf = [&](const std::string_view* piece, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      parts[3 * i] = frames[i].head;
      parts[3 * i + 1] = piece[i];
      parts[3 * i + 2] = frames[i].tail;
    }
    return std::span<const std::string_view>(parts.data(), 3 * n);
  };
  const Error tooLong = merrors::Errorf("proto.Marshal error: {}", "segment too long");

  // Waits for the answer or the end of the context, whichever comes first.
  auto await_answer = [&]() -> Result<Rpc::Segment> {
    Rpc::Segment seg;
    const auto got = rs.socket->Receive(rs.stream, seg, ctx);
    if (got == ClientSocket::Got::kSegment) return seg;
    if (ctx.Done() || got == ClientSocket::Got::kDone) return Fail(PutContextError(ctx));
    return Fail(ClosedConnection());
  };

  std::optional<Rpc::Segment> answer;
  if (size <= maxSegmentValueSize) {
    if (pieces.size() < size) pieces.resize(size);
    const std::string_view piece(pieces.data(), size);
    if (auto st = ReadFullFrom(value, std::span<char>(pieces.data(), size)); !st) return st;
    if (auto err = ctx.Err()) return Fail(*err);
    if (!putFrame(frames[0], piece, blob_hash, false)) return Fail(tooLong);
    if (auto st = impl_->writeToConnection(ctx, rs.stream, partsOf(&piece, 1), &rs.socket); !st) return st;
    auto seg = await_answer();
    if (!seg) return Fail(seg.error());
    answer = std::move(*seg);
  } else {
    uint64_t offset = 0;  // bytes written
    uint64_t generation = 0;
    // Leaving after the first piece went out, before the last: the service
    // would wait for pieces that never come, so the socket goes.
    auto abandon = [&](Error err) -> Status {
      if (generation != 0) impl_->DisconnectGeneration(generation);
      return Fail(std::move(err));
    };
    std::array<std::string_view, kPiecesPerWrite> piece;
    while (offset < size) {
      if (rs.socket) {
        Rpc::Segment seg;
        const auto got = rs.socket->Look(rs.stream, seg);
        if (got == ClientSocket::Got::kSegment) {
          answer = std::move(seg);
          break;
        }
        if (got == ClientSocket::Got::kClosed) return abandon(ClosedConnection());
      }
      if (ctx.Done()) return abandon(PutContextError(ctx));
      // Each Read gives one piece, as much as it returns.
      const size_t room = static_cast<size_t>(std::min<uint64_t>(kPiecesPerWrite * maxSegmentValueSize, size - offset));
      // Never shrunk: growing a string again would clear the bytes first.
      if (pieces.size() < room) pieces.resize(room);
      size_t n = 0;       // pieces read
      size_t filled = 0;  // bytes read into `pieces`
      while (n < kPiecesPerWrite && filled < room) {
        const size_t want = std::min(maxSegmentValueSize, room - filled);
        auto got = value.Read(std::span<char>(pieces.data() + filled, want));
        if (!got) {
          if (mio::IsEOF(got.error())) {
            return abandon(offset + filled == 0 ? Error(merrors::ErrEOF) : Error(merrors::ErrUnexpectedEOF));
          }
          return abandon(got.error());
        }
        if (*got == 0) continue;
        piece[n++] = std::string_view(pieces.data() + filled, *got);
        filled += *got;
      }
      const bool first = offset == 0;
      uint64_t at = offset;
      for (size_t i = 0; i < n; ++i) {
        const bool last = at + piece[i].size() >= size;
        const bool ok = at == 0 ? putFrame(frames[i], piece[i], kSplitBlobHashPlaceholder, true)
                                : chunkFrame(frames[i], piece[i], at, last ? blob_hash : 0, !last);
        if (!ok) return abandon(tooLong);
        at += piece[i].size();
      }
      if (first) {
        if (auto st = impl_->writeToConnection(ctx, rs.stream, partsOf(piece.data(), n), &rs.socket, &generation);
            !st) {
          return abandon(st.error());
        }
      } else {
        if (auto st = impl_->WriteOnGeneration(generation, partsOf(piece.data(), n)); !st) return Fail(st.error());
      }
      offset = at;
    }
    if (!answer) {
      auto seg = await_answer();
      if (!seg) return Fail(seg.error());
      answer = std::move(*seg);
    }
  }
  CacheServer::PutResponse resp;
  if (auto st = UnpackPayload(*answer, resp); !st) return Fail(st.error());
  if (resp.code() == 0) return {};
  if (resp.code() == 2) return Fail(Error(ErrSuperceded));
  return Fail(CodeError(resp.code()));
}

}  // namespace

size_t RegisteredStreamsForTesting(const Conn& conn) {
  auto* c = dynamic_cast<const StandardConn*>(&conn);
  return c != nullptr ? c->RegisteredStreams() : 0;
}

std::shared_ptr<Conn> NewStandardConn(std::string addr, ConnConfig config) {
  return std::make_shared<StandardConn>(std::move(addr), std::move(config));
}

}  // namespace spedra::pb
