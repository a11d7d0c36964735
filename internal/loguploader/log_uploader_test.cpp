#include "internal/loguploader/log_uploader.h"

#include <signal.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "herdly/workerwrappers/wrappers.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"
#include "tests/cloudfake/uploader_fixture.h"

namespace spedra::loguploader {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string Line(int i) { return R"({"level":"info","msg":"line )" + std::to_string(i) + "\"}\n"; }

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += Line(i);
  return out;
}

class LogUploaderTest : public cloudfake::UploaderFixture {
 protected:
  ~LogUploaderTest() override { EXPECT_TRUE(cloudupload::WaitForPassesToEnd(15s)); }

  std::shared_ptr<StandardLogUploader> Make(int64_t buffer = 100, int64_t attempts = 1,
                                            mtime::Duration delay = mtime::Duration(1ms)) {
    config::Config c;
    c.OrgID = "org-1";
    c.AgentID = "agent-7";
    c.LogUploadEventsBuffer = buffer;
    ring_ = queue::NewStringRingQueue(buffer < 1 ? 100 : static_cast<int>(buffer));
    Config cfg;
    cfg.Instrm = instrm_;
    cfg.AgentCfg = std::make_shared<config::RunningConfig>(c);
    cfg.ServiceClient = ServiceClient(attempts, delay);
    cfg.UpdateConfig = UpdateConfig();
    return NewStandardLogUploader(std::move(cfg), ring_);
  }
  static void Pass(StandardLogUploader& u) { ASSERT_TRUE(u.Run(herdly::SignalReceiver(herdly::NewSignalQueue(1)))); }
  void Add(int from, int to) {
    for (int i = from; i <= to; ++i) ring_->Add(Line(i));
  }
  double Count(std::string_view name) { return instrm_->Counter("loguploader", name)->Read(); }
  size_t Logged(const std::string& msg) const { return LogLines(msg).size(); }

  std::shared_ptr<i15n::I15N> instrm_ = i15n::New("zoq_agent", mlog::NewTestLogger(sink_), "production", "", {});
  std::shared_ptr<queue::StringRingQueue> ring_;
};

TEST_F(LogUploaderTest, UploadsTheNewestLinesOldestFirst) {
  auto u = Make(100);
  Add(1, 250);
  Pass(*u);
  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/v1/orgs/org-1/spedras/agent-7/logs");
  EXPECT_EQ(got[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer good");
  EXPECT_EQ(got[0].body, Lines(151, 250));
  EXPECT_EQ(Count("lines"), 100);
  EXPECT_EQ(Count("lines_failed"), 0);

  Pass(*u);
  EXPECT_EQ(service_.RequestCount(), 1u) << "the ring was drained";
  EXPECT_EQ(Logged("nothing to upload"), 1u);
}

TEST_F(LogUploaderTest, CredentialsInLinesAreMasked) {
  auto u = Make();
  ring_->Add(R"({"msg":"proxy","url":"http://user:secret@proxy.local:3128","target":"/sub?uuid=u\u0026auth=key"})"
             "\n");
  Pass(*u);
  ASSERT_EQ(service_.RequestCount(), 1u);
  EXPECT_EQ(service_.Requests()[0].body,
            R"({"msg":"proxy","url":"http://[redacted]@proxy.local:3128","target":"/sub?uuid=u\u0026auth=[redacted]"})"
            "\n");
}

TEST_F(LogUploaderTest, FailedLinesGoAgainFirstWithinTheRingSize) {
  auto u = Make(3, 2);
  service_.SetDefault({500, "down"});
  Add(1, 3);
  Pass(*u);
  EXPECT_EQ(service_.RequestCount(), 2u) << "the client's retries";
  EXPECT_EQ(Count("lines_failed"), 3);
  EXPECT_EQ(Logged("uploader.serviceClient.Attempt error"), 1u);

  // A second failure counts only the lines it failed first.
  Add(4, 5);
  Pass(*u);
  EXPECT_EQ(service_.RequestCount(), 4u);
  EXPECT_EQ(service_.Requests()[3].body, Lines(3, 5)) << "the newest three of the kept and the new lines";
  EXPECT_EQ(Count("lines_failed"), 3 + 2);

  service_.SetDefault({200});
  Add(6, 6);
  Pass(*u);
  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].body, Lines(4, 6));
  EXPECT_EQ(Count("lines"), 3);
  EXPECT_EQ(Count("lines_failed"), 3 + 2);
  Pass(*u);
  EXPECT_EQ(service_.RequestCount(), 5u) << "nothing kept after a success";
}

TEST_F(LogUploaderTest, Answer401StartsOneUpdatePerPass) {
  auto u = Make(100, 5);
  service_.RequireAuthorization("Bearer good");
  SetAuthorization("Bearer stale");
  for (int pass = 1; pass <= 2; ++pass) {
    Add(pass, pass);
    Pass(*u);
    (void)WaitForUpdates(pass);
    EXPECT_EQ(Updates(), pass);
  }
  EXPECT_EQ(service_.RequestCount(), 2u);
  EXPECT_EQ(Logged("uploader.serviceClient.Attempt error; 401, so calling updateConfig"), 2u);
  EXPECT_EQ(Count("lines_failed"), 2) << "line 1 counts once";
  SetAuthorization("Bearer good");
  Pass(*u);
  ASSERT_EQ(service_.RequestCount(), 3u);
  EXPECT_EQ(service_.Requests()[2].body, Lines(1, 2));
}

TEST_F(LogUploaderTest, NoAuthorizationSendsNothing) {
  auto u = Make();
  SetAuthorization("");
  Add(1, 2);
  Pass(*u);
  EXPECT_EQ(service_.RequestCount(), 0u);
  EXPECT_EQ(Count("lines_failed"), 2);
  EXPECT_EQ(Logged("uploader.serviceClient.Attempt error"), 1u);
}

TEST_F(LogUploaderTest, StopDuringARetryWaitEndsWithinASecond) {
  service_.SetDefault({502, "bad gateway"});
  auto u = Make(100, 2, mtime::Duration(2s));
  Add(1, 1);
  auto queue = herdly::NewSignalQueue(1);
  auto repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(1ms), mtime::Duration(1h), u);
  auto run = std::async(std::launch::async, [&] { return repeater->Run(herdly::SignalReceiver(queue)); });
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGTERM), 1s));
  ASSERT_EQ(run.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  ASSERT_TRUE(cloudupload::WaitForPassesToEnd(10s));
  EXPECT_EQ(Count("lines_failed"), 1);
}

TEST_F(LogUploaderTest, RepeaterRunsAfterAJitteredDelayThenEveryPeriod) {
  auto u = Make();
  Add(1, 1);
  auto queue = herdly::NewSignalQueue(1);
  auto repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(150ms), mtime::Duration(300ms), u);
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return repeater->Run(herdly::SignalReceiver(queue)); });
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(service_.WaitForRequests(n, 10s));
    Add(static_cast<int>(n) + 1, static_cast<int>(n) + 1);
  }
  ASSERT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGINT), 1s));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto got = service_.Requests();
  EXPECT_GE(got[0].at - start, 135ms);
  EXPECT_GE(got[1].at - got[0].at, 270ms);
  EXPECT_GE(got[2].at - got[1].at, 270ms);
  EXPECT_EQ(got[1].body, Line(2));
}

}  // namespace
}  // namespace spedra::loguploader
