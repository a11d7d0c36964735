// `tool zdx` run as a process against a loopback stand-in for the
// analytics service.
#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "cmd/orvane-spedra/process_test_util.h"
#include "internal/config/config.h"
#include "internal/zdxcli/senders.h"

namespace spedra::orvane_spedra::testing {
namespace {

// Each test gets a fresh installation with a known organisation and a local HTTP server that
// records the bodies posted to it.
class ZdxCommand : public ::testing::Test {
 protected:
  // The configuration is saved before any command starts, because the command is a separate
  // process and reads it from disk.
  void SetUp() override {
    MakeInstallation(dir_.path());
    auto cfg = config::GetConfig(dir_.path());
    ASSERT_TRUE(cfg);
    (*cfg)->OrgID = "org-7";
    ASSERT_TRUE((*cfg)->Save());
    // Runs on the server's threads while the test reads posted_ from its own, hence the mutex.
    server_.Post("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      posted_.push_back(req.body);
      res.status = 200;
    });
    // The system picks a free port. Binding before the thread starts means that URL() is already
    // valid when SetUp returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this]() { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // stop makes listen_after_bind return; without it join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The command in a test build whose built-in analytics address is the
  // stand-in; SPEDRA_ZDX_DISABLE as given.
  Outcome Zdx(std::vector<std::string> args, const std::string& disable = "0") {
    Invocation inv;
    // Every run starts with "tool zdx --persist <dir>", and the arguments of the test follow.
    inv.args = {"tool", "zdx", "--persist", dir_.path()};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.env = {{zdxcli::kTestBaseURLEnv, URL()}, {"SPEDRA_ZDX_DISABLE", disable}};
    inv.test_build = true;
    return Exec(inv);
  }
  // Returns a copy made under the lock, so the caller can look at it without holding the mutex.
  std::vector<std::string> Posted() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_;
  }

  TempDir dir_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> posted_;
};

TEST_F(ZdxCommand, TestEndpointPrintsTheBatchAndSendsNothing) {
  Outcome o = Zdx({"test", "InstallerStatus", "linux", "true", "false", "prod"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.out.empty());
  // The batch is printed exactly as marshalled, with no newline after it.
  EXPECT_NE(o.out.back(), '\n');
  auto batch = nlohmann::json::parse(o.out);
  EXPECT_EQ(batch["common"]["environment"], "prod");
  EXPECT_EQ(batch["common"]["organizationid"], "org-7");
  // The address is the local one used to reach the analytics URL, and that URL is on loopback
  // here.
  EXPECT_EQ(batch["remote_ip"], "127.0.0.1");
  ASSERT_EQ(batch["events"].size(), 1u);
  EXPECT_EQ(batch["events"][0]["type"], "cloud.spedra.installerStatus.v1");
  EXPECT_EQ(batch["events"][0]["msg"]["launched"], true);
  EXPECT_EQ(batch["events"][0]["msg"]["uninstalled"], false);
  EXPECT_TRUE(Posted().empty());
}

TEST_F(ZdxCommand, UnusableInputIsStatusTwoOnStandardOutput) {
  // One argument short: linux, true and prod are given, where InstallerStatus takes four values.
  // The count of five still passes the check for three, so the payload builder is what refuses it,
  // with status 2.
  Outcome o = Zdx({"test", "InstallerStatus", "linux", "true", "prod"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "ERROR: Invalid Input! Incorrect number of arguments for InstallerStatus");
  EXPECT_EQ(Zdx({"test", "InstallerStatus"}).status, 1);  // fewer than three arguments
}

TEST_F(ZdxCommand, DefaultAndOwnEndpointsSendOneBatchUnlessSwitchedOff) {
  // The command name starts with a small letter here; it is accepted and echoed as typed.
  Outcome def = Zdx({"default", "installerDownloaded", "linux", "/tmp/x", "org", "user", "dev"});
  ASSERT_EQ(def.status, 0) << def.err;
  EXPECT_EQ(def.out, "Sending [installerDownloaded] data to ZDX DEFAULT Endpoint [" + URL() + "]\n");
  // The custom URL is the same server, so both sends add up to the two bodies expected below.
  Outcome own = Zdx({URL(), "InstallerStatus", "linux", "1", "0", "dev"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "Sending [InstallerStatus] data to ZDX User Defined Endpoint [" + URL() + "]\n");
  ASSERT_EQ(Posted().size(), 2u);
  EXPECT_NE(Posted()[0].find("installerDownloaded"), std::string::npos) << Posted()[0];

  Outcome off = Zdx({"default", "InstallerStatus", "linux", "1", "0", "dev"}, "true");
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "ZDX Disabled.\n");
  // Still two, so the switched-off run posted nothing.
  EXPECT_EQ(Posted().size(), 2u);
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
