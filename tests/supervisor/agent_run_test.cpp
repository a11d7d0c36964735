// The whole agent as a service runs it: the real `orvane-spedra run` on free
// loopback ports against the fake product service, its `tool wrun` host
// process, a restart of the host that swaps in a waiting executable, and
// the stop of both.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/localaccounts/accounts.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcert/selfsigned.h"
#include "pkg/pb/conn.h"
#include "product.h"
#include "tests/agent/agent_process_util.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/pubnubfake/fake_pubnub.h"
#include "tests/smallfs/small_fs.h"
#include "tests/supervisor/monitored_agent.h"

namespace spedra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agenttest::ReadFile;
using agenttest::WaitFor;

// A Versa agent's channels and grants on the fakes: the organisation's
// commits on their own grant, the agent's version, configuration and key
// channels on the agent's.
void ScriptVersaGrants(cloudfake::FakeService& fake, const std::string& agent_path) {
  fake.Script("POST", "/api/refresh_channel_access",
              {{200, R"({"access_key":"ak1","subscribe_key":"sk","ttl_minutes":60,"channels":{"org_commits":"oc"}})",
                "application/json"}});
  fake.Script("POST", agent_path + "/refresh_channel_access",
              {{200,
                R"({"access_key":"ak2","subscribe_key":"sk","ttl_minutes":60,)"
                R"("channels":{"version":"ver","config":"cfg","jwt_public_key":"jwk"}})",
                "application/json"}});
}

// This build's executable reporting another version: the same bytes with
// every copy of the version text replaced by one of the same length whose
// patch number is one higher. It is a real release of the agent for every
// purpose here, the hand-over to the installed copy included.
std::string NewerBuild(std::string* newer) {
  *newer = std::string(Version);
  const size_t core_end = std::min(newer->find_first_of("+-"), newer->size());
  if (core_end == 0) return "";
  char& patch = (*newer)[core_end - 1];
  if (patch < '0' || patch >= '9') return "";
  ++patch;
  std::string bytes = ReadFile(ORVANE_SPEDRA_BINARY);
  for (size_t at = bytes.find(Version); at != std::string::npos; at = bytes.find(Version, at + newer->size())) {
    bytes.replace(at, newer->size(), *newer);
  }
  return bytes;
}

class AgentRunTest : public agenttest::MonitoredAgentTest {
 protected:
  // The monitor as the build's executable with --persist, or, `deployed`,
  // as a service runs it: the installed bin/orvane-spedra, started in the
  // persist directory with ORVANE_SPEDRA_PERSIST naming it.
  void StartMonitor(bool deployed = false) {
    std::vector<std::string> env = {std::string(kTestBuildEnvVar) + "=" + std::string(kTestBuildEnvValue),
                                    "ORVANE_SPEDRA_TEST_RUN_PERIOD_MS=200"};
    if (analytics_) {
      env.push_back("ORVANE_SPEDRA_TEST_ZDX_URL=" + fake_.URL() + "/");
    } else {
      env.emplace_back("SPEDRA_ZDX_DISABLE=true");
    }
    if (!pubnub_origin_.empty()) env.push_back("ORVANE_SPEDRA_TEST_PUBNUB_ORIGIN=" + pubnub_origin_);
    const std::vector<std::string> ports = {"--http-port", std::to_string(http_port_), "--protobuf-port",
                                            std::to_string(pb_port_)};
    std::vector<std::string> args = {ORVANE_SPEDRA_BINARY, "run", "--persist", dir_};
    std::string cwd;
    if (deployed) {
      args = {dir_ + "/bin/orvane-spedra", "run"};
      env.push_back("ORVANE_SPEDRA_PERSIST=" + dir_);
      cwd = dir_;
    }
    args.insert(args.end(), ports.begin(), ports.end());
    ASSERT_TRUE(monitor_.Start(args, monitor_output_, env, "ORVANE_SPEDRA_", cwd));
  }

  // The dashboard's restart status, once it says a restart is required.
  std::string RestartStatus(const std::string& password) const {
    std::string status;
    WaitFor([&] {
      httplib::Client cli("127.0.0.1", http_port_);
      cli.set_basic_auth("admin", password);
      auto res = cli.Get("/restart");
      if (res && res->status == 200) status = res->body;
      return status.find(R"("restartRequired":true)") != std::string::npos;
    });
    return status;
  }

  // Restarts the host as the maintenance window does (SIGINT); true once a
  // new host serves.
  bool RestartHost() const {
    const pid_t first = HostPid();
    if (first <= 0 || ::kill(first, SIGINT) != 0) return false;
    return WaitFor([&] {
      const pid_t h = HostPid();
      return h > 0 && h != first && Healthy();
    });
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

  bool analytics_ = false;
};

// An agent whose disk filled up while it was down starts again: what its
// start must save cannot be saved at first (a new command-line option),
// which is logged, and its store evicts as it opens, before anything else
// of the start needs space, so that the start's later save goes through.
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
  auto start = [&](agenttest::ChildProcess& host, const std::string& out, std::vector<std::string> more) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(kNobody),
                                     "--regid=" + std::to_string(kNobody),
                                     "--clear-groups",
                                     ORVANE_SPEDRA_BINARY,
                                     "tool",
                                     "wrun",
                                     "--http-port",
                                     std::to_string(http_port),
                                     "--protobuf-port",
                                     std::to_string(pb_port)};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(
        host.Start(args, out, {"SPEDRA_ZDX_DISABLE=true", "ORVANE_SPEDRA_PERSIST=" + dir}, "ORVANE_SPEDRA_", dir));
  };
  {
    agenttest::ChildProcess host;
    start(host, out_base + "-first.out", {});
    ASSERT_TRUE(WaitFor([&] { return agenttest::Healthy(http_port) || !host.Running(); }, 60s))
        << ReadFile(out_base + "-first.out");
    // A hundred and twenty items of 1 MiB.
    auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(pb_port), {});
    const std::string mib(1 << 20, 'm');
    for (int i = 0; i < 120; ++i) {
      agenttest::StringReader reader(mib);
      ASSERT_TRUE(conn->Put(pb::Context::Background().WithTimeout(30s), "ns", "k" + std::to_string(i), mtime::Now(),
                            mib.size(), 0, reader));
    }
    (void)conn->Close();
    // Stopped, its items all committed: only evicting them makes room.
    ASSERT_TRUE(host.Signal(SIGINT));
    ASSERT_TRUE(host.Wait(120s)) << ReadFile(out_base + "-first.out");
  }
  ASSERT_TRUE((*fs)->Fill());
  ASSERT_EQ(*(*fs)->FreeBytes(), 0);

  agenttest::ChildProcess host;
  start(host, out_base + "-second.out", {"--debug"});
  const bool up = WaitFor([&] { return agenttest::Healthy(http_port) || !host.Running(); }, 60s);
  const std::string log = ReadFile(out_base + "-second.out") + ReadFile(dir + "/log/orvane-spedra.log");
  ASSERT_TRUE(host.Running()) << "the agent ended:\n" << log;
  ASSERT_TRUE(up) << log;
  EXPECT_NE(log.find("unable to save config"), std::string::npos) << log;
  EXPECT_GE(*(*fs)->FreeBytes(), 8 << 20);
  auto saved = config::GetConfigAs(dir, config::DefaultFileName(), true);
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)->Debug) << "saved later in the start";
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
  ASSERT_TRUE(RestartHost()) << Logs();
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
  const std::string restart_status = RestartStatus("secret");
  EXPECT_NE(restart_status.find(R"("restartReasons":["New version ready for next restart: v999.0.0"])"),
            std::string::npos)
      << restart_status << Logs();

  StopMonitor();
}

// A self-update as a deployed agent meets it: the monitor is the installed
// executable, started in its persist directory with ORVANE_SPEDRA_PERSIST
// set, where every other command of any copy of the executable is handed
// to the installed one. The product service's configuration answer
// announces a newer version whose download reports that version: the
// download is kept as orvane-spedra-next and named as the reason for the
// next restart; the restart swaps it in, the run log names the old and the
// new version, and the new host runs the new version.
TEST_F(AgentRunTest, AnAnnouncedVersionIsDownloadedCheckedAndSwappedIn) {
  std::string newer;
  const std::string newer_build = NewerBuild(&newer);
  ASSERT_FALSE(newer_build.empty()) << "no newer version text of the same length for " << Version;
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  fs::copy_file(ORVANE_SPEDRA_BINARY, bin + "/orvane-spedra");
  fs::permissions(bin + "/orvane-spedra", fs::perms(0755));

  localaccounts::Account admin;
  ASSERT_TRUE(admin.SetPassword("secret"));
  ASSERT_TRUE(persist_.EditConfig([&](config::Config& c) {
    c.VersaEnabled = true;
    c.NoAutoUpdates = false;
    c.DashboardPassword = admin.PasswordBcrypt;
  }));
  pubnubfake::FakePubNub pubnub;
  pubnub.SetHold(200ms);
  pubnub_origin_ = pubnub.Origin();
  const std::string agent_path = "/api/v1/orgs/org/spedras/run-agent";
  fake_.Script("GET", agent_path + "/configuration",
               {{200,
                 fmt::format(R"({{"enabled":true,"org_token":"auth","ip_address":"127.0.0.1","port":{},)"
                             R"("port_protobuf":{},"upstream_versa_endpoint":"{}","latest_version":"{}"}})",
                             http_port_, pb_port_, fake_.URL(), newer),
                 "application/json"}});
  fake_.Script("GET", agent_path + "/certificate", {{404}});
  fake_.Script("GET", agent_path + "/download", {{200, newer_build, "application/octet-stream"}});
  ScriptVersaGrants(fake_, agent_path);

  StartMonitor(/*deployed=*/true);
  ASSERT_TRUE(WaitFor([&] { return Healthy(); })) << Seen(&pubnub);
  ASSERT_TRUE(pubnub.WaitForHeld(2, 60s)) << Seen(&pubnub);

  // The announcement comes with the configuration the agent is told to
  // fetch.
  pubnub.Publish("cfg", {{"action", "update_config"}});
  const std::string next = bin + "/orvane-spedra-next";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(next); })) << Seen(&pubnub);
  EXPECT_TRUE(ReadFile(next) == newer_build) << "orvane-spedra-next is not the download";
  EXPECT_EQ(fs::status(next).permissions() & fs::perms::all, fs::perms(0755));
  const std::string restart_status = RestartStatus("secret");
  EXPECT_NE(restart_status.find("\"New version ready for next restart: " + newer + "\""), std::string::npos)
      << restart_status << Logs();
  ASSERT_EQ(fake_.RequestsTo(agent_path + "/download").size(), 1u);
  EXPECT_EQ(fake_.RequestsTo(agent_path + "/download")[0].query, "target_os=linux");

  ASSERT_TRUE(RestartHost()) << Logs();
  EXPECT_FALSE(fs::exists(next));
  EXPECT_TRUE(ReadFile(bin + "/orvane-spedra") == newer_build) << "the new version was not swapped in";
  EXPECT_TRUE(ReadFile(bin + "/orvane-spedra-previous") == ReadFile(ORVANE_SPEDRA_BINARY));
  const std::string run_log = ReadFile(dir_ + "/log/orvane-spedra.run.log");
  EXPECT_NE(run_log.find(R"("msg":"upgrading Orvane Spedra versions","newVersion":")" + newer + R"(","oldVersion":")" +
                         std::string(Version) + "\""),
            std::string::npos)
      << run_log;
  EXPECT_EQ(run_log.find("refusing orvane-spedra-next"), std::string::npos) << run_log;
  // The new host is the new version.
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(dir_ + "/log/orvane-spedra.log").find(R"("agentversion":")" + newer + "\"") != std::string::npos;
  })) << Logs();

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
  ScriptVersaGrants(fake_, agent_path);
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
  const std::string source = SPEDRA_SOURCE_DIR;
  ASSERT_TRUE(python.Start({"/usr/bin/python3", source + "/tests/supervisor/pxmv2_round_trip.py", "--port",
                            std::to_string(pb_port_), "--proto-dir", source + "/pkg/pb"},
                           dir_ + "/python.out"));
  const std::optional<int> python_status = python.Wait(120s);
  EXPECT_EQ(python_status, std::optional<int>(0)) << ReadFile(dir_ + "/python.out") << Logs();

  StopMonitor();
}

// What curl (an HTTPS client that shares nothing with the agent) got:
// the status, then the body.
std::pair<int, std::string> Curl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("curl -sk --max-time 60 -w '\\n%{http_code}' " + args).c_str(), "r");
  if (p == nullptr) return {0, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// A storage link that the agent handed out in a rewritten batch answer
// still leads through the agent after the agent's process restarted: the
// hosts it rewrote links for are kept in the persist directory. The agent
// runs as a service runs it, from its persist directory named by
// ORVANE_SPEDRA_PERSIST, with a certificate, so that the Versa routes are
// on its HTTPS front end.
TEST_F(AgentRunTest, TransferLinksOutliveARestartOfTheAgent) {
  auto pair = mcert::GenerateSelfSigned("127.0.0.1");
  ASSERT_TRUE(pair);
  std::ofstream(dir_ + "/cert.pem") << pair->certificate;
  std::ofstream(dir_ + "/key.pem") << pair->private_key;
  ASSERT_TRUE(persist_.EditConfig([](config::Config& c) {
    c.VersaEnabled = true;
    c.CertPEM = "cert.pem";
    c.KeyPEM = "key.pem";
  }));
  const std::string content = "the bytes of a large file";
  const std::string object = "/bucket/p1/0123456789abcdef";
  const std::string storage_link = fake_.URL() + object + "?sig=1";
  fake_.Script("POST", "/api/projects/p1/git.git/info/lfs/objects/batch",
               {{200, R"({"objects":[{"oid":"x","actions":{"download":{"href":")" + storage_link + R"("}}}]})",
                 "application/json"}});
  fake_.Script("GET", object, {{200, content, "application/octet-stream"}});

  fs::create_directories(dir_ + "/bin");
  fs::copy_file(ORVANE_SPEDRA_BINARY, dir_ + "/bin/orvane-spedra");
  fs::permissions(dir_ + "/bin/orvane-spedra", fs::perms(0755));
  StartMonitor(/*deployed=*/true);
  ASSERT_TRUE(WaitFor([&] { return Healthy(); })) << Logs();
  const std::string base = "https://127.0.0.1:" + std::to_string(http_port_);

  auto [batch_status, batch] = Curl("-X POST -H 'Content-Type: application/json' -d '{}' " + base +
                                    "/api/projects/p1/git.git/info/lfs/objects/batch");
  ASSERT_EQ(batch_status, 200) << batch << Logs();
  auto answer = nlohmann::json::parse(batch, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << batch;
  const std::string href = answer["objects"][0]["actions"]["download"]["href"];
  const size_t path_at = href.find("/agent-download-sha256/p1/");
  ASSERT_NE(path_at, std::string::npos) << href;
  const std::string link = base + href.substr(path_at);
  EXPECT_TRUE(fs::exists(dir_ + "/orvane-spedra-storage-hosts.json"));

  // The host process restarts, as the maintenance window restarts it.
  ASSERT_TRUE(RestartHost()) << Logs();

  auto [status, body] = Curl("'" + link + "'");
  EXPECT_EQ(status, 200) << body << Logs();
  EXPECT_EQ(body, content);
  EXPECT_EQ(fake_.RequestsTo(object).size(), 1u);
  // Everything else stays refused.
  auto [other_status, other] =
      Curl("'" + base + "/agent-download-sha256/p1/0123456789abcdef/" +
           mbase64::RawURLEncode("http://127.0.0.1:" + std::to_string(pb_port_) + "/x?y") + "'");
  EXPECT_EQ(other_status, 400) << other;
  EXPECT_EQ(other, "original_url not allowed\n");

  StopMonitor();
}

}  // namespace
}  // namespace spedra
