// The whole agent as a service runs it: the real `orvane-spedra run` on free
// loopback ports against the fake product service, its `tool wrun` host
// process, a restart of the host that swaps in a waiting executable, and
// the stop of both.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "pkg/pb/conn.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/pubnubfake/fake_pubnub.h"

extern char** environ;

namespace spedra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class StringReader : public mio::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (at_ >= s_.size()) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    const size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

std::string ReadEverything(mio::Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spedra-agent-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    http_port_ = FreePort();
    pb_port_ = FreePort();
    auto cfg = config::GetConfigAs(dir_, config::DefaultFileName(), false);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    config::Config& c = **cfg;
    c.AgentID = "run-agent";
    c.AgentName = "run";
    c.OrgID = "org";
    c.AgentAuth = "auth";
    c.PXMV2Enabled = true;
    c.NoAutoUpdates = true;
    c.JWTPublicKey = "";
    c.ZDXOptIn = false;
    c.IP = "127.0.0.1";
    c.ZOQServiceURL = fake_.URL();
    c.VersaURL = fake_.URL();
    c.CoreURL = fake_.URL();
    c.ProtobufAuthRequired = false;
    c.ProtobufTLSRequired = false;
    c.ProtobufBlobHashRequired = false;
    ASSERT_TRUE(c.Save());
    fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":""})", "application/json"}});
  }
  void TearDown() override {
    if (monitor_ > 0) {
      ::kill(monitor_, SIGKILL);
      ::waitpid(monitor_, nullptr, 0);
    }
    if (const pid_t host = HostPid(); host > 0) ::kill(host, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void StartMonitor() {
    const std::string out = dir_ + "/monitor.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {
        ORVANE_SPEDRA_BINARY,    "run", "--persist", dir_, "--http-port", std::to_string(http_port_), "--protobuf-port",
        std::to_string(pb_port_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("ORVANE_SPEDRA_", 0) != 0) env_s.emplace_back(*e);
    }
    env_s.emplace_back("7F2E9A05B3C1D648=E4B9176C0A52F3D8");
    env_s.emplace_back("ORVANE_SPEDRA_TEST_RUN_PERIOD_MS=200");
    env_s.emplace_back("SPEDRA_ZDX_DISABLE=true");
    if (!pubnub_origin_.empty()) env_s.push_back("ORVANE_SPEDRA_TEST_PUBNUB_ORIGIN=" + pubnub_origin_);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&monitor_, ORVANE_SPEDRA_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  pid_t HostPid() const {
    const std::string text = ReadFile(dir_ + "/runtime/orvane-spedra-wrun.pid");
    return text.empty() ? 0 : std::stoi(text);
  }
  bool Healthy() const {
    httplib::Client cli("127.0.0.1", http_port_);
    cli.set_connection_timeout(1s);
    auto res = cli.Get("/api/agent-health");
    return res && res->status == 200;
  }
  std::string Logs() const {
    return ReadFile(dir_ + "/monitor.out") + ReadFile(dir_ + "/log/orvane-spedra.run.log") +
           ReadFile(dir_ + "/log/orvane-spedra.log");
  }
  void PutAndGet(const std::string& key) {
    auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(pb_port_), {});
    const std::string value = "value of " + key;
    StringReader reader(value);
    auto put = conn->Put(pb::Context::Background().WithTimeout(10s), "ns1", key, mtime::Now(), value.size(), 0, reader);
    ASSERT_TRUE(put) << put.error().Message();
    auto got = conn->Get(pb::Context::Background().WithTimeout(10s), "ns1", key);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ReadEverything(*got->content), value);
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
  std::string pubnub_origin_;
  std::string dir_;
  int http_port_ = 0;
  int pb_port_ = 0;
  pid_t monitor_ = -1;
};

TEST_F(AgentRunTest, TheMonitorRunsRestartsWithASwapAndStopsTheWholeAgent) {
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return Healthy(); })) << Logs();
  PutAndGet("before-restart");
  const pid_t first_host = HostPid();
  ASSERT_GT(first_host, 0);
  EXPECT_EQ(ReadFile(dir_ + "/runtime/orvane-spedra.pid"), std::to_string(monitor_));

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

  const pid_t second_host = HostPid();
  ASSERT_EQ(::kill(monitor_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(monitor_, &status, 0), monitor_);
  monitor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Logs();
  EXPECT_TRUE(WaitFor([&] { return ::kill(second_host, 0) != 0; }, 10s));
  EXPECT_FALSE(Healthy());
}

// With automatic updates on, the version worker follows its channels:
// an update-config message makes the agent fetch its configuration, an
// update-version message makes it download, check and keep the new
// executable as orvane-spedra-next.
TEST_F(AgentRunTest, NotificationsReachTheRunningAgent) {
  auto cfg = config::GetConfigAs(dir_, config::DefaultFileName(), false);
  ASSERT_TRUE(cfg);
  (*cfg)->NoAutoUpdates = false;
  ASSERT_TRUE((*cfg)->Save());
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

  ASSERT_EQ(::kill(monitor_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(monitor_, &status, 0), monitor_);
  monitor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Logs();
}

}  // namespace
}  // namespace spedra
