// scripts/run as a new user runs it, on a fresh persist directory with the
// executable already built (SPEDRA_EXE): what it prints, the login it
// creates, the CLI line it gives, and the ports it keeps across runs.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "pkg/pb/conn.h"
#include "tests/agent/agent_process_util.h"

namespace spedra {
namespace {

using namespace std::chrono_literals;
using agenttest::ReadFile;
using agenttest::WaitFor;

const std::string kScript = std::string(SPEDRA_SOURCE_DIR) + "/scripts/run";
const std::string kExe = std::filesystem::canonical(ORVANE_SPEDRA_BINARY).string();

// What one run printed before the agent took over.
struct Printed {
  std::string text;
  int http_port = 0;
  int pb_port = 0;
  std::string password;  // empty: none printed
};

// The text after `label` up to the first of `ends` on the line that
// begins with `label`; empty when there is no such line.
std::string Field(const std::string& text, const std::string& label, const std::string& ends) {
  const size_t at = text.find("\n" + label);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + label.size();
  return text.substr(from, text.find_first_of(ends + "\n", from) - from);
}

int Port(const std::string& digits) { return digits.empty() ? 0 : std::stoi(digits); }

Printed Parse(const std::string& text) {
  Printed p;
  p.text = text;
  p.http_port = Port(Field(text, "dashboard:         http://127.0.0.1:", "/"));
  p.pb_port = Port(Field(text, "pxmv2:             127.0.0.1:", ""));
  p.password = Field(text, "dashboard login:   admin / ", " ");
  return p;
}

// The status of a GET of the dashboard's configuration route, with the
// login when one is given.
int ConfigStatus(int port, const std::string& login, const std::string& password) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5s);
  if (!login.empty()) cli.set_basic_auth(login, password);
  auto res = cli.Get("/api/config");
  return res ? res->status : -1;
}

class FirstRunTest : public ::testing::Test {
 protected:
  ~FirstRunTest() override {
    run_.Kill();
    // The host outlives a killed monitor.
    const std::string pid = ReadFile(dir_ + "/runtime/orvane-spedra-wrun.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  // Runs scripts/run until the agent answers; what it printed.
  Printed Start() {
    const std::string out = dir_ + "/run" + std::to_string(++runs_) + ".out";
    EXPECT_TRUE(run_.Start({"/bin/bash", kScript, dir_}, out, {"SPEDRA_EXE=" + kExe, "SPEDRA_ZDX_DISABLE=true"},
                           "ORVANE_SPEDRA_"));
    const std::string last_line = "ORVANE_SPEDRA_PERSIST=\"" + dir_ + "\"\n";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find(last_line) != std::string::npos || !run_.Running(); }, 120s))
        << ReadFile(out);
    Printed p = Parse(ReadFile(out));
    EXPECT_TRUE(WaitFor([&] { return agenttest::Healthy(p.http_port) || !run_.Running(); }, 120s)) << Logs(out);
    EXPECT_TRUE(run_.Running()) << Logs(out);
    return Parse(ReadFile(out));
  }
  // Ctrl-C, as a user stops it.
  void Stop() {
    ASSERT_TRUE(run_.Signal(SIGINT));
    EXPECT_EQ(run_.Wait(120s), 0) << Logs("");
  }
  std::string Logs(const std::string& out) const {
    return ReadFile(out) + ReadFile(dir_ + "/log/orvane-spedra.run.log") + ReadFile(dir_ + "/log/orvane-spedra.log");
  }
  // The CLI as the printed line sets it up.
  std::string Cli(const std::vector<std::string>& args) {
    agenttest::ChildProcess cli;
    const std::string out = dir_ + "/cli.out";
    EXPECT_TRUE(cli.Start(args, out, {"ORVANE_SPEDRA_PERSIST=" + dir_}, "ORVANE_SPEDRA_"));
    EXPECT_EQ(cli.Wait(60s), 0) << ReadFile(out);
    return ReadFile(out);
  }

  agenttest::PersistDir persist_;
  const std::string dir_ = persist_.path();
  agenttest::ChildProcess run_;
  int runs_ = 0;
};

TEST_F(FirstRunTest, KeepsItsPortsAndPrintsTheLoginOnce) {
  const Printed first = Start();
  ASSERT_NE(first.http_port, 0) << first.text;
  ASSERT_NE(first.pb_port, 0) << first.text;
  EXPECT_NE(first.http_port, first.pb_port);
  ASSERT_FALSE(first.password.empty()) << first.text;
  EXPECT_NE(first.text.find("change it: orvane-spedra dashboard password admin"), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("\nexecutable:        " + kExe + "\n"), std::string::npos) << first.text;
  const std::string bin_dir = std::filesystem::path(kExe).parent_path().string();
  EXPECT_NE(first.text.find("\n  export PATH=\"" + bin_dir + ":$PATH\" ORVANE_SPEDRA_PERSIST=\"" + dir_ + "\"\n"),
            std::string::npos)
      << first.text;

  // The login opens the dashboard's pages; nothing else does.
  EXPECT_EQ(ConfigStatus(first.http_port, "admin", first.password), 200);
  EXPECT_EQ(ConfigStatus(first.http_port, "admin", first.password + "x"), 401);
  EXPECT_EQ(ConfigStatus(first.http_port, "", ""), 401);
  // The CLI with the printed variable sees this agent.
  EXPECT_EQ(Cli({kExe, "config", "get", "HTTPPort"}), std::to_string(first.http_port) + "\n");
  EXPECT_EQ(Cli({kExe, "dashboard", "url"}), "http://127.0.0.1:" + std::to_string(first.http_port) + "/dashboard/\n");
  // An item goes in and comes back over the printed pxmv2 address.
  auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(first.pb_port), {});
  agenttest::StringReader value("first-run item");
  ASSERT_TRUE(conn->Put(pb::Context::Background().WithTimeout(10s), "ns", "k", mtime::Now(), 14, 0, value));
  (void)conn->Close();
  Stop();

  const Printed second = Start();
  EXPECT_EQ(second.http_port, first.http_port) << second.text;
  EXPECT_EQ(second.pb_port, first.pb_port) << second.text;
  EXPECT_EQ(second.password, "") << second.text;
  EXPECT_EQ(second.text.find(first.password), std::string::npos) << "the password is printed once";
  EXPECT_EQ(second.text.find("is taken"), std::string::npos) << second.text;
  EXPECT_EQ(ConfigStatus(second.http_port, "admin", first.password), 200);
  auto again = pb::NewStandardConn("127.0.0.1:" + std::to_string(second.pb_port), {});
  auto head = again->Head(pb::Context::Background().WithTimeout(10s), "ns", "k");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->size, 14u);
  (void)again->Close();
  Stop();

  // A taken port gives way to a new one, which is kept from then on.
  // A listener holds the port (connections of the last run may still sit
  // in TIME_WAIT on it, as the agent's own listener allows too).
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(first.http_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  const Printed third = Start();
  ::close(taken);
  EXPECT_NE(third.http_port, first.http_port);
  EXPECT_EQ(third.pb_port, first.pb_port);
  EXPECT_NE(third.text.find("the HTTP port " + std::to_string(first.http_port) + " is taken; using " +
                            std::to_string(third.http_port) + " instead\n"),
            std::string::npos)
      << third.text;
  EXPECT_EQ(third.password, "");
  EXPECT_EQ(Cli({kExe, "config", "get", "HTTPPort"}), std::to_string(third.http_port) + "\n");
  Stop();
}

TEST_F(FirstRunTest, RefusesADirectoryWhoseAgentRuns) {
  const Printed first = Start();
  agenttest::ChildProcess second;
  const std::string out = dir_ + "/second.out";
  ASSERT_TRUE(second.Start({"/bin/bash", kScript, dir_}, out, {"SPEDRA_EXE=" + kExe}, "ORVANE_SPEDRA_"));
  EXPECT_EQ(second.Wait(60s), 1) << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("an agent already runs on " + dir_), std::string::npos) << ReadFile(out);
  EXPECT_TRUE(agenttest::Healthy(first.http_port));
  Stop();
}

}  // namespace
}  // namespace spedra
