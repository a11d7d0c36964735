#include "internal/cloudupload/upload_pass.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/mchan/chan.h"

namespace spedra::cloudupload {
namespace {

using namespace std::chrono_literals;

TEST(ScrubTest, MasksCredentialsInURLs) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text, no url", "plain text, no url"},
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"http://user:pw@proxy.local:3128/x", "http://[redacted]@proxy.local:3128/x"},
      {"proxyconnect tcp: dial http://u:p@10.0.0.1:8080: refused",
       "proxyconnect tcp: dial http://[redacted]@10.0.0.1:8080: refused"},
      {"a http://x/path@y b https://k@h", "a http://x/path@y b https://[redacted]@h"},
      {"https://ps.example/sub?auth=abc&uuid=u&token=t2#f",
       "https://ps.example/sub?auth=[redacted]&uuid=u&token=[redacted]#f"},
      {"GET /v2?AUTH=x&Access_Token=y&tokens=z", "GET /v2?AUTH=[redacted]&Access_Token=[redacted]&tokens=z"},
      {"?password=p&secret=s&signature=g&note=n", "?password=[redacted]&secret=[redacted]&signature=[redacted]&note=n"},
      {R"({"target":"/sub?uuid=u\u0026auth=k\u0026x=1"})", R"({"target":"/sub?uuid=u\u0026auth=[redacted]\u0026x=1"})"},
      {"\"url\":\"https://h/p?auth=k\"", "\"url\":\"https://h/p?auth=[redacted]\""},
      {"?auth=&x=1", "?auth=&x=1"},
      {"?author=a&auth", "?author=a&auth"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Scrub(in), want) << in;
}

TEST(UploadContextTest, AsksTheServiceHeadersAtEveryAttempt) {
  int calls = 0;
  mhttp::Context base = mhttp::ContextWithURL(mhttp::Context(), "http://127.0.0.1:1");
  base = mhttp::ContextWithAttemptHeaderFn(base, [&calls] {
    ++calls;
    mhttp::Header h;
    h.Set("Authorization", "Bearer " + std::to_string(calls));
    return h;
  });
  auto service = mhttp::NewClient(base, std::nullopt);
  mhttp::Context ctx =
      UploadContext(*service, mlog::Logger::Nop(), [](mhttp::Header& h) { h.Set("Content-Type", "application/json"); });
  EXPECT_EQ(mhttp::URLFromContext(ctx), "http://127.0.0.1:1");
  auto fn = mhttp::AttemptHeaderFnFromContext(ctx);
  EXPECT_EQ(fn().Get("Authorization"), "Bearer 1");
  mhttp::Header second = fn();
  EXPECT_EQ(second.Get("Authorization"), "Bearer 2");
  EXPECT_EQ(second.Get("Content-Type"), "application/json");
}

TEST(ConfigUpdateTriggerTest, OneUpdateAtATime) {
  // The updates run on detached threads that can outlive this test's frame,
  // so what they touch is shared with them.
  auto release = std::make_shared<mchan::Event>();
  auto started = std::make_shared<std::atomic<int>>(0);
  ConfigUpdateTrigger trigger([release, started] {
    started->fetch_add(1);
    release->WaitUntil(std::chrono::steady_clock::now() + 10s);
    return true;
  });
  EXPECT_TRUE(trigger.Fire());
  EXPECT_FALSE(trigger.Fire()) << "the first update still runs";
  release->Set();
  bool fired_again = false;
  for (int i = 0; i < 5000 && !(fired_again = trigger.Fire()); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fired_again);
  for (int i = 0; i < 5000 && started->load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(started->load(), 2);
}

TEST(LogAttemptFailureTest, Only401StartsAnUpdate) {
  auto sink = std::make_shared<mlog::MemorySink>();
  mlog::Logger logger = mlog::NewTestLogger(sink);
  std::atomic<int> updates{0};
  ConfigUpdateTrigger trigger([&] {
    updates.fetch_add(1);
    return true;
  });
  LogAttemptFailure(logger, merrors::Error("gave up after 5 attempts"), trigger);
  LogAttemptFailure(
      logger,
      merrors::Error::Tagged("server gave unexpected response status 401: http://u:p@h/", mhttp::ErrUnauthorized),
      trigger);
  for (int i = 0; i < 1000 && updates.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(updates.load(), 1);
  auto lines = sink->Lines();
  ASSERT_GE(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(first["msg"], "uploader.serviceClient.Attempt error");
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(second["msg"], "uploader.serviceClient.Attempt error; 401, so calling updateConfig");
  EXPECT_EQ(second["error"], "server gave unexpected response status 401: http://[redacted]@h/");
}

class PassRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(WaitForPassesToEnd(10s)); }
  std::shared_ptr<herdly::SignalQueue> queue_ = herdly::NewSignalQueue(1);
  herdly::SignalReceiver signals_{queue_};
};

TEST_F(PassRunnerTest, APassThatEndsIsWaitedFor) {
  int ran = 0;
  EXPECT_EQ(PassRunner().Run(signals_, [&] { ++ran; }), PassOutcome::kEnded);
  EXPECT_EQ(ran, 1);
}

TEST_F(PassRunnerTest, AStopEndsTheWaitAndHupsDoNot) {
  PassRunner runner;
  auto release = std::make_shared<mchan::Event>();
  auto running = std::make_shared<mchan::Event>();
  auto result = std::async(std::launch::async, [&] {
    return runner.Run(signals_, [release, running] {
      running->Set();
      release->WaitUntil(std::chrono::steady_clock::now() + 10s);
    });
  });
  ASSERT_TRUE(running->WaitUntil(std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(queue_->SendFor(herdly::NewDefaultSignal(SIGHUP), 5s));
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "a HUP is no stop";
  ASSERT_TRUE(queue_->SendFor(herdly::NewDefaultSignal(SIGTERM), 5s));
  ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(result.get(), PassOutcome::kStopped);
  EXPECT_EQ(PassesInFlight(), 1);
  EXPECT_EQ(runner.Run(signals_, [] { ADD_FAILURE() << "ran beside the earlier pass"; }), PassOutcome::kSkipped);
  release->Set();
  EXPECT_TRUE(WaitForPassesToEnd(5s));
  EXPECT_EQ(runner.Run(signals_, [] {}), PassOutcome::kEnded);
}

}  // namespace
}  // namespace spedra::cloudupload
