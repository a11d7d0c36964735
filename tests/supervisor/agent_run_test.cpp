// The whole agent as a service runs it: the real `orvane-spedra run` on free
// loopback ports against the fake product service, its `tool wrun` host
// process, a restart of the host that swaps in a waiting executable, and
// the stop of both.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "internal/localaccounts/accounts.h"
#include "pkg/pb/conn.h"
#include "product.h"
#include "tests/agent/agent_process_util.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/pubnubfake/fake_pubnub.h"
#include "tests/smallfs/small_fs.h"

namespace spedra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agenttest::ReadFile;
using agenttest::WaitFor;

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    http_port_ = agenttest::FreePort();
    pb_port_ = agenttest::FreePort();
    ASSERT_TRUE(persist_.WriteConfig("run-agent", fake_.URL()));
    fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":""})", "application/json"}});
  }
  void TearDown() override {
    monitor_.Kill();
    // The host outlives a killed monitor.
    if (const pid_t host = HostPid(); host > 0) ::kill(host, SIGKILL);
  }

  void StartMonitor() {
    std::vector<std::string> env = {std::string(kTestBuildEnvVar) + "=" + std::string(kTestBuildEnvValue),
                                    "ORVANE_SPEDRA_TEST_RUN_PERIOD_MS=200"};
    if (analytics_) {
      env.push_back("ORVANE_SPEDRA_TEST_ZDX_URL=" + fake_.URL() + "/");
    } else {
      env.emplace_back("SPEDRA_ZDX_DISABLE=true");
    }
    if (!pubnub_origin_.empty()) env.push_back("ORVANE_SPEDRA_TEST_PUBNUB_ORIGIN=" + pubnub_origin_);
    ASSERT_TRUE(monitor_.Start({ORVANE_SPEDRA_BINARY, "run", "--persist", dir_, "--http-port",
                                std::to_string(http_port_), "--protobuf-port", std::to_string(pb_port_)},
                               dir_ + "/monitor.out", env, "ORVANE_SPEDRA_"));
  }
  // Stops the monitor as the service manager does and expects a clean end.
  void StopMonitor() {
    const pid_t host = HostPid();
    ASSERT_TRUE(monitor_.Signal(SIGTERM));
    const std::optional<int> status = monitor_.Wait(120s);
    ASSERT_TRUE(status.has_value()) << Logs();
    EXPECT_EQ(*status, 0) << Logs();
    if (host > 0) {
      EXPECT_TRUE(WaitFor([&] { return ::kill(host, 0) != 0; }, 30s));
    }
  }

  pid_t HostPid() const {
    const std::string text = ReadFile(dir_ + "/runtime/orvane-spedra-wrun.pid");
    return text.empty() ? 0 : std::stoi(text);
  }
  bool Healthy() const { return agenttest::Healthy(http_port_); }
  std::string Logs() const {
    return ReadFile(dir_ + "/monitor.out") + ReadFile(dir_ + "/log/orvane-spedra.run.log") +
           ReadFile(dir_ + "/log/orvane-spedra.log");
  }
  void PutAndGet(const std::string& key) {
    auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(pb_port_), {});
    const std::string value = "value of " + key;
    agenttest::StringReader reader(value);
    auto put = conn->Put(pb::Context::Background().WithTimeout(10s), "ns1", key, mtime::Now(), value.size(), 0, reader);
    ASSERT_TRUE(put) << put.error().Message();
    auto got = conn->Get(pb::Context::Background().WithTimeout(10s), "ns1", key);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(agenttest::ReadEverything(*got->content), value);
    (void)got->content->Close();
    (void)conn->Close();
  }

  // What the fakes saw, for failure messages.
  std::string Seen(const pubnubfake::FakePubNub* pubnub = nullptr) const {
    std::string out;
    for (const auto& r : fake_.Requests()) out += r.method + " " + r.path + "\n";
    if (pubnub != nullptr) {
      for (const auto& c : pubnub->Calls()) out += c.kind + " " + fmt::format("{}", fmt::join(c.channels, ",")) + "\n";
    }
    return out + Logs();
  }

  cloudfake::FakeService fake_;
  agenttest::PersistDir persist_;
  const std::string dir_ = persist_.path();
  agenttest::ChildProcess monitor_;
  std::string pubnub_origin_;
  bool analytics_ = false;
  int http_port_ = 0;
  int pb_port_ = 0;
};

// An agent whose disk filled up while it was down (killed) starts again:
// its configuration cannot be saved at first, which is logged, and its
// store evicts as it opens, before anything else of the start needs space.
TEST(AgentOnAFullDisk, StartsAndMakesRoom) {
  auto fs = smallfs::SmallFileSystem::Make(200 << 20);
  if (!fs) GTEST_SKIP() << "no small file system here: " << fs.error().Message();
  const std::string dir = (*fs)->Dir() + "/persist";
  ASSERT_TRUE(fs::create_directory(dir));
  cloudfake::FakeService fake;
  fake.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":""})", "application/json"}});
  auto edit = [&](const std::function<void(config::Config&)>& change) {
    auto cfg = config::GetConfigAs(dir, config::DefaultFileName(), false);
    ASSERT_TRUE(cfg);
    change(**cfg);
    ASSERT_TRUE((*cfg)->Save());
  };
  edit([&](config::Config& c) {
    c.AgentID = c.AgentName = "full-disk-agent";
    c.OrgID = "org";
    c.AgentAuth = "auth";
    c.PXMV2Enabled = true;
    c.NoAutoUpdates = true;
    c.ZDXOptIn = false;
    c.IP = "127.0.0.1";
    c.ZOQServiceURL = c.VersaURL = c.CoreURL = fake.URL();
    c.ProtobufAuthRequired = c.ProtobufTLSRequired = c.ProtobufBlobHashRequired = false;
    c.CacheMinFreeBytes = 8 << 20;
    c.CacheEvictUntilFreeBytes = 16 << 20;
  });
  const int http_port = agenttest::FreePort(), pb_port = agenttest::FreePort();
  // As a service runs it: an unprivileged account, in its persist
  // directory, which the environment names.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod((*fs)->Dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fs::path((*fs)->Dir()).parent_path().c_str(), 0755), 0);
  const std::string out_base = testing::TempDir() + "spedra-full-disk-" + std::to_string(::getpid());
  auto start = [&](agenttest::ChildProcess& host, const std::string& out) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(host.Start({ORVANE_SPEDRA_BINARY, "tool", "wrun", "--http-port", std::to_string(http_port),
                            "--protobuf-port", std::to_string(pb_port)},
                           out, {"SPEDRA_ZDX_DISABLE=true", "ORVANE_SPEDRA_PERSIST=" + dir}, "ORVANE_SPEDRA_",
                           agenttest::ChildProcess::As{dir, kNobody}));
  };
  {
    agenttest::ChildProcess host;
    start(host, out_base + "-first.out");
    ASSERT_TRUE(WaitFor([&] { return agenttest::Healthy(http_port) || !host.Running(); }, 60s))
        << ReadFile(out_base + "-first.out");
    // A hundred and twenty items of 1 MiB: a hundred are committed.
    auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(pb_port), {});
    const std::string mib(1 << 20, 'm');
    for (int i = 0; i < 120; ++i) {
      agenttest::StringReader reader(mib);
      ASSERT_TRUE(conn->Put(pb::Context::Background().WithTimeout(30s), "ns", "k" + std::to_string(i), mtime::Now(),
                            mib.size(), 0, reader));
    }
    (void)conn->Close();
    // Killed as a crash would: nothing is saved or cleaned up.
  }
  ASSERT_TRUE((*fs)->Fill());
  ASSERT_EQ(*(*fs)->FreeBytes(), 0);

  agenttest::ChildProcess host;
  start(host, out_base + "-second.out");
  const bool up = WaitFor([&] { return agenttest::Healthy(http_port) || !host.Running(); }, 60s);
  const std::string log = ReadFile(out_base + "-second.out") + ReadFile(dir + "/log/orvane-spedra.log");
  ASSERT_TRUE(host.Running()) << "the agent ended:\n" << log;
  ASSERT_TRUE(up) << log;
  EXPECT_NE(log.find("unable to save config"), std::string::npos) << log;
  EXPECT_GE(*(*fs)->FreeBytes(), 8 << 20);
  host.Kill();
  (void)(*fs)->Unfill();
  fs::remove(out_base + "-first.out");
  fs::remove(out_base + "-second.out");
}

TEST_F(AgentRunTest, TheMonitorRunsRestartsWithASwapAndStopsTheWholeAgent) {
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return Healthy(); })) << Logs();
  PutAndGet("before-restart");
  const pid_t first_host = HostPid();
  ASSERT_GT(first_host, 0);
  EXPECT_EQ(ReadFile(dir_ + "/runtime/orvane-spedra.pid"), std::to_string(monitor_.pid()));

  // A version waiting for the next start (this very executable), then a
  // restart of the host as the maintenance window makes one.
  const std::string next = dir_ + "/bin/orvane-spedra-next";
  fs::copy_file(ORVANE_SPEDRA_BINARY, next);
  ASSERT_EQ(::kill(first_host, SIGINT), 0);
  ASSERT_TRUE(WaitFor([&] {
    const pid_t h = HostPid();
    return h > 0 && h != first_host && Healthy();
  })) << Logs();
  EXPECT_FALSE(fs::exists(next));
  EXPECT_TRUE(fs::exists(dir_ + "/bin/orvane-spedra"));
  EXPECT_EQ(fs::status(dir_ + "/bin/orvane-spedra").permissions() & fs::perms::all, fs::perms(0755));
  // The data outlives the restart.
  PutAndGet("after-restart");
  const std::string run_log = ReadFile(dir_ + "/log/orvane-spedra.run.log");
  EXPECT_NE(run_log.find(R"("msg":"Orvane Spedra exited cleanly")"), std::string::npos) << run_log;
  const std::string host_log = ReadFile(dir_ + "/log/orvane-spedra.log");
  const size_t first_start = host_log.find(R"("msg":"tool wrun start")");
  ASSERT_NE(first_start, std::string::npos) << host_log;
  EXPECT_NE(host_log.find(R"("msg":"tool wrun start")", first_start + 1), std::string::npos) << host_log;

  StopMonitor();
  EXPECT_FALSE(Healthy());
}

// With automatic updates on, the version worker follows its channels:
// an update-config message makes the agent fetch its configuration, an
// update-version message makes it download, check and keep the new
// executable as orvane-spedra-next, which the dashboard then names as
// the reason for the next restart.
TEST_F(AgentRunTest, NotificationsReachTheRunningAgent) {
  localaccounts::Account admin;
  ASSERT_TRUE(admin.SetPassword("secret"));
  ASSERT_TRUE(persist_.EditConfig([&](config::Config& c) {
    c.NoAutoUpdates = false;
    c.DashboardPassword = admin.PasswordBcrypt;
  }));
  pubnubfake::FakePubNub pubnub;
  pubnub.SetHold(200ms);
  pubnub_origin_ = pubnub.Origin();
  fake_.Script("POST", "/api/v1/spedra/refresh_channel_access",
               {{200,
                 R"({"access_key":"ak","subscribe_key":"sk","ttl_minutes":60,)"
                 R"("channels":{"version":"ver","config":"cfg","org_commits":"oc","jwt_public_key":"jwk"}})",
                 "application/json"}});
  // A pxmv2 agent's configuration from the product service is its token key.
  const std::string config_path = "/api/v1/spedra/jwt_public_key";
  fake_.Script("GET", "/dl", {{200, "#!/bin/sh\necho v999.0.0\n", "application/octet-stream"}});

  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return Healthy(); })) << Logs();
  ASSERT_TRUE(WaitFor([&] { return !fake_.RequestsTo("/api/v1/spedra/refresh_channel_access").empty(); })) << Logs();
  ASSERT_TRUE(pubnub.WaitForHeld(1, 30s)) << Logs();

  const size_t fetched = fake_.RequestsTo(config_path).size();
  pubnub.Publish("cfg", {{"action", "update_config"}});
  EXPECT_TRUE(WaitFor([&] { return fake_.RequestsTo(config_path).size() > fetched; })) << Seen(&pubnub);

  pubnub.Publish("ver", {{"action", "update_version"},
                         {"data",
                          {{"latest_version", "v999.0.0"},
                           {"sample_percentage", 100},
                           {"download_urls", {{"linux", fake_.URL() + "/dl"}}}}}});
  const std::string next = dir_ + "/bin/orvane-spedra-next";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(next); })) << Logs();
  EXPECT_EQ(ReadFile(next), "#!/bin/sh\necho v999.0.0\n");
  EXPECT_EQ(fs::status(next).permissions() & fs::perms::all, fs::perms(0755));
  std::string restart_status;
  EXPECT_TRUE(WaitFor([&] {
    httplib::Client cli("127.0.0.1", http_port_);
    cli.set_basic_auth("admin", "secret");
    auto res = cli.Get("/restart");
    if (res && res->status == 200) restart_status = res->body;
    return restart_status.find(R"("restartRequired":true)") != std::string::npos;
  })) << restart_status
      << Logs();
  EXPECT_NE(restart_status.find(R"("restartReasons":["New version ready for next restart: v999.0.0"])"),
            std::string::npos)
      << restart_status;

  StopMonitor();
}

// A Versa agent with every remote service faked: the start's analytics
// event reaches the analytics fake, both channel-access grants are
// fetched and their channels subscribed, a new commit announced on the
// organisation's channel makes the agent prefetch the commit's added file
// from the Versa service, and the independent Python client stores and
// reads an item over pxmv2.
TEST_F(AgentRunTest, AVersaAgentFollowsItsChannelsAndServesTheIndependentClient) {
  ASSERT_TRUE(persist_.EditConfig([](config::Config& c) {
    c.VersaEnabled = true;
    c.ZDXOptIn = true;
  }));
  analytics_ = true;
  pubnubfake::FakePubNub pubnub;
  pubnub.SetHold(200ms);
  pubnub_origin_ = pubnub.Origin();
  const std::string agent_path = "/api/v1/orgs/org/spedras/run-agent";
  // Without a certificate the agent asks for its configuration at start.
  fake_.Script("GET", agent_path + "/configuration",
               {{200, R"({"enabled":true,"org_token":"auth"})", "application/json"}});
  fake_.Script("GET", agent_path + "/certificate", {{404}});
  fake_.Script("POST", "/api/refresh_channel_access",
               {{200, R"({"access_key":"ak1","subscribe_key":"sk","ttl_minutes":60,"channels":{"org_commits":"oc"}})",
                 "application/json"}});
  fake_.Script("POST", agent_path + "/refresh_channel_access",
               {{200,
                 R"({"access_key":"ak2","subscribe_key":"sk","ttl_minutes":60,)"
                 R"("channels":{"version":"ver","config":"cfg","jwt_public_key":"jwk"}})",
                 "application/json"}});
  const std::string file = "/api/projects/p1/cache/source/0cc175b9c0f1b6a831c399e269772661";  // MD5 of "a"
  fake_.Script(
      "GET", "/api/projects/p1/branches/master/revisions/HEAD/diff",
      {{200, R"({"diff":[{"action":"added","download":")" + file + R"("},{"action":"deleted","download":"/x"}]})",
        "application/json"}});
  fake_.Script("GET", file, {{200, "a", "application/octet-stream"}});

  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return Healthy(); })) << Seen(&pubnub);

  // The start's agent-status event, with the running protocols.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : fake_.RequestsTo(cloudfake::kEventsPath)) {
      if (r.body.find(R"("status":"start")") != std::string::npos) return true;
    }
    return false;
  })) << Seen(&pubnub);
  for (const auto& r : fake_.RequestsTo(cloudfake::kEventsPath)) {
    if (r.body.find(R"("status":"start")") == std::string::npos) continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_NE(r.body.find(R"("cache_types":["versa","pxmv2"])"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("org_id":"org")"), std::string::npos) << r.body;
  }

  // Each grant's channels are subscribed with its own access key.
  auto subscribed = [&](const std::vector<std::string>& want, const std::string& auth) {
    for (const auto& c : pubnub.Calls("subscribe")) {
      auto have = c.channels;
      std::sort(have.begin(), have.end());
      if (have == want && c.Query("auth") == auth) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] {
    return subscribed({"oc"}, "ak1") && subscribed({"cfg", "jwk", "ver"}, "ak2");
  })) << Seen(&pubnub);
  ASSERT_TRUE(pubnub.WaitForHeld(2, 60s)) << Seen(&pubnub);

  pubnub.Publish("oc", {{"action", "create"}, {"project_id", "p1"}});
  ASSERT_TRUE(WaitFor([&] { return !fake_.RequestsTo(file).empty(); })) << Seen(&pubnub);
  const cloudfake::RecordedRequest prefetch = fake_.RequestsTo(file).front();
  EXPECT_EQ(prefetch.method, "GET");
  EXPECT_EQ(prefetch.Header("X-Prefetch"), "yes");
  EXPECT_EQ(prefetch.Header("Authorization"), "auth");
  EXPECT_TRUE(fake_.RequestsTo("/x").empty());

  agenttest::ChildProcess python;
  ASSERT_TRUE(python.Start({"/usr/bin/python3", SPEDRA_SOURCE_DIR "/tests/supervisor/pxmv2_round_trip.py", "--port",
                            std::to_string(pb_port_), "--proto-dir", SPEDRA_SOURCE_DIR "/pkg/pb"},
                           dir_ + "/python.out"));
  const std::optional<int> python_status = python.Wait(120s);
  EXPECT_EQ(python_status, std::optional<int>(0)) << ReadFile(dir_ + "/python.out") << Logs();

  StopMonitor();
}

}  // namespace
}  // namespace spedra
