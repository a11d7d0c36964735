// The client Conn against the real Protobuf service over a real store: the
// answer codes and their error values, values of every size, listings, 200
// threads on one Conn, a service restart, the preamble refusals, an early
// SUPERCEDED and a listing page far above the service's own frame limit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"
#include "tests/pbservice/service_process.h"

extern char** environ;

namespace spedra::pb {
namespace {

using namespace std::chrono_literals;

using pbservice_testing::ServiceProcess;

// The deadline of every request: a lost answer fails the test in a minute
// instead of hanging it until ctest gives up; no sound answer takes that
// long, even on a loaded machine.
Context Soon() { return Context().WithTimeout(60s); }

std::string TempDir(const std::string& name) {
  static std::atomic<int> made{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("pbclient_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(made.fetch_add(1)));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

class StringSource : public mio::Reader {
 public:
  explicit StringSource(std::string_view s) : s_(s) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    given_ += n;
    return n;
  }
  uint64_t given() const { return given_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  uint64_t given_ = 0;
};

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

merrors::Status PutValue(Conn& c, std::string_view ns, std::string_view key, std::string_view value,
                         const mtime::Time& creation) {
  StringSource r(value);
  return c.Put(Soon(), ns, key, creation, value.size(), BlobHash(value), r);
}

merrors::Result<std::string> GetValue(Conn& c, std::string_view ns, std::string_view key,
                                      uint64_t* blob_hash = nullptr) {
  auto got = c.Get(Soon(), ns, key);
  if (!got) return merrors::Fail(got.error());
  if (blob_hash != nullptr) *blob_hash = got->blob_hash;
  std::string out;
  char buf[40000];
  for (;;) {
    auto n = got->content->Read(buf);
    if (!n) {
      if (mio::IsEOF(n.error())) break;
      return merrors::Fail(n.error());
    }
    out.append(buf, *n);
  }
  if (out.size() != got->size) return merrors::Failf("read {} of {} bytes", out.size(), got->size);
  return out;
}

class ConnService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("svc");
    service_ = std::make_unique<ServiceProcess>(dir_);
    conn_ = NewStandardConn(service_->Addr(), {});
  }
  void TearDown() override {
    conn_.reset();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<ServiceProcess> service_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(ConnService, AnswerCodesAndErrorValues) {
  const mtime::Time t1 = mtime::Unix(1700000000, 5);
  ASSERT_TRUE(PutValue(*conn_, "ns", "present", "hello", t1));

  auto head_missing = conn_->Head(Soon(), "ns", "absent");
  ASSERT_FALSE(head_missing);
  EXPECT_TRUE(merrors::Is(head_missing.error(), ErrKeyNotFound)) << head_missing.error().Message();
  auto get_missing = conn_->Get(Soon(), "ns", "absent");
  ASSERT_FALSE(get_missing);
  EXPECT_TRUE(merrors::Is(get_missing.error(), ErrKeyNotFound)) << get_missing.error().Message();
  auto get_other_ns = conn_->Get(Soon(), "no-such-namespace", "present");
  ASSERT_FALSE(get_other_ns);
  EXPECT_TRUE(merrors::Is(get_other_ns.error(), ErrKeyNotFound)) << get_other_ns.error().Message();

  // The same creation time again is refused; an older one too.
  auto again = PutValue(*conn_, "ns", "present", "hello", t1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(merrors::Is(again.error(), ErrSuperceded)) << again.error().Message();
  EXPECT_EQ(again.error().Message(), "superceded");
  auto older = PutValue(*conn_, "ns", "present", "hello", mtime::Unix(1600000000, 0));
  ASSERT_FALSE(older);
  EXPECT_TRUE(merrors::Is(older.error(), ErrSuperceded));
  // A later one replaces the item.
  ASSERT_TRUE(PutValue(*conn_, "ns", "present", "newer", mtime::Unix(1700000001, 0)));
  EXPECT_EQ(*GetValue(*conn_, "ns", "present"), "newer");

  auto head = conn_->Head(Soon(), "ns", "present");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->size, 5u);
  EXPECT_EQ(head->blob_hash, BlobHash("newer"));

  // Deleting a key that is not stored succeeds; a deleted key is gone.
  EXPECT_TRUE(conn_->Delete(Soon(), "ns", "absent"));
  EXPECT_TRUE(conn_->Delete(Soon(), "ns", "present"));
  EXPECT_TRUE(merrors::Is(conn_->Head(Soon(), "ns", "present").error(), ErrKeyNotFound));
  EXPECT_TRUE(conn_->DeleteNamespace(Soon(), "no-such-namespace"));

  auto info = conn_->Info(Soon(), R"({"editor_version":"test"})");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->rfind("{\"agent_version\":\"", 0), 0u) << *info;
  EXPECT_NE(info->find(",\"load\":"), std::string::npos) << *info;

  // A push to where nothing listens: one line with the ERROR code (the
  // service then closes the connection).
  std::vector<std::string> lines;
  conn_->Push(Soon(), "127.0.0.1:1", [&](const std::string& d, const std::optional<merrors::Error>& e) {
    lines.push_back(d + "|" + (e ? e->Message() : "-"));
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(R"({"msg":"push unable to connect","destination":"127.0.0.1:1","error":")", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find('|')), "|unexpected return code 1; expected OK 0");
}

TEST_F(ConnService, ValuesOfEverySizeRoundTrip) {
  const size_t sizes[] = {0, 1, 1000, 65535, 65536, 65537, 131072, 3 * 65536 + 5, 4 << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string key = "v" + std::to_string(size);
    const std::string value = RandomBytes(size, size);
    auto st = PutValue(*conn_, "sizes", key, value, mtime::Now());
    ASSERT_TRUE(st) << st.error().Message();
    uint64_t blob_hash = 0;
    auto got = GetValue(*conn_, "sizes", key, &blob_hash);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == value);
    EXPECT_EQ(blob_hash, BlobHash(value));
    auto head = conn_->Head(Soon(), "sizes", key);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, size);
  }
  // The discard namespace keeps nothing and serves generated bytes.
  ASSERT_TRUE(PutValue(*conn_, "memory-discard", "1", RandomBytes(200000, 1), mtime::Now()));
  auto generated = GetValue(*conn_, "memory-discard", "131072");
  ASSERT_TRUE(generated) << generated.error().Message();
  EXPECT_EQ(generated->size(), 131072u);
  EXPECT_EQ(RegisteredStreamsForTesting(*conn_), 0u);
}

TEST_F(ConnService, ListingPagesLargerThanTheServiceFrameLimit) {
  // 1000 keys of 4 KiB: one page is about 4 MB, far above the 128 KiB the
  // service takes in one frame, and within what the client accepts.
  const mtime::Time base = mtime::Unix(1700000000, 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 1000; i += 10) {
        std::string key = std::string(4096 - 5, 'k') + fmt::format("{:05d}", i);
        if (!PutValue(*conn_, "long-keys", key, "x", mtime::Unix(base.Unix() + i, 0))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  // Listings show committed items; the store commits within its monitor
  // interval.
  std::vector<KeyTimestamp> keys;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto r = conn_->KeysSince(Soon(), "long-keys", "", mtime::Unix(0, 0), 1000);
    ASSERT_TRUE(r) << r.error().Message();
    keys = std::move(*r);
    if (keys.size() == 1000 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(keys.size(), 1000u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].Timestamp.Unix(), base.Unix() + static_cast<int64_t>(i));
    EXPECT_EQ(keys[i].Key.size(), 4096u);
  }
  auto names = conn_->ListNamespaces(Soon(), "", 1000);
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "long-keys"), names->end());
  // Paging from the last key and time gives the empty last page.
  auto rest = conn_->KeysSince(Soon(), "long-keys", keys.back().Key, keys.back().Timestamp, 1000);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST_F(ConnService, TwoHundredThreadsShareOneConn) {
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  auto fail = [&](const std::string& what) {
    ++failures;
    std::lock_guard lock(mu);
    if (first_failure.empty()) first_failure = what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 200; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string key = fmt::format("t{}-{}", t, i);
        // Every third value is split into pieces.
        const std::string value = RandomBytes(i == 2 ? 150000 : 100 + t, t * 10 + i);
        if (auto st = PutValue(*conn_, "shared", key, value, mtime::Now()); !st) {
          fail("put " + key + ": " + st.error().Message());
          continue;
        }
        auto got = GetValue(*conn_, "shared", key);
        if (!got) {
          fail("get " + key + ": " + got.error().Message());
        } else if (*got != value) {
          fail("get " + key + ": other bytes");
        }
        auto head = conn_->Head(Soon(), "shared", key);
        if (!head || head->size != value.size()) fail("head " + key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(RegisteredStreamsForTesting(*conn_), 0u);
}

TEST_F(ConnService, EarlySupercededStopsTheSending) {
  const mtime::Time t = mtime::Unix(1700000000, 0);
  ASSERT_TRUE(PutValue(*conn_, "ns", "taken", "first", t));
  const std::string big = RandomBytes(64 << 20, 3);
  StringSource r(big);
  auto st = conn_->Put(Soon(), "ns", "taken", t, big.size(), BlobHash(big), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(merrors::Is(st.error(), ErrSuperceded)) << st.error().Message();
  // How much goes out before the answer is seen depends on how fast the
  // answer comes back; on a loaded machine over 10 MiB was seen. Half the
  // value still shows the sending stopped early.
  EXPECT_LT(r.given(), big.size() / 2) << "the client kept sending after the answer";
  // The connection goes on and the first item is unchanged.
  EXPECT_EQ(*GetValue(*conn_, "ns", "taken"), "first");
}

// A relay on a fixed loopback port in front of a service that may be
// restarted on another port.
class Relay {
 public:
  Relay() {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::string backend;
        {
          std::lock_guard lock(mu_);
          backend = backend_;
        }
        auto b = mnet::DialTCP(backend);
        if (!b) {
          (void)(*c)->Close();
          continue;
        }
        mnet::ConnPtr client = *c, server = *b;
        std::lock_guard lock(mu_);
        conns_.push_back(client);
        conns_.push_back(server);
        pumps_.emplace_back([client, server] { Pump(client, server); });
        pumps_.emplace_back([client, server] { Pump(server, client); });
      }
    });
  }
  ~Relay() {
    (void)listener_->Close();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& p : pumps_) p.join();
  }
  std::string Addr() const { return listener_->Addr()->String(); }
  void SetBackend(std::string addr) {
    std::lock_guard lock(mu_);
    backend_ = std::move(addr);
  }

 private:
  // Copies one way; the end of either side ends both.
  static void Pump(const mnet::ConnPtr& from, const mnet::ConnPtr& to) {
    char buf[65536];
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0 || !to->Write(std::string_view(buf, *n))) break;
    }
    (void)from->Close();
    (void)to->Close();
  }

  std::shared_ptr<mnet::TCPListener> listener_;
  std::thread accept_;
  std::mutex mu_;  // guards the fields below
  std::string backend_;
  std::vector<mnet::ConnPtr> conns_;
  std::vector<std::thread> pumps_;
};

TEST(ConnServiceRestart, OneFailedRequestThenSuccess) {
  const std::string dir = TempDir("restart");
  Relay relay;
  auto conn = NewStandardConn(relay.Addr(), {});
  {
    ServiceProcess first(dir);
    relay.SetBackend(first.Addr());
    ASSERT_TRUE(PutValue(*conn, "ns", "kept", "across restarts", mtime::Now()));
    ASSERT_TRUE(conn->Head(Soon(), "ns", "kept"));
  }
  ServiceProcess second(dir);
  relay.SetBackend(second.Addr());
  // Let the reader thread see the end of the old socket.
  std::this_thread::sleep_for(200ms);
  auto failed = conn->Head(Soon(), "ns", "kept");
  EXPECT_FALSE(failed) << "the first request after the restart went on the old socket";
  auto got = GetValue(*conn, "ns", "kept");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "across restarts");
  second.Stop();
  std::filesystem::remove_all(dir);
}

TEST(ConnServiceRefusals, PreambleAndAuthentication) {
  const std::string dir = TempDir("refusals");
  {
    ServiceProcess tls_required(dir, {"--tls-required"});
    auto conn = NewStandardConn(tls_required.Addr(), {});
    auto r = conn->Head(Soon(), "ns", "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), R"(remote end did not agree with preamble: "ERR TLS_REQUIRED")");
    // The set-up starts over at the next request.
    EXPECT_EQ(conn->Head(Soon(), "ns", "k").error().Message(), r.error().Message());
  }
  {
    ServiceProcess auth_required(dir, {"--auth-required"});
    auto anonymous = NewStandardConn(auth_required.Addr(), {});
    auto r = anonymous->Head(Soon(), "ns", "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), R"(mismatched message type: got "Rpc.Error" want "CacheServer.HeadResponse")");

    ConnConfig cfg;
    cfg.Auth = "Bearer not-a-token";
    auto refused = NewStandardConn(auth_required.Addr(), cfg);
    auto a = refused->Head(Soon(), "ns", "k");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), R"(unexpected return code 1 "Invalid Bearer auth."; expected OK 0)");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spedra::pb
