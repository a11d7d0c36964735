#include "pkg/pb/conn.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "pkg/mchan/chan.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/mtext/quote.h"
#include "pkg/pb/conn_frame.h"
#include "pkg/pb/piece_codec.h"

namespace spedra::pb {
namespace {

using merrors::Error;
using merrors::Fail;
using merrors::Result;
using merrors::Status;
using Clock = std::chrono::steady_clock;
using SegmentChan = mchan::Chan<Rpc::Segment>;

constexpr size_t kPerStreamBufferSize = 16;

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

// Reads a connection through a buffer, so that the reader thread takes
// several small frames per system call. Only Read is meant to be used.
class BufferedReader : public mnet::Conn {
 public:
  // Small, so that most of a piece's body is read straight into the frame
  // buffer instead of being copied through this one.
  explicit BufferedReader(mnet::ConnPtr conn) : conn_(std::move(conn)), buf_(16 << 10, '\0') {}

  Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return 0;
    if (pos_ == end_) {
      // Large reads (a piece's body) go straight to the caller's buffer.
      if (out.size() >= kDirectRead) return conn_->Read(out);
      auto n = conn_->Read(std::span<char>(buf_.data(), buf_.size()));
      if (!n) return n;
      if (*n == 0) return 0;
      pos_ = 0;
      end_ = *n;
    }
    size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::string_view data) override { return conn_->Write(data); }
  Status Shutdown() override { return conn_->Shutdown(); }
  Status Close() override { return conn_->Close(); }
  mnet::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  mnet::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(mnet::Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(mnet::Deadline d) override { conn_->SetWriteDeadline(d); }

 private:
  static constexpr size_t kDirectRead = 8 << 10;
  mnet::ConnPtr conn_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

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

class ConnImpl;

// The content reader of a successful Get. The stream stays registered
// until the last piece has been taken or the reader is closed. Pieces are
// handed out from the segment they came in, without copying them first.
class GetContentReadCloser : public mio::ReadCloser {
 public:
  // `more`: further segments are due on the stream.
  GetContentReadCloser(std::shared_ptr<ConnImpl> conn, uint32_t id, std::string value,
                       std::shared_ptr<SegmentChan> chan, bool more)
      : conn_(std::move(conn)),
        id_(id),
        first_(std::move(value)),
        pending_(first_),
        chan_(std::move(chan)),
        more_(more) {}
  // The first value is the `size` bytes at `at` of the first answer's
  // payload, handed out from that segment.
  GetContentReadCloser(std::shared_ptr<ConnImpl> conn, uint32_t id, Rpc::Segment first, size_t at, size_t size,
                       std::shared_ptr<SegmentChan> chan, bool more)
      : conn_(std::move(conn)),
        id_(id),
        segment_(std::move(first)),
        pending_(std::string_view(segment_.payload().value()).substr(at, size)),
        chan_(std::move(chan)),
        more_(more) {}
  ~GetContentReadCloser() override;

  Result<size_t> Read(std::span<char> buf) override;
  Status Close() override;

 private:
  void Release();

  std::shared_ptr<ConnImpl> conn_;
  uint32_t id_;
  std::string first_;                  // the first answer's value, when decoded by protobuf
  Rpc::Segment segment_;               // the segment whose piece is being handed out
  Rpc::Chunk parsed_;                  // its decoded form when it is not in the plain one
  std::string_view pending_;           // bytes not yet handed out, in first_, segment_ or parsed_
  std::shared_ptr<SegmentChan> chan_;  // null once the stream is released
  bool more_;                          // the stream's queue still has segments due
};

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::string addr, ConnConfig config) : addr_(std::move(addr)), config_(std::move(config)) {}

  const std::string& addr() const { return addr_; }

  // Gives a consumed segment's buffers back to the reader.
  void RecycleSegment(Rpc::Segment&& segment) { recycled_.Give(std::move(segment)); }

  size_t RegisteredStreams() {
    std::lock_guard lock(lock_);
    return segment_chans_.size();
  }

  void Close() {
    std::lock_guard lock(lock_);
    haveLockCloseConnection();
  }

  // Removes a stream (when it is still the one registered under `id`) and
  // closes its queue, so that a reader thread waiting to hand it a segment
  // drops the segment instead.
  void RemoveStream(uint32_t id, const std::shared_ptr<SegmentChan>& chan) {
    {
      std::lock_guard lock(lock_);
      auto it = segment_chans_.find(id);
      if (it != segment_chans_.end() && it->second.chan == chan) segment_chans_.erase(it);
    }
    chan->Close();
  }

  // Registers the stream, makes sure a socket is up and writes one frame.
  // Once the frame is out, *written holds the generation of the socket it
  // went on (also when the context ended right after).
  Status writeToConnection(const Context& ctx, uint32_t id, const std::shared_ptr<SegmentChan>& chan,
                           std::string_view frame, uint64_t* written = nullptr) {
    std::lock_guard lock(lock_);
    segment_chans_[id] = Stream{chan, 0};
    if (auto st = haveLockEnsureConnection(ctx); !st) return st;
    segment_chans_[id].generation = generation_;
    if (auto err = ctx.Err()) return Fail(*err);
    const uint64_t generation = generation_;
    if (auto st = haveLockWrite(frame); !st) return st;
    if (written != nullptr) *written = generation;
    if (auto err = ctx.Err()) return Fail(*err);
    return {};
  }

  // A later frame of a stream that is already registered: it must go on the
  // socket that carried the stream's first frame.
  Status writeOnGeneration(uint64_t generation, std::string_view frame) {
    std::lock_guard lock(lock_);
    if (!net_conn_ || generation_ != generation) return Fail(ClosedConnection());
    return haveLockWrite(frame);
  }

  // Drops the socket when it is still the given one (an abandoned put).
  void DisconnectGeneration(uint64_t generation) {
    std::lock_guard lock(lock_);
    if (net_conn_ && generation_ == generation) haveLockCloseConnection();
  }

 private:
  struct Stream {
    std::shared_ptr<SegmentChan> chan;
    uint64_t generation;  // socket the stream's request went on; 0 before
  };

  Status haveLockWrite(std::string_view frame) {
    if (reader_stopped_) {
      haveLockCloseConnection();
      return Fail(mnet::ClosedError("write tcp " + addr_));
    }
    if (auto st = net_conn_->Write(frame); !st) {
      haveLockCloseConnection();
      return st;
    }
    return {};
  }

  // Called with lock_ held.
  void haveLockCloseConnection() {
    if (!net_conn_) return;
    (void)net_conn_->Close();
    net_conn_done_->Set();
    // Wake every exchange of this socket now; a reader thread stuck handing
    // a segment to a full queue would otherwise hold them up.
    haveLockFailStreams(generation_);
    net_conn_.reset();
    net_conn_done_.reset();
  }

  void haveLockFailStreams(uint64_t generation) {
    for (auto it = segment_chans_.begin(); it != segment_chans_.end();) {
      if (it->second.generation == generation) {
        it->second.chan->Close();
        it = segment_chans_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Result<std::shared_ptr<mnet::TlsContext>> TlsClientContext() {
    if (!tls_ctx_) {
      mnet::TlsClientOptions opts;
      opts.insecure_skip_verify = config_.InsecureSkipVerify;
      auto ctx = mnet::TlsContext::NewClient(opts);
      if (!ctx) return Fail(ctx.error());
      tls_ctx_ = *ctx;
    }
    return tls_ctx_;
  }

  // Called with lock_ held.
  Status haveLockEnsureConnection(const Context& ctx) {
    if (net_conn_) return {};
    if (auto err = ctx.Err()) return Fail(*err);
    mnet::DialOptions dial;
    if (ctx.HasDeadline()) {
      dial.timeout = std::max<std::chrono::nanoseconds>(ctx.Deadline() - Clock::now(), std::chrono::nanoseconds(1));
    }
    auto tcp = mnet::DialTCP(addr_, dial);
    if (!tcp) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(tcp.error());
    }
    (void)(*tcp)->SetNoDelay(true);
    mnet::ConnPtr conn = *tcp;
    if (config_.TLS) {
      auto tls_ctx = TlsClientContext();
      if (!tls_ctx) {
        (void)conn->Close();
        return Fail(tls_ctx.error());
      }
      auto host = mnet::SplitHostPort(addr_);
      std::string server_name = host ? host->first : addr_;
      auto tls = mnet::TlsConn::Client(conn, *tls_ctx, server_name);
      if (!tls) {
        (void)conn->Close();
        return Fail(tls.error());
      }
      conn = *tls;
    }
    // The set-up is bounded by the context: its deadline on the socket, its
    // cancellation closing the socket.
    conn->SetDeadline(ctx.Deadline() == Clock::time_point::max() ? mnet::kNoDeadline : ctx.Deadline());
    auto reg = ctx.OnCancel([conn] { (void)conn->Close(); });
    auto fail = [&](Error err) -> Status {
      (void)conn->Close();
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

    net_conn_ = conn;
    net_conn_done_ = std::make_shared<mchan::Event>();
    ++generation_;
    reader_stopped_ = false;
    std::thread(&ConnImpl::readerTask, shared_from_this(), conn, net_conn_done_, generation_).detach();
    return {};
  }

  // One per socket: hands every segment to its stream until the socket
  // fails or is closed.
  void readerTask(mnet::ConnPtr conn, std::shared_ptr<mchan::Event> done, uint64_t generation) {
    BufferedReader reader(conn);
    std::string body;
    while (!done->IsSet()) {
      Rpc::Segment seg = recycled_.Take();
      if (!ReadSegmentReusing(reader, body, kMaxClientFrameSize, seg)) break;
      std::shared_ptr<SegmentChan> chan;
      {
        std::lock_guard lock(lock_);
        auto it = segment_chans_.find(seg.id());
        if (it != segment_chans_.end() && it->second.generation == generation) chan = it->second.chan;
      }
      // A removed stream's queue is closed, so this never waits on it.
      if (chan) (void)chan->Send(std::move(seg));
    }
    std::lock_guard lock(lock_);
    if (net_conn_ == conn && generation_ == generation) {
      // Only the owner closes the socket (under this lock); the reader just
      // stops it, so the next write fails and disconnects.
      reader_stopped_ = true;
      conn->SetWriteDeadline(mnet::Conn::After(std::chrono::seconds(1)));
      (void)conn->Shutdown();
    }
    haveLockFailStreams(generation);
  }

  const std::string addr_;
  const ConnConfig config_;
  SegmentPool recycled_;  // segments the reader decodes frames into

  std::mutex lock_;  // guards every field below
  mnet::ConnPtr net_conn_;
  std::shared_ptr<mchan::Event> net_conn_done_;
  uint64_t generation_ = 0;      // of net_conn_; counts sockets opened
  bool reader_stopped_ = false;  // net_conn_'s reader has ended
  std::unordered_map<uint32_t, Stream> segment_chans_;
  std::shared_ptr<mnet::TlsContext> tls_ctx_;
};

GetContentReadCloser::~GetContentReadCloser() {
  (void)Close();
  conn_->RecycleSegment(std::move(segment_));
}

Result<size_t> GetContentReadCloser::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pending_.empty()) {
    if (!more_ || !chan_) return Fail(Error(merrors::ErrEOF));
    auto seg = chan_->Recv();
    if (!seg) return Fail(ClosedConnection());
    if (!seg->continues()) {
      more_ = false;
      Release();
    }
    conn_->RecycleSegment(std::move(segment_));
    segment_ = std::move(*seg);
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
  if (!chan_) return;
  conn_->RemoveStream(id_, chan_);
  chan_.reset();
}

Status GetContentReadCloser::Close() {
  more_ = false;
  Release();
  return {};
}

class standardConn : public Conn {
 public:
  standardConn(std::string addr, ConnConfig config)
      : impl_(std::make_shared<ConnImpl>(std::move(addr), std::move(config))) {}
  // The reader thread holds the shared state; closing the socket ends it.
  ~standardConn() override { impl_->Close(); }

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
    const uint32_t id = Ider();
    auto chan = std::make_shared<SegmentChan>(kPerStreamBufferSize);
    auto seg = FirstAnswer(ctx, id, chan, req);
    if (!seg) {
      impl_->RemoveStream(id, chan);
      return Fail(seg.error());
    }
    // The first piece is handed out in place when the answer is in the
    // plain form (almost always); otherwise from protobuf's decoding.
    std::optional<GetResponseView> view;
    const std::string& payload = seg->payload().value();
    if (seg->payload().type_url() == TypeURL<CacheServer::GetResponse>()) view = DecodeGetResponseView(payload);
    CacheServer::GetResponse resp;
    if (!view) {
      if (auto st = UnpackPayload(*seg, resp); !st) {
        impl_->RemoveStream(id, chan);
        return Fail(st.error());
      }
    } else {
      resp.set_code(static_cast<CacheServer::GetResponse::ReturnCode>(view->code));
      resp.set_size(view->size);
      resp.set_blobhash(view->blobHash);
    }
    switch (resp.code()) {
      case 0:
        break;
      case 2:
        impl_->RemoveStream(id, chan);
        return Fail(Error(ErrNamespaceNotFound));
      case 3:
        impl_->RemoveStream(id, chan);
        return Fail(Error(ErrKeyNotFound));
      default:
        impl_->RemoveStream(id, chan);
        return Fail(CodeError(resp.code()));
    }
    GetResult out;
    out.size = resp.size();
    out.blob_hash = resp.blobhash();
    const bool more = seg->continues();
    if (view) {
      // An empty value points nowhere.
      const size_t at = view->value.empty() ? 0 : static_cast<size_t>(view->value.data() - payload.data());
      out.content =
          std::make_unique<GetContentReadCloser>(impl_, id, std::move(*seg), at, view->value.size(), chan, more);
    } else {
      out.content = std::make_unique<GetContentReadCloser>(impl_, id, std::move(*resp.mutable_value()), chan, more);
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
  // Sends a one-segment request on stream `id` and waits for its first
  // answer, the end of the connection or the end of the context, whichever
  // comes first: a service that never answers cannot hold the caller past
  // its deadline. An answer that comes after the context ended is dropped
  // (the caller removes the stream).
  Result<Rpc::Segment> FirstAnswer(const Context& ctx, uint32_t id, const std::shared_ptr<SegmentChan>& chan,
                                   const google::protobuf::Message& req) {
    auto frame = EncodeMessageFrame(id, req, false);
    if (!frame) return Fail(frame.error());
    if (auto st = impl_->writeToConnection(ctx, id, chan, *frame); !st) return Fail(st.error());
    // Cancelling closes the queue, which wakes the wait below.
    auto reg = ctx.OnCancel([&chan] { chan->Close(); });
    std::optional<Rpc::Segment> seg;
    const auto status = chan->RecvUntil(seg, ctx.Deadline());
    if (auto err = ctx.Err()) return Fail(*err);
    if (status == mchan::RecvStatus::kTimeout) return Fail(Error(ErrContextDeadlineExceeded));
    if (status != mchan::RecvStatus::kOk) return Fail(ClosedConnection());
    return std::move(*seg);
  }

  template <typename Resp>
  Result<Resp> Exchange(const Context& ctx, const google::protobuf::Message& req) {
    const uint32_t id = Ider();
    auto chan = std::make_shared<SegmentChan>(kPerStreamBufferSize);
    auto seg = FirstAnswer(ctx, id, chan, req);
    impl_->RemoveStream(id, chan);
    if (!seg) return Fail(seg.error());
    Resp resp;
    if (auto st = UnpackPayload(*seg, resp); !st) return Fail(st.error());
    return resp;
  }

  template <typename Resp>
  void Report(const Context& ctx, const google::protobuf::Message& req, const ReportCallback& callback) {
    const uint32_t id = Ider();
    auto chan = std::make_shared<SegmentChan>(kPerStreamBufferSize);
    struct Release {
      ConnImpl* impl;
      uint32_t id;
      const std::shared_ptr<SegmentChan>& chan;
      ~Release() { impl->RemoveStream(id, chan); }
    } release{impl_.get(), id, chan};
    auto seg = FirstAnswer(ctx, id, chan, req);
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
      auto next = chan->Recv();
      if (!next) return;
      seg = std::move(*next);
    }
  }

  std::shared_ptr<ConnImpl> impl_;
};

Status standardConn::Put(const Context& ctx, std::string_view nspace, std::string_view key, const mtime::Time& creation,
                         uint64_t size, uint64_t blob_hash, mio::Reader& value) {
  const uint32_t id = Ider();
  auto chan = std::make_shared<SegmentChan>(kPerStreamBufferSize);
  struct Release {
    ConnImpl* impl;
    uint32_t id;
    const std::shared_ptr<SegmentChan>& chan;
    ~Release() { impl->RemoveStream(id, chan); }
  } release{impl_.get(), id, chan};

  // A piece is read into a buffer kept per thread and encoded straight into
  // a frame buffer kept per thread: one copy of the piece on its way out.
  thread_local std::string piece;
  thread_local std::string frame;
  // PutRequest: 1 nspace, 2 key, 3 size, 4 value, 5 checksum, 6
  // expiration, 7 retention, 8 creation, 9 creationNS, 10 expirationNS, 11
  // blobHash; expiration and retention stay 0.
  std::string header;
  AppendBytesField(header, 1, nspace);
  AppendBytesField(header, 2, key);
  AppendVarintField(header, 3, size);
  auto putFrame = [&](uint64_t hash, bool continues) {
    std::string trailer;
    AppendVarintField(trailer, 5, CRC32(piece));
    AppendVarintField(trailer, 8, static_cast<uint64_t>(creation.Unix()));
    AppendVarintField(trailer, 9, static_cast<uint64_t>(creation.UnixNano()));
    AppendVarintField(trailer, 11, hash);
    return EncodePieceFrame(frame, id, TypeURL<CacheServer::PutRequest>(), header, 4, piece, trailer, continues);
  };
  // Chunk: 1 offset, 2 value, 3 checksum, 4 blobHash.
  auto chunkFrame = [&](uint64_t offset, uint64_t hash, bool continues) {
    std::string before, after;
    AppendVarintField(before, 1, offset);
    AppendVarintField(after, 3, CRC32(piece));
    AppendVarintField(after, 4, hash);
    return EncodePieceFrame(frame, id, TypeURL<Rpc::Chunk>(), before, 2, piece, after, continues);
  };
  const Error tooLong = merrors::Errorf("proto.Marshal error: {}", "segment too long");

  // Waits for the answer or the end of the context, whichever comes first.
  auto await_answer = [&]() -> Result<Rpc::Segment> {
    auto reg = ctx.OnCancel([&chan] { chan->Close(); });
    std::optional<Rpc::Segment> seg;
    auto status = chan->RecvUntil(seg, ctx.Deadline());
    if (status == mchan::RecvStatus::kOk) return std::move(*seg);
    if (ctx.Done()) return Fail(PutContextError(ctx));
    if (status == mchan::RecvStatus::kTimeout) return Fail(PutContextError(ctx));
    return Fail(ClosedConnection());
  };

  std::optional<Rpc::Segment> answer;
  if (size <= maxSegmentValueSize) {
    piece.resize(size);
    if (auto st = ReadFullFrom(value, std::span<char>(piece.data(), piece.size())); !st) return st;
    if (auto err = ctx.Err()) return Fail(*err);
    if (!putFrame(blob_hash, false)) return Fail(tooLong);
    if (auto st = impl_->writeToConnection(ctx, id, chan, frame); !st) return st;
    auto seg = await_answer();
    if (!seg) return Fail(seg.error());
    answer = std::move(*seg);
  } else {
    uint64_t offset = 0;
    uint64_t generation = 0;
    // Leaving after the first piece went out, before the last: the service
    // would wait for pieces that never come, so the socket goes.
    auto abandon = [&](Error err) -> Status {
      if (generation != 0) impl_->DisconnectGeneration(generation);
      return Fail(std::move(err));
    };
    while (offset < size) {
      if (auto seg = chan->TryRecv()) {
        answer = std::move(*seg);
        break;
      }
      if (chan->Closed()) return abandon(ClosedConnection());
      if (ctx.Done()) return abandon(PutContextError(ctx));
      const size_t want = static_cast<size_t>(std::min<uint64_t>(maxSegmentValueSize, size - offset));
      piece.resize(want);
      auto n = value.Read(std::span<char>(piece.data(), want));
      if (!n) {
        if (mio::IsEOF(n.error())) {
          return abandon(offset == 0 ? Error(merrors::ErrEOF) : Error(merrors::ErrUnexpectedEOF));
        }
        return abandon(n.error());
      }
      if (*n == 0) continue;
      piece.resize(*n);
      if (offset == 0) {
        if (!putFrame(kSplitBlobHashPlaceholder, true)) return Fail(tooLong);
        if (auto st = impl_->writeToConnection(ctx, id, chan, frame, &generation); !st) {
          return abandon(st.error());
        }
      } else {
        const bool last = offset + *n >= size;
        if (!chunkFrame(offset, last ? blob_hash : 0, !last)) return abandon(tooLong);
        if (auto st = impl_->writeOnGeneration(generation, frame); !st) return Fail(st.error());
      }
      offset += *n;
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
  auto* c = dynamic_cast<const standardConn*>(&conn);
  return c != nullptr ? c->RegisteredStreams() : 0;
}

std::shared_ptr<Conn> NewStandardConn(std::string addr, ConnConfig config) {
  return std::make_shared<standardConn>(std::move(addr), std::move(config));
}

}  // namespace spedra::pb
