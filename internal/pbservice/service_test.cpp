#include "internal/pbservice/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pkg/mcache/file.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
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

// Forwards to the real store; Open can be replaced.
class TestCache : public pbserviceCache {
 public:
  explicit TestCache(std::shared_ptr<pbserviceCache> inner) : inner_(std::move(inner)) {}
  mcache::KeyStream<std::string> CairnCacheKeysByLeastEvictable() override {
    return inner_->CairnCacheKeysByLeastEvictable();
  }
  merrors::Result<std::shared_ptr<mcache::File>> Create(std::string_view ns, std::string_view key,
                                                        const mtime::Time& creation, const mtime::Time& expiration,
                                                        uint8_t retention, uint8_t rank, int64_t size,
                                                        std::shared_ptr<mcache::Hasher> h, mcache::HasherHashFunc hh,
                                                        uint64_t blobHash) override {
    lastCreation = creation;
    return inner_->Create(ns, key, creation, expiration, retention, rank, size, std::move(h), std::move(hh), blobHash);
  }
  merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) override {
    return inner_->Delete(ns, key, rank);
  }
  merrors::Status DeleteNamespace(std::string_view ns) override { return inner_->DeleteNamespace(ns); }
  mcache::KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& t,
                                                int64_t count) override {
    return inner_->KeysSince(ns, marker, t, count);
  }
  merrors::Status MetaJSON(std::string_view key, nlohmann::json& v) override { return inner_->MetaJSON(key, v); }
  mcache::KeyStream<std::string> Namespaces(std::string_view marker, int64_t count) override {
    return inner_->Namespaces(marker, count);
  }
  merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view ns, std::string_view key) override {
    if (openOverride) return openOverride();
    return inner_->Open(ns, key);
  }
  merrors::Result<std::shared_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                               std::string_view key) override {
    return inner_->OpenWithoutUpdatingAccessTime(ns, key);
  }
  merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& v) override {
    return inner_->SetMetaJSON(key, v);
  }

  std::function<merrors::Result<std::shared_ptr<mcache::File>>()> openOverride;
  mtime::Time lastCreation;

 private:
  std::shared_ptr<pbserviceCache> inner_;
};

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
    cache_ = std::make_shared<TestCache>(StoreCache(store_));
    Config cfg;
    cfg.Instrm = instrm_;
    cfg.Cache = cache_;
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

  std::shared_ptr<mnet::TCPConn> Connect() {
    auto c = mnet::DialTCP("127.0.0.1:" + std::to_string(listener_->Addr()->port));
    EXPECT_TRUE(c);
    EXPECT_TRUE(pb::ClientHandshake(**c));
    // A lost answer fails the test instead of hanging it.
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return *c;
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
    auto entry = store_->cairnEntry("ns", k.key);
    ASSERT_TRUE(entry && *entry) << k.key;
    EXPECT_EQ((**entry).Retention, k.wantRetention) << k.key;
    if (k.wantCreationNS) {
      EXPECT_EQ((**entry).Creation.UnixNano(), k.wantCreationNS) << k.key;
    } else {
      EXPECT_LT(std::abs(mtime::Now().UnixNano() - (**entry).Creation.UnixNano()), 60'000'000'000) << k.key;
    }
  }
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
