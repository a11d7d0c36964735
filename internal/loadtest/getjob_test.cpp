// A get job against a scripted pxmv2 service whose content stalls after
// its first piece.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/loadtest/jobs.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/wire.h"

namespace spedra::loadtest {
namespace {

using namespace std::chrono_literals;

// Answers every get with a size of 10 bytes and a first piece of 3, then
// sends nothing more until it goes.
class StallingService {
 public:
  StallingService() {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
        serving_.emplace_back([conn = *c] { Serve(*conn); });
      }
    });
  }
  ~StallingService() {
    (void)listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : serving_) t.join();
  }
  std::string Addr() const { return listener_->Addr()->String(); }

 private:
  static void Serve(mnet::Conn& conn) {
    char preamble[pb::PreambleLen];
    const auto ok = pb::PreambleAnswer("OK");
    if (!conn.ReadFull(preamble) || !conn.Write(std::string_view(ok.data(), ok.size()))) return;
    for (;;) {
      auto seg = pb::ReadFrame(conn, 1 << 20);
      if (!seg) return;
      CacheServer::GetResponse r;
      r.set_size(10);
      r.set_value("abc");
      auto answer = pb::MakeSegment(seg->id(), r, true);
      if (!answer || !pb::WriteFrame(conn, *answer)) return;
    }
  }

  mnet::ListenerPtr listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<mnet::ConnPtr> conns_;
  std::vector<std::thread> serving_;
};

TEST(GetJob, AContentReadThatStallsFailsWithTimeoutAndKeepsItsBytes) {
  StallingService service;
  std::mutex mu;
  std::vector<std::string> errors;
  uint64_t got = 0, successes = 0, bytes = 0, missing = 0, failed = 0;
  getJobConfig cfg;
  cfg.target = service.Addr();
  cfg.count = 2;
  cfg.timeout = 300ms;
  cfg.concurrency = 1;
  cfg.progress = [&](uint64_t g, uint64_t s, uint64_t b, uint64_t m, uint64_t e) {
    got = g, successes = s, bytes = b, missing = m, failed = e;
  };
  cfg.errored = [&](const std::string&, const std::string&, const merrors::Error& err) {
    std::lock_guard lock(mu);
    errors.push_back(err.Message());
  };
  auto job = newGetJob(cfg);
  ASSERT_TRUE(job);
  const auto start = std::chrono::steady_clock::now();
  (*job)->run(std::make_shared<StopSignal>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(errors, (std::vector<std::string>{"timeout", "timeout"}));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(successes, 0u);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(bytes, 2u * 3) << "the bytes read before the stall stay counted";
}

}  // namespace
}  // namespace spedra::loadtest
