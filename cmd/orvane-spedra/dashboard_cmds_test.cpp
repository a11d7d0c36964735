// The dashboard account and URL commands, with the password typed on a
// pseudo-terminal or given with --password.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "cmd/orvane-spedra/process_test_util.h"
#include "internal/localaccounts/accounts.h"

namespace spedra::orvane_spedra::testing {
namespace {

const std::string kPtyRun = std::string(ORVANE_SPEDRA_GOLDEN_DIR) + "/pty_run.py";

// The command run on a pseudo-terminal that types `answers` at its prompts.
Outcome OnTerminal(std::vector<std::string> args, const std::vector<std::string>& answers,
                   std::map<std::string, std::string> env = {}) {
  std::string json = "[";
  for (size_t i = 0; i < answers.size(); ++i) json += (i ? ",\"" : "\"") + answers[i] + "\"";
  json += "]";
  Invocation s;
  s.wrapper = {"/usr/bin/python3", kPtyRun, json};
  s.args = std::move(args);
  s.env = std::move(env);
  return Exec(s);
}

localaccounts::Accounts Accounts(const std::string& path) {
  auto a = localaccounts::ReadAccounts(path);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? std::move(*a) : localaccounts::Accounts();
}

class DashboardCommands : public ::testing::Test {
 protected:
  std::string file() const { return dir_ / "orvane-spedra-dashboard.json"; }
  TempDir dir_;
};

TEST_F(DashboardCommands, PasswordOnATerminalIsNotEchoed) {
  const Outcome o =
      OnTerminal({"dashboard", "password", "--persist", dir_.path(), "alice"}, {"s3cret pw", "s3cret pw"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "Password: \r\n   Again: \r\n");
  const auto accounts = Accounts(file());
  const auto* alice = accounts.Find("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(alice->CheckPassword("s3cret pw"));
  EXPECT_EQ(alice->PasswordBcrypt.rfind("$2a$10$", 0), 0u) << alice->PasswordBcrypt;
  EXPECT_EQ(ModeOf(file()), 0600u);
}

TEST_F(DashboardCommands, MismatchedEntriesFailEvenWhenOnlyTheLengthDiffers) {
  const Outcome o = OnTerminal({"dashboard", "password", "--persist", dir_.path(), "alice"}, {"abc", "abcd"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Password: \r\n   Again: \r\npasswords did not match\r\n");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DashboardCommands, PasswordWithoutATerminalNeedsTheOption) {
  const std::string want =
      "the password is read from a terminal, and standard input is not one; give it with --password instead\n";
  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> stdin_data;  // none: /dev/null
  };
  const Case cases[] = {
      {{"dashboard", "password"}, std::nullopt},
      {{"dashboard", "password"}, "pw\npw\n"},
      {{"tool", "adminpw"}, "pw\npw\n"},
  };
  for (const Case& c : cases) {
    Invocation s;
    s.args = c.command;
    s.args.insert(s.args.end(), {"--persist", dir_.path(), "bob"});
    s.stdin_data = c.stdin_data;
    const Outcome o = Exec(s);
    EXPECT_EQ(o.status, 1) << c.command[0];
    EXPECT_EQ(o.err, want) << c.command[0];
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  Outcome o = Cli({"dashboard", "password", "--persist", dir_.path(), "--password", "pw1", "bob"});
  EXPECT_EQ(o.status, 0) << o.err;
  o = Cli({"tool", "adminpw", "--persist", dir_.path(), "--password", "pw2", "carol"});
  EXPECT_EQ(o.status, 0) << o.err;
  // A new password keeps the account's other values.
  o = Cli({"dashboard", "password", "--persist", dir_.path(), "--password", "pw3", "bob"});
  EXPECT_EQ(o.status, 0) << o.err;
  const auto accounts = Accounts(file());
  EXPECT_TRUE(accounts.Find("bob")->CheckPassword("pw3"));
  EXPECT_TRUE(accounts.Find("carol")->CheckPassword("pw2"));
  o = Cli({"dashboard", "list", "--persist", dir_.path()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "bob\ncarol\n");
}

TEST_F(DashboardCommands, EmptyLoginsAndRemoval) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"dashboard", "password", "--password", "x", ""}, 2, "Account value is empty. Please provide one\n"},
      {{"tool", "adminpw", "--password", "x", ""}, 2, "login is empty. Please provide one\n"},
      {{"dashboard", "remove", ""}, 2, "Account value is empty. Please provide one\n"},
      {{"dashboard", "remove", "a", "b"}, 1, ""},
      {{"dashboard", "list", "x"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 2, {"--persist", dir_.path()});
    const Outcome o = Cli(args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
  // A missing file lists as one empty line; removing writes the file.
  EXPECT_EQ(Cli({"dashboard", "list", "--persist", dir_.path()}).out, "\n");
  EXPECT_EQ(Cli({"dashboard", "remove", "--persist", dir_.path(), "nobody"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(Cli({"dashboard", "list", "--persist", dir_.path()}).out, "\n");
  ASSERT_EQ(Cli({"dashboard", "password", "--persist", dir_.path(), "--password", "p", "zed"}).status, 0);
  ASSERT_EQ(Cli({"dashboard", "password", "--persist", dir_.path(), "--password", "p", "amy"}).status, 0);
  EXPECT_EQ(Cli({"dashboard", "remove", "--persist", dir_.path(), "zed"}).status, 0);
  EXPECT_EQ(Cli({"dashboard", "list", "--persist", dir_.path()}).out, "amy\n");
}

class DashboardURL : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeInstallation(dir_.path());
    server_.Get("/dashboard/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this]() { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  void Set(const std::string& name, const std::string& value) {
    ASSERT_EQ(Cli({"config", "set", "--persist", dir_.path(), name, value}).status, 0);
  }
  Outcome Url(bool json) {
    std::vector<std::string> args = {"dashboard", "url", "--persist", dir_.path()};
    if (json) args.push_back("--json");
    return Cli(args);
  }
  TempDir dir_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(DashboardURL, FirstCandidateAnswers) {
  Set("LastUsedHTTPPort", std::to_string(port_));
  Set("LastUsedIP", "127.0.0.1");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/dashboard/";
  EXPECT_EQ(Url(false).out, url + "\n");
  EXPECT_EQ(Url(true).out, "{\"URLs\":[\"" + url + "\"]}\n");
  Outcome o = Cli({"tool", "dashboard", "--persist", dir_.path()});
  EXPECT_EQ(o.out, url + "\n");
}

TEST_F(DashboardURL, OnlyTheAddressAnswers) {
  Set("LastUsedHTTPPort", std::to_string(port_));
  Set("LastUsedIP", "127.0.0.1");
  Set("AgentHostName", "127.0.0.2");  // loopback, but nothing listens there
  const std::string p = std::to_string(port_);
  const std::string message = "The URL would normally be http://127.0.0.2:" + p +
                              "/dashboard/ but that doesn't seem to be resolving right now; usually this is just a "
                              "DNS propagation delay and should resolve itself after a few minutes.\nThe following "
                              "URL may be used: http://127.0.0.1:" +
                              p + "/dashboard/";
  EXPECT_EQ(Url(false).out, message + "\n");
  EXPECT_EQ(Url(true).out, "{\"Message\":\"The URL would normally be http://127.0.0.2:" + p +
                               "/dashboard/ but that doesn't seem to be resolving right now; usually this is just a "
                               "DNS propagation delay and should resolve itself after a few minutes.\\nThe following "
                               "URL may be used: http://127.0.0.1:" +
                               p + "/dashboard/\",\"URLs\":[\"http://127.0.0.1:" + p + "/dashboard/\"]}\n");
}

TEST_F(DashboardURL, NothingAnswers) {
  server_.stop();
  Set("LastUsedHTTPPort", std::to_string(port_));
  Set("LastUsedIP", "127.0.0.1");
  Set("AgentHostName", "127.0.0.2");
  const std::string p = std::to_string(port_);
  Outcome o = Url(false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Could not connect, but the possible dashboard URLs were calculated as:\nhttp://127.0.0.2:" + p +
                       "/dashboard/\nhttp://127.0.0.1:" + p + "/dashboard/\n");
  o = Url(true);
  EXPECT_EQ(o.out,
            "{\"Message\":\"Could not connect, but here are the calculated possible dashboard URLs.\",\"URLs\":["
            "\"http://127.0.0.2:" +
                p + "/dashboard/\",\"http://127.0.0.1:" + p + "/dashboard/\"]}\n");
  EXPECT_EQ(Cli({"dashboard", "url", "--persist", dir_.path(), "extra"}).status, 1);
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
