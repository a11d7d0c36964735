/*
 * Exercises the message handlers, the grant error handlers, the Go-style value formatter, the
 * grant decoder and the handler executor through what can be seen from outside: callback calls,
 * queued paths, requests at a fake service and log lines. Message tests feed in one payload and
 * then read back what the logger wrote, parsed as JSON line by line. The versa tests share a
 * fixture that joins a fake HTTP service to a recording prefetcher. The error handler and executor
 * tests may involve other threads, so they wait with a time limit, and the executor test orders
 * its steps with two events.
 */
#include "internal/pubnub/handlers.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pubnub/executor.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"

namespace spedra::pubnub {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Parses each non-empty line of the sink. json::parse throws on text that is not JSON, which fails
// the calling test, so the helper also holds the logger to one JSON document per line.
std::vector<json> Lines(const mlog::MemorySink& sink) {
  std::vector<json> out;
  for (const auto& l : sink.Lines()) {
    if (!l.empty()) out.push_back(json::parse(l));
  }
  return out;
}

// A prefetcher that only records what it was given.
class RecordingPrefetcher : public prefetcher::Prefetcher {
 public:
  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver) override { return {}; }
  // Keeps paths in the order they arrive, which the ElementsAre checks depend on. The lock lets
  // several threads queue at once.
  void Prefetch(std::string path) override {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
  }
  // Returns a copy made under the lock, so a caller can look through it while more paths arrive.
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

// One call of the download callback. The fields follow the order of the callback's arguments,
// because the test fills the struct with a plain brace list.
struct Download {
  std::string latest;
  double sample = 0;
  std::map<std::string, std::string> urls;
};

// Each case runs against running version v1.2.0 and ends either in exactly one download with the
// payload's own values, or in none and a log line that gives the reason.
TEST(UpdateVersionTest, OnlyAValidNewerVersionWithWellFormedDataIsDownloaded) {
  const std::string running = "v1.2.0";
  const json urls = {{"linux", "https://dl.example.invalid/a"}, {"darwin", "https://dl.example.invalid/b"}};
  // Puts the data under an "update_version" action, so a case spells out only what it varies. The
  // case without any data has to build its payload itself.
  auto with = [&](json data) { return json{{"action", "update_version"}, {"data", std::move(data)}}; };
  struct Case {
    std::string name;
    json payload;
    bool downloads;
    std::string level;  // of the line that explains a refusal
    std::string msg;
  };
  // The two refusals for versions differ on purpose. "v1.2.0" is the running version itself and is
  // logged at debug, while "v1.2.0+g1234" is another text of equal precedence, since build
  // metadata does not count in semantic versioning, and gets the "not newer" line at info.
  // "2.0.0-rc.1" shows that a pre-release of a higher version counts as newer and that the leading
  // "v" is optional.
  const std::vector<Case> cases = {
      {"newer", with({{"latest_version", "v1.3.0"}, {"sample_percentage", 25}, {"download_urls", urls}}), true, "", ""},
      {"newer without v, fractional sample",
       with({{"latest_version", "2.0.0-rc.1"}, {"sample_percentage", 2.5}, {"download_urls", json::object()}}), true,
       "", ""},
      {"the running version", with({{"latest_version", "v1.2.0"}, {"sample_percentage", 5}, {"download_urls", urls}}),
       false, "debug", "update_version notification with latest_version matching running version; ignoring"},
      {"older", with({{"latest_version", "v1.1.9"}, {"sample_percentage", 5}, {"download_urls", urls}}), false, "info",
       "update_version notification with latest_version not newer than running version; ignoring"},
      {"same version, other build",
       with({{"latest_version", "v1.2.0+g1234"}, {"sample_percentage", 5}, {"download_urls", urls}}), false, "info",
       "update_version notification with latest_version not newer than running version; ignoring"},
      {"not a version", with({{"latest_version", "latest"}, {"sample_percentage", 5}, {"download_urls", urls}}), false,
       "error", "update_version notification with invalid latest_version"},
      {"empty version", with({{"latest_version", ""}, {"sample_percentage", 5}, {"download_urls", urls}}), false,
       "error", "update_version notification with invalid latest_version"},
      {"no data", json{{"action", "update_version"}}, false, "error", "update_version notification with no data"},
      {"data not an object", with("v2.0.0"), false, "error", "update_version notification with no data"},
      {"latest_version a number", with({{"latest_version", 2}, {"sample_percentage", 5}, {"download_urls", urls}}),
       false, "error", "update_version notification with no latest_version"},
      {"sample_percentage as text",
       with({{"latest_version", "v1.3.0"}, {"sample_percentage", "25"}, {"download_urls", urls}}), false, "error",
       "update_version notification with no sample_percentage"},
      {"no download_urls", with({{"latest_version", "v1.3.0"}, {"sample_percentage", 25}}), false, "error",
       "update_version notification with no download_urls"},
      {"download_urls a list",
       with({{"latest_version", "v1.3.0"}, {"sample_percentage", 25}, {"download_urls", json::array({"x"})}}), false,
       "error", "update_version notification with invalid download_urls [not map[string]interface{}]"},
      {"a url that is a number",
       with({{"latest_version", "v1.3.0"},
             {"sample_percentage", 25},
             {"download_urls", {{"linux", "https://x.invalid"}, {"windows", 5}}}}),
       false, "error", "update_version notification with invalid download_urls [invalid \"windows\": 5]"},
      {"a url that is an object",
       with({{"latest_version", "v1.3.0"}, {"sample_percentage", 25}, {"download_urls", {{"zz", {{"a", 1}}}}}}), false,
       "error",
       "update_version notification with invalid download_urls [invalid \"zz\": map[string]interface {}{\"a\":1}]"},
  };
  for (const auto& c : cases) {
    std::string out;
    std::vector<Download> downloads;
    // No case carries a configuration action, so the update callback is left empty.
    handlePNSpedraMessageAt(running, mlog::NewTestLogger(&out), c.payload, nullptr,
                            [&](const std::string& latest, double sample, const std::map<std::string, std::string>& u) {
                              downloads.push_back({latest, sample, u});
                            });
    // An ASSERT, because the checks below index downloads[0]. A mismatch ends the whole table, not
    // just this case.
    ASSERT_EQ(downloads.size(), c.downloads ? 1u : 0u) << c.name;
    if (c.downloads) {
      EXPECT_EQ(downloads[0].latest, c.payload["data"]["latest_version"]) << c.name;
      // Reading the payload as double lets the integer 25 and the fractional 2.5 go through the
      // same comparison.
      EXPECT_EQ(downloads[0].sample, c.payload["data"]["sample_percentage"].get<double>()) << c.name;
      // The map is turned back into JSON for the comparison; an empty map becomes {} and so
      // matches the case with an empty object.
      EXPECT_EQ(json(downloads[0].urls), c.payload["data"]["download_urls"]) << c.name;
      continue;
    }
    bool found = false;
    std::istringstream lines(out);
    // Searches all lines, since the handler also logs others, such as "received". The level is
    // compared only on the line whose message matches.
    for (std::string l; std::getline(lines, l);) {
      auto j = json::parse(l);
      if (j["msg"] == c.msg) {
        found = true;
        EXPECT_EQ(j["level"], c.level) << c.name;
      }
    }
    EXPECT_TRUE(found) << c.name << "\n" << out;
  }
}

// The payload lacks "sample_percentage" and "download_urls", which would be logged as an error if
// the data were examined. That no such line appears shows that a missing download function ends
// the matter before validation.
TEST(UpdateVersionTest, IgnoredWithoutADownloadFunction) {
  std::string out;
  int updates = 0;
  handlePNSpedraMessageAt(
      "v1.0.0", mlog::NewTestLogger(&out), {{"action", "update_version"}, {"data", {{"latest_version", "v9.0.0"}}}},
      [&] { return ++updates > 0; }, nullptr);
  EXPECT_EQ(updates, 0);
  EXPECT_THAT(out, Not(HasSubstr("update_version notification")));
}

// The action has to be a text, in exactly this letter case, inside an object. Everything else
// leaves the update callback uncalled and must not throw.
TEST(SpedraMessageTest, ConfigurationAndTokenKeyActionsRunTheUpdate) {
  struct Case {
    json payload;
    int updates;
  };
  const std::vector<Case> cases = {
      {{{"action", "update_config"}}, 1},
      {{{"action", "update_jwt_public_key"}}, 1},
      {{{"action", "UPDATE_CONFIG"}}, 0},
      {{{"action", 5}}, 0},
      {{{"no_action", "update_config"}}, 0},
      {json::array({"update_config"}), 0},
      {"update_config", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string out;
    int updates = 0;
    // FAIL() returns from the lambda only, so an unexpected download marks the test as failed
    // while the loop goes on to the next payload.
    handlePNSpedraMessage(
        mlog::NewTestLogger(&out), c.payload, [&] { return ++updates > 0; },
        [](const std::string&, double, const std::map<std::string, std::string>&) { FAIL(); });
    EXPECT_EQ(updates, c.updates) << c.payload.dump();
    if (!c.payload.is_null()) {
      EXPECT_THAT(out, HasSubstr("\"msg\":\"received\"")) << c.payload.dump();
    }
  }
}

// Sends payloads through the real client to a fake service. Each test gets a fresh service,
// prefetcher and sink, so counts start at zero.
class VersaMessageTest : public ::testing::Test {
 protected:
  // Makes a new logger for each call but on the same sink, so the lines of several calls add up.
  // The handler waits for its diff call, so results can be checked as soon as this returns.
  void Handle(const json& payload) { handlePNVersaMessage(mlog::NewTestLogger(sink_), client_, payload, prefetcher_); }
  // Returns whole records rather than a count, so a test can also look at fields such as
  // "project_id" and "error".
  std::vector<json> Logged(const std::string& msg) {
    std::vector<json> out;
    for (const auto& l : Lines(*sink_)) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }

  // Must stay ahead of client_, whose initializer asks for the URL. Members are destroyed in
  // reverse order, so the client also goes before the service it talks to.
  cloudfake::FakeService versa_;
  mhttp::ClientPtr client_ = cloudfake::NewServiceClient(versa_.URL(), [] { return std::string("Bearer v"); });
  std::shared_ptr<RecordingPrefetcher> prefetcher_ = std::make_shared<RecordingPrefetcher>();
  std::shared_ptr<mlog::MemorySink> sink_ = std::make_shared<mlog::MemorySink>();
};

// Two of the five entries are queued: "aaa", and "ccc", whose capitalised member names are matched
// regardless of letter case. The "modified" entry, the empty download and the missing download are
// passed over without failing the rest.
TEST_F(VersaMessageTest, ACreateQueuesEveryAddedDownloadOfTheDiff) {
  // The script names only the start of the path; the full target is checked further down from the
  // recorded request.
  versa_.Script("GET", "/api/projects/p1/",
                {{200, R"({"diff":[
      {"action":"added","download":"/api/projects/p1/cache/source/aaa"},
      {"action":"modified","download":"/api/projects/p1/cache/source/bbb"},
      {"action":"added","download":""},
      {"action":"added"},
      {"Action":"added","Download":"/api/projects/p1/cache/source/ccc"}]})",
                  "application/json"}});
  Handle({{"action", "create"}, {"project_id", "p1"}});
  EXPECT_THAT(prefetcher_->Paths(),
              ElementsAre("/api/projects/p1/cache/source/aaa", "/api/projects/p1/cache/source/ccc"));
  auto reqs = versa_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/projects/p1/branches/master/revisions/HEAD/diff");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer v");
  ASSERT_EQ(Logged("received 'create'; prefetching").size(), 1u);
}

// The first three payloads are "create" messages without a usable project id: missing, empty, and
// a number. Each logs the complaint, hence 3. The other four are not "create" messages and must
// not log it.
TEST_F(VersaMessageTest, WhatMakesNoDiffCall) {
  const std::vector<json> payloads = {
      {{"action", "create"}},
      {{"action", "create"}, {"project_id", ""}},
      {{"action", "create"}, {"project_id", 7}},
      {{"action", "delete"}, {"project_id", "p1"}},
      {{"project_id", "p1"}},
      json::array(),
      nullptr,
  };
  for (const auto& p : payloads) Handle(p);
  EXPECT_EQ(versa_.RequestCount(), 0u);
  EXPECT_EQ(Logged("received 'create' but no 'project_id'").size(), 3u);
  EXPECT_TRUE(prefetcher_->Paths().empty());
}

TEST_F(VersaMessageTest, AFailedOrUnreadableDiffIsLoggedAndDropped) {
  // The answers are served in turn, one for each Handle call, so failed[0] belongs to the 500,
  // failed[1] to the body that is not JSON and failed[2] to the "diff" that is a text instead of a
  // list.
  versa_.Script("GET", "/api/projects/", {{500, ""}, {200, "not json"}, {200, R"({"diff":"nope"})"}});
  for (int i = 0; i < 3; ++i) Handle({{"action", "create"}, {"project_id", "p1"}});
  auto failed = Logged("received 'create'; prefetching; failed diff call");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0]["project_id"], "p1");
  EXPECT_THAT(failed[1]["error"].get<std::string>(), HasSubstr("json.Unmarshal error"));
  EXPECT_THAT(failed[2]["error"].get<std::string>(), HasSubstr("cannot unmarshal string"));
  EXPECT_TRUE(prefetcher_->Paths().empty());
}

// Slashes, "?", "#" and the space are percent-encoded while dots stay. Unescaped, "a/../b" would
// add path segments and "?" would begin a query, so the request would reach another target.
TEST(DiffTargetTest, TheProjectIdIsOnePathSegment) {
  EXPECT_EQ(DiffTarget("p1"), "/api/projects/p1/branches/master/revisions/HEAD/diff");
  EXPECT_EQ(DiffTarget("a/../b?c#d e"), "/api/projects/a%2F..%2Fb%3Fc%23d%20e/branches/master/revisions/HEAD/diff");
}

// Each handler gets two errors in a row, a 401 and then a plain one. Only the first may start an
// update, and only for the versa and product kinds.
TEST(GrantErrorHandlerTest, A401StartsOneConfigurationUpdate) {
  struct Case {
    std::string kind;
    HandleJSONErrorFn handler;
    std::string prefix;
    bool updates_on_401;
  };
  // Atomic because the handler may run the update on another thread than the one that reads the
  // count here.
  std::atomic<int> updates{0};
  auto update = [&] {
    updates.fetch_add(1);
    return true;
  };
  const std::vector<Case> cases = {
      {"versa", NewVersaGrantErrorHandler(update), "pubnubVersa", true},
      {"product", NewSpedraGrantErrorHandler(update), "pubnubVersaSpedra", true},
      {"version", NewVersionGrantErrorHandler(), "pubnubVersionOnly", false},
  };
  for (const auto& c : cases) {
    updates = 0;
    std::string out;
    const mlog::Logger logger = mlog::NewTestLogger(&out);
    c.handler(logger, merrors::Error::Tagged("server gave unexpected response status 401: {\"error\":\"x\"}",
                                             mhttp::ErrUnauthorized));
    // Polls for up to 500 times 2 ms, one second, until the update has run. The fixed 20 ms after
    // it leave time for a wrong second update to show; for the version kind they are the whole
    // wait.
    for (int i = 0; i < 500 && c.updates_on_401 && updates.load() == 0; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(updates.load(), c.updates_on_401 ? 1 : 0) << c.kind;
    // Not tagged as unauthorized, so the count must stay where it was. The token in its URL must
    // not show up in the log, which the check for "abc" below makes sure of.
    c.handler(logger, merrors::Error("gave up after 5 attempts; see https://x.invalid/?token=abc"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(updates.load(), c.updates_on_401 ? 1 : 0) << c.kind;

    std::istringstream lines(out);
    std::vector<std::string> msgs;
    for (std::string l; std::getline(lines, l);) {
      auto j = json::parse(l);
      EXPECT_EQ(j["level"], "error");
      EXPECT_THAT(j["error"].get<std::string>(), Not(HasSubstr("abc"))) << c.kind;
      msgs.push_back(j["msg"]);
    }
    if (c.updates_on_401) {
      EXPECT_THAT(msgs, ElementsAre(c.prefix + ".client.AttemptJSON error; 401, so calling updateConfig",
                                    c.prefix + ".client.AttemptJSON error"))
          << c.kind;
    } else {
      EXPECT_THAT(msgs, ElementsAre(c.prefix + ".client.AttemptJSON error", c.prefix + ".client.AttemptJSON error"));
    }
  }
}

TEST(GoSharpVTest, Table) {
  struct Case {
    json value;
    std::string want;
  };
  // The object case lists "b" before "a" but expects "a" first, since keys are printed in sorted
  // order. 1e6 expects the exponent form that Go uses for a float of that kind.
  const std::vector<Case> cases = {
      {5, "5"},
      {2.5, "2.5"},
      {1e6, "1e+06"},
      {true, "true"},
      {nullptr, "<nil>"},
      {"a \"b\"", "\"a \\\"b\\\"\""},
      {json::array({1, "x", nullptr}), "[]interface {}{1, \"x\", <nil>}"},
      {{{"b", 1}, {"a", json::array()}}, "map[string]interface {}{\"a\":[]interface {}{}, \"b\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoSharpV(c.value), c.want) << c.value.dump();

  // Wraps the value in 100 arrays. The output must be cut short with "..." instead of following
  // every level.
  json deep = 1;
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  EXPECT_THAT(GoSharpV(deep), HasSubstr("..."));
}

// "Subscribe_Key" and "CONFIG" are found despite their letter case and "extra" is ignored. The
// empty "org_commits" drops out of the channel list, which leaves three names in their fixed
// order.
TEST(DecodeGrantTest, Table) {
  auto g = DecodeGrant(json::parse(R"({"access_key":"ak","Subscribe_Key":"sk","ttl_minutes":30,"extra":1,
      "channels":{"version":"v","CONFIG":"c","org_commits":"","jwt_public_key":"j"}})"));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->AccessKey, "ak");
  EXPECT_EQ(g->SubscribeKey, "sk");
  EXPECT_EQ(g->TTLMinutes, 30);
  EXPECT_THAT(g->ChannelList(), ElementsAre("v", "c", "j"));
  // Works because no other name or value in this grant contains "ak"; keep that so when changing
  // the input.
  EXPECT_THAT(g->JSONWithoutAccessKey(), Not(HasSubstr("ak")));

  // An empty object is a valid grant with zero minutes: decoding does not apply the lower limit
  // kMinTTLMinutes.
  auto empty = DecodeGrant(json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ChannelList().empty());
  EXPECT_EQ(empty->TTLMinutes, 0);

  // Values are not converted: the text "30" is no number, and 1.5 is refused rather than cut to 1.
  for (const char* bad : {R"({"ttl_minutes":"30"})", R"({"ttl_minutes":1.5})", R"({"access_key":5})",
                          R"({"channels":["version"]})", R"({"channels":{"version":1}})", R"([1])"}) {
    auto got = DecodeGrant(json::parse(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().Message(), HasSubstr("json.Unmarshal error")) << bad;
  }
}

// With one thread and room for two, the first task blocks the thread, the next two fill the queue
// and the fourth finds it full. Stop then reports the two waiting tasks as dropped.
TEST(HandlerExecutorTest, ABoundedQueueDropsWhatFindsItFullAndAStopDropsTheRest) {
  auto exec = HandlerExecutor::Start(1, 2);
  ASSERT_TRUE(exec);
  mchan::Event started;
  mchan::Event release;
  std::atomic<int> ran{0};
  auto count = [&] { ran.fetch_add(1); };
  EXPECT_EQ((*exec)->Submit([&] {
    started.Set();
    release.Wait();
    ran.fetch_add(1);
  }),
            HandlerExecutor::Submitted::kQueued);
  // Without this wait the first task could still be in the queue, and the third Submit would
  // already find it full.
  ASSERT_TRUE(started.WaitFor(5s));  // the one thread is busy
  EXPECT_EQ((*exec)->Submit(count), HandlerExecutor::Submitted::kQueued);
  EXPECT_EQ((*exec)->Submit(count), HandlerExecutor::Submitted::kQueued);
  EXPECT_EQ((*exec)->Submit(count), HandlerExecutor::Submitted::kFull);
  // Called while the first task still waits for release, so Stop must return without waiting for
  // running tasks; otherwise the test would hang here.
  EXPECT_EQ((*exec)->Stop(), 2u);
  EXPECT_EQ((*exec)->Submit(count), HandlerExecutor::Submitted::kStopped);
  release.Set();
  // The running task uses started, release and ran by reference, so it has to end before they go
  // out of scope.
  ASSERT_TRUE(WaitForBackgroundTasks(5s));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace spedra::pubnub
