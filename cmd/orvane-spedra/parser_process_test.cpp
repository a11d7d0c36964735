// The parser's rules as the real executable shows them: exact messages on
// standard error and exit statuses.
#include <gtest/gtest.h>

#include "cmd/orvane-spedra/process_test_util.h"
#include "product.h"

namespace spedra::orvane_spedra::testing {
namespace {

// Runs the built program through Cli with chosen arguments and environment, then compares exit
// status, standard output and standard error for exact equality. The first test holds a table of
// literal messages; the second compares output with help text that the program itself prints, so a
// reworded help page does not break it. Add a rule by adding a row to the matching table.
TEST(ParserProcess, MessagesAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string err;
  };
  const std::string version = std::string(Version) + "\n";
  // A refused option gives status 1, one line on standard error and nothing on standard output. A
  // value taken from the environment adds "via $NAME" to the message. An argument with a leading
  // dash is read as an option even where a value is meant, so "-1" is refused as "--1".
  const Case cases[] = {
      {{"--version"}, {}, 0, version, ""},
      {{"-version"}, {}, 0, version, ""},
      {{"support-report", "--persist"}, {}, 1, "", "no value given for option \"--persist\"\n"},
      {{"support-report", "--persist=/x", "r.zip"}, {}, 1, "", "unknown option \"--persist=/x\"\n"},
      {{"config", "set", "CacheMaxPending", "-1"}, {}, 1, "", "unknown option \"--1\"\n"},
      {{"cache", "perf", "put", "--count", "many", "a"}, {}, 1, "", "invalid int \"many\" for option \"--count\"\n"},
      {{"cache", "perf", "put", "--timeout", "5", "a"}, {}, 1, "", "invalid duration \"5\" for option \"--timeout\"\n"},
      {{"cache", "get", "a", "b", "c"},
       {{"ORVANE_SPEDRA_CLIENT_TLS", "maybe"}},
       1,
       "",
       "invalid boolean \"maybe\" for option \"--tls\" via $ORVANE_SPEDRA_CLIENT_TLS\n"},
      {{"tool", "get-multi", "--tls", "a", "b", "c"},
       {{"ORVANE_SPEDRA_CLIENT_TLS", "maybe"}},
       1,
       "",
       "invalid boolean \"maybe\" for option \"--tls\" via $ORVANE_SPEDRA_CLIENT_TLS\n"},
      {{"run"},
       {{"ORVANE_SPEDRA_HTTP_PORT", "80a"}},
       1,
       "",
       "invalid integer \"80a\" for option \"--http-port\" via $ORVANE_SPEDRA_HTTP_PORT\n"},
      {{"run"},
       {{"ORVANE_SPEDRA_DEBUG", ""}},
       1,
       "",
       "invalid boolean \"\" for option \"--debug\" via $ORVANE_SPEDRA_DEBUG\n"},
      // Hidden options and hidden subcommands run.
      {{"tool", "load-test", "--debug", "x.cfg"},
       {},
       1,
       "",
       "unable to read \"x.cfg\": open x.cfg: no such file or directory\n"},
      // An empty variable counts as set: the persist directory is "", not ".".
      {{"config", "get", "--ignore-missing", "persist"}, {{"ORVANE_SPEDRA_PERSIST", ""}}, 0, "\n", ""},
  };
  for (const auto& c : cases) {
    // Names the failing row by its arguments, since the expectations are shared by all rows.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = Cli(c.args, c.env);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ParserProcess, GroupsAndWrongArgumentCountsPrintHelp) {
  const std::string root_help = Cli({"--help"}).out;
  const std::string cache_help = Cli({"cache", "--help"}).out;
  // Without these checks, two empty outputs would compare equal and the test would prove nothing.
  ASSERT_NE(root_help, "");
  ASSERT_NE(cache_help, "");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, root_help},
      {{"nosuch"}, root_help},
      {{"cache"}, cache_help},
      {{"cache", "nosuch"}, cache_help},
      {{"cache", "get", "a", "b"}, Cli({"cache", "get", "-h"}).out},
      {{"support-report"}, Cli({"support-report", "-?"}).out},
      {{"tool", "config-set", "VersaURL", "a", "b"}, Cli({"tool", "config-set", "-h"}).out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = Cli(c.args);
    // Wrong usage still fails with status 1, although its help goes to standard output and
    // standard error stays empty.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
