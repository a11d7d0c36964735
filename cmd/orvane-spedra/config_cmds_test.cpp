// config get/set/help and the hidden older forms, run as processes.
#include <gtest/gtest.h>

#include "cmd/orvane-spedra/process_test_util.h"
#include "internal/config/config.h"

namespace spedra::orvane_spedra::testing {
namespace {

class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override { MakeInstallation(dir_.path()); }
  // Runs a config command on the test's persist directory.
  Outcome Cfg(std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--persist", dir_.path()});
    return Cli(args);
  }
  TempDir dir_;
};

TEST_F(ConfigCommands, SetThenGetRoundTrips) {
  struct Case {
    std::vector<std::string> set;  // after "config set"
    std::string name;
    std::string get;  // what config get prints
  };
  const Case cases[] = {
      {{"CacheMaxPending", "--", "-1"}, "CacheMaxPending", "-1\n"},
      {{"VersaURL", "a", "b"}, "VersaURL", "a b\n"},
      {{"MetricReportInterval", "10m"}, "MetricReportInterval", "600000000000\n"},
      {{"MaintenanceStart", "3:04PM"}, "MaintenanceStart", "15:04\n"},
      {{"CacheNoAccessTimes", "T"}, "CacheNoAccessTimes", "true\n"},
      {{"AgentName", "50%"}, "AgentName", "50%\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Outcome o = Cfg(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    o = Cfg({"config", "get", c.name});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.get);
  }
  // The file is the configuration's own, owner-only.
  EXPECT_EQ(ModeOf(dir_ / "orvane-spedra.cfg"), 0600u);
  // The older reader: blank-separated, no newline, "%" unchanged.
  Outcome o = Cfg({"tool", "config-get", "AgentName", "CacheMaxPending", "persist"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "50% -1 " + dir_.path());
  o = Cfg({"tool", "config-get", "--encodeBase64", "AgentName", "IP"});
  EXPECT_EQ(o.out, "NTAl AA==");
  o = Cfg({"tool", "config-get", "--default", "VersaURL"});
  EXPECT_EQ(o.out, "https://versa.orvane-spedra.invalid");
}

TEST_F(ConfigCommands, GetForms) {
  struct Case {
    std::vector<std::string> args;  // after "config get"
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"HTTPPort", "LastUsedHTTPPort"}, 0, "0\n0\n", ""},
      {{"--no-new-lines", "HTTPPort", "LastUsedHTTPPort"}, 0, "0 0", ""},
      {{"--names", "HTTPPort", "LastUsedHTTPPort"}, 0, "HTTPPort 0\nLastUsedHTTPPort 0\n", ""},
      {{"MetricReportInterval", "MaintenanceStart"}, 0, "600000000000\n00:00\n", ""},
      {{"--base64", "IP", "AgentName"}, 0, "AA==\ndGVzdC1hZ2VudA==\n", ""},
      {{"--default", "AgentName"}, 0, "\n", ""},
      {{"NoSuchField"}, 1, "", "config field name is not valid\n"},
      {{"httpport"}, 1, "", "config field name is not valid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"config", "get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Cfg(args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // "persist" as typed, "." by default.
  EXPECT_EQ(Cli({"config", "get", "--ignore-missing", "persist"}).out, ".\n");
  Invocation in_dir;
  in_dir.args = {"config", "get", "--persist", ".", "AgentName"};
  in_dir.cwd = dir_.path();
  EXPECT_EQ(Exec(in_dir).out, "test-agent\n");
}

TEST_F(ConfigCommands, SetErrors) {
  struct Case {
    std::vector<std::string> args;  // after "config set"
    std::string err;
  };
  const Case cases[] = {
      {{"MetricReportInterval", "600"}, "time: missing unit in duration \"600\"\n"},
      {{"NoSuchField", "x"}, "unknown field \"NoSuchField\"\n"},
      {{"Debug", "yes"}, "strconv.ParseBool: parsing \"yes\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Cfg(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(Cfg({"config", "get", "MetricReportInterval"}).out, "600000000000\n");
}

TEST(ConfigGet, MissingPersistDirectory) {
  Outcome o = Cli({"config", "get", "--ignore-missing", "--persist", "/nonexistent/spedra", "HTTPPort"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "0\n");
  o = Cli({"config", "get", "--persist", "/nonexistent/spedra", "HTTPPort"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("GetConfig error: persist directory does not exist for ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("/nonexistent/spedra"), std::string::npos) << o.err;
  o = Cli({"tool", "config-get", "--persist", "/nonexistent/spedra", "HTTPPort"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("GetConfig error: persist directory does not exist", 0), 0u) << o.err;
}

TEST_F(ConfigCommands, DiagEnable) {
  for (const auto& [word, stored] : std::vector<std::pair<std::string, std::string>>{
           {"True", "true"}, {"yes", "false"}, {"1", "true"}, {"F", "false"}}) {
    SCOPED_TRACE(word);
    const Outcome o = Cfg({"tool", "diag-enable", word, "ignored"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Config updated.\n");
    EXPECT_EQ(Cfg({"config", "get", "ZDXOptIn"}).out, stored + "\n");
  }
}

TEST_F(ConfigCommands, HelpTable) {
  // Unknown names leave only the header.
  Outcome o = Cfg({"config", "help", "NoSuch", "Other"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Name Type Description\n");
  o = Cfg({"config", "help", "HTTPPort", "MaintenanceStart"});
  EXPECT_EQ(o.status, 0);
  std::istringstream lines(o.out);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  EXPECT_EQ(header.rfind("Name", 0), 0u);
  EXPECT_NE(header.find("Type"), std::string::npos);
  EXPECT_EQ(first.rfind("HTTPPort         int ", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\nMaintenanceStart TimeOnly "), std::string::npos) << o.out;
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // Every field, PolicyRequired only in test builds.
  o = Cfg({"config", "help"});
  EXPECT_NE(o.out.find("\nProtobufRetrieveItemsInterval"), std::string::npos);
  EXPECT_EQ(o.out.find("PolicyRequired"), std::string::npos);
  Invocation tb;
  tb.args = {"tool", "config-help", "--persist", dir_.path()};
  tb.test_build = true;
  EXPECT_NE(Exec(tb).out.find("\nPolicyRequired"), std::string::npos);
  EXPECT_EQ(Cfg({"tool", "config-help", "HTTPPort"}).status, 1);
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
