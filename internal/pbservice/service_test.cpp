#include "internal/pbservice/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/pbservice/harness_test_util.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/store_wrapper_test.h"
#include "pkg/mcache/test_peer_test.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/msync/thread.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"

namespace spedra::pbservice {
namespace {

// A store file that announces more bytes than it will ever give: a reader
// of a write that was given up.
class ShortFile : public mcache::File {
 public:
  ShortFile(std::string data, int64_t expected) : data_(std::move(data)), expected_(expected) {}
  merrors::Result<uint64_t> BlobHash() override { return 0; }
  merrors::Status Close() override { return {}; }
  merrors::Status CloseWithBlobHash(uint64_t) override { return {}; }
  mtime::Time Creation() override { return mtime::Now(); }
  int64_t ExpectedSize() const override { return expected_; }
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return merrors::Fail(merrors::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  merrors::Status SetExpectedSize(int64_t) override { return {}; }
  merrors::Result<size_t> Write(std::span<const char>) override { return merrors::Failf("opened for reading only"); }

 private:
  std::string data_;
  int64_t expected_;
  size_t pos_ = 0;
};

// Forwards to the real store; Open and the listings can be replaced.
class TestCache : public mcache::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view ns, std::string_view key) override {
    if (openOverride) return openOverride();
    return StoreWrapper::Open(ns, key);
  }

  mcache::KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& since,
                                                int64_t count) override {
    if (keysSinceOverride) return keysSinceOverride();
    return StoreWrapper::KeysSince(ns, marker, since, count);
  }
  mcache::KeyStream<std::string> Namespaces(std::string_view marker, int64_t count) override {
    if (namespacesOverride) return namespacesOverride();
    return StoreWrapper::Namespaces(marker, count);
  }

  std::function<merrors::Result<std::shared_ptr<mcache::File>>()> openOverride;
  std::function<mcache::KeyStream<pb::KeyTimestamp>()> keysSinceOverride;
  std::function<mcache::KeyStream<std::string>()> namespacesOverride;
};

// A listing stream that holds `values`, already closed.
template <typename T>
mcache::KeyStream<T> StreamOf(std::vector<T> values) {
  auto out = std::make_shared<mchan::Chan<T>>(values.size() + 1);
  auto errors = std::make_shared<mchan::Chan<merrors::Error>>(1);
  for (T& v : values) (void)out->TrySend(std::move(v));
  out->Close();
  errors->Close();
  return mcache::KeyStream<T>(out, errors);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pbservice_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    instrm_ = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
    mcache::Config sc;
    sc.Instrm = instrm_;
    sc.OrgID = "org";
    sc.Dir = dir_;
    sc.MaxPending = 0;  // commit at every close
    sc.MinFreeBytes = -1;
    sc.EvictUntilFreeBytes = -1;
    sc.MonitorInterval = mtime::Minute;
    auto store = mcache::Cache::New(sc);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    cache_ = std::make_shared<TestCache>(store_);
    running_ = std::make_shared<config::RunningConfig>(*config::NewConfig());
    Config cfg;
    cfg.Instrm = instrm_;
    cfg.Cache = cache_;
    cfg.AgentCfg = running_;
    service_ = NewStandardPBService(std::move(cfg));
    auto l = mnet::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = *l;
    serve_ = std::thread([this] { (void)service_->Serve(listener_); });
  }
  void TearDown() override {
    (void)service_->Close();
    serve_.join();
    (void)store_->Cleanup();
    std::filesystem::remove_all(dir_);
  }

  // A socket to the service, its preamble not yet sent.
  std::shared_ptr<mnet::TCPConn> Dial() {
    auto c = mnet::DialTCP("127.0.0.1:" + std::to_string(listener_->Addr()->port));
    EXPECT_TRUE(c);
    // A lost answer fails the test instead of hanging it.
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return *c;
  }
  std::shared_ptr<mnet::TCPConn> Connect() {
    auto c = Dial();
    EXPECT_TRUE(pb::ClientHandshake(*c));
    return c;
  }
  // Puts a one-piece value under a blob hash of the caller's choice (the
  // store does not check it unless told to).
  void PutValue(mnet::Conn& c, uint32_t id, const std::string& key, const std::string& value, uint64_t blobHash) {
    CacheServer::PutRequest req;
    req.set_nspace("ns");
    req.set_key(key);
    req.set_size(value.size());
    req.set_value(value);
    req.set_checksum(pb::CRC32(value));
    req.set_blobhash(blobHash);
    Send(c, id, req);
    ASSERT_EQ(Expect<CacheServer::PutResponse>(c, id).code(), CacheServer::PutResponse::OK);
  }
  static void Send(mnet::Conn& c, uint32_t id, const google::protobuf::Message& m, bool continues = false) {
    auto seg = pb::MakeSegment(id, m, continues);
    ASSERT_TRUE(seg);
    ASSERT_TRUE(pb::WriteFrame(c, *seg));
  }
  template <typename M>
  static M Expect(mnet::Conn& c, uint32_t id, bool* continues = nullptr) {
    auto seg = pb::ReadFrame(c, 1 << 20);
    EXPECT_TRUE(seg) << (seg ? "" : seg.error().Message());
    M m;
    if (!seg) return m;
    EXPECT_EQ(seg->id(), id);
    EXPECT_TRUE(pb::UnpackExact(seg->payload(), &m)) << seg->payload().type_url();
    if (continues) *continues = seg->continues();
    return m;
  }

  std::string dir_;
  std::shared_ptr<i15n::I15N> instrm_;
  std::shared_ptr<mcache::Cache> store_;
  std::shared_ptr<TestCache> cache_;
  config::RunningConfigPtr running_;
  std::shared_ptr<StandardPBService> service_;
  mnet::ListenerPtr listener_;
  std::thread serve_;
};

TEST_F(ServiceTest, PutStoresRetentionAndCreation) {
  auto c = Connect();
  struct Case {
    std::string key;
    uint32_t retention;
    int64_t creation, creationNS;
    uint8_t wantRetention;
    int64_t wantCreationNS;  // 0: about now
  };
  const Case cases[] = {
      {"r300", 300, 0, 1'700'000'000'123'456'789, 255, 1'700'000'000'123'456'789},
      {"r7", 7, 1'600'000'000, 0, 7, 1'600'000'000'000'000'000},
      {"now", 0, 0, 0, 0, 0},
  };
  uint32_t id = 1;
  for (const Case& k : cases) {
    CacheServer::PutRequest req;
    req.set_nspace("ns");
    req.set_key(k.key);
    req.set_size(3);
    req.set_value("abc");
    req.set_checksum(pb::CRC32("abc"));
    req.set_retention(k.retention);
    req.set_creation(k.creation);
    req.set_creationns(k.creationNS);
    Send(*c, id, req);
    EXPECT_EQ(Expect<CacheServer::PutResponse>(*c, id).code(), CacheServer::PutResponse::OK) << k.key;
    ++id;
    auto entry = mcache::CacheTestPeer::CairnEntry(*store_, "ns", k.key);
    ASSERT_TRUE(entry && *entry) << k.key;
    EXPECT_EQ((**entry).Retention, k.wantRetention) << k.key;
    if (k.wantCreationNS) {
      EXPECT_EQ((**entry).Creation.UnixNano(), k.wantCreationNS) << k.key;
    } else {
      EXPECT_LT(std::abs(mtime::Now().UnixNano() - (**entry).Creation.UnixNano()), 60'000'000'000) << k.key;
    }
  }
}

// A service built without replication's parts (as this fixture's is)
// answers push and pull ERROR, and keeps the connection.
TEST_F(ServiceTest, PushAndPullWithoutReplicationAreRefused) {
  auto c = Connect();
  CacheServer::PushRequest push;
  push.set_destination("127.0.0.1:1");
  Send(*c, 1, push);
  auto pushed = Expect<CacheServer::PushResponse>(*c, 1);
  EXPECT_EQ(pushed.code(), CacheServer::PushResponse::ERROR);
  EXPECT_EQ(pushed.detail(), R"({"msg":"push is not available"})");
  CacheServer::PullRequest pull;
  pull.add_endpoints("protobuf://127.0.0.1:1");
  Send(*c, 2, pull);
  auto pulled = Expect<CacheServer::PullResponse>(*c, 2);
  EXPECT_EQ(pulled.code(), CacheServer::PullResponse::ERROR);
  EXPECT_EQ(pulled.detail(), R"({"msg":"pull is not available"})");
  CacheServer::HeadRequest head;
  head.set_nspace("ns");
  head.set_key("k");
  Send(*c, 3, head);
  EXPECT_EQ(Expect<CacheServer::HeadResponse>(*c, 3).code(), CacheServer::HeadResponse::KEY_NOT_FOUND);
}

// A put that the disk could never hold is refused before anything is
// reserved, on its first piece.
TEST_F(ServiceTest, PutLargerThanTheDiskIsRefusedAtOnce) {
  auto c = Connect();
  CacheServer::PutRequest req;
  req.set_nspace("ns");
  req.set_key("huge");
  req.set_size(uint64_t{1} << 62);
  req.set_value(std::string(65536, 'h'));
  req.set_checksum(pb::CRC32(req.value()));
  req.set_blobhash(pb::kSplitBlobHashPlaceholder);
  Send(*c, 3, req, true);
  EXPECT_EQ(Expect<CacheServer::PutResponse>(*c, 3).code(), CacheServer::PutResponse::ERROR);
}

// The largest listing pages the service sends reach the client: entries
// far past a page's byte bound (keys as long as a request can carry, a
// long namespace echoed) are cut at the bound, and the client reads the
// page whole, in order.
TEST_F(ServiceTest, TheLargestListingPagesReachTheClient) {
  constexpr int kEntries = 600;  // 600 entries of 120000 bytes: past the bound
  auto name = [](int i) {
    std::string n = std::to_string(i);
    return std::string(6 - n.size(), '0') + n + std::string(120000 - 6, 'x');
  };
  cache_->keysSinceOverride = [&] {
    std::vector<pb::KeyTimestamp> v;
    for (int i = 0; i < kEntries; ++i) v.push_back(pb::KeyTimestamp{name(i), mtime::Unix(1700000000 + i, 0)});
    return StreamOf(std::move(v));
  };
  cache_->namespacesOverride = [&] {
    std::vector<std::string> v;
    for (int i = 0; i < kEntries; ++i) v.push_back(name(i));
    return StreamOf(std::move(v));
  };
  auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(listener_->Addr()->port), {});
  const auto ctx = pb::Context::Background().WithTimeout(std::chrono::seconds(120));
  auto keys = conn->KeysSince(ctx, std::string(100000, 'n'), "", mtime::Unix(0, 0), 100000);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_GT(keys->size(), 0u);
  EXPECT_LT(keys->size(), static_cast<size_t>(kEntries));
  for (size_t i = 0; i < keys->size(); ++i) ASSERT_EQ((*keys)[i].Key, name(static_cast<int>(i))) << i;
  auto names = conn->ListNamespaces(ctx, "", 100000);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_GT(names->size(), 0u);
  EXPECT_LT(names->size(), static_cast<size_t>(kEntries));
  for (size_t i = 0; i < names->size(); ++i) ASSERT_EQ((*names)[i], name(static_cast<int>(i))) << i;
  (void)conn->Close();
}

TEST_F(ServiceTest, GetOfDataEndingEarlyEndsTheStream) {
  const std::string data(70000, 'z');
  cache_->openOverride = [&]() -> merrors::Result<std::shared_ptr<mcache::File>> {
    return std::make_shared<ShortFile>(data, 200000);
  };
  auto c = Connect();
  CacheServer::GetRequest req;
  req.set_nspace("ns");
  req.set_key("k");
  Send(*c, 5, req);
  bool more = false;
  auto first = Expect<CacheServer::GetResponse>(*c, 5, &more);
  EXPECT_EQ(first.code(), CacheServer::GetResponse::OK);
  EXPECT_EQ(first.size(), 200000u);
  EXPECT_TRUE(more);
  auto chunk = Expect<Rpc::Chunk>(*c, 5, &more);
  EXPECT_EQ(chunk.offset(), 65536u);
  EXPECT_TRUE(more);
  auto last = Expect<CacheServer::GetResponse>(*c, 5, &more);
  EXPECT_EQ(last.code(), CacheServer::GetResponse::ERROR);
  EXPECT_FALSE(more);
  // Nothing follows the final segment: the next answer is the Info's.
  Rpc::InfoRequest info;
  Send(*c, 6, info);
  EXPECT_EQ(Expect<Rpc::InfoResponse>(*c, 6).code(), Rpc::InfoResponse::OK);
}

// A peer that stops reading fills the socket with answers: the service
// goes on reading its requests, and when the peer reads again every
// answer is there, whole and in order.
TEST_F(ServiceTest, APeerThatStopsReadingNeverStopsTheReadLoop) {
  auto c = Connect();
  // Answered on the read loop (one piece each): more of them than the
  // sockets of a peer that does not read hold (a send buffer grows to
  // 4 MiB at most, a receive window stays near its first size), less
  // than what the service queues for one peer.
  const std::string value(60 << 10, 'v');
  PutValue(*c, 1, "k", value, pb::BlobHash(value));
  auto segmentsIn = instrm_->Counter("protobuf", "segments_in");
  const double before = segmentsIn->Read();
  constexpr uint32_t kGets = 120;
  CacheServer::GetRequest req;
  req.set_nspace("ns");
  req.set_key("k");
  for (uint32_t id = 2; id < 2 + kGets; ++id) Send(*c, id, req);
  Send(*c, 2 + kGets, testing::HeadOf("ns", "k"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (segmentsIn->Read() < before + kGets + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(segmentsIn->Read(), before + kGets + 1);
  for (uint32_t id = 2; id < 2 + kGets; ++id) {
    bool more = true;
    auto got = Expect<CacheServer::GetResponse>(*c, id, &more);
    ASSERT_EQ(got.code(), CacheServer::GetResponse::OK);
    ASSERT_TRUE(got.value() == value);
    ASSERT_FALSE(more);
  }
  EXPECT_EQ(Expect<CacheServer::HeadResponse>(*c, 2 + kGets).code(), CacheServer::HeadResponse::OK);
}

TEST_F(ServiceTest, StreamIdReusedAfterAnswer) {
  // A put answered early (SUPERCEDED after its first piece) leaves its id
  // free: a new put under the same id must get its own stream.
  auto c = Connect();
  auto put = [&](uint32_t id, const std::string& key, int64_t creationNS, size_t size) {
    std::string data(size, 'q');
    CacheServer::PutRequest req;
    req.set_nspace("reuse");
    req.set_key(key);
    req.set_size(size);
    req.set_value(data.substr(0, 65536));
    req.set_checksum(pb::CRC32(req.value()));
    req.set_creationns(creationNS);
    req.set_blobhash(size > 65536 ? 1 : pb::BlobHash(data));
    Send(*c, id, req, size > 65536);
    return data;
  };
  // The early answer and the reuse race each other: repeat so that a
  // stream left open after its answer shows.
  for (int i = 0; i < 200; ++i) {
    const std::string k = "k" + std::to_string(i);
    put(1, k, 2'000'000'000'000'000'000, 10);
    ASSERT_EQ(Expect<CacheServer::PutResponse>(*c, 1).code(), CacheServer::PutResponse::OK);
    // Same creation: refused at create, before its pieces arrive.
    put(2, k, 2'000'000'000'000'000'000, 65536 + 5);
    ASSERT_EQ(Expect<CacheServer::PutResponse>(*c, 2).code(), CacheServer::PutResponse::SUPERCEDED);
    std::string data = put(2, "other" + std::to_string(i), 0, 65536 + 5);
    Send(*c, 2, pb::MakeChunk(65536, std::string_view(data).substr(65536), data.size(), pb::BlobHash(data)));
    ASSERT_EQ(Expect<CacheServer::PutResponse>(*c, 2).code(), CacheServer::PutResponse::OK);
  }
}

// A thread that cannot start fails its connection or its request alone:
// the next ones are served, and a graceful stop still ends.
TEST_F(ServiceTest, ThreadsThatCannotStartFailOnlyTheirConnectionOrRequest) {
  // Starts are counted from here: 0 the first connection's thread, 1 and 2
  // the second's and its read loop's, 3 and 4 the third's, 5 and on its
  // request threads.
  msync::ScopedThreadStarter failing(msync::FailingThreadStarter([](int64_t n) { return n == 0 || n == 2 || n == 5; }));
  char byte;

  // No connection thread: closed before the preamble is answered.
  auto refused = Dial();
  EXPECT_FALSE(pb::ClientHandshake(*refused));

  // No read loop: the preamble passes, then the connection closes.
  auto unread = Connect();
  Send(*unread, 1, Rpc::InfoRequest());
  EXPECT_FALSE(unread->ReadFull(std::span<char>(&byte, 1)));

  // No thread for a put: answered with an ERROR, its stream released (the
  // piece that follows is dropped, not taken as a request), and the next
  // request is served.
  auto c = Connect();
  const std::string value(65536 + 10, 'v');
  CacheServer::PutRequest put;
  put.set_nspace("ns");
  put.set_key("k");
  put.set_size(value.size());
  put.set_value(value.substr(0, 65536));
  put.set_checksum(pb::CRC32(put.value()));
  put.set_blobhash(pb::kSplitBlobHashPlaceholder);
  Send(*c, 7, put, true);
  auto error = Expect<Rpc::Error>(*c, 7);
  EXPECT_EQ(error.code(), Rpc::Error::ERROR);
  EXPECT_EQ(error.details(), "error starting request: start thread: resource temporarily unavailable");
  Send(*c, 7, pb::MakeChunk(65536, std::string_view(value).substr(65536), value.size(), pb::BlobHash(value)));
  Send(*c, 8, Rpc::InfoRequest());
  EXPECT_EQ(Expect<Rpc::InfoResponse>(*c, 8).code(), Rpc::InfoResponse::OK);
  CacheServer::HeadRequest head;
  head.set_nspace("ns");
  head.set_key("k");
  Send(*c, 9, head);
  EXPECT_EQ(Expect<CacheServer::HeadResponse>(*c, 9).code(), CacheServer::HeadResponse::KEY_NOT_FOUND);

  // Every count is back to zero: the graceful stop closes the idle
  // connection and returns.
  EXPECT_TRUE(service_->Shutdown({}));
  EXPECT_FALSE(c->ReadFull(std::span<char>(&byte, 1)));
}

// A change of the running configuration reaches the next request of a
// connection that is already open.
TEST_F(ServiceTest, NextRequestSeesTheNewestConfiguration) {
  auto c = Connect();
  const std::string value = "bytes whose recorded blob hash is wrong";
  PutValue(*c, 1, "bad", value, 12345);
  CacheServer::GetRequest get;
  get.set_nspace("ns");
  get.set_key("bad");
  uint32_t id = 2;
  for (bool validate : {true, false, true}) {
    running_->Update([&](config::Config& cfg) { cfg.ProtobufBlobHashValidateGets = validate; });
    Send(*c, id, get);
    auto r = Expect<CacheServer::GetResponse>(*c, id++);
    EXPECT_EQ(r.code(), validate ? CacheServer::GetResponse::ERROR : CacheServer::GetResponse::OK) << validate;
    EXPECT_EQ(r.value(), value);
  }
  running_->Update([](config::Config& cfg) { cfg.ProtobufAuthRequired = true; });
  Send(*c, id, get);
  EXPECT_EQ(Expect<Rpc::Error>(*c, id++).code(), Rpc::Error::NOT_AUTHORIZED);
  running_->Update([](config::Config& cfg) { cfg.ProtobufAuthRequired = false; });
  Send(*c, id, get);
  EXPECT_EQ(Expect<CacheServer::GetResponse>(*c, id++).code(), CacheServer::GetResponse::ERROR);
}

// Requests on many connections while changes are published (run in the
// ThreadSanitizer tree): every answer is the whole answer of one of the two
// configurations, and every published snapshot stays as it was published.
TEST_F(ServiceTest, RequestsWhileChangesArePublished) {
  const std::string value(4000, 'w');
  {
    auto c = Connect();
    PutValue(*c, 1, "bad", value, 777);
  }
  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<const config::Config>> published;
  std::thread updater([&] {
    for (bool validate = true; !done.load(); validate = !validate) {
      published.push_back(running_->Update([&](config::Config& cfg) {
        cfg.ProtobufBlobHashValidateGets = validate;
        cfg.ProtobufPerStreamBuffer = validate ? 8 : 16;
      }));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kClients = 8;
  constexpr int kGets = 150;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      auto c = Connect();
      CacheServer::GetRequest get;
      get.set_nspace("ns");
      get.set_key("bad");
      for (uint32_t id = 1; id <= kGets; ++id) {
        Send(*c, id, get);
        bool more = true;
        auto r = Expect<CacheServer::GetResponse>(*c, id, &more);
        const bool whole = !more && r.value() == value && r.size() == value.size() && r.blobhash() == 777;
        if (whole && r.code() == CacheServer::GetResponse::OK) {
          ok.fetch_add(1);
        } else if (whole && r.code() == CacheServer::GetResponse::ERROR) {
          refused.fetch_add(1);
        } else {
          other.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done.store(true);
  updater.join();
  EXPECT_EQ(ok.load() + refused.load(), kClients * kGets);
  EXPECT_EQ(other.load(), 0);
  for (size_t i = 0; i < published.size(); ++i) {
    const bool validate = i % 2 == 0;
    EXPECT_EQ(published[i]->ProtobufBlobHashValidateGets, validate) << i;
    EXPECT_EQ(published[i]->ProtobufPerStreamBuffer, validate ? 8 : 16) << i;
  }
}

TEST(Authenticator, RefusalTexts) {
  struct Case {
    std::string token;
    bool testBuild;
    std::string details;
  };
  const Case cases[] = {
      {"basic:u:p", false, "Invalid basic auth; not a test build."},
      {"BASIC:u:p", true, "Invalid basic auth."},
      // The colon is tried first: a blank before it stays in the scheme.
      {"BASIC u:p", true, "Invalid auth; unsure how to handle auth type \"basic u\"."},
      {"jwt abc", false, "Invalid JWT auth."},
      {"Bearer:xyz", false, "Invalid Bearer auth."},
      {"OrvaneProtectedBearer x", false, "Invalid OrvaneProtectedBearer auth."},
      {"Magic", false, "Invalid auth; unsure how to handle auth type \"magic\"."},
      {"a b:c", false, "Invalid auth; unsure how to handle auth type \"a b\"."},
  };
  for (const Case& c : cases) {
    AuthOutcome out = RefuseAllAuthenticator(c.token, c.testBuild);
    EXPECT_FALSE(out.ok) << c.token;
    EXPECT_EQ(out.details, c.details) << c.token;
  }
}

TEST(Service, ShutdownBeforeServe) {
  Config cfg;
  cfg.Instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
  auto s = NewStandardPBService(std::move(cfg));
  EXPECT_TRUE(s->Shutdown({}));
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace spedra::pbservice
