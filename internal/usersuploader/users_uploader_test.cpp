/*
 * Exercises the uploader through its public interface against two fake servers, one standing for
 * the product service and one for analytics. A typical test builds an uploader with Make, sets the
 * clock with At, feeds callers through RecordAuthInfo, runs one pass with Pass, and then checks
 * the requests the fakes received, the log lines and the counters. Time comes from a settable
 * clock, so seen times and the daily analytics limit need no real waiting. The time zone and
 * environment variables belong to the whole process, so whatever sets them also puts them back.
 * The two table-style tests at the top check the encoding and the key without a fixture.
 */
#include "internal/usersuploader/users_uploader.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "herdly/workerwrappers/wrappers.h"
#include "internal/cloudupload/upload_pass.h"
#include "internal/zdxcli/senders.h"
#include "product.h"
#include "tests/cloudfake/env.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"
#include "tests/cloudfake/uploader_fixture.h"

namespace spedra::usersuploader {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The call matters more than the value: it runs during static initialisation, before the first
// test body.
const bool kTestBuild = cloudfake::EnableTestBuild();

// The test clock counts nanoseconds, so offsets are written as multiples of this. Seen times print
// in the +02:00 zone, so kT0, noon UTC, appears as 14:00:00 in the expected bodies.
constexpr int64_t kSecond = 1'000'000'000;
// 2024-03-05T12:00:00Z.
constexpr int64_t kT0 = 1709640000LL * kSecond;

auth::Info Token(std::string org, std::string project, std::string user) {
  auth::Info i;
  i.OrgID = std::move(org);
  i.ProjectID = std::move(project);
  i.UserID = std::move(user);
  return i;
}

class UsersUploaderTest : public cloudfake::UploaderFixture {
 protected:
  // POSIX zone strings count westward, so the minus sign here gives a zone east of UTC.
  UsersUploaderTest() {
    // A fixed zone two hours east of UTC, without a zone database.
    cloudfake::SetTimeZone("XST-02:00");
    // A value inherited from the shell would switch analytics off and upset the event counts.
    cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", std::nullopt);
    // Members are constructed before this body runs, so analytics_ already has its URL here.
    cloudfake::SetEnv(zdxcli::kTestBaseURLEnv, analytics_.URL());
  }
  // A pass may outlive the Run that started it and still use the clock and the fake analytics
  // server. Waiting in the destructor body keeps those members alive until it has ended, because
  // members are destroyed only afterwards.
  ~UsersUploaderTest() override {
    EXPECT_TRUE(cloudupload::WaitForPassesToEnd(15s));
    cloudfake::SetTimeZone(std::nullopt);
    cloudfake::SetEnv(zdxcli::kTestBaseURLEnv, std::nullopt);
  }

  // Builds an uploader whose defaults suit most tests: one attempt per pass, analytics off,
  // full-size limits. Each call replaces instrm_, so counters read through it belong to the
  // uploader made last.
  std::shared_ptr<UsersUploader> Make(const std::function<void(config::Config&)>& edit = nullptr, int64_t attempts = 1,
                                      mtime::Duration delay = mtime::Duration(1ms),
                                      size_t max_sightings = kMaxSightings, size_t max_editors = kMaxEditors) {
    config::Config c;
    c.OrgID = "org-1";
    c.AgentID = "agent-7";
    c.ZDXAgentUUID = "zdx-uuid";
    c.EnvironmentType = "production";
    c.ZDXOptIn = false;
    // Runs after the defaults are filled in, so a test can override any of them.
    if (edit) edit(c);
    instrm_ = i15n::New("zoq_agent", mlog::NewTestLogger(sink_), "production", "", {});
    Config cfg;
    cfg.Instrm = instrm_;
    cfg.ServiceClient = ServiceClient(attempts, delay);
    cfg.UpdateConfig = UpdateConfig();
    cfg.AgentCfg = std::make_shared<config::RunningConfig>(c);
    // The lambda captures the fixture, so the uploader and its passes must not read the time after
    // the fixture is gone. The whole time goes in as nanoseconds, with zero seconds.
    cfg.Now = [this] { return mtime::Time::FromUnix(0, clock_.load()); };
    cfg.MaxSightings = max_sightings;
    cfg.MaxEditors = max_editors;
    return NewStandardUsersUploader(std::move(cfg));
  }

  // Runs one pass to its end on the calling thread; nothing is ever sent on the fresh queue, so no
  // signal cuts it short. A failed assertion here leaves only this helper, and the test goes on.
  static void Pass(UsersUploader& u) { ASSERT_TRUE(u.Run(herdly::SignalReceiver(herdly::NewSignalQueue(1)))); }
  // Sets the clock relative to kT0, not to its current value, so it can also move time backwards.
  void At(int64_t ns_after_t0) { clock_.store(kT0 + ns_after_t0); }

  cloudfake::FakeService analytics_;
  std::shared_ptr<i15n::I15N> instrm_;
  // Atomic because a pass can read the time on another thread while the test moves it.
  std::atomic<int64_t> clock_{kT0};
};

// Sets the zone itself because it has no fixture. The rows built from kUTC times must still print
// as +02:00, which shows that the encoder converts to the local offset whatever zone the time
// carries.
TEST(EncodeSightingsTest, Table) {
  cloudfake::SetTimeZone("XST-02:00");
  struct Case {
    const char* name;
    UserSightings in;
    std::string want;
  } cases[] = {
      {"none", {}, "[]"},
      {"all fields",
       {{"10.0.0.1:5000", "203.0.113.9", "o", "p", "u", mtime::Time::FromUnix(1709640000, 123456789)}},
       R"([{"remote_addr":"10.0.0.1:5000","x_forwarded_for":"203.0.113.9","org_id":"o","project_id":"p",)"
       R"("user_id":"u","seen":"2024-03-05T14:00:00.123456789+02:00"}])"},
      {"empty fields left out, fraction trimmed, shown in the local offset",
       {{"", "", "", "", "", mtime::Time::FromUnix(1709640000, 100000000, mtime::Zone::kUTC)},
        {"h:1", "", "", "", "", mtime::Time::FromUnix(1709640000, 0, mtime::Zone::kUTC)}},
       R"([{"seen":"2024-03-05T14:00:00.1+02:00"},{"remote_addr":"h:1","seen":"2024-03-05T14:00:00+02:00"}])"},
      {"Go's escaping",
       {{"[::1]:80", "a<b>&c\"\\", "", "", "", mtime::Time::FromUnix(1709640000, 0)}},
       R"([{"remote_addr":"[::1]:80","x_forwarded_for":"a\u003cb\u003e\u0026c\"\\","seen":"2024-03-05T14:00:00+02:00"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeSightings(c.in), c.want) << c.name;
  cloudfake::SetTimeZone(std::nullopt);
}

// Moves text across a field boundary and expects a different key. Without the zero bytes,
// "o","p","u" and "op","","u" would both feed "opu" to the digest, and "h","x" and "hx","" would
// both feed "hx", merging distinct callers.
TEST(KeyOfTest, PartsAreSeparated) {
  EXPECT_EQ(KeyOf("h", "", "o", "p", "u"), KeyOf("h", "", "o", "p", "u"));
  EXPECT_NE(KeyOf("h", "", "o", "p", "u"), KeyOf("h", "", "op", "", "u"));
  EXPECT_NE(KeyOf("h", "x", "", "", ""), KeyOf("hx", "", "", "", ""));
  // 128-bit FNV-1 of "10.0.0.1\0203.0.113.9\0o\0p\0u\0", worked out with
  // Python's integers from the published offset basis and prime.
  const SightingKey want{0x7c, 0x89, 0xd3, 0xfd, 0x38, 0xe0, 0xa4, 0x0b,
                         0x5b, 0x12, 0xff, 0x64, 0xda, 0xd8, 0xf1, 0x78};
  EXPECT_EQ(KeyOf("10.0.0.1", "203.0.113.9", "o", "p", "u"), want);
}

// Seven requests come from five callers. The first three differ only in port, so one sighting
// remains, with the port and time of the last: 5003 at 2.25 s. A changed forwarded-for value or
// project makes a separate caller.
TEST_F(UsersUploaderTest, OneSightingPerCallerPostedInSeenOrder) {
  auto u = Make();
  const auth::Info token = Token("o", "p", "u");
  At(0);
  u->RecordAuthInfo("10.0.0.1:5001", "", token);
  At(1500LL * 1'000'000);
  u->RecordAuthInfo("10.0.0.1:5002", "", token);
  At(2250LL * 1'000'000);
  u->RecordAuthInfo("10.0.0.1:5003", "", token);  // the same caller: this one stays
  At(3 * kSecond);
  u->RecordAuthInfo("10.0.0.1:5004", "203.0.113.9", token);  // another forwarded-for value
  At(4 * kSecond);
  u->RecordAuthInfo("10.0.0.1:5005", "", Token("o", "q", "u"));  // another project
  At(5 * kSecond);
  u->RecordAuthInfo("10.0.0.3:7000", "198.51.100.7, 10.0.0.3", auth::Info{});  // no token
  // The clock steps back to 1 ns after kT0, so the caller recorded last must come first in the
  // body. This proves sorting by seen time, not by order of arrival.
  At(1);
  u->RecordAuthInfo("[::1]:80", "", auth::Info{});  // earliest of all
  Pass(*u);

  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/v1/orgs/org-1/spedras/agent-7/users");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer good");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].Header("X-Request-Id").empty());
  EXPECT_EQ(
      got[0].body,
      R"([{"remote_addr":"[::1]:80","seen":"2024-03-05T14:00:00.000000001+02:00"},)"
      R"({"remote_addr":"10.0.0.1:5003","org_id":"o","project_id":"p","user_id":"u","seen":"2024-03-05T14:00:02.25+02:00"},)"
      R"({"remote_addr":"10.0.0.1:5004","x_forwarded_for":"203.0.113.9","org_id":"o","project_id":"p","user_id":"u","seen":"2024-03-05T14:00:03+02:00"},)"
      R"({"remote_addr":"10.0.0.1:5005","org_id":"o","project_id":"q","user_id":"u","seen":"2024-03-05T14:00:04+02:00"},)"
      R"({"remote_addr":"10.0.0.3:7000","x_forwarded_for":"198.51.100.7, 10.0.0.3","seen":"2024-03-05T14:00:05+02:00"}])");

  // Uploaded sightings are gone: the next pass has nothing to send.
  Pass(*u);
  EXPECT_EQ(service_.RequestCount(), 1u);
  EXPECT_EQ(LogLines("nothing to upload").size(), 1u);
  EXPECT_EQ(analytics_.RequestCount(), 0u) << "analytics are off";
}

// Covers the merge after a failed upload. The script's two 500 answers use up both attempts of the
// first pass, and the 200 serves the second pass. Caller a is recorded again at 10 s while its 0 s
// sighting is in flight, so putting the old one back must not overwrite the new one.
TEST_F(UsersUploaderTest, FailedUploadKeepsSightingsAndNewerOnesWin) {
  auto u = Make(nullptr, 2, mtime::Duration(1ms));
  service_.Script("POST", "/api/", {{500, "down", "text/plain", 300ms}, {500, "down"}, {200}});
  At(0);
  u->RecordAuthInfo("10.0.0.1:1", "", Token("o", "p", "a"));
  u->RecordAuthInfo("10.0.0.2:1", "", Token("o", "p", "b"));
  auto pass = std::async(std::launch::async, [&] { Pass(*u); });
  // Once the request has arrived, the pass has already taken its sightings. The next record
  // therefore lands beside them as a newer sighting, instead of joining the upload.
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  At(10 * kSecond);
  u->RecordAuthInfo("10.0.0.1:2", "", Token("o", "p", "a"));  // seen again while the upload fails
  // Waits until the pass has put its sightings back; the checks below depend on that.
  pass.get();
  EXPECT_EQ(service_.RequestCount(), 2u) << "both attempts failed";
  EXPECT_EQ(LogLines("uploader.serviceClient.Attempt error").size(), 1u);
  // Only a 401 starts a configuration update; a 500 does not.
  EXPECT_EQ(Updates(), 0);

  Pass(*u);
  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 3u);
  // Caller b keeps its 0 s sighting and so comes first; caller a follows with port 2 and the 10 s
  // time.
  EXPECT_EQ(
      got[2].body,
      R"([{"remote_addr":"10.0.0.2:1","org_id":"o","project_id":"p","user_id":"b","seen":"2024-03-05T14:00:00+02:00"},)"
      R"({"remote_addr":"10.0.0.1:2","org_id":"o","project_id":"p","user_id":"a","seen":"2024-03-05T14:00:10+02:00"}])");
}

// Three attempts are allowed, yet each pass makes one request and starts one update, because
// repeating the same rejected credential cannot help. The sighting survives both failed passes and
// goes out in the third request.
TEST_F(UsersUploaderTest, Answer401StartsOneUpdatePerPass) {
  auto u = Make(nullptr, 3);
  service_.RequireAuthorization("Bearer good");
  SetAuthorization("Bearer stale");
  u->RecordAuthInfo("10.0.0.1:1", "", Token("o", "p", "a"));
  Pass(*u);
  ASSERT_TRUE(WaitForUpdates(1));
  EXPECT_EQ(service_.RequestCount(), 1u) << "a 401 is not retried";
  Pass(*u);
  ASSERT_TRUE(WaitForUpdates(2));
  // Leaves time for a surplus update to show up before the exact count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Updates(), 2);
  auto lines = LogLines("uploader.serviceClient.Attempt error; 401, so calling updateConfig");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0]["error"].get<std::string>(), HasSubstr("server gave unexpected response status 401:"));
  EXPECT_EQ(lines[0]["component"], "usersuploader");

  SetAuthorization("Bearer good");  // the update brought a fresh credential
  Pass(*u);
  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[2].body, HasSubstr("10.0.0.1:1"));
}

// With no header value the client fails before anything reaches the network. The pass treats this
// like any failed upload: it logs the error, keeps the sighting and sends it once a value is
// available.
TEST_F(UsersUploaderTest, NoAuthorizationSendsNothingAndKeepsSightings) {
  auto u = Make();
  SetAuthorization("");
  u->RecordAuthInfo("10.0.0.1:1", "", auth::Info{});
  Pass(*u);
  EXPECT_EQ(service_.RequestCount(), 0u);
  auto lines = LogLines("uploader.serviceClient.Attempt error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "failed request due to no Authorization header value");
  SetAuthorization("Bearer good");
  Pass(*u);
  ASSERT_EQ(service_.RequestCount(), 1u);
  EXPECT_THAT(service_.Requests()[0].body, HasSubstr("10.0.0.1:1"));
}

// Four requests from three distinct callers give the first count of 3, since the port does not
// matter. The first pass sends an event at once, and the later ones test the edge of the 24-hour
// limit.
TEST_F(UsersUploaderTest, DailyNumberOfEditors) {
  auto u = Make([](config::Config& c) { c.ZDXOptIn = true; });
  u->RecordAuthInfo("10.0.0.1:1", "", Token("o", "p", "a"));
  u->RecordAuthInfo("10.0.0.1:2", "", Token("o", "p", "a"));
  u->RecordAuthInfo("10.0.0.2:1", "", Token("o", "p", "b"));
  u->RecordAuthInfo("10.0.0.3:1", "", auth::Info{});
  Pass(*u);  // the first pass is due at once
  ASSERT_EQ(analytics_.RequestCount(), 1u);
  auto event = analytics_.Requests()[0];
  EXPECT_EQ(event.path, "/v1/events");
  // Splits a newline-terminated body into one JSON value per line: the common fields first, then
  // the event. Text after the last newline would be ignored.
  auto lines = [](const std::string& body) {
    std::vector<nlohmann::json> out;
    size_t from = 0;
    for (size_t nl; (nl = body.find('\n', from)) != std::string::npos; from = nl + 1) {
      out.push_back(nlohmann::json::parse(body.substr(from, nl - from)));
    }
    return out;
  };
  auto first = lines(event.body);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["common"],
            nlohmann::json::parse(R"({"environment":"production","organizationid":"org-1","sdk_ver":")" +
                                  std::string(Version) + "\"}"));
  EXPECT_EQ(first[1]["type"], "cloud.spedra.numEditors.v1");
  EXPECT_EQ(first[1]["msg"]["num_editors"], 3);
  EXPECT_EQ(first[1]["msg"]["cache_type"], "versa");
  EXPECT_EQ(first[1]["msg"]["uuid"], "agent-7");
  EXPECT_EQ(first[1]["msg"]["agent_id"], "zdx-uuid");
  EXPECT_EQ(event.Header("X-Forwarded-For"), "127.0.0.1");

  // One new caller and one already counted in the first event. The second event must say 2, which
  // shows that the set is emptied after sending and not carried on.
  u->RecordAuthInfo("10.0.0.9:1", "", auth::Info{});
  u->RecordAuthInfo("10.0.0.1:3", "", Token("o", "p", "a"));
  At(3600 * kSecond);
  Pass(*u);
  EXPECT_EQ(analytics_.RequestCount(), 1u) << "not due again within the day";
  // Exactly 86400 s after the first event is not yet due; one nanosecond later is.
  At(24 * 3600 * kSecond);
  Pass(*u);
  EXPECT_EQ(analytics_.RequestCount(), 1u) << "due strictly after 24 hours";
  At(24 * 3600 * kSecond + 1);
  Pass(*u);
  ASSERT_EQ(analytics_.RequestCount(), 2u);
  EXPECT_EQ(lines(analytics_.Requests()[1].body)[1]["msg"]["num_editors"], 2) << "callers since the last event";
  EXPECT_EQ(LogLines("Posted Number of Connected Editors Metric to ZDX.").size(), 2u);
  // Four passes ran, but only the first and the one at 3600 s had sightings to post.
  EXPECT_EQ(service_.RequestCount(), 2u) << "the uploads went on beside";
}

TEST_F(UsersUploaderTest, AnalyticsSwitches) {
  struct Case {
    const char* name;
    bool opt_in;
    const char* disable;  // SPEDRA_ZDX_DISABLE, null: unset
    const char* environment;
    size_t events;
    size_t failures;
  } cases[] = {
      {"opted out", false, nullptr, "production", 0, 0},
      {"disabled by the environment", true, "TRUE", "production", 0, 0},
      {"yes does not disable", true, "yes", "production", 1, 0},
      {"unit tests compute and fail instead of sending", true, "1", "UnitTest", 0, 1},
  };
  // The rows share one fake server and one log sink, so both are cleared first to make the counts
  // belong to a single row. The variable is set before Make, so it holds whether it is read at
  // construction or during the pass. In the last row the UnitTest environment outranks the
  // disabling "1": the event is computed and reported as a failure, and nothing is sent.
  for (const Case& c : cases) {
    analytics_.Clear();
    sink_->Clear();
    if (c.disable) {
      cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", c.disable);
    } else {
      cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", std::nullopt);
    }
    auto u = Make([&](config::Config& cfg) {
      cfg.ZDXOptIn = c.opt_in;
      cfg.EnvironmentType = c.environment;
    });
    u->RecordAuthInfo("10.0.0.1:1", "", auth::Info{});
    Pass(*u);
    EXPECT_EQ(analytics_.RequestCount(), c.events) << c.name;
    auto failed = LogLines("failed to send number of editors to zdx");
    ASSERT_EQ(failed.size(), c.failures) << c.name;
    if (c.failures > 0) {
      EXPECT_THAT(failed[0]["error"].get<std::string>(), HasSubstr("UNIT TEST OUTPUT:\n{"));
    }
  }
  cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", std::nullopt);
}

// Uses limits of 3 sightings and 4 editors. Of the six callers ending in .0 to .5, the last three
// find the sightings full and the last two find the editors full, hence the drop counts 3 and 2. A
// full map refuses new callers but still updates those it holds.
TEST_F(UsersUploaderTest, MapsAreBoundedAndDropsCounted) {
  auto u = Make([](config::Config& c) { c.ZDXOptIn = true; }, 1, mtime::Duration(1ms), 3, 4);
  for (int i = 0; i < 6; ++i) u->RecordAuthInfo("10.0.0." + std::to_string(i) + ":1", "", auth::Info{});
  At(kSecond);
  u->RecordAuthInfo("10.0.0.0:2", "", auth::Info{});  // a kept caller seen again still counts
  // A forwarded-for value cut to its first kMaxSightingText bytes.
  const std::string long_xff(kMaxSightingText + 10, 'x');
  EXPECT_EQ(instrm_->Counter("usersuploader", "sightings_dropped")->Read(), 3);
  EXPECT_EQ(instrm_->Counter("usersuploader", "editors_dropped")->Read(), 2);
  Pass(*u);
  ASSERT_EQ(service_.RequestCount(), 1u);
  auto sent = nlohmann::json::parse(service_.Requests()[0].body);
  ASSERT_EQ(sent.size(), 3u);
  // The repeat at 1 s made .0 the latest of the three, so it moved to the end with its new port.
  EXPECT_EQ(sent[2]["remote_addr"], "10.0.0.0:2");
  ASSERT_EQ(analytics_.RequestCount(), 1u);
  EXPECT_THAT(analytics_.Requests()[0].body, HasSubstr("\"num_editors\":4"));

  // The first pass emptied the sightings, so there is room again. The values are 2058 and 2059
  // bytes long and differ only past byte 2048; cutting before keying makes them one caller.
  u->RecordAuthInfo("10.0.0.1:1", long_xff, auth::Info{});
  u->RecordAuthInfo("10.0.0.1:1", long_xff + "y", auth::Info{});  // the same caller once cut
  Pass(*u);
  ASSERT_EQ(service_.RequestCount(), 2u);
  auto cut = nlohmann::json::parse(service_.Requests()[1].body);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["x_forwarded_for"].get<std::string>().size(), kMaxSightingText);
}

// Stops the repeater while the pass sleeps between its two attempts. Run must return within 1 s
// although that wait lasts 2 s, while the pass carries on, makes its second attempt, fails and
// puts the sighting back for the final pass to send.
TEST_F(UsersUploaderTest, StopDuringARetryWaitEndsWithinASecond) {
  service_.SetDefault({500, "down"});
  auto u = Make(nullptr, 2, mtime::Duration(2s));
  u->RecordAuthInfo("10.0.0.1:1", "", auth::Info{});
  auto queue = herdly::NewSignalQueue(1);
  // The 1 ms delay starts the first run almost at once, and the 1 h period keeps a second run out
  // of the request counts.
  auto repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(1ms), mtime::Duration(1h), u);
  auto run = std::async(std::launch::async, [&] { return repeater->Run(herdly::SignalReceiver(queue)); });
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  // Gives the client time to receive the 500 answer and enter its wait, so the signal arrives
  // there and not during the request.
  std::this_thread::sleep_for(50ms);  // well inside the 2 s wait before the second attempt
  ASSERT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGTERM), 1s));
  ASSERT_EQ(run.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(service_.RequestCount(), 1u) << "stopped during the wait";
  // The pass ends on its own and keeps its sightings.
  ASSERT_TRUE(cloudupload::WaitForPassesToEnd(10s));
  EXPECT_EQ(service_.RequestCount(), 2u);
  service_.SetDefault({200});
  Pass(*u);
  ASSERT_EQ(service_.RequestCount(), 3u);
  EXPECT_THAT(service_.Requests()[2].body, HasSubstr("10.0.0.1:1"));
}

TEST_F(UsersUploaderTest, RepeaterRunsAfterAJitteredDelayThenEveryPeriod) {
  // The agent's schedule (about 60 s, then MetricReportInterval) scaled
  // down; lower bounds only, since a busy machine may stretch any wait.
  auto u = Make();
  std::atomic<int> caller{0};
  u->RecordAuthInfo("10.0.0.0:1", "", auth::Info{});
  auto queue = herdly::NewSignalQueue(1);
  auto repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(150ms), mtime::Duration(300ms), u);
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return repeater->Run(herdly::SignalReceiver(queue)); });
  // Each round adds a new caller after a request arrives. A run with nothing to upload posts
  // nothing, so without it the next WaitForRequests would time out.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(service_.WaitForRequests(n, 10s));
    u->RecordAuthInfo("10.0.1." + std::to_string(caller.fetch_add(1)) + ":1", "", auth::Info{});
  }
  ASSERT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGINT), 1s));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto got = service_.Requests();
  // A further run may slip in before the signal takes effect, so more than three requests are
  // accepted.
  ASSERT_GE(got.size(), 3u);
  // The bounds allow waits up to a tenth shorter than configured: 135 ms for 150 ms and 270 ms for
  // 300 ms.
  EXPECT_GE(got[0].at - start, 135ms);
  EXPECT_GE(got[1].at - got[0].at, 270ms);
  EXPECT_GE(got[2].at - got[1].at, 270ms);
}

}  // namespace
}  // namespace spedra::usersuploader
