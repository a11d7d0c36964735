// A get job against a scripted pxmv2 service whose content stalls after
// its first piece.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/loadtest/jobs.h"
#include "pkg/pb/wire.h"
#include "tests/testutil/loopback_server.h"

namespace spedra::loadtest {
namespace {

using namespace std::chrono_literals;

// Answers every get with a size of 10 bytes and a first piece of 3, then
// sends nothing more until the connection is closed.
void ServeStallingGets(mnet::Conn& conn) {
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

TEST(GetJob, AContentReadThatStallsFailsWithTimeoutAndKeepsItsBytes) {
  testutil::LoopbackServer service(ServeStallingGets);
  std::mutex mu;
  std::vector<std::string> errors;
  uint64_t got = 0, successes = 0, bytes = 0, missing = 0, failed = 0;
  GetJobConfig cfg;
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
