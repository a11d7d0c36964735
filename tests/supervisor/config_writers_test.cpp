// The configuration file's writers against the real agent, run as a
// deployed one runs: `orvane-spedra run` with its working directory in the
// persist directory, ORVANE_SPEDRA_PERSIST naming it and, when the test
// runs as root, an unprivileged user. The command line edits the file
// while the agent runs, the agent's own saves follow, the dashboard posts
// back what it showed, and a second host process tries the same directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/localaccounts/accounts.h"
#include "product.h"
#include "tests/agent/agent_process_util.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/pubnubfake/fake_pubnub.h"
#include "tests/supervisor/monitored_agent.h"

namespace spedra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agenttest::ReadFile;
using agenttest::WaitFor;

constexpr uid_t kUnprivileged = 65534;
const std::string kKeyPath = "/api/v1/spedra/jwt_public_key";

std::string Bcrypt(const std::string& password) {
  localaccounts::Account a;
  EXPECT_TRUE(a.SetPassword(password));
  return a.PasswordBcrypt;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ConfigWritersTest : public agenttest::MonitoredAgentTest {
 protected:
  void SetUp() override {
    MonitoredAgentTest::SetUp();
    // Outside the persist directory: the agent's user need not write there.
    monitor_output_ = out_dir_ + "/monitor.out";
    ASSERT_TRUE(persist_.EditConfig([&](config::Config& c) {
      c.DashboardPassword = legacy_hash_;
      // Far from now, so that the maintenance window never restarts the
      // agent for the reasons the test makes.
      c.MaintenanceStart = mtime::TimeOnly(mtime::Now().Add(mtime::Duration(12LL * 3600 * 1'000'000'000)));
    }));
  }

  // Everything the agent and the commands write is the unprivileged user's.
  void HandOverTheDirectory() const {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(dir_.c_str(), kUnprivileged, kUnprivileged), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kUnprivileged, kUnprivileged), 0) << e.path();
    }
  }
  std::vector<std::string> Command(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    if (::geteuid() == 0) {
      out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUnprivileged), "--regid=" + std::to_string(kUnprivileged),
             "--clear-groups"};
    }
    out.emplace_back(ORVANE_SPEDRA_BINARY);
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {std::string(kTestBuildEnvVar) + "=" + std::string(kTestBuildEnvValue),
                                    "ORVANE_SPEDRA_TEST_RUN_PERIOD_MS=200", "SPEDRA_ZDX_DISABLE=true",
                                    "ORVANE_SPEDRA_PERSIST=" + dir_};
    if (!pubnub_origin_.empty()) env.push_back("ORVANE_SPEDRA_TEST_PUBNUB_ORIGIN=" + pubnub_origin_);
    return env;
  }

  void StartAgent() {
    HandOverTheDirectory();
    ASSERT_TRUE(monitor_.Start(
        Command({"run", "--http-port", std::to_string(http_port_), "--protobuf-port", std::to_string(pb_port_)}),
        monitor_output_, Env(), "ORVANE_SPEDRA_", dir_));
    ASSERT_TRUE(WaitFor([&] { return Healthy(); })) << Logs();
  }
  // Runs one command the same way; its exit status, its output in `out`.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    agenttest::ChildProcess cmd;
    const std::string output = out_dir_ + "/command.out";
    EXPECT_TRUE(cmd.Start(Command(args), output, Env(), "ORVANE_SPEDRA_", dir_));
    const std::optional<int> status = cmd.Wait(120s);
    if (out != nullptr) *out = ReadFile(output);
    return status.value_or(-1);
  }

  std::string File() const { return ReadFile(dir_ + "/" + config::DefaultFileName()); }
  config::ConfigPtr OnDisk() const {
    auto c = config::GetConfigAs(dir_, config::DefaultFileName(), true);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  httplib::Client Dashboard(const std::string& login, const std::string& password) const {
    httplib::Client cli("127.0.0.1", http_port_);
    cli.set_basic_auth(login, password);
    cli.set_read_timeout(60s);
    return cli;
  }
  std::vector<std::string> Reasons(httplib::Client& cli) const {
    auto res = cli.Get("/restart");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    return nlohmann::json::parse(res->body)["restartReasons"].get<std::vector<std::string>>();
  }

  const std::string legacy_hash_ = Bcrypt("legacy");
  // The outputs of the commands, outside the persist directory.
  agenttest::PersistDir outputs_;
  const std::string out_dir_ = outputs_.path();
};

// `config set` while the agent runs, then every save the agent makes: the
// legacy password's removal at an account login, a dashboard POST of one
// member, and a configuration update announced on the notification
// channel. The file keeps the edits throughout, and the restart reasons
// follow the file, also when an edit is taken back.
TEST_F(ConfigWritersTest, TheCommandLinesEditsOutliveTheAgentsSaves) {
  localaccounts::Account admin;
  ASSERT_TRUE(admin.SetPassword("secret"));
  auto accounts = localaccounts::ReadAccounts(dir_ + "/" + config::DefaultDashboardAccountFileName());
  ASSERT_TRUE(accounts);
  accounts->Set("admin", admin.PasswordBcrypt);
  ASSERT_TRUE(accounts->Write(dir_ + "/" + config::DefaultDashboardAccountFileName()));
  ASSERT_TRUE(persist_.EditConfig([](config::Config& c) { c.NoAutoUpdates = false; }));
  pubnubfake::FakePubNub pubnub;
  pubnub.SetHold(200ms);
  pubnub_origin_ = pubnub.Origin();
  fake_.Script("POST", "/api/v1/spedra/refresh_channel_access",
               {{200,
                 R"({"access_key":"ak","subscribe_key":"sk","ttl_minutes":60,)"
                 R"("channels":{"version":"ver","config":"cfg","jwt_public_key":"jwk"}})",
                 "application/json"}});
  StartAgent();
  ASSERT_TRUE(pubnub.WaitForHeld(1, 60s)) << Logs();

  const std::string key_file = dir_ + "/keys/tokens.pem";
  std::string out;
  ASSERT_EQ(Run({"config", "set", "AgentName", "cli-edited"}, &out), 0) << out;
  ASSERT_EQ(Run({"config", "set", "JWTPublicKeyFile", key_file}, &out), 0) << out;
  auto edited = [&] {
    const config::ConfigPtr c = OnDisk();
    return c && c->AgentName == "cli-edited" && c->JWTPublicKeyFile == key_file;
  };
  ASSERT_TRUE(edited());

  // The first account login removes the legacy password.
  auto cli = Dashboard("admin", "secret");
  EXPECT_EQ(Reasons(cli), std::vector<std::string>{"AgentName changed from run-agent to cli-edited"});
  EXPECT_TRUE(OnDisk()->DashboardPassword.empty());
  EXPECT_TRUE(edited());

  auto posted = cli.Post("/api/config", R"({"MetricReportInterval":"1h0m0s"})", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(nlohmann::json::parse(posted->body)["restartReasons"],
            nlohmann::json::array({"AgentName changed from run-agent to cli-edited",
                                   "MetricReportInterval changed from 10m0s to 1h0m0s"}));
  EXPECT_TRUE(edited());

  fake_.Script("GET", kKeyPath, {{200, R"({"jwt_public_key":"announced-key"})", "application/json"}});
  pubnub.Publish("cfg", {{"action", "update_config"}});
  ASSERT_TRUE(WaitFor([&] {
    const config::ConfigPtr c = OnDisk();
    return c && c->JWTPublicKey == "announced-key";
  })) << Logs();
  EXPECT_TRUE(edited());
  EXPECT_EQ(OnDisk()->MetricReportInterval.String(), "1h0m0s");

  auto shown = cli.Get("/api/config");
  ASSERT_TRUE(shown && shown->status == 200);
  EXPECT_EQ(nlohmann::json::parse(shown->body)["AgentName"], "cli-edited");

  // The edit taken back: its reason goes without a save of the agent.
  ASSERT_EQ(Run({"config", "set", "AgentName", "run-agent"}, &out), 0) << out;
  EXPECT_EQ(Reasons(cli), std::vector<std::string>{"MetricReportInterval changed from 10m0s to 1h0m0s"});
  StopMonitor();
  EXPECT_EQ(OnDisk()->AgentName, "run-agent");
  EXPECT_EQ(OnDisk()->JWTPublicKeyFile, key_file);
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/" + config::DefaultFileName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUnprivileged);  // every writer ran as the agent's user
  }
}

// An administrator's `sudo orvane-spedra config set` on the directory of an
// agent that runs as its own user leaves the file to that user: the agent
// and its command line can still read and change it.
TEST_F(ConfigWritersTest, AnAdministratorsEditLeavesTheFileToTheAgentsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as the agent's user";
  HandOverTheDirectory();
  agenttest::ChildProcess root_cmd;
  const std::string output = out_dir_ + "/root-command.out";
  ASSERT_TRUE(root_cmd.Start({ORVANE_SPEDRA_BINARY, "config", "set", "AgentName", "root-edited"}, output, Env(),
                             "ORVANE_SPEDRA_", dir_));
  ASSERT_EQ(root_cmd.Wait(120s).value_or(-1), 0) << ReadFile(output);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/" + config::DefaultFileName()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUnprivileged);
  EXPECT_EQ(st.st_gid, kUnprivileged);
  EXPECT_EQ(OnDisk()->AgentName, "root-edited");
  std::string out;
  EXPECT_EQ(Run({"config", "set", "AgentName", "user-edited"}, &out), 0) << out;
  EXPECT_EQ(OnDisk()->AgentName, "user-edited");
}

// The record GET /api/config shows, posted back whole, changes nothing: the
// file stays byte for byte (nothing is even written), the secrets shown as
// "[redacted]" stay as stored. Posting it back with one member changed
// changes that member's line alone.
TEST_F(ConfigWritersTest, PostingBackWhatTheDashboardShowedChangesNothing) {
  ASSERT_TRUE(persist_.EditConfig([](config::Config& c) { c.AgentAuth = "org-secret"; }));
  StartAgent();
  // The start's own saves are over once the key fetch is answered.
  ASSERT_TRUE(WaitFor([&] { return !fake_.RequestsTo(kKeyPath).empty(); }));
  auto cli = Dashboard("anyone", "legacy");
  auto shown = cli.Get("/api/config");
  ASSERT_TRUE(shown && shown->status == 200);
  const std::string before = File();
  const std::string previous = ReadFile(dir_ + "/" + config::DefaultFileName() + ".previous");
  nlohmann::json record = nlohmann::json::parse(shown->body);
  EXPECT_EQ(record["AgentAuth"], "[redacted]");
  EXPECT_EQ(record["DashboardPassword"], "[redacted]");

  auto back = cli.Post("/api/config", shown->body, "application/json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
  EXPECT_EQ(back->body, "{\"message\":\"\",\"restartReasons\":[],\"restartRequired\":false}\n");
  EXPECT_EQ(File(), before);
  EXPECT_EQ(ReadFile(dir_ + "/" + config::DefaultFileName() + ".previous"), previous);

  record["AgentName"] = "posted";
  auto changed = cli.Post("/api/config", record.dump(), "application/json");
  ASSERT_TRUE(changed && changed->status == 200);
  const std::vector<std::string> old_lines = Lines(before);
  const std::vector<std::string> new_lines = Lines(File());
  ASSERT_EQ(new_lines.size(), old_lines.size());
  std::vector<std::string> differ;
  for (size_t i = 0; i < old_lines.size(); ++i) {
    if (old_lines[i] != new_lines[i]) differ.push_back(new_lines[i]);
  }
  EXPECT_EQ(differ, std::vector<std::string>{R"(    "AgentName": "posted",)"});
  EXPECT_EQ(OnDisk()->AgentAuth, "org-secret");
  EXPECT_EQ(OnDisk()->DashboardPassword, legacy_hash_);
  StopMonitor();
}

// A second host process on the directory of a running agent finds the
// first one and ends with a clear message before it writes anything: the
// file (and its ".previous") stay byte for byte, the running agent keeps
// its ports.
TEST_F(ConfigWritersTest, ASecondHostOnTheSameDirectoryChangesNothing) {
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return !fake_.RequestsTo(kKeyPath).empty(); }));
  const std::string before = File();
  const std::string previous = ReadFile(dir_ + "/" + config::DefaultFileName() + ".previous");
  const std::string first_pid = std::to_string(HostPid());

  std::string out;
  const int status = Run({"tool", "wrun", "--http-port", std::to_string(agenttest::FreePort()), "--protobuf-port",
                          std::to_string(agenttest::FreePort())},
                         &out);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("another agent (pid " + first_pid + ") is running in the persist directory"), std::string::npos)
      << out;
  EXPECT_EQ(File(), before);
  EXPECT_EQ(ReadFile(dir_ + "/" + config::DefaultFileName() + ".previous"), previous);
  EXPECT_EQ(std::to_string(HostPid()), first_pid);
  const std::string log = ReadFile(dir_ + "/log/orvane-spedra.log");
  EXPECT_EQ(log.find(R"("msg":"tool wrun start")"), log.rfind(R"("msg":"tool wrun start")")) << log;
  EXPECT_TRUE(Healthy());
  EXPECT_EQ(OnDisk()->LastUsedHTTPPort, http_port_);
  StopMonitor();
}

}  // namespace
}  // namespace spedra
