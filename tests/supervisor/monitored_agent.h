// MonitoredAgentTest: what the tests of the whole agent under its monitor
// share: a persist directory holding a pxmv2 agent's configuration pointed
// at the fake product service (which answers the token-key fetch), free
// loopback ports, the monitor as a child process that is killed with its
// host when a test ends, and the clean stop a service manager makes.
//
// Thread safety: a fixture belongs to its test's thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/agent/agent_process_util.h"
#include "tests/cloudfake/fake_service.h"

namespace spedra::agenttest {

class MonitoredAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    http_port_ = FreePort();
    pb_port_ = FreePort();
    ASSERT_TRUE(persist_.WriteConfig("run-agent", fake_.URL()));
    fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":""})", "application/json"}});
  }
  void TearDown() override {
    monitor_.Kill();
    // The host outlives a killed monitor.
    if (const pid_t host = HostPid(); host > 0) ::kill(host, SIGKILL);
  }

  // Stops the monitor as the service manager does and expects a clean end.
  void StopMonitor() {
    const pid_t host = HostPid();
    ASSERT_TRUE(monitor_.Signal(SIGTERM));
    const std::optional<int> status = monitor_.Wait(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << Logs();
    EXPECT_EQ(*status, 0) << Logs();
    if (host > 0) {
      EXPECT_TRUE(WaitFor([&] { return ::kill(host, 0) != 0; }, std::chrono::seconds(30)));
    }
  }

  pid_t HostPid() const { return agenttest::HostPid(dir_); }
  bool Healthy() const { return agenttest::Healthy(http_port_); }
  std::string Logs() const { return AgentLogs(dir_, monitor_output_); }

  cloudfake::FakeService fake_;
  PersistDir persist_;
  const std::string dir_ = persist_.path();
  // Where the monitor's standard output and error go.
  std::string monitor_output_ = dir_ + "/monitor.out";
  ChildProcess monitor_;
  std::string pubnub_origin_;
  int http_port_ = 0;
  int pb_port_ = 0;
};

}  // namespace spedra::agenttest
