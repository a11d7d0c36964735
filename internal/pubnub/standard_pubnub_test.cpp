/*
 * Runs real workers against local fakes of the grant service and of PubNub, and checks their
 * requests, log lines and counters. A test scripts the fakes first; StartWorker then shortens the
 * worker's time base and starts Run on another thread, and TearDown stops it and waits for the
 * tasks it left behind. Because the results appear on other threads, tests wait for a condition
 * before they check exact values. CreateToCacheTest adds a real cache and prefetcher behind the
 * worker, while the delay arithmetic and Init's checks are tested without running one.
 */
#include "internal/pubnub/standard_pubnub.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pubnub/executor.h"
#include "internal/pubnub/limits.h"
#include "pkg/mcache/file.h"
#include "pkg/mio/md5.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"
#include "tests/pubnubfake/fake_pubnub.h"

namespace spedra::pubnub {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds the body of a grant answer. The lifetime is passed on unchecked, so a test can send 0 or
// a negative one, and channels may name just some of the four members.
std::string Grant(int64_t ttl, json channels) {
  return json{{"access_key", "grant-access-key"},
              {"subscribe_key", "sub-c-1"},
              {"ttl_minutes", ttl},
              {"channels", std::move(channels)}}
      .dump();
}

// Tries pred at once and then about every 5 ms, so it returns soon after the condition holds and
// spends the whole timeout only on failure. pred runs many times and must not change what it looks
// at.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The handlers and the client factory made here hold this pointer and run on the worker's threads,
// so the fixture must not go away before they have finished.
class WorkerTest : public ::testing::Test {
 protected:
  // The order matters: Run ends first, then release_ frees handlers that a test holds, and only
  // then can the wait for background tasks succeed. Without that wait a late task could use
  // members already destroyed.
  void TearDown() override {
    Stop();
    release_.Set();
    EXPECT_TRUE(WaitForBackgroundTasks(15s));
  }

  mhttp::ClientPtr Client(const std::string& authorization = "Bearer agent-credential") {
    return cloudfake::NewServiceClient(service_.URL(), [authorization] { return authorization; });
  }

  // Scripts and published history must be in place before this call, as the worker asks for its
  // grant right away. The settings' own origin and client factory are replaced, so the worker
  // talks to the fake.
  void StartWorker(SPNConfig c, std::chrono::nanoseconds minute = std::chrono::minutes(1),
                   std::chrono::nanoseconds tick = kTickPeriod) {
    c.Origin = pubnub_.Origin();
    c.NewPubNubClient = [this](mpubnub::Config pc) {
      {
        // The factory runs on the worker's thread while the test may be reading Configs. The copy
        // is taken before the changes below, so tests see the configuration as the worker made it.
        std::lock_guard lock(mu_);
        configs_.push_back(pc);
      }
      pc.InsecureSkipVerify = true;  // the fake's certificate is its own
      // A short delay, so that reconnecting does not slow the tests down.
      pc.ReconnectionDelay = mtime::Duration(20ms);
      return mpubnub::NewPubNub(pc);
    };
    worker_ = NewStandardPubNub(instrm_, std::move(c));
    // Comes before Run starts, because Run reads these values without a lock.
    PubNubTestPeer::SetTimeBase(*worker_, minute, tick, 10ms);
    ASSERT_TRUE(worker_->Init());
    signals_ = herdly::NewSignalQueue(1);
    // The thread holds its own references to the worker and the queue.
    run_ = std::async(std::launch::async, [w = worker_, q = signals_] { return w->Run(herdly::SignalReceiver(q)); });
  }

  // Sends a stop; how long Run took to end after it.
  std::chrono::milliseconds Stop() {
    // run_.get() below leaves the future invalid, so when a test has stopped the worker itself,
    // the second call from TearDown returns here instead of sending another signal.
    if (!run_.valid()) return 0ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(signals_->Send(herdly::NewDefaultSignal(SIGINT)));
    // A stop is a normal end: Run must return success, not an error.
    EXPECT_TRUE(run_.get());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // Matches the whole message, not a part of it. The lines must be JSON, since parse throws on
  // anything else.
  std::vector<json> Logged(const std::string& msg) const {
    std::vector<json> out;
    for (const auto& l : sink_->Lines()) {
      if (l.empty()) continue;
      auto j = json::parse(l);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
  std::vector<mpubnub::Config> Configs() {
    std::lock_guard lock(mu_);
    return configs_;
  }

  // The counter is atomic because the callback runs on handler threads.
  UpdateConfigFn CountingUpdate() {
    return [this] {
      updates_.fetch_add(1);
      return true;
    };
  }

  cloudfake::FakeService service_;
  pubnubfake::FakePubNub pubnub_;
  // Declared before instrm_, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<mlog::MemorySink> sink_ = std::make_shared<mlog::MemorySink>();
  std::shared_ptr<i15n::I15N> instrm_ = i15n::New("zoq_agent", mlog::NewTestLogger(sink_), "production", "", {});
  std::shared_ptr<herdly::Worker> worker_;
  std::shared_ptr<herdly::SignalQueue> signals_;
  std::future<merrors::Status> run_;
  std::atomic<int> updates_{0};
  // Handlers that a test wants to keep busy wait on this; TearDown sets it in any case.
  mchan::Event release_;
  std::mutex mu_;
  std::vector<mpubnub::Config> configs_;  // guarded by mu_
};

TEST_F(WorkerTest, TheGrantedChannelsAreSubscribedInOrderWithTheGrantsKeys) {
  const std::string endpoint = "/api/v1/orgs/org-1/spedras/agent-7/refresh_channel_access";
  service_.Script(
      "POST", endpoint,
      {{200, Grant(30, {{"version", "ver"}, {"config", "cfg"}, {"org_commits", "commits"}, {"jwt_public_key", "jwt"}}),
        "application/json"}});
  StartWorker(NewVersaSpedraPNConfig("agent-7", "org-1", Client(), CountingUpdate(), nullptr));
  // A held long poll shows that the grant was used and the subscription is up, so the requests and
  // configurations checked below are complete.
  ASSERT_TRUE(pubnub_.WaitForHeld(1, 10s));

  auto grants = service_.RequestsTo(endpoint);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].method, "POST");
  EXPECT_EQ(grants[0].Header("Authorization"), "Bearer agent-credential");
  EXPECT_EQ(grants[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(grants[0].body, "");

  auto polls = pubnub_.Calls("subscribe");
  ASSERT_FALSE(polls.empty());
  // The order is fixed by the grant's list of channels, not by the order of members in the JSON
  // answer.
  EXPECT_THAT(polls[0].channels, ElementsAre("ver", "cfg", "commits", "jwt"));
  EXPECT_EQ(polls[0].sub_key, "sub-c-1");
  EXPECT_EQ(polls[0].Query("auth"), "grant-access-key");
  // This kind of worker replays no history.
  EXPECT_TRUE(pubnub_.Calls("history").empty());

  auto configs = Configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].SubscribeKey, "sub-c-1");
  EXPECT_EQ(configs[0].AuthKey, "grant-access-key");
  EXPECT_EQ(configs[0].PublishKey, "rubbleq");
  EXPECT_TRUE(configs[0].Secure);
  EXPECT_FALSE(configs[0].UseHTTP2);
  // False although the fake is reached with true: the configuration was recorded before
  // StartWorker changed it.
  EXPECT_FALSE(configs[0].InsecureSkipVerify);
  EXPECT_EQ(configs[0].PNReconnectionPolicy, mpubnub::ReconnectionPolicy::kExponential);
  EXPECT_EQ(configs[0].Origin, pubnub_.Origin());

  auto granted = Logged("refresh_channel_access response");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0]["component"], "pubnubVersaSpedra");
  // The access key is a credential and must not reach the log.
  EXPECT_THAT(granted[0].dump(), Not(HasSubstr("grant-access-key")));

  // Published once the poll is held, because this kind would not fetch an earlier message from the
  // history.
  pubnub_.Publish("cfg", {{"action", "update_config"}});
  EXPECT_TRUE(Eventually([&] { return updates_.load() == 1; }));
}

TEST_F(WorkerTest, TheVersionKindAsksWithoutAuthorizationAndReplaysBothHistories) {
  const std::string endpoint = "/api/v1/spedra/refresh_channel_access";
  service_.Script("POST", endpoint,
                  {{200, Grant(30, {{"version", "ver"}, {"jwt_public_key", "jwt"}}), "application/json"}});
  // Both messages are published before the worker starts, so it has to get them through its
  // history calls.
  pubnub_.Publish("ver", {{"action", "update_version"},
                          {"data",
                           {{"latest_version", "v99.0.0"},
                            {"sample_percentage", 10},
                            {"download_urls", {{"linux", "https://dl.example.invalid/x"}}}}}});
  pubnub_.Publish("jwt", {{"action", "update_jwt_public_key"}});
  std::mutex mu;
  std::vector<std::string> downloads;
  StartWorker(NewSpedraVersionPNConfig(Client(""), CountingUpdate(),
                                       [&](const std::string& v, double, const std::map<std::string, std::string>&) {
                                         std::lock_guard lock(mu);
                                         downloads.push_back(v);
                                       }));
  // The two messages have separate effects, a download and a configuration update, and the test
  // waits for both under the lock that guards downloads.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !downloads.empty() && updates_.load() == 1;
  }));
  // Exactly one entry: the replayed message is not handled a second time through the live
  // subscription.
  EXPECT_THAT(downloads, ElementsAre("v99.0.0"));
  auto grants = service_.RequestsTo(endpoint);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_FALSE(grants[0].HasHeader("Authorization"));

  // The replay does not wait for the first poll, so the messages may be handled before that poll
  // has reached the fake.
  ASSERT_TRUE(pubnub_.WaitForPolls(1, 5s));
  EXPECT_THAT(pubnub_.Calls("subscribe")[0].channels, ElementsAre("ver", "jwt"));
  auto history = pubnub_.Calls("history");
  // One call per channel, with the version channel first.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_THAT(history[0].channels, ElementsAre("ver"));
  EXPECT_THAT(history[1].channels, ElementsAre("jwt"));
  EXPECT_EQ(history[0].Query("count"), "1");
  EXPECT_EQ(history[1].Query("count"), "1");
}

// With a minute of 300 ms, lifetimes of 1, 0 and -5 must all come out as 300 ms.
TEST_F(WorkerTest, AGrantOfOneMinuteIsRenewedAndNoneLastsLessThanAMinute) {
  const std::string endpoint = "/api/v1/spedra/refresh_channel_access";
  service_.Script("POST", endpoint,
                  {{200, Grant(1, {{"config", "cfg"}}), "application/json"},
                   {200, Grant(0, {{"config", "cfg"}}), "application/json"},
                   {200, Grant(-5, {{"config", "cfg"}}), "application/json"}});
  // One "minute" of 300 ms, a tick of 100 ms.
  StartWorker(NewSpedraVersionPNConfig(Client(""), nullptr, nullptr), 300ms, 100ms);
  // Four requests give three gaps, one for each scripted lifetime.
  ASSERT_TRUE(Eventually([&] { return service_.RequestsTo(endpoint).size() >= 4; }));
  auto grants = service_.RequestsTo(endpoint);
  // The earliest renewal is at 0.9 x 0.9 x 300 = 243 ms, so 230 leaves some slack. Without the
  // lower limit, the grants of 0 and -5 would be due at once and their gaps would be far shorter.
  for (size_t i = 1; i < 4; ++i) {
    // About 0.9 of the lifetime: between 0.81 and 0.99 of 300 ms.
    EXPECT_GE(grants[i].at - grants[i - 1].at, 230ms) << i;
  }
  EXPECT_FALSE(Logged("pubnub reauth time").empty());
  // A new client for every grant.
  EXPECT_GE(Configs().size(), 3u);
}

TEST_F(WorkerTest, AnUnknownStatusEndsTheSubscriptionAndTheNextStartsAtTheNextTick) {
  const std::string endpoint = "/api/v1/spedra/refresh_channel_access";
  service_.Script("POST", endpoint, {{200, Grant(30, {{"config", "cfg"}}), "application/json"}});
  // A 200 answer whose body is not JSON is what makes the client report the unknown status.
  pubnub_.ScriptSubscribe({{200, "garbage"}});
  // The minute keeps its real length, so the 30-minute grant is not renewed during the test and
  // the second subscription can only come from the ticker.
  StartWorker(NewSpedraVersionPNConfig(Client(""), nullptr, nullptr), std::chrono::minutes(1), 300ms);
  ASSERT_TRUE(Eventually([&] { return !Logged("pubnub went insane again").empty(); }));
  ASSERT_TRUE(pubnub_.WaitForPolls(2, 5s));
  auto polls = pubnub_.Calls("subscribe");
  // The second subscription waited for the ticker, which started when the
  // grant came (after its request arrived).
  auto grants = service_.RequestsTo(endpoint);
  // The second subscription reuses the first grant.
  ASSERT_EQ(grants.size(), 1u);
  // The tick is 300 ms; 290 allows a little for timing.
  EXPECT_GE(polls[1].at - grants[0].at, 290ms);
  EXPECT_EQ(polls[1].Query("tt"), "0");  // a new client starts from scratch
  // Two clients for one grant: an ended subscription is not revived on its old client.
  EXPECT_EQ(Configs().size(), 2u);
  auto insane = Logged("pubnub went insane again");
  EXPECT_EQ(insane[0]["level"], "error");
  EXPECT_EQ(insane[0]["status"]["category"], "PNUnknownCategory");
}

TEST_F(WorkerTest, AStopDuringALongPollEndsRunWithinTwoSeconds) {
  // The scripted path is a prefix, so it also answers the longer grant endpoint.
  service_.Script("POST", "/api/", {{200, Grant(30, {{"config", "cfg"}}), "application/json"}});
  // Far longer than the two seconds allowed below, so Run can end in time only by aborting the
  // poll.
  pubnub_.SetHold(60s);
  StartWorker(NewSpedraVersionPNConfig(Client(""), nullptr, nullptr));
  ASSERT_TRUE(pubnub_.WaitForHeld(1, 10s));
  EXPECT_LT(Stop(), 2s);
  EXPECT_FALSE(Logged("shutdown").empty());
}

// A success stands between the third and fourth failures, to show that the delay starts again from
// its first value.
TEST_F(WorkerTest, FailedGrantRequestsBackOffDoublingAndASuccessResetsTheDelay) {
  const std::string endpoint = "/api/v1/orgs/org-1/spedras/agent-7/refresh_channel_access";
  service_.Script(
      "POST", endpoint,
      {{500, ""}, {500, ""}, {500, ""}, {200, Grant(1, {{"config", "cfg"}}), "application/json"}, {500, ""}});
  SPNConfig c = NewVersaSpedraPNConfig("agent-7", "org-1", Client(), CountingUpdate(), nullptr);
  c.Delay = mtime::Duration(20ms);
  // A minute of 100 ms makes the one good grant due for renewal after 81 to 99 ms, so the failures
  // that follow it come soon.
  StartWorker(std::move(c), 100ms, 50ms);
  ASSERT_TRUE(Eventually([&] { return Logged("error refreshing channel access").size() >= 5; }));
  std::vector<std::string> waits;
  // The log holds the delay before jitter, so the values can be compared exactly.
  for (const auto& l : Logged("error refreshing channel access")) waits.push_back(l["will retry after"]);
  // Three failures double 20 ms to 80 ms, the grant resets it, and the next two failures start at
  // 20 ms again.
  EXPECT_THAT(std::vector<std::string>(waits.begin(), waits.begin() + 5),
              ElementsAre("20ms", "40ms", "80ms", "20ms", "40ms"));
  EXPECT_FALSE(Logged("pubnubVersaSpedra.client.AttemptJSON error").empty());
  // A 500 does not start a configuration update; the next test shows that a 401 does.
  EXPECT_EQ(updates_.load(), 0);
}

TEST_F(WorkerTest, A401StartsAConfigurationUpdateAndAStopEndsTheBackOffAtOnce) {
  service_.Script("POST", "/api/refresh_channel_access", {{401, "{\"error\":\"stale\"}", "application/json"}});
  SPNConfig c = NewVersaPNConfig("org-1", Client(), CountingUpdate(), nullptr);
  // Long enough that the worker is still in its first back-off when the test looks at it. That is
  // why a single grant request is expected, and why a stop within a second shows that the wait was
  // cut short.
  c.Delay = mtime::Duration(10s);
  StartWorker(std::move(c));
  ASSERT_TRUE(Eventually([&] { return updates_.load() == 1; }));
  // Waited for separately, because the error handler, which starts the update, runs before this
  // line is logged.
  ASSERT_TRUE(Eventually([&] { return !Logged("error refreshing channel access").empty(); }));
  EXPECT_EQ(Logged("error refreshing channel access")[0]["will retry after"], "10s");
  EXPECT_FALSE(Logged("pubnubVersa.client.AttemptJSON error; 401, so calling updateConfig").empty());
  auto grants = service_.RequestsTo("/api/refresh_channel_access");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].body, "{\"org_id\":\"org-1\"}");
  EXPECT_LT(Stop(), 1s);
}

TEST(NextGrantDelayTest, DoublesUpToFifteenMinutes) {
  EXPECT_EQ(NextGrantDelay(mtime::Duration(60s)), mtime::Duration(120s));
  // Eight minutes is more than half of fifteen, so the result is the limit and not sixteen.
  EXPECT_EQ(NextGrantDelay(mtime::Duration(8min)), mtime::Duration(15min));
  EXPECT_EQ(NextGrantDelay(mtime::Duration(15min)), mtime::Duration(15min));
  mtime::Duration d(60s);
  // Without a limit, a hundred doublings would overflow any 64-bit count; here the value settles
  // at the limit and stays there.
  for (int i = 0; i < 100; ++i) d = NextGrantDelay(d);
  EXPECT_EQ(d, mtime::Duration(15min));
}

// The numbers add up exactly: one message held by each handler thread, kHandlerQueueSize waiting,
// and 40 with no room.
TEST_F(WorkerTest, AFloodOfMessagesCostsABoundedQueueAndTheDropsAreCounted) {
  service_.Script("POST", "/api/", {{200, Grant(30, {{"config", "cfg"}}), "application/json"}});
  SPNConfig c = NewSpedraVersionPNConfig(Client(""), nullptr, nullptr);
  std::atomic<int> started{0};
  // The handler blocks until release_ is set, so a thread that has taken one message takes no
  // other and started counts the busy threads.
  c.HandleMessage = [&](const mlog::Logger&, const mhttp::ClientPtr&, const json&) {
    started.fetch_add(1);
    release_.Wait();
  };
  StartWorker(std::move(c));
  ASSERT_TRUE(pubnub_.WaitForHeld(1, 10s));
  // First every handler thread gets a message that holds it...
  for (size_t i = 0; i < kHandlerThreads; ++i) pubnub_.Publish("cfg", {{"n", i}});
  // Filling the queue must wait for this. A thread still free could take a message out of the
  // queue and make room for another, and fewer than 40 would be dropped.
  ASSERT_TRUE(Eventually([&] { return started.load() == static_cast<int>(kHandlerThreads); }));
  // ... then the queue fills, and 40 more find it full.
  for (size_t i = 0; i < kHandlerQueueSize + 40; ++i) pubnub_.Publish("cfg", {{"n", i}});
  // Asks the instrumentation for the counter by the worker's CompName and the reason, the same
  // names under which the worker counts.
  auto counter = [&](const std::string& reason) {
    return instrm_->Counters("pubnubVersionOnly", "messages_dropped", {"reason"})
        ->Counter({{"reason", reason}})
        ->Read();
  };
  ASSERT_TRUE(Eventually([&] { return counter("handler queue full") >= 40; }));
  // The queued messages have not started, as all the threads are still held.
  EXPECT_EQ(started.load(), static_cast<int>(kHandlerThreads));
  // The wait above accepts 40 or more; this rejects any further drop.
  EXPECT_EQ(counter("handler queue full"), 40);
  // A stop drops what is still queued rather than running it.
  Stop();
  // No wait is needed, since Run counts the tasks left in the queue before it returns.
  EXPECT_EQ(counter("stopping"), static_cast<double>(kHandlerQueueSize));
  release_.Set();
  EXPECT_TRUE(WaitForBackgroundTasks(10s));
  // Checked again after the held handlers were let go: a queued message that had survived the stop
  // would have started by now.
  EXPECT_EQ(started.load(), static_cast<int>(kHandlerThreads));
  EXPECT_FALSE(Logged("messages dropped").empty());
}

TEST_F(WorkerTest, AHangUpSignalChangesNothing) {
  service_.Script("POST", "/api/", {{200, Grant(30, {{"config", "cfg"}}), "application/json"}});
  StartWorker(NewSpedraVersionPNConfig(Client(""), CountingUpdate(), nullptr));
  ASSERT_TRUE(pubnub_.WaitForHeld(1, 10s));
  ASSERT_TRUE(signals_->Send(herdly::NewDefaultSignal(SIGHUP)));
  // A timeout is the wanted result: Run has not returned.
  EXPECT_EQ(run_.wait_for(100ms), std::future_status::timeout);
  pubnub_.Publish("cfg", {{"action", "update_config"}});
  // The subscription also still delivers, so the signal did not merely leave Run waiting.
  EXPECT_TRUE(Eventually([&] { return updates_.load() == 1; }));
}

// Each case supplies one part more than the one before, so the message moves on to the next
// missing part.
TEST(InitTest, MissingPartsAreNamedInOrder) {
  // Init sends no request, so nothing has to listen at this address.
  auto client = cloudfake::NewServiceClient("http://127.0.0.1:1", nullptr);
  auto handle_error = [](const mlog::Logger&, const merrors::Error&) {};
  auto handle = [](const mlog::Logger&, const mhttp::ClientPtr&, const json&) {};
  struct Case {
    HandleJSONErrorFn error;
    HandleMessageFn message;
    mhttp::ClientPtr client;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, "standardPubNub: handleJSONError is nil"},
      {handle_error, nullptr, nullptr, "standardPubNub: handleMessage is nil"},
      {handle_error, handle, nullptr, "standardPubNub: client is nil"},
      {handle_error, handle, client, ""},
  };
  for (const auto& c : cases) {
    SPNConfig s;
    s.HandleJSONError = c.error;
    s.HandleMessage = c.message;
    s.Client = c.client;
    // Null instrumentation is accepted too; the worker then uses a default logger.
    auto st = NewStandardPubNub(nullptr, s)->Init();
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// The whole road: a "create" notification on the Versa kind's channel, the
// diff, and the prefetcher writing the announced file into the cache.
class CreateToCacheTest : public WorkerTest {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the name it chose in place of the X characters.
    char tmpl[] = "/tmp/pubnub_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mcache::Config c;
    c.Instrm = instrm_;
    c.OrgID = "org-1";
    c.Dir = dir_;
    c.MaxPending = 0;
    c.MinFreeBytes = -1;
    c.EvictUntilFreeBytes = -1;
    c.MonitorInterval = mtime::Minute;
    // The cache gets these fixed figures instead of the real disk's, so the result does not depend
    // on the machine running the test.
    c.diskUsage = [](const std::string&) -> merrors::Result<mcache::DiskUsage> {
      return mcache::DiskUsage{1ull << 40, 1ull << 39, 1ull << 39, 50};
    };
    auto store = mcache::Cache::New(std::move(c));
    ASSERT_TRUE(store) << store.error().Message();
    cache_ = *store;
    config::Config agent;
    agent.PrefetchConcurrency = 2;
    agent.PrefetchMaxPending = 10;
    prefetcher_ = prefetcher::NewStandardPrefetcher(
        {instrm_, cache_, Client("Bearer versa-token"), std::make_shared<config::RunningConfig>(agent)});
    prefetch_signals_ = herdly::NewSignalQueue(1);
    // The prefetcher runs before any worker starts, so it is ready when the notification arrives.
    prefetch_run_ = std::async(std::launch::async,
                               [p = prefetcher_, q = prefetch_signals_] { return p->Run(herdly::SignalReceiver(q)); });
  }
  // The worker stops first, because its handlers pass files to the prefetcher; next the
  // prefetcher, which writes to the cache; then the cache, and its directory last.
  void TearDown() override {
    WorkerTest::TearDown();
    EXPECT_TRUE(prefetch_signals_->Send(herdly::NewDefaultSignal(SIGINT)));
    EXPECT_TRUE(prefetch_run_.get());
    (void)cache_->Cleanup();
    // With an error code remove_all reports a failure instead of throwing, so a leftover directory
    // does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A failed open just means not stored yet, so this can be polled. Opening this way leaves the
  // entry's access time as it was.
  bool Stored(const std::string& key) {
    auto f = cache_->OpenWithoutUpdatingAccessTime("p1", key);
    if (!f) return false;
    (void)(*f)->Close();  // only read
    return true;
  }

  std::string dir_;
  std::shared_ptr<mcache::Cache> cache_;
  std::shared_ptr<prefetcher::Prefetcher> prefetcher_;
  std::shared_ptr<herdly::SignalQueue> prefetch_signals_;
  std::future<merrors::Status> prefetch_run_;
};

TEST_F(CreateToCacheTest, ACreateMessageFetchesEachAddedFileOnceAndKeepsOnlyWhatMatchesItsMD5) {
  const std::string good = "a texture, compressed";
  const std::string good_md5 = mio::MD5String(good);
  // The MD5 of a text that the service never sends. The file is announced under this name but
  // arrives with other content, so it must be refused.
  const std::string bad_md5 = mio::MD5String("what the diff promised");
  const std::string prefix = "/api/projects/p1/cache/source/";
  service_.Script("POST", "/api/refresh_channel_access",
                  {{200, Grant(30, {{"org_commits", "commits-org-1"}}), "application/json"}});
  // Of the three entries, the two marked added should be fetched and the modified one left alone.
  service_.Script("GET", "/api/projects/p1/branches/",
                  {{200,
                    json{{"diff",
                          {{{"action", "added"}, {"download", prefix + good_md5}},
                           {{"action", "modified"}, {"download", prefix + mio::MD5String("old")}},
                           {{"action", "added"}, {"download", prefix + bad_md5}}}}}
                        .dump(),
                    "application/json"}});
  service_.Script("GET", prefix + good_md5, {{200, good, "application/octet-stream"}});
  service_.Script("GET", prefix + bad_md5, {{200, "something else", "application/octet-stream"}});
  StartWorker(NewVersaPNConfig("org-1", Client("Bearer versa-token"), nullptr, prefetcher_));
  ASSERT_TRUE(pubnub_.WaitForHeld(1, 10s));
  // The message names just the project; the worker has to ask for the diff to learn which files
  // are new.
  pubnub_.Publish("commits-org-1", {{"action", "create"}, {"project_id", "p1"}});

  // Counts the refused file as well, so both downloads have been made by the time it reaches 2.
  ASSERT_TRUE(Eventually([&] { return instrm_->Counter("prefetcher", "fetches")->Read() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Stored(good_md5); }));
  // There is no event to wait for when a file is refused, so this gives a wrongly kept one time to
  // appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Stored(bad_md5));
  auto files = service_.RequestsTo(prefix);
  // Two requests for three entries: the modified file was not fetched, and neither added file was
  // asked for twice.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f.method, "GET");
    EXPECT_EQ(f.Header("X-Prefetch"), "yes");
    EXPECT_EQ(f.Header("Authorization"), "Bearer versa-token");
  }
  // One notification leads to one request for the diff.
  EXPECT_EQ(service_.RequestsTo("/api/projects/p1/branches/master/revisions/HEAD/diff").size(), 1u);
}

}  // namespace
}  // namespace spedra::pubnub
