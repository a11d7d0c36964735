/*
 * Runs the uploader against a fake service on the loopback address and checks the requests, the
 * callback and the log lines. The fixture builds an uploader with fixed ids and ports, and the
 * tests vary the service's answers, the Versa flag and the URL. The later tests add a stop during
 * a retry wait and the repeater that drives the worker in the agent. Passes may go on in the
 * background, so the fixture waits for them before it goes away.
 */
#include "internal/agentinfo/uploader.h"

#include <signal.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "herdly/workerwrappers/wrappers.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"

namespace spedra::agentinfo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(AgentInfoBodyTest, Table) {
  const std::tuple<std::string, std::string, int64_t, int64_t, std::string> cases[] = {
      {"v1.2.3", "10.1.2.3", 80, 10080,
       R"({"current_version":"v1.2.3","ip_address":"10.1.2.3","port":80,"port_protobuf":10080})"},
      {"v0.1.0+g1a2b", "::1", 0, 0,
       R"({"current_version":"v0.1.0+g1a2b","ip_address":"::1","port":0,"port_protobuf":0})"},
      {"a\"<b>", "", 65535, 18443,
       R"({"current_version":"a\"\u003cb\u003e","ip_address":"","port":65535,"port_protobuf":18443})"},
  };
  for (const auto& [version, ip, port, pb, want] : cases) EXPECT_EQ(AgentInfoBody(version, ip, port, pb), want);
}

class AgentInfoTest : public ::testing::Test {
 protected:
  // A pass cut short by a stop still uses the service, the sink and the callback, which refers to
  // this fixture. They must not be destroyed under it.
  ~AgentInfoTest() override { EXPECT_TRUE(cloudupload::WaitForPassesToEnd(15s)); }

  // By default a PUT gets a single attempt, so a failing answer fails the run without a retry. The
  // ports set here are the ones that the expected bodies contain.
  std::shared_ptr<Uploader> Make(bool versa = true, const std::string& url = "", int64_t attempts = 1,
                                 mtime::Duration delay = mtime::Duration(1ms)) {
    config::Config c;
    c.OrgID = "org-1";
    c.AgentID = "agent-7";
    c.VersaEnabled = versa;
    c.LastUsedHTTPPort = 8080;
    c.LastUsedProtobufPort = 10080;
    auto u = std::make_shared<Uploader>();
    u->logger = mlog::NewTestLogger(sink_).With({mlog::String("component", "agent_info_uploader")});
    u->client = cloudfake::NewServiceClient(
        url.empty() ? service_.URL() : url, [] { return "Bearer good"; }, attempts, delay);
    u->version = "v1.2.3";
    // The lock is there because the callback runs within a pass, which need not be on the thread
    // that reads the list.
    u->callback = [this](const std::string& ip) {
      std::lock_guard lock(mu_);
      callbacks_.push_back(ip);
    };
    u->cfg = std::make_shared<config::RunningConfig>(c);
    return u;
  }
  // Nothing is sent to the fresh queue, so the run ends through the check itself and not through a
  // signal.
  static merrors::Status Run(Uploader& u) { return u.Run(herdly::SignalReceiver(herdly::NewSignalQueue(1))); }
  std::vector<std::string> Callbacks() {
    std::lock_guard lock(mu_);
    return callbacks_;
  }
  std::vector<nlohmann::json> Logged(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : sink_->Lines()) {
      // An empty line is not valid JSON and would make the parser throw.
      if (l.empty()) continue;
      auto j = nlohmann::json::parse(l);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  cloudfake::FakeService service_;
  std::shared_ptr<mlog::MemorySink> sink_ = std::make_shared<mlog::MemorySink>();
  std::mutex mu_;
  std::vector<std::string> callbacks_;  // guarded by mu_
};

TEST_F(AgentInfoTest, ReportsTheAddressOnceWhileItHolds) {
  auto u = Make();
  ASSERT_TRUE(Run(*u));
  ASSERT_TRUE(Run(*u));
  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 1u) << "two passes with the same address send one PUT";
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].path, "/api/v1/orgs/org-1/spedras/agent-7");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer good");
  // The address is loopback because that is where the fake service listens.
  EXPECT_EQ(got[0].body, R"({"current_version":"v1.2.3","ip_address":"127.0.0.1","port":8080,"port_protobuf":10080})");
  EXPECT_EQ(Callbacks(), std::vector<std::string>{"127.0.0.1"});
  auto uploaded = Logged("uploaded agent info");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0]["method"], "PUT");
  EXPECT_EQ(uploaded[0]["target"], "/api/v1/orgs/org-1/spedras/agent-7");
  // The second pass stops at the address comparison and leaves this one line.
  EXPECT_EQ(Logged("no change of our ip; not uploading agent info").size(), 1u);
}

TEST_F(AgentInfoTest, AFailedReportIsTriedAgain) {
  auto u = Make();
  // The answers are used up in order by the first three runs. The fourth run finds the address
  // accepted and sends nothing, hence three requests in the end.
  service_.Script("PUT", "/api/", {{500, "down"}, {401, "stale"}, {200}});
  auto first = Run(*u);
  ASSERT_FALSE(first);
  // With a single attempt the 500 ends as "gave up", whereas the 401 below is reported with its
  // status and body.
  EXPECT_EQ(first.error().Message(), "could not upload agent info: gave up after 1 attempts");
  auto second = Run(*u);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(),
              HasSubstr("could not upload agent info: server gave unexpected response status 401: stale"));
  ASSERT_TRUE(Run(*u));
  ASSERT_TRUE(Run(*u));
  EXPECT_EQ(service_.RequestCount(), 3u);
  EXPECT_EQ(Callbacks(), std::vector<std::string>{"127.0.0.1"}) << "the callback hears of an address once";
  auto warned = Logged("could not upload agent info");
  // One warning for each of the two refused reports; the third run succeeded.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["body"],
            R"({"current_version":"v1.2.3","ip_address":"127.0.0.1","port":8080,"port_protobuf":10080})");
}

// The first run gets as far as the Versa check and the second stops earlier, at the unchanged
// address, so each message appears once.
TEST_F(AgentInfoTest, VersaDisabledSendsNothingButTellsTheCallback) {
  auto u = Make(false);
  ASSERT_TRUE(Run(*u));
  ASSERT_TRUE(Run(*u));
  EXPECT_EQ(service_.RequestCount(), 0u);
  EXPECT_EQ(Callbacks(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Logged("versa not enabled; not uploading agent info upstream").size(), 1u);
  EXPECT_EQ(Logged("no change of our ip; not uploading agent info").size(), 1u);
}

TEST_F(AgentInfoTest, AnUnreachableServiceFailsNamingItsURL) {
  int port;
  {
    // Destroyed at the end of the block, which leaves a port number that was valid a moment ago
    // and has no service behind it.
    cloudfake::FakeService gone;
    port = gone.Port();
  }
  // The user and password are there to show that neither the error nor the logged URL repeats
  // them.
  const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port);
  auto u = Make(true, url);
  auto st = Run(*u);
  ASSERT_FALSE(st);
  const std::string shown = "http://[redacted]@127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(st.error().Message(), HasSubstr("error resolving our ip to reach url " + shown + ": "));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("pw")));
  auto logged = Logged("error resolving our ip to reach url");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["url"], shown);
  // The lookup fails before the callback is reached.
  EXPECT_TRUE(Callbacks().empty());
}

TEST_F(AgentInfoTest, StopDuringARetryWaitEndsWithinASecond) {
  service_.SetDefault({503, "busy"});
  // Two attempts with two seconds between them open a wait in which the stop can arrive.
  auto u = Make(true, "", 2, mtime::Duration(2s));
  auto queue = herdly::NewSignalQueue(1);
  auto run = std::async(std::launch::async, [&] { return u->Run(herdly::SignalReceiver(queue)); });
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  // The request has been seen, but the client still has to receive the 503 and begin its wait.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGTERM), 1s));
  // One second is shorter than the retry delay, so Run cannot have sat through the wait.
  ASSERT_EQ(run.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(run.get()) << "a stop is no failure";
  ASSERT_TRUE(cloudupload::WaitForPassesToEnd(10s));
  // The pass went on in the background after Run returned and made its second attempt.
  EXPECT_EQ(service_.RequestCount(), 2u);
}

TEST_F(AgentInfoTest, UnderTheRepeater) {
  // The first run after the jittered delay reports; later runs find the
  // address unchanged and send nothing. A failing report ends the repeater
  // with its error, which stops the agent's worker set.
  auto u = Make();
  auto queue = herdly::NewSignalQueue(1);
  // The first run is due after about 150 ms and later ones about every 100 ms.
  auto repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(150ms), mtime::Duration(100ms), u);
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return repeater->Run(herdly::SignalReceiver(queue)); });
  ASSERT_TRUE(service_.WaitForRequests(1, 10s));
  // 135 ms is 150 ms less a tenth, which leaves room for the jitter.
  EXPECT_GE(service_.Requests()[0].at - start, 135ms);
  // Polls for up to about 2.5 seconds (500 times 5 ms) until two later runs have found the address
  // unchanged.
  for (int i = 0; i < 500 && Logged("no change of our ip; not uploading agent info").size() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(Logged("no change of our ip; not uploading agent info").size(), 2u);
  EXPECT_EQ(service_.RequestCount(), 1u);
  ASSERT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGINT), 1s));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get());

  service_.SetDefault({500, "down"});
  auto failing = Make();
  // With an hour between runs, a prompt end must come from the failure of the first run.
  auto failing_repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(1ms), mtime::Duration(1h), failing);
  auto ended = failing_repeater->Run(herdly::SignalReceiver(herdly::NewSignalQueue(1)));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "could not upload agent info: gave up after 1 attempts");
}

}  // namespace
}  // namespace spedra::agentinfo
