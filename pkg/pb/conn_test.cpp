#include "pkg/pb/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/msync/thread.h"
#include "pkg/pb/wire.h"

namespace spedra::pb {
namespace {

using namespace std::chrono_literals;

// A scripted service: it answers the preamble with a chosen text and hands
// every later frame to a handler on its connection's read thread.
class FakeService {
 public:
  struct Peer {
    mnet::ConnPtr conn;
    std::mutex write_mu;
    void Send(uint32_t id, const google::protobuf::Message& msg, bool continues = false) {
      auto seg = MakeSegment(id, msg, continues);
      ASSERT_TRUE(seg);
      SendSegment(*seg);
    }
    void SendSegment(const Rpc::Segment& seg) {
      std::lock_guard lock(write_mu);
      (void)WriteFrame(*conn, seg);
    }
    void SendRaw(std::string_view bytes) {
      std::lock_guard lock(write_mu);
      (void)conn->Write(bytes);
    }
  };
  using Handler = std::function<void(Peer&, const Rpc::Segment&)>;

  // With `tls`, every connection is served inside TLS.
  explicit FakeService(std::shared_ptr<mnet::TlsContext> tls = nullptr) : tls_(std::move(tls)) {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeService() {
    (void)listener_->Close();
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& p : peers_) (void)p->conn->Close();
    }
    for (auto& t : threads_) t.join();
  }

  std::string Addr() const { return listener_->Addr()->String(); }
  void SetPreambleAnswer(std::string bytes) {
    std::lock_guard lock(mu_);
    preamble_answer_ = std::move(bytes);
  }
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Segments received so far, across connections, in arrival order.
  std::vector<Rpc::Segment> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Number of connections whose reading has ended (peer closed or failed).
  int Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool WaitEnded(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
  }
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }
  // Closes every open connection from the service's side.
  void DropConnections() {
    std::lock_guard lock(mu_);
    for (auto& p : peers_) (void)p->conn->Close();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      auto peer = std::make_shared<Peer>();
      peer->conn = *c;
      std::lock_guard lock(mu_);
      ++accepted_;
      peers_.push_back(peer);
      threads_.emplace_back([this, peer] { Serve(peer); });
    }
  }

  void Serve(const std::shared_ptr<Peer>& peer) {
    if (tls_) {
      auto t = mnet::TlsConn::Server(peer->conn, tls_);
      if (t && (*t)->Handshake()) {
        std::lock_guard lock(mu_);
        server_names_.push_back((*t)->ServerName());
        peer->conn = *t;
      } else {
        (void)peer->conn->Close();
      }
    }
    char preamble[PreambleLen];
    std::string answer;
    {
      std::lock_guard lock(mu_);
      answer = preamble_answer_;
    }
    if (peer->conn->ReadFull(preamble) && peer->conn->Write(answer)) {
      for (;;) {
        auto seg = ReadFrame(*peer->conn, 64u << 20);
        if (!seg) break;
        Handler h;
        {
          std::lock_guard lock(mu_);
          received_.push_back(*seg);
          h = handler_;
        }
        cv_.notify_all();
        if (h) h(*peer, *seg);
      }
    }
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }

  std::shared_ptr<mnet::TlsContext> tls_;
  std::shared_ptr<mnet::TCPListener> listener_;
  std::thread accept_thread_;

 public:
  std::vector<std::string> ServerNames() {
    std::lock_guard lock(mu_);
    return server_names_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::vector<std::string> server_names_;
  std::condition_variable cv_;
  std::string preamble_answer_ = std::string(PreambleAnswer("OK").data(), PreambleLen);
  Handler handler_;
  int accepted_ = 0;
  int ended_ = 0;
  std::vector<Rpc::Segment> received_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;
};

// A reader over a string (the value of a Put).
class StringSource : public mio::Reader {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

merrors::Result<std::string> ReadAllOf(mio::Reader& r) {
  std::string out;
  char buf[5];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (mio::IsEOF(n.error())) return out;
      return merrors::Fail(n.error());
    }
    out.append(buf, *n);
  }
}

std::string PayloadURL(const Rpc::Segment& seg) { return seg.payload().type_url(); }

template <typename M>
M Decode(const Rpc::Segment& seg) {
  M m;
  EXPECT_TRUE(UnpackExact(seg.payload(), &m)) << seg.payload().type_url();
  return m;
}

// A reader over generated bytes that hands out at most `step` per read and
// counts what it gave.
class PatternReader : public mio::Reader {
 public:
  PatternReader(uint64_t size, size_t step) : size_(size), step_(step) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= size_) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    size_t n = std::min<uint64_t>({buf.size(), step_, size_ - pos_});
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + i) * 7 + 3);
    pos_ += n;
    return n;
  }
  uint64_t given() const { return pos_; }
  static std::string Bytes(uint64_t from, uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 + 3);
    return s;
  }

 private:
  uint64_t size_;
  size_t step_;
  uint64_t pos_ = 0;
};

// Answers every request with a fixed code of its own response type.
void AnswerWithCode(FakeService::Peer& peer, const Rpc::Segment& seg, int code) {
  const std::string url = PayloadURL(seg);
  const uint32_t id = seg.id();
  if (url == TypeURL<CacheServer::HeadRequest>()) {
    CacheServer::HeadResponse r;
    r.set_code(static_cast<CacheServer::HeadResponse::ReturnCode>(code));
    r.set_size(code == 0 ? 5 : 0);
    r.set_blobhash(code == 0 ? 77 : 0);
    peer.Send(id, r);
  } else if (url == TypeURL<CacheServer::GetRequest>()) {
    CacheServer::GetResponse r;
    r.set_code(static_cast<CacheServer::GetResponse::ReturnCode>(code));
    if (code == 0) {
      r.set_size(5);
      r.set_value("hello");
      r.set_blobhash(77);
    }
    peer.Send(id, r);
  } else if (url == TypeURL<CacheServer::PutRequest>()) {
    if (seg.continues()) return;  // answered at the last chunk
    CacheServer::PutResponse r;
    r.set_code(static_cast<CacheServer::PutResponse::ReturnCode>(code));
    peer.Send(id, r);
  } else if (url == TypeURL<CacheServer::DeleteRequest>()) {
    CacheServer::DeleteResponse r;
    r.set_code(static_cast<CacheServer::DeleteResponse::ReturnCode>(code));
    peer.Send(id, r);
  } else if (url == TypeURL<CacheServer::DeleteNamespaceRequest>()) {
    CacheServer::DeleteNamespaceResponse r;
    r.set_code(static_cast<CacheServer::DeleteNamespaceResponse::ReturnCode>(code));
    peer.Send(id, r);
  } else if (url == TypeURL<CacheServer::ListNamespacesRequest>()) {
    CacheServer::ListNamespacesResponse r;
    r.set_code(static_cast<CacheServer::ListNamespacesResponse::ReturnCode>(code));
    if (code == 0) {
      r.add_namespaces("a");
      r.add_namespaces("b");
    }
    peer.Send(id, r);
  } else if (url == TypeURL<CacheServer::KeysSinceRequest>()) {
    CacheServer::KeysSinceResponse r;
    r.set_code(static_cast<CacheServer::KeysSinceResponse::ReturnCode>(code));
    peer.Send(id, r);
  } else if (url == TypeURL<Rpc::InfoRequest>()) {
    Rpc::InfoResponse r;
    r.set_code(static_cast<Rpc::InfoResponse::ReturnCode>(code));
    r.set_info("{}");
    peer.Send(id, r);
  }
}

// What an operation gave: no error, or the error's text and whether it is
// one of the sentinels.
struct Outcome {
  std::optional<merrors::Error> err;
};

Outcome RunOp(Conn& c, const std::string& op) {
  Context ctx;
  auto status = [](auto r) -> Outcome {
    if (r) return {};
    return {r.error()};
  };
  if (op == "head") return status(c.Head(ctx, "ns", "k"));
  if (op == "get") return status(c.Get(ctx, "ns", "k"));
  if (op == "delete") return status(c.Delete(ctx, "ns", "k"));
  if (op == "delete_namespace") return status(c.DeleteNamespace(ctx, "ns"));
  if (op == "list_namespaces") return status(c.ListNamespaces(ctx, "", 10));
  if (op == "keys_since") return status(c.KeysSince(ctx, "ns", "", mtime::Unix(0, 0), 10));
  if (op == "info") return status(c.Info(ctx, "{}"));
  if (op == "put") {
    StringSource r("abc");
    return status(c.Put(ctx, "ns", "k", mtime::Unix(1, 0), 3, 9, r));
  }
  ADD_FAILURE() << "unknown op " << op;
  return {};
}

TEST(Conn, ReturnCodesMapToErrors) {
  struct Case {
    std::string op;
    int code;
    const merrors::Sentinel* sentinel;  // expected sentinel, or null
    std::string text;                   // expected text; "" for success
  };
  const Case cases[] = {
      {"head", 0, nullptr, ""},
      {"head", 1, nullptr, "unexpected return code 1; expected OK 0"},
      {"head", 2, &ErrNamespaceNotFound, "namespace not found"},
      {"head", 3, &ErrKeyNotFound, "key not found"},
      {"head", 4, nullptr, "unexpected return code 4; expected OK 0"},
      {"get", 0, nullptr, ""},
      {"get", 2, &ErrNamespaceNotFound, "namespace not found"},
      {"get", 3, &ErrKeyNotFound, "key not found"},
      {"get", 4, nullptr, "unexpected return code 4; expected OK 0"},
      {"get", 9, nullptr, "unexpected return code 9; expected OK 0"},
      {"delete", 0, nullptr, ""},
      {"delete", 2, nullptr, "unexpected return code 2; expected OK 0"},
      {"delete", 3, nullptr, "unexpected return code 3; expected OK 0"},
      {"delete_namespace", 0, nullptr, ""},
      {"delete_namespace", 2, nullptr, "unexpected return code 2; expected OK 0"},
      {"list_namespaces", 0, nullptr, ""},
      {"list_namespaces", 2, nullptr, "unexpected return code 2; expected OK 0"},
      {"keys_since", 0, nullptr, ""},
      {"keys_since", 1, nullptr, "unexpected return code 1; expected OK 0"},
      {"info", 0, nullptr, ""},
      {"info", 1, nullptr, "unexpected return code 1; expected OK 0"},
      {"put", 0, nullptr, ""},
      {"put", 1, nullptr, "unexpected return code 1; expected OK 0"},
      {"put", 2, &ErrSuperceded, "superceded"},
      {"put", 3, nullptr, "unexpected return code 3; expected OK 0"},
  };
  FakeService svc;
  std::atomic<int> code{0};
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) { AnswerWithCode(p, s, code.load()); });
  auto conn = NewStandardConn(svc.Addr(), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " code " + std::to_string(c.code));
    code = c.code;
    Outcome out = RunOp(*conn, c.op);
    if (c.text.empty()) {
      EXPECT_FALSE(out.err) << out.err->Message();
      continue;
    }
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->Message(), c.text);
    for (const merrors::Sentinel* s : {&ErrNamespaceNotFound, &ErrKeyNotFound, &ErrSuperceded}) {
      EXPECT_EQ(merrors::Is(*out.err, *s), s == c.sentinel) << s->text;
    }
  }
  // Every exchange went over the one socket, and left no stream behind.
  EXPECT_EQ(svc.Accepted(), 1);
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
}

TEST(Conn, AnswersOfOtherTypesFailWithTypeMismatch) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    Rpc::Error e;
    e.set_code(Rpc::Error::NOT_AUTHORIZED);
    e.set_details("authorization required");
    p.Send(s.id(), e);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  auto head = conn->Head({}, "ns", "k");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), R"(mismatched message type: got "Rpc.Error" want "CacheServer.HeadResponse")");
  StringSource r("x");
  auto put = conn->Put({}, "ns", "k", mtime::Unix(1, 0), 1, 0, r);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), R"(mismatched message type: got "Rpc.Error" want "CacheServer.PutResponse")");
  // The connection stays.
  EXPECT_TRUE(conn->Info({}, "{}").error().Message().find("mismatched") == 0);
  EXPECT_EQ(svc.Accepted(), 1);
}

TEST(Conn, RequestFieldsOnTheWire) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    if (PayloadURL(s) == TypeURL<CacheServer::KeysSinceRequest>()) {
      CacheServer::KeysSinceResponse r;
      r.set_namespace_("ns");
      r.add_keys("a");
      r.add_keys("b");
      r.add_timestampnses(1500000000123456789);
      r.add_timestampnses(-5);
      r.add_timestampnses(99);  // one too many: ignored
      p.Send(s.id(), r);
      return;
    }
    AnswerWithCode(p, s, 0);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  Context ctx;
  auto keys = conn->KeysSince(ctx, "ns", "mark", mtime::Unix(12, 34), 1000);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Key, "a");
  EXPECT_EQ((*keys)[0].Timestamp.UnixNano(), 1500000000123456789);
  EXPECT_EQ((*keys)[1].Key, "b");
  EXPECT_EQ((*keys)[1].Timestamp.UnixNano(), -5);
  auto names = conn->ListNamespaces(ctx, "m", 7);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  auto info = conn->Info(ctx, R"({"editor_version":"1"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, "{}");
  auto head = conn->Head(ctx, "n1", "k1");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, 5u);
  EXPECT_EQ(head->blob_hash, 77u);

  auto got = svc.Received();
  ASSERT_EQ(got.size(), 4u);
  std::set<uint32_t> ids;
  for (const auto& s : got) {
    EXPECT_FALSE(s.continues());
    ids.insert(s.id());
  }
  EXPECT_EQ(ids.size(), got.size()) << "every request takes a fresh stream id";
  auto ks = Decode<CacheServer::KeysSinceRequest>(got[0]);
  EXPECT_EQ(ks.namespace_(), "ns");
  EXPECT_EQ(ks.marker(), "mark");
  EXPECT_EQ(ks.timestampns(), 12000000034);
  EXPECT_EQ(ks.count(), 1000u);
  auto ln = Decode<CacheServer::ListNamespacesRequest>(got[1]);
  EXPECT_EQ(ln.marker(), "m");
  EXPECT_EQ(ln.count(), 7u);
  EXPECT_EQ(Decode<Rpc::InfoRequest>(got[2]).info(), R"({"editor_version":"1"})");
  auto hr = Decode<CacheServer::HeadRequest>(got[3]);
  EXPECT_EQ(hr.nspace(), "n1");
  EXPECT_EQ(hr.key(), "k1");
}

TEST(Conn, KeysSinceEdgeAnswers) {
  FakeService svc;
  std::atomic<bool> short_times{false};
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    CacheServer::KeysSinceResponse r;
    if (short_times) {
      r.add_keys("a");
      r.add_keys("b");
      r.add_timestampnses(1);
    }
    p.Send(s.id(), r);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  auto empty = conn->KeysSince({}, "ns", "", mtime::Unix(0, 0), 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  short_times = true;
  auto bad = conn->KeysSince({}, "ns", "", mtime::Unix(0, 0), 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "keys since answer holds 2 keys but 1 timestamps");
}

struct PutCase {
  std::string name;
  uint64_t size;
  size_t step;  // bytes per read of the value reader
};

// The pieces a Put sent, checked against the wire rules: the value in
// order, each piece's CRC-32, offsets, the continue flags, and the blob
// hash (the caller's on one PutRequest, else 1 and the caller's on the
// last Chunk).
void CheckPutSegments(const std::vector<Rpc::Segment>& segs, uint64_t size, uint64_t blob_hash,
                      std::vector<size_t>* piece_sizes) {
  ASSERT_FALSE(segs.empty());
  auto req = Decode<CacheServer::PutRequest>(segs[0]);
  EXPECT_EQ(req.nspace(), "ns");
  EXPECT_EQ(req.key(), "key");
  EXPECT_EQ(req.size(), size);
  EXPECT_EQ(req.creation(), 1700000000);
  EXPECT_EQ(req.creationns(), 1700000000123456789);
  EXPECT_EQ(req.expiration(), 0);
  EXPECT_EQ(req.expirationns(), 0);
  EXPECT_EQ(req.retention(), 0u);
  EXPECT_EQ(req.checksum(), CRC32(req.value()));
  std::string value = req.value();
  piece_sizes->push_back(req.value().size());
  if (size <= 65536) {
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_FALSE(segs[0].continues());
    EXPECT_EQ(req.blobhash(), blob_hash);
  } else {
    EXPECT_TRUE(segs[0].continues());
    EXPECT_EQ(req.blobhash(), 1u);
    for (size_t i = 1; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].id(), segs[0].id());
      auto chunk = Decode<Rpc::Chunk>(segs[i]);
      EXPECT_EQ(chunk.offset(), value.size());
      EXPECT_EQ(chunk.checksum(), CRC32(chunk.value()));
      EXPECT_LE(chunk.value().size(), 65536u);
      value += chunk.value();
      piece_sizes->push_back(chunk.value().size());
      const bool last = i + 1 == segs.size();
      EXPECT_EQ(segs[i].continues(), !last);
      EXPECT_EQ(chunk.blobhash(), last ? blob_hash : 0u);
    }
  }
  EXPECT_EQ(value, PatternReader::Bytes(0, size));
}

// A self-signed certificate for "localhost" in a new directory, and a
// service context holding it (the directory is the caller's to remove).
std::shared_ptr<mnet::TlsContext> LocalhostTlsContext(std::string& dir) {
  char tmpl[] = "/tmp/pbconn_tls_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  dir = tmpl;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before the test starts any thread
  if (std::system(("cd " + dir +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                   " -subj /CN=localhost -addext subjectAltName=DNS:localhost"
                   " -keyout key.pem -out cert.pem >/dev/null 2>&1")
                      .c_str()) != 0) {
    return nullptr;
  }
  mnet::TlsServerOptions so;
  so.cert_file = dir + "/cert.pem";
  so.key_file = dir + "/key.pem";
  auto ctx = mnet::TlsContext::NewServer(so);
  return ctx ? *ctx : nullptr;
}

// Over plain TCP a put's pieces go out gathered with their frames' heads and
// tails; over TLS each frame is joined first. Both give the same frames.
TEST(Conn, PutPiecesFollowTheWireRules) {
  const PutCase cases[] = {
      {"empty", 0, 65536},
      {"small", 10, 3},
      {"exactly one piece", 65536, 65536},
      {"one byte over", 65537, 65536},
      {"exactly two pieces", 2 * 65536, 1 << 20},
      {"two pieces and a byte", 2 * 65536 + 1, 1 << 20},
      {"reads of 1000", 200000, 1000},
      {"reads of 40000", 200000, 40000},
      {"several full pieces", 4 * 65536 + 17, 1 << 20},
  };
  std::string dir;
  auto tls = LocalhostTlsContext(dir);
  ASSERT_NE(tls, nullptr);
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "TCP");
    FakeService svc(over_tls ? tls : nullptr);
    svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
      if (s.continues()) return;
      CacheServer::PutResponse r;
      p.Send(s.id(), r);
    });
    ConnConfig config;
    config.TLS = over_tls;
    config.InsecureSkipVerify = true;
    auto conn = NewStandardConn("localhost:" + svc.Addr().substr(svc.Addr().rfind(':') + 1), config);
    const mtime::Time creation = mtime::Unix(1700000000, 123456789);
    size_t seen = 0;
    for (const PutCase& c : cases) {
      SCOPED_TRACE(c.name);
      PatternReader r(c.size, c.step);
      auto st = conn->Put({}, "ns", "key", creation, c.size, 0xabcdef, r);
      ASSERT_TRUE(st) << st.error().Message();
      auto all = svc.Received();
      std::vector<Rpc::Segment> segs(all.begin() + seen, all.end());
      seen = all.size();
      std::vector<size_t> pieces;
      CheckPutSegments(segs, c.size, 0xabcdef, &pieces);
      if (c.name == "one byte over") {
        EXPECT_EQ(pieces, (std::vector<size_t>{65536, 1}));
      }
      if (c.name == "two pieces and a byte") {
        EXPECT_EQ(pieces, (std::vector<size_t>{65536, 65536, 1}));
      }
      if (c.name == "reads of 1000") {
        // Each read of the value reader is one piece.
        EXPECT_EQ(pieces.size(), 200u);
        EXPECT_EQ(pieces.front(), 1000u);
      }
      if (c.name == "reads of 40000") {
        EXPECT_EQ(pieces, (std::vector<size_t>{40000, 40000, 40000, 40000, 40000}));
      }
    }
    EXPECT_EQ(svc.Accepted(), 1);
  }
  std::filesystem::remove_all(dir);
}

TEST(Conn, PutReaderFailures) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    if (s.continues()) return;
    p.Send(s.id(), CacheServer::PutResponse());
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  struct Case {
    uint64_t size;
    uint64_t available;
    std::string text;
  };
  const Case cases[] = {
      {10, 0, "EOF"},
      {10, 4, "unexpected EOF"},
      {65536, 65535, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    PatternReader r(c.available, 65536);
    auto st = conn->Put({}, "ns", "k", mtime::Unix(1, 0), c.size, 0, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
  }
  // Nothing was sent for the one-piece failures, and the socket is the
  // first one still.
  EXPECT_TRUE(svc.Received().empty());

  // A split value whose reader ends early: the service already holds the
  // first piece and would wait for the rest, so the client drops the socket.
  {
    PatternReader r(100000, 65536);
    auto st = conn->Put({}, "ns", "k", mtime::Unix(1, 0), 300000, 0, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unexpected EOF");
    EXPECT_TRUE(svc.WaitEnded(1));
  }
  // A reader error is returned as it is. When it comes before the first
  // write (the first pieces are read before they go out together) nothing
  // was sent and the socket is kept; once a piece went out, the socket ends.
  class FailingReader : public mio::Reader {
   public:
    explicit FailingReader(int fail_at) : fail_at_(fail_at) {}
    merrors::Result<size_t> Read(std::span<char> buf) override {
      if (calls_++ < fail_at_) {
        std::memset(buf.data(), 'x', buf.size());
        return buf.size();
      }
      return merrors::Failf("disk on fire");
    }
    const int fail_at_;
    int calls_ = 0;
  };
  const size_t before = svc.Received().size();
  FailingReader early(1);
  auto st = conn->Put({}, "ns", "k", mtime::Unix(1, 0), 200000, 0, early);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk on fire");
  FailingReader late(2);
  st = conn->Put({}, "ns", "k", mtime::Unix(1, 0), 200000, 0, late);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk on fire");
  EXPECT_TRUE(svc.WaitEnded(2));
  // Only the late failure's first two pieces reached the service.
  EXPECT_TRUE(svc.WaitReceived(before + 2));
  EXPECT_EQ(svc.Received().size(), before + 2);
  // The next request opens a new socket.
  StringSource abc("abc");
  auto ok = conn->Put({}, "ns", "k", mtime::Unix(1, 0), 3, 0, abc);
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(svc.Accepted(), 3);
}

TEST(Conn, EarlyPutAnswerStopsTheSending) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    if (PayloadURL(s) != TypeURL<CacheServer::PutRequest>()) return;
    CacheServer::PutResponse r;
    r.set_code(CacheServer::PutResponse::SUPERCEDED);
    p.Send(s.id(), r);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  const uint64_t size = 1ull << 30;
  PatternReader r(size, 65536);
  auto st = conn->Put({}, "ns", "k", mtime::Unix(1, 0), size, 5, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(merrors::Is(st.error(), ErrSuperceded));
  // Far less than the value went out, and the socket is kept.
  EXPECT_LT(r.given(), size / 16);
  EXPECT_EQ(svc.Accepted(), 1);
  EXPECT_EQ(svc.Ended(), 0);
}

TEST(Conn, GetContentReader) {
  FakeService svc;
  // Key "one": one segment; "many": three pieces; "interleave": pieces of
  // another (unknown) stream in between.
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    auto req = Decode<CacheServer::GetRequest>(s);
    CacheServer::GetResponse r;
    r.set_nspace(req.nspace());
    r.set_key(req.key());
    if (req.key() == "one") {
      r.set_size(11);
      r.set_value("hello world");
      r.set_blobhash(42);
      p.Send(s.id(), r);
      return;
    }
    r.set_size(9);
    r.set_value("abc");
    r.set_blobhash(43);
    p.Send(s.id(), r, true);
    if (req.key() == "stall") return;  // the rest never comes
    if (req.key() == "interleave") {
      Rpc::Chunk stray;
      stray.set_value("zzz");
      p.Send(s.id() + 100000, stray, true);
    }
    for (int i = 1; i <= 2; ++i) {
      Rpc::Chunk c;
      c.set_offset(3 * i);
      c.set_value(i == 1 ? "def" : "ghi");
      c.set_checksum(CRC32(c.value()));
      p.Send(s.id(), c, i < 2);
    }
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  {
    auto got = conn->Get({}, "ns", "one");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 11u);
    EXPECT_EQ(got->blob_hash, 42u);
    char buf[4];
    std::string out;
    for (;;) {
      auto n = got->content->Read(buf);
      if (!n) {
        EXPECT_TRUE(mio::IsEOF(n.error()));
        break;
      }
      out.append(buf, *n);
    }
    EXPECT_EQ(out, "hello world");
  }
  for (std::string key : {"many", "interleave"}) {
    auto got = conn->Get({}, "ns", key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 9u);
    auto all = ReadAllOf(*got->content);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "abcdefghi");
  }
  // Closing a reader before its end drops the rest; the socket goes on.
  {
    auto got = conn->Get({}, "ns", "many");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->content->Close());
  }
  // Closing a reader from another thread while a read of it waits ends
  // that read.
  {
    auto got = conn->Get({}, "ns", "stall");
    ASSERT_TRUE(got);
    char buf[16];
    ASSERT_EQ(got->content->Read(buf).value_or(0), 3u);
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(got->content->Close());
    });
    EXPECT_FALSE(got->content->Read(buf));
    closer.join();
  }
  auto again = conn->Get({}, "ns", "one");
  ASSERT_TRUE(again);
  EXPECT_EQ(*ReadAllOf(*again->content), "hello world");
  // A one-segment answer keeps its stream until the reader is closed.
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 1u);
  again->content.reset();
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
  EXPECT_EQ(svc.Accepted(), 1);
}

TEST(Conn, PreambleAnswers) {
  struct Case {
    std::string answer;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {std::string("OK") + std::string(14, '\0') + "\xff\xfe\xfd\xfc", ""},
      {std::string("\0\0OK", 4) + std::string(16, '\0'), ""},
      {std::string(PreambleAnswer("ERR VERSION").data(), PreambleLen),
       R"(remote end did not agree with preamble: "ERR VERSION")"},
      {std::string(PreambleAnswer("ERR TLS_REQUIRED").data(), PreambleLen),
       R"(remote end did not agree with preamble: "ERR TLS_REQUIRED")"},
      {std::string("ok") + std::string(18, '\0'), R"(remote end did not agree with preamble: "ok")"},
  };
  for (const Case& c : cases) {
    FakeService svc;
    svc.SetPreambleAnswer(c.answer);
    svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) { AnswerWithCode(p, s, 0); });
    auto conn = NewStandardConn(svc.Addr(), {});
    auto r = conn->Head({}, "ns", "k");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // A refused set-up leaves no socket: the next request dials again.
    EXPECT_FALSE(conn->Head({}, "ns", "k"));
    EXPECT_EQ(svc.Accepted(), 2);
    EXPECT_TRUE(svc.WaitEnded(2));
  }
}

TEST(Conn, AuthenticatesRightAfterThePreamble) {
  FakeService svc;
  std::atomic<int> auth_code{0};
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    if (PayloadURL(s) == TypeURL<Rpc::AuthRequest>()) {
      Rpc::AuthResponse r;
      r.set_code(static_cast<Rpc::AuthResponse::ReturnCode>(auth_code.load()));
      r.set_details(auth_code == 0 ? "{\"id\":1}" : "bad \"token\"");
      p.Send(s.id() + 12345, r);  // the id is not compared
      return;
    }
    AnswerWithCode(p, s, 0);
  });
  ConnConfig cfg;
  cfg.Auth = "Bearer abc";
  auto conn = NewStandardConn(svc.Addr(), cfg);
  ASSERT_TRUE(conn->Head({}, "ns", "k"));
  auto got = svc.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Decode<Rpc::AuthRequest>(got[0]).token(), "Bearer abc");
  EXPECT_NE(got[0].id(), got[1].id());
  EXPECT_FALSE(got[0].continues());

  auth_code = 1;
  ASSERT_TRUE(conn->Close());
  auto r = conn->Head({}, "ns", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(unexpected return code 1 "bad \"token\""; expected OK 0)");
  EXPECT_TRUE(svc.WaitEnded(2));
}

TEST(Conn, SharedByManyThreads) {
  FakeService svc;
  // Answers out of order: every request is answered by a thread of its own
  // after a short, varying pause.
  std::mutex mu;
  std::vector<std::thread> answerers;
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    auto req = Decode<CacheServer::HeadRequest>(s);
    std::lock_guard lock(mu);
    answerers.emplace_back([&p, id = s.id(), req] {
      std::this_thread::sleep_for(std::chrono::microseconds(std::stoi(req.key()) % 7 * 300));
      CacheServer::HeadResponse r;
      r.set_nspace(req.nspace());
      r.set_key(req.key());
      r.set_size(std::stoull(req.key()));
      p.Send(id, r);
    });
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 200; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const uint64_t key = t * 1000 + i;
        auto r = conn->Head({}, "ns", std::to_string(key));
        if (!r || r->size != key) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  {
    std::lock_guard lock(mu);
    for (auto& a : answerers) a.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(svc.Accepted(), 1);
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
}

// Callers that come while another writes have their frames written
// together, yet each fares as if written alone: when the peer resets the
// socket under such a write, only the frame it stopped in gets the write
// error; the frames out before it wait for answers that never come, and
// those after it go on a new socket and are answered.
TEST(Conn, AWriteErrorReachesOnlyTheFrameItStoppedIn) {
  FakeService svc;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: take a little more; 2: reset the socket
  const FakeService::Peer* first = nullptr;
  std::atomic<int> torn{0};
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    {
      std::unique_lock lock(mu);
      if (first == nullptr) first = &p;
      if (first == &p) {
        // Reads nothing, so that the frames pile up; then takes a little
        // (the write in progress ends and the queued frames go in one
        // write, which stops half-way) and resets the socket under it.
        cv.wait(lock, [&] { return step >= 1; });
        std::string sink(256 << 10, '\0');
        ASSERT_TRUE(p.conn->ReadFull(sink));
        cv.wait(lock, [&] { return step >= 2; });
        auto tcp = std::dynamic_pointer_cast<mnet::TCPConn>(p.conn);
        ASSERT_NE(tcp, nullptr);
        linger hard{1, 0};
        ::setsockopt(tcp->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        (void)p.conn->Close();
        return;
      }
    }
    auto req = Decode<CacheServer::PutRequest>(s);
    if (req.value() != PatternReader::Bytes(0, req.size()) || req.checksum() != CRC32(req.value())) ++torn;
    AnswerWithCode(p, s, 0);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  auto next = [&](int n) {
    {
      std::lock_guard lock(mu);
      step = n;
    }
    cv.notify_all();
  };

  // A large put fills the socket's buffers and waits in a piece's write;
  // the piece after a write that waited comes slowly, so that the callers
  // queued behind it get the next write.
  class SlowAfter : public PatternReader {
   public:
    using PatternReader::PatternReader;
    merrors::Result<size_t> Read(std::span<char> buf) override {
      const auto now = std::chrono::steady_clock::now();
      if (given() > 0 && now - last_ > 100ms) std::this_thread::sleep_for(300ms);
      last_ = now;
      return PatternReader::Read(buf);
    }

   private:
    std::chrono::steady_clock::time_point last_;
  };
  std::optional<merrors::Error> big_err;
  std::thread big([&] {
    SlowAfter value(256u << 20, maxSegmentValueSize);
    auto st = conn->Put({}, "ns", "big", mtime::Unix(1, 0), 256u << 20, 0, value);
    if (!st) big_err = st.error();
  });
  ASSERT_TRUE(svc.WaitReceived(1));
  std::this_thread::sleep_for(500ms);

  constexpr int kCallers = 150;
  std::vector<std::optional<merrors::Error>> errs(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      PatternReader value(maxSegmentValueSize, maxSegmentValueSize);
      auto st = conn->Put({}, "ns", "k" + std::to_string(t), mtime::Unix(1, 0), maxSegmentValueSize, 0, value);
      if (!st) errs[t] = st.error();
    });
  }
  std::this_thread::sleep_for(500ms);
  next(1);
  std::this_thread::sleep_for(500ms);
  next(2);
  for (auto& c : callers) c.join();
  big.join();
  // Whatever the timing, one write was under way when the socket was
  // reset, and only its frame's caller is told of it.
  errs.push_back(big_err);
  int write_errors = 0, closed = 0, ok = 0;
  for (const auto& e : errs) {
    if (!e) {
      ++ok;
    } else if (merrors::Is(*e, errUnexpectedClosedConnection)) {
      ++closed;
    } else {
      ++write_errors;
      EXPECT_NE(e->Message().find("write"), std::string::npos) << e->Message();
    }
  }
  EXPECT_EQ(write_errors, 1) << ok << " answered, " << closed << " closed";
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
}

TEST(Conn, ReconnectsAfterTheServiceDropsTheSocket) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) { AnswerWithCode(p, s, 0); });
  auto conn = NewStandardConn(svc.Addr(), {});
  ASSERT_TRUE(conn->Head({}, "ns", "k"));
  svc.DropConnections();
  ASSERT_TRUE(svc.WaitEnded(1));
  // Give the reader thread time to see the end of the socket.
  std::this_thread::sleep_for(100ms);
  auto failed = conn->Head({}, "ns", "k");
  ASSERT_FALSE(failed);
  auto ok = conn->Head({}, "ns", "k");
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(svc.Accepted(), 2);
}

// Without a thread to read a new socket, the request fails with the reason
// and no socket is kept: the next request connects again and is answered.
TEST(Conn, ReaderThatCannotStartFailsTheRequestAlone) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) { AnswerWithCode(p, s, 0); });
  auto conn = NewStandardConn(svc.Addr(), {});
  {
    msync::ScopedThreadStarter failing(msync::FailingThreadStarter([](int64_t n) { return n == 0; }));
    auto failed = conn->Head({}, "ns", "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "start thread: resource temporarily unavailable");
    EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
    auto ok = conn->Head({}, "ns", "k");
    EXPECT_TRUE(ok) << ok.error().Message();
  }
  EXPECT_EQ(svc.Accepted(), 2);
}

TEST(Conn, CloseWakesWaitingExchangesAndReconnects) {
  FakeService svc;
  std::atomic<bool> answer{false};
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    if (answer) AnswerWithCode(p, s, 0);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  std::vector<std::thread> waiters;
  std::atomic<int> closed_errors{0};
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&] {
      auto r = conn->Head({}, "ns", "k");
      if (!r && merrors::Is(r.error(), errUnexpectedClosedConnection)) ++closed_errors;
    });
  }
  ASSERT_TRUE(svc.WaitReceived(5));
  ASSERT_TRUE(conn->Close());
  for (auto& w : waiters) w.join();
  EXPECT_EQ(closed_errors.load(), 5);
  answer = true;
  EXPECT_TRUE(conn->Head({}, "ns", "k"));
  EXPECT_EQ(svc.Accepted(), 2);
}

// Callers share the socket's reads: whoever waits reads for everyone while
// its own answer is out, and hands the reading on. The service holds every
// answer of a round until all requests are in, then answers them in
// reverse order, so that the first reader reads the others' answers first.
TEST(Conn, CallersReadInTurnsAndEachGetsItsOwnAnswer) {
  constexpr int kCallers = 6;
  // Before the service, whose threads use them until it is gone.
  std::mutex mu;
  std::vector<Rpc::Segment> held;
  FakeService svc;
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    std::lock_guard lock(mu);
    held.push_back(s);
    if (held.size() < kCallers) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      auto req = Decode<CacheServer::HeadRequest>(*it);
      CacheServer::HeadResponse r;
      r.set_size(std::stoull(req.key()));
      p.Send(it->id(), r);
    }
    held.clear();
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const uint64_t key = t * 1000 + round;
        auto r = conn->Head({}, "ns", std::to_string(key));
        if (!r || r->size != key) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
}

// A caller that gives up while it reads for others lets the reading go:
// the one still waiting reads its own answer when it comes.
TEST(Conn, AReaderThatGivesUpHandsTheReadingOn) {
  // Before the service, whose threads use them until it is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> answerers;  // under mu
  FakeService svc;
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    auto req = Decode<CacheServer::HeadRequest>(s);
    if (req.key() == "never") return;
    std::lock_guard lock(mu);
    answerers.emplace_back([&, &peer = p, id = s.id()] {
      std::unique_lock answer_lock(mu);
      cv.wait(answer_lock, [&] { return release; });
      CacheServer::HeadResponse r;
      r.set_size(9);
      peer.Send(id, r);
    });
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
  };
  for (const Case& c : {Case{"cancelled", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      release = false;
    }
    auto [ctx, cancel] = Context().WithCancel();
    Context first = c.cancel ? ctx : Context().WithTimeout(300ms);
    std::optional<merrors::Error> first_err;
    const size_t before = svc.Received().size();
    std::thread reader([&, first] {
      auto r = conn->Head(first, "ns", "never");
      if (!r) first_err = r.error();
    });
    ASSERT_TRUE(svc.WaitReceived(before + 1));
    std::this_thread::sleep_for(50ms);  // it is the one reading now
    std::optional<merrors::Result<HeadResult>> second;
    std::thread waiter([&] { second = conn->Head({}, "ns", "later"); });
    ASSERT_TRUE(svc.WaitReceived(before + 2));
    if (c.cancel) cancel();
    reader.join();
    ASSERT_TRUE(first_err);
    EXPECT_EQ(first_err->Message(), c.cancel ? "context canceled" : "context deadline exceeded");
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    waiter.join();
    ASSERT_TRUE(second && *second) << (second ? second->error().Message() : "none");
    EXPECT_EQ((*second)->size, 9u);
  }
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(answerers);
  }
  for (auto& a : done) a.join();
  // The answers of the abandoned requests never come; nothing is left
  // registered, and the socket goes on.
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
  EXPECT_EQ(svc.Accepted(), 1);
}

// Closing a Get while a piece of it is half read (by whichever caller
// reads the socket) ends its read at once, and the socket goes on for the
// other Get, whose bytes all arrive.
TEST(Conn, ClosingAGetWhosePieceIsHalfInEndsItsRead) {
  std::mutex mu;
  std::map<std::string, uint32_t> ids;  // by key, under mu
  FakeService::Peer* peer = nullptr;    // under mu
  FakeService svc;
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    if (PayloadURL(s) != TypeURL<CacheServer::GetRequest>()) return AnswerWithCode(p, s, 0);
    auto req = Decode<CacheServer::GetRequest>(s);
    CacheServer::GetResponse r;
    r.set_size(3 + 60000);
    r.set_value("abc");
    {
      // Known before the answer is out, which lets the test go on.
      std::lock_guard lock(mu);
      ids[req.key()] = s.id();
      peer = &p;
    }
    p.Send(s.id(), r, true);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  auto a = conn->Get({}, "ns", "a");
  auto b = conn->Get({}, "ns", "b");
  ASSERT_TRUE(a && b);
  std::vector<char> abuf(65536), bbuf(65536);
  ASSERT_EQ(a->content->Read(abuf).value_or(0), 3u);
  ASSERT_EQ(b->content->Read(bbuf).value_or(0), 3u);
  auto frame = [&](const std::string& key, char fill, bool continues) {
    Rpc::Chunk c;
    c.set_offset(3);
    c.set_value(std::string(60000, fill));
    uint32_t id = 0;
    {
      std::lock_guard lock(mu);
      id = ids[key];
    }
    auto seg = MakeSegment(id, c, continues);
    EXPECT_TRUE(seg);
    return *EncodeFrame(*seg);
  };
  const std::string afr = frame("a", 'A', true);
  const std::string bfr = frame("b", 'B', false);
  std::optional<merrors::Result<size_t>> aread, bread;
  std::thread ta([&] { aread = a->content->Read(abuf); });
  std::thread tb([&] { bread = b->content->Read(bbuf); });
  std::this_thread::sleep_for(50ms);  // both wait
  FakeService::Peer* p = nullptr;
  {
    std::lock_guard lock(mu);
    p = peer;
  }
  p->SendRaw(afr.substr(0, 20000));
  std::this_thread::sleep_for(50ms);  // A's piece is being read
  EXPECT_TRUE(a->content->Close());
  ta.join();
  ASSERT_TRUE(aread);
  EXPECT_FALSE(*aread);
  p->SendRaw(afr.substr(20000));
  p->SendRaw(bfr);
  tb.join();
  ASSERT_TRUE(bread && *bread) << (bread ? bread->error().Message() : "none");
  std::string got(bbuf.data(), **bread);
  auto rest = ReadAllOf(*b->content);
  ASSERT_TRUE(rest);
  got += *rest;
  EXPECT_EQ(got, std::string(60000, 'B'));
  auto head = conn->Head({}, "ns", "k");
  EXPECT_TRUE(head) << head.error().Message();
  EXPECT_EQ(svc.Accepted(), 1);
}

// A Get closed after its first piece: the rest of the item is drained
// while nobody else reads, so that the service is not held up sending it.
TEST(Conn, TheRestOfAGetClosedEarlyIsDrained) {
  constexpr int kPieces = 128;  // 8 MiB, far beyond the socket's buffers
  std::atomic<bool> all_sent{false};
  FakeService svc;
  svc.SetHandler([&](FakeService::Peer& p, const Rpc::Segment& s) {
    if (PayloadURL(s) != TypeURL<CacheServer::GetRequest>()) return AnswerWithCode(p, s, 0);
    const std::string piece(65536, 'p');
    CacheServer::GetResponse r;
    r.set_size(uint64_t{65536} * kPieces);
    r.set_value(piece);
    p.Send(s.id(), r, true);
    for (int i = 1; i < kPieces; ++i) {
      Rpc::Chunk c;
      c.set_offset(uint64_t{65536} * i);
      c.set_value(piece);
      p.Send(s.id(), c, i + 1 < kPieces);
    }
    all_sent = true;
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  auto got = conn->Get({}, "ns", "big");
  ASSERT_TRUE(got);
  char buf[100];
  ASSERT_TRUE(got->content->Read(buf));
  ASSERT_TRUE(got->content->Close());
  for (int i = 0; i < 500 && !all_sent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(all_sent.load());
  auto head = conn->Head({}, "ns", "k");
  EXPECT_TRUE(head) << head.error().Message();
  EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
}

TEST(Conn, OversizedFrameEndsTheSocket) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    if (Decode<CacheServer::HeadRequest>(s).key() == "big") {
      char len[4];
      PutUint32LE(len, kMaxClientFrameSize + 1);
      p.SendRaw(std::string_view(len, 4));
      return;
    }
    AnswerWithCode(p, s, 0);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  // A frame of exactly the cap is still taken.
  {
    FakeService big;
    big.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
      CacheServer::ListNamespacesResponse r;
      std::string name(1000, 'n');
      while (r.ByteSizeLong() < kMaxClientFrameSize - 10000) r.add_namespaces(name);
      r.add_namespaces("");
      auto seg = MakeSegment(s.id(), r, false);
      // Grow the last name until the segment is exactly the cap.
      for (int i = 0; i < 10 && seg->ByteSizeLong() != kMaxClientFrameSize; ++i) {
        auto diff = static_cast<long>(kMaxClientFrameSize) - static_cast<long>(seg->ByteSizeLong());
        std::string* last = r.mutable_namespaces(r.namespaces_size() - 1);
        last->resize(last->size() + diff, 'x');
        seg = MakeSegment(s.id(), r, false);
      }
      ASSERT_EQ(seg->ByteSizeLong(), kMaxClientFrameSize);
      p.SendSegment(*seg);
    });
    auto c2 = NewStandardConn(big.Addr(), {});
    auto names = c2->ListNamespaces({}, "", 100000);
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_GT(names->size(), 1000u);
  }
  auto r = conn->Head({}, "ns", "big");
  ASSERT_FALSE(r);
  EXPECT_TRUE(merrors::Is(r.error(), errUnexpectedClosedConnection)) << r.error().Message();
  // The stopped socket fails the next write, then the Conn reconnects.
  EXPECT_FALSE(conn->Head({}, "ns", "k"));
  EXPECT_TRUE(conn->Head({}, "ns", "k"));
  EXPECT_EQ(svc.Accepted(), 2);
}

TEST(Conn, StraySegmentsAreDropped) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    Rpc::Error e;
    e.set_code(Rpc::Error::ERROR);
    p.Send(s.id() + 7777, e);  // nobody's stream
    AnswerWithCode(p, s, 0);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn->Head({}, "ns", "k"));
  EXPECT_EQ(svc.Accepted(), 1);
}

TEST(Conn, ContextBoundsSetUpAndPut) {
  // A service that accepts but never answers the preamble.
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto conn = NewStandardConn((*l)->Addr()->String(), {});
  auto t0 = std::chrono::steady_clock::now();
  auto r = conn->Head(Context().WithTimeout(200ms), "ns", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  char buf[64];
  auto n = (*accepted)->Read(buf);  // the preamble, then the end of stream
  ASSERT_TRUE(n);
  while (true) {
    auto m = (*accepted)->Read(buf);
    if (!m || *m == 0) break;
  }

  // A cancelled context ends a set-up at once too.
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto c2 = conn->Head(ctx, "ns", "k");
  canceller.join();
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().Message(), "context canceled");

  // A Put waits for its answer only as long as its context.
  FakeService svc;
  svc.SetHandler([](FakeService::Peer&, const Rpc::Segment&) {});
  auto c3 = NewStandardConn(svc.Addr(), {});
  StringSource small("abc");
  auto p = c3->Put(Context().WithTimeout(200ms), "ns", "k", mtime::Unix(1, 0), 3, 0, small);
  ASSERT_FALSE(p);
  EXPECT_TRUE(merrors::Is(p.error(), ErrContextDeadlineExceeded)) << p.error().Message();
  // A split put whose context ends between pieces leaves the socket, so the
  // service does not wait for the rest.
  auto [pctx, pcancel] = Context().WithCancel();
  class CancellingReader : public mio::Reader {
   public:
    explicit CancellingReader(std::function<void()> f) : f_(std::move(f)) {}
    merrors::Result<size_t> Read(std::span<char> buf) override {
      // After the first write (two pieces), before the next.
      if (++calls_ == 3) f_();
      std::memset(buf.data(), 'y', buf.size());
      return buf.size();
    }
    std::function<void()> f_;
    int calls_ = 0;
  } cr(pcancel);
  auto p2 = c3->Put(pctx, "ns", "k", mtime::Unix(1, 0), 1 << 20, 0, cr);
  ASSERT_FALSE(p2);
  EXPECT_EQ(p2.error().Message(), "context canceled");
  EXPECT_TRUE(svc.WaitEnded(1));
}

TEST(Conn, PushAndPullReportEveryLine) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) {
    if (PayloadURL(s) == TypeURL<CacheServer::PushRequest>()) {
      auto req = Decode<CacheServer::PushRequest>(s);
      if (req.destination() == "denied:1") {
        CacheServer::PushResponse r;
        r.set_code(CacheServer::PushResponse::DENIED);
        r.set_detail("denied");
        p.Send(s.id(), r);
        return;
      }
      for (int i = 0; i < 3; ++i) {
        CacheServer::PushResponse r;
        r.set_code(i == 1 ? CacheServer::PushResponse::ERROR : CacheServer::PushResponse::OK);
        r.set_detail("line " + std::to_string(i));
        p.Send(s.id(), r, true);
      }
      // A last segment that does not decode as a PushResponse.
      Rpc::Chunk junk;
      p.Send(s.id(), junk, false);
      return;
    }
    auto req = Decode<CacheServer::PullRequest>(s);
    CacheServer::PullResponse r;
    r.set_detail("pulled " + std::to_string(req.endpoints_size()));
    p.Send(s.id(), r);
  });
  auto conn = NewStandardConn(svc.Addr(), {});
  std::vector<std::string> lines;
  auto record = [&](const std::string& detail, const std::optional<merrors::Error>& err) {
    lines.push_back(detail + "|" + (err ? err->Message() : "-"));
  };
  conn->Push({}, "127.0.0.1:9", record);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"line 0|-", "line 1|unexpected return code 1; expected OK 0", "line 2|-",
                                      R"(|mismatched message type: got "Rpc.Chunk" want "CacheServer.PushResponse")"}));
  lines.clear();
  conn->Push({}, "denied:1", record);
  EXPECT_EQ(lines, (std::vector<std::string>{"denied|unexpected return code 2; expected OK 0"}));
  lines.clear();
  conn->Pull({}, {"protobuf://a:1", "protobuf://b:2/ns"}, record);
  EXPECT_EQ(lines, (std::vector<std::string>{"pulled 2|-"}));
  // A refused set-up is reported once with an empty detail.
  lines.clear();
  auto dead = NewStandardConn("127.0.0.1:1", {});
  dead->Pull({}, {}, record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("|dial tcp 127.0.0.1:1: ", 0), 0u) << lines[0];
}

TEST(Conn, TLSWithServerName) {
  std::string dir;
  auto server_ctx = LocalhostTlsContext(dir);
  ASSERT_NE(server_ctx, nullptr);
  FakeService svc(server_ctx);
  svc.SetHandler([](FakeService::Peer& p, const Rpc::Segment& s) { AnswerWithCode(p, s, 0); });
  const std::string addr = "localhost:" + std::to_string(std::stoi(svc.Addr().substr(svc.Addr().rfind(':') + 1)));

  // The certificate is not trusted: verification fails the set-up.
  ConnConfig verified;
  verified.TLS = true;
  auto strict = NewStandardConn(addr, verified);
  auto refused = strict->Head({}, "ns", "k");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("certificate"), std::string::npos) << refused.error().Message();

  ConnConfig skip;
  skip.TLS = true;
  skip.InsecureSkipVerify = true;
  auto conn = NewStandardConn(addr, skip);
  auto head = conn->Head({}, "ns", "k");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->size, 5u);
  auto names = svc.ServerNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "localhost");
  std::filesystem::remove_all(dir);
}

TEST(Context, EndsByDeadlineOrCancel) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.HasDeadline());
  auto past = bg.WithTimeout(-1s);
  ASSERT_TRUE(past.Err());
  EXPECT_TRUE(merrors::Is(*past.Err(), ErrContextDeadlineExceeded));
  // The earlier deadline wins.
  auto a = bg.WithTimeout(1h);
  EXPECT_EQ(a.WithTimeout(2h).Deadline(), a.Deadline());
  auto [parent, cancel_parent] = bg.WithCancel();
  auto [child, cancel_child] = parent.WithTimeout(1h).WithCancel();
  int fired = 0;
  auto reg = child.OnCancel([&] { ++fired; });
  {
    auto dropped = child.OnCancel([&] { fired += 100; });
  }
  EXPECT_FALSE(child.Err());
  cancel_parent();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_EQ(fired, 1);
  cancel_child();
  EXPECT_EQ(fired, 1);
  // Registering on an ended context runs at once.
  auto late = child.OnCancel([&] { fired += 10; });
  EXPECT_EQ(fired, 11);
}

// A cancellation runs the callbacks one by one on its own thread while their
// registrants may be finishing on theirs: a registration dropped before its
// turn is never called, even when the cancellation had already begun.
TEST(Context, RegistrationDroppedDuringACancelIsNotCalled) {
  auto [ctx, cancel] = Context().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false;
  bool go_on = false;
  auto first = ctx.OnCancel([&] {
    std::unique_lock lock(mu);
    first_running = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return go_on; });
  });
  std::atomic<bool> second_called{false};
  auto second = ctx.OnCancel([&] { second_called.store(true); });
  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first_running; }));
  }
  second = Context::Registration();  // its registrant is done with what it closes
  {
    std::lock_guard lock(mu);
    go_on = true;
    cv.notify_all();
  }
  canceller.join();
  EXPECT_FALSE(second_called.load());
}

// Dropping a registration whose callback is running on the cancelling thread
// returns only once the callback is done, so that the registrant may free
// what the callback touches right after.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnCancel([&] {
    started.store(true);
    std::this_thread::sleep_for(200ms);
    finished.store(true);
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  reg = Context::Registration();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

// A callback may drop its own registration, and a cancelled child may end
// inside its parent's cancellation, without waiting on itself.
TEST(Context, CallbacksMayDropRegistrationsOnTheCancellingThread) {
  auto [parent, cancel_parent] = Context().WithCancel();
  std::optional<Context> child;
  std::function<void()> cancel_child;
  std::tie(child, cancel_child) = parent.WithCancel();
  int fired = 0;
  Context::Registration own;
  own = parent.OnCancel([&] {
    ++fired;
    own = Context::Registration();
    child.reset();
    cancel_child = nullptr;
  });
  cancel_parent();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(child.has_value());
}

// Every request waits for its answer only as long as its context: against a
// service that never answers, a deadline or a cancellation ends it with the
// context's error and leaves no stream behind.
TEST(Conn, EveryRequestHonoursItsContext) {
  FakeService svc;
  svc.SetHandler([](FakeService::Peer&, const Rpc::Segment&) {});
  auto conn = NewStandardConn(svc.Addr(), {});
  auto report = [](std::optional<merrors::Error>* out) {
    return [out](const std::string&, const std::optional<merrors::Error>& err) {
      if (err) *out = err;
    };
  };
  using Call = std::function<std::optional<merrors::Error>(const Context&)>;
  auto status = [](const merrors::Status& st) -> std::optional<merrors::Error> {
    if (st) return std::nullopt;
    return st.error();
  };
  auto result = [](const auto& r) -> std::optional<merrors::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"Delete", [&](const Context& c) { return status(conn->Delete(c, "ns", "k")); }},
      {"DeleteNamespace", [&](const Context& c) { return status(conn->DeleteNamespace(c, "ns")); }},
      {"Get", [&](const Context& c) { return result(conn->Get(c, "ns", "k")); }},
      {"Head", [&](const Context& c) { return result(conn->Head(c, "ns", "k")); }},
      {"Info", [&](const Context& c) { return result(conn->Info(c, "")); }},
      {"KeysSince", [&](const Context& c) { return result(conn->KeysSince(c, "ns", "", mtime::Unix(0, 0), 10)); }},
      {"ListNamespaces", [&](const Context& c) { return result(conn->ListNamespaces(c, "", 10)); }},
      {"Push",
       [&](const Context& c) {
         std::optional<merrors::Error> err;
         conn->Push(c, "127.0.0.1:1", report(&err));
         return err;
       }},
      {"Pull",
       [&](const Context& c) {
         std::optional<merrors::Error> err;
         conn->Pull(c, {"127.0.0.1:1"}, report(&err));
         return err;
       }},
  };
  int sent = 0;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto t0 = std::chrono::steady_clock::now();
    auto err = call(Context().WithTimeout(100ms));
    ASSERT_TRUE(err);
    EXPECT_TRUE(merrors::Is(*err, ErrContextDeadlineExceeded)) << err->Message();
    EXPECT_EQ(err->Message(), "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);

    auto [ctx, cancel] = Context().WithCancel();
    std::thread canceller([&svc, &sent, cancel = cancel] {
      // Cancel once the request is on the wire and being waited for.
      (void)svc.WaitReceived(static_cast<size_t>(sent) + 2);
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    err = call(ctx);
    canceller.join();
    sent += 2;
    ASSERT_TRUE(err);
    EXPECT_TRUE(merrors::Is(*err, ErrContextCanceled)) << err->Message();
    EXPECT_EQ(err->Message(), "context canceled");
    EXPECT_EQ(RegisteredStreamsForTesting(*conn), 0u);
  }
  // The socket stays usable: both kinds of end left it open.
  EXPECT_EQ(svc.Accepted(), 1);
}

}  // namespace
}  // namespace spedra::pb
