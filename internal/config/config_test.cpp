/*
 * Exercises the configuration record end to end: loading, decoding, normalising, cloning and
 * saving. The file-based tests work in a temporary directory, dir_, where they write
 * orvane-spedra.cfg as needed, load it, and compare fields, error text and the directory listing.
 * GetConfig also sets up directories on disk, while GetConfigAs with true as its last argument
 * leaves the disk alone, so a test can reuse one directory for many cases. The golden files fix
 * the saved bytes exactly, so a change to field order, escaping or a default shows up as a
 * mismatch. The tables of cases load or normalise one input per row and name the row with
 * SCOPED_TRACE.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <set>

#include "internal/config/fields.h"
#include "internal/config/test_util.h"
#include "pkg/mtext/quote.h"

namespace spedra::config {
namespace {

using namespace spedra::config::testing;
using mtime::Hour;
using mtime::Minute;
using mtime::Second;

// The tests that need dir_ belong to this suite. NormalizeTest and ConfigTest further down work on
// records in memory and use plain TEST.
class ConfigFileTest : public TempDirTest {};

TEST_F(ConfigFileTest, FreshPersistDirectorySavesTheGoldenFile) {
  auto cfg = GetConfig(dir_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const Config& c = **cfg;
  // IsNew is true because no file was found. The record then comes from the defaults and the
  // environment variable, as the endpoints below show.
  EXPECT_TRUE(c.IsNew());
  EXPECT_EQ(c.PersistPath(), dir_);
  EXPECT_EQ(c.Path(), dir_ + "/orvane-spedra.cfg");
  EXPECT_EQ(c.EnvironmentType, "production");
  EXPECT_EQ(c.ZOQServiceURL, "https://api.orvane-spedra.invalid");
  EXPECT_EQ(c.VersaURL, "https://versa.orvane-spedra.invalid");
  EXPECT_EQ(c.CoreURL, "https://core.orvane-spedra.invalid/v1/core");
  EXPECT_EQ(c.BinaryDir, "bin");
  EXPECT_EQ(c.LogDir, "log");
  EXPECT_EQ(c.RuntimeDir, "runtime");
  EXPECT_EQ(c.CertPEM, "");
  EXPECT_EQ(c.InstallDir, ExecutableDirForTest());
  // Loading alone makes the three directories but not the file. The file joins the listing only
  // after Save below.
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"bin", "log", "runtime"}));

  ASSERT_TRUE(c.Save());
  const std::string file = Path("orvane-spedra.cfg");
  EXPECT_EQ(ReadFile(file), Golden("fresh.golden.cfg"));
  // Mode 0600 gives access to the owner only. The record has fields such as KeyPEM and
  // DashboardPassword, so a wider mode would expose them to other users of the machine.
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"bin", "log", "orvane-spedra.cfg", "runtime"}));

  // Saving again keeps the old bytes as ".previous"; a save does not clear
  // isNew.
  auto changed = c.Clone();
  changed->AgentName = "a<b";
  ASSERT_TRUE(changed->Save());
  EXPECT_TRUE(changed->IsNew());
  EXPECT_EQ(ReadFile(file + ".previous"), Golden("fresh.golden.cfg"));
  const std::string now = ReadFile(file);
  EXPECT_NE(now.find("\"AgentName\": \"a\\u003cb\""), std::string::npos);
  EXPECT_EQ(now.substr(now.size() - 3), "}\n\n");
  EXPECT_EQ(FileMode(file), 0600u);

  // Loading the saved file gives the same record, not new.
  auto again = GetConfig(dir_);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->IsNew());
  // Encoding the freshly loaded record gives the bytes it was read from. Load and save are
  // therefore inverse for a file that this code wrote, and a save without changes leaves the
  // content as it was.
  EXPECT_EQ((*again)->FileBytes(), now);
}

// A dry run still settles the names, so BinaryDir becomes "bin" although there is no such
// directory. Only the creation step is left out.
TEST_F(ConfigFileTest, DryRunNamesDirectoriesButCreatesNone) {
  auto cfg = GetConfigAs(dir_, DefaultFileName(), true);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->BinaryDir, "bin");
  EXPECT_EQ((*cfg)->LogDir, "log");
  EXPECT_EQ((*cfg)->RuntimeDir, "runtime");
  EXPECT_TRUE(Tree(dir_).empty());
}

TEST_F(ConfigFileTest, OlderFileLoadsLenientlyAndSavesTheSecondGoldenFile) {
  const std::string legacy = ReadFile(std::string(SPEDRA_TEST_DATA_DIR) + "/legacy.cfg");
  WriteFile(Path("orvane-spedra.cfg"), legacy);
  WriteFile(Path("orvane-spedra"), "executable");  // keeps BinaryDir "."

  auto cfg = GetConfig(dir_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const Config& c = **cfg;
  EXPECT_FALSE(c.IsNew());
  EXPECT_EQ(c.AgentID, "agent-7");                  // lower-case key
  EXPECT_EQ(c.AgentName, "lab <one> & co");         // later duplicate wins
  EXPECT_EQ(c.HTTPPort, 8081);                      // both keys differ only in case
  EXPECT_EQ(c.MetricReportInterval, Minute);        // nanoseconds
  EXPECT_EQ(c.MaintenanceStart.String(), "15:04");  // 12-hour form
  // The file holds just a clock time, and AsTime places it on the current day. The day of the
  // month therefore has to match today's.
  EXPECT_EQ(c.MaintenanceStart.AsTime().Day(), mtime::Now().Day());
  EXPECT_EQ(c.ConfigQueryInterval, 24 * Hour);  // null keeps the default
  EXPECT_EQ(c.EnvironmentType, "production");   // "Production" normalised
  EXPECT_EQ(c.ZOQServiceURL, "https://zoq.example.invalid");
  EXPECT_EQ(c.CacheDir, "cache");
  EXPECT_EQ(c.CacheEvictUntilFreePercent, 120);
  EXPECT_EQ(c.BinaryDir, ".");
  EXPECT_TRUE(c.PolicyRequired);
  // There is no "bin" because BinaryDir stayed ".", and no "cache" although CacheDir is set:
  // loading creates the log and runtime directories here but not the cache directory.
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"log", "orvane-spedra", "orvane-spedra.cfg", "runtime"}));

  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFile(Path("orvane-spedra.cfg")), Golden("legacy.golden.cfg"));
  // The previous file is the old one byte for byte, with its duplicate keys and odd letter case,
  // not a re-encoded copy of what was understood from it.
  EXPECT_EQ(ReadFile(Path("orvane-spedra.cfg.previous")), legacy);
}

// --- Environments ---

struct EnvCase {
  // nullopt leaves the variable unset, while "" sets it to an empty value. The table expects both
  // to mean production.
  std::optional<std::string> value;
  std::string environment;
  std::string zoq;
  std::string versa;
  std::string core;
};

// A new record takes its environment and three endpoints from ORVANE_SPEDRA_ENVIRONMENT_TYPE.
// "unittest" is accepted but ends up as production, whereas an unknown name such as "qa" is an
// error, as a later test shows.
TEST_F(ConfigFileTest, EnvironmentOfANewConfiguration) {
  const EnvCase cases[] = {
      {std::nullopt, "production", "https://api.orvane-spedra.invalid", "https://versa.orvane-spedra.invalid",
       "https://core.orvane-spedra.invalid/v1/core"},
      {"", "production", "https://api.orvane-spedra.invalid", "https://versa.orvane-spedra.invalid",
       "https://core.orvane-spedra.invalid/v1/core"},
      {"production", "production", "https://api.orvane-spedra.invalid", "https://versa.orvane-spedra.invalid",
       "https://core.orvane-spedra.invalid/v1/core"},
      {"staging", "staging", "https://api.staging.orvane-spedra.invalid", "https://versa.staging.orvane-spedra.invalid",
       "https://core.staging.orvane-spedra.invalid/v1/core"},
      {"development", "development", "https://api.development.orvane-spedra.invalid",
       "https://versa.development.orvane-spedra.invalid", "https://core.development.orvane-spedra.invalid/v1/core"},
      {"unittest", "production", "https://api.orvane-spedra.invalid", "https://versa.orvane-spedra.invalid",
       "https://core.orvane-spedra.invalid/v1/core"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.value_or("<unset>"));
    ScopedEnv env("ORVANE_SPEDRA_ENVIRONMENT_TYPE", tc.value);
    // The dry run leaves dir_ empty, so each case starts from a new configuration again. A file
    // left by one case would make the next one ignore the variable.
    auto cfg = GetConfigAs(dir_, DefaultFileName(), true);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ((*cfg)->EnvironmentType, tc.environment);
    EXPECT_EQ((*cfg)->ZOQServiceURL, tc.zoq);
    EXPECT_EQ((*cfg)->VersaURL, tc.versa);
    EXPECT_EQ((*cfg)->CoreURL, tc.core);
  }
}

TEST_F(ConfigFileTest, UpdateEnvironmentSetsURLsWithTrailingSlash) {
  ScopedEnv env("ORVANE_SPEDRA_ENVIRONMENT_TYPE", "staging");
  Config c;
  ASSERT_TRUE(c.UpdateEnvironment());
  EXPECT_EQ(c.ZOQServiceURL, "https://api.staging.orvane-spedra.invalid/");
  EXPECT_EQ(c.CoreURL, "https://core.staging.orvane-spedra.invalid/v1/core/");
  c.Normalize();
  EXPECT_EQ(c.ZOQServiceURL, "https://api.staging.orvane-spedra.invalid");
}

TEST_F(ConfigFileTest, UnknownEnvironmentFailsWithoutRecord) {
  ScopedEnv env("ORVANE_SPEDRA_ENVIRONMENT_TYPE", "qa");
  auto cfg = GetConfig(dir_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "unknown environment type: \"qa\"");
  // The environment is checked before the directories are set up, so a bad value leaves the
  // persist directory untouched.
  EXPECT_TRUE(Tree(dir_).empty());
}

TEST_F(ConfigFileTest, ExistingFileKeepsItsEndpointsWhateverTheVariable) {
  WriteFile(Path("orvane-spedra.cfg"), R"({"EnvironmentType": "unittest", "ZOQServiceURL": "http://127.0.0.1:9/"})");
  ScopedEnv env("ORVANE_SPEDRA_ENVIRONMENT_TYPE", "staging");
  auto cfg = GetConfig(dir_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->EnvironmentType, "production");
  EXPECT_EQ((*cfg)->ZOQServiceURL, "http://127.0.0.1:9");
  // VersaURL is not in the file, and it falls back to the production default rather than the
  // staging URL. The variable matters only when there is no file yet.
  EXPECT_EQ((*cfg)->VersaURL, "https://versa.orvane-spedra.invalid");
}

// --- Decoding ---

struct DecodeCase {
  std::string name;
  std::string text;
  // Looked for anywhere in the message, so a row may give just a fixed part, such as "parsing
  // time", and leave out the rest.
  std::string error;  // empty: success
};

// Empty, blank and "null" texts load as defaults, and text after the first JSON value is ignored.
// Integers must fit 64 bits and be written without fraction or exponent: 9223372036854775807
// loads, 9223372036854775808 does not, and neither does 1e3 although it is a whole number. A
// syntax error later in the value takes precedence over an earlier type error.
TEST_F(ConfigFileTest, DecodingRulesAndErrors) {
  const DecodeCase cases[] = {
      {"empty", "", ""},
      {"blanks", " \n\t\r\n ", ""},
      {"null", "null", ""},
      {"trailing text", R"({"AgentID": "a"} {"AgentID": "b"} garbage)", ""},
      {"largest int", R"({"HTTPPort": 9223372036854775807})", ""},
      {"array", "[1, 2]", "json: cannot unmarshal array into Go value of type config.Config"},
      {"string top", R"("x")", "json: cannot unmarshal string into Go value of type config.Config"},
      {"quoted number", R"({"HTTPPort": "8080"})",
       "json: cannot unmarshal string into Go struct field Config.HTTPPort of type int"},
      {"quoted bool", R"({"Debug": "true"})",
       "json: cannot unmarshal string into Go struct field Config.Debug of type bool"},
      {"number for text", R"({"AgentID": 5})",
       "json: cannot unmarshal number into Go struct field Config.AgentID of type string"},
      {"object for text", R"({"AgentID": {"a": 1}})",
       "json: cannot unmarshal object into Go struct field Config.AgentID of type string"},
      {"array for int", R"({"HTTPPort": [1]})",
       "json: cannot unmarshal array into Go struct field Config.HTTPPort of type int"},
      {"fraction", R"({"HTTPPort": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Config.HTTPPort of type int"},
      {"exponent", R"({"HTTPPort": 1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Config.HTTPPort of type int"},
      {"too large", R"({"HTTPPort": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Config.HTTPPort "
       "of type int"},
      {"too small", R"({"HTTPPort": -9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field "
       "Config.HTTPPort of type int"},
      {"bool duration", R"({"MetricReportInterval": true})", "cannot parse bool:true as duration"},
      {"unitless duration", R"({"MetricReportInterval": "10"})", "time: missing unit in duration \"10\""},
      {"bad clock", R"({"MaintenanceStart": "24:00"})", "parsing time"},
      {"truncated", R"({"AgentID": "x")", "unexpected EOF"},
      {"truncated string", R"({"AgentID": "x)", "unexpected EOF"},
      {"missing colon", R"({"AgentID" "x"})", "invalid character '\"' after object key"},
      {"bad literal", R"({"Debug": yes})", "invalid character 'y' looking for beginning of value"},
      {"type error then syntax error", R"({"HTTPPort": "1", "AgentID": })",
       "invalid character '}' looking for beginning of value"},
      // A damaged file nests containers deeply; the error must not recurse
      // as deep as the file does.
      {"deep array for duration",
       "{\"MetricReportInterval\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "cannot parse []interface {}:[[["},
      {"deep object for clock time",
       "{\"MaintenanceStart\": " +
           [] {
             // Builds 100000 nested objects with the number 1 at the centre, closed by as many
             // braces. The text is valid JSON, so the load has to get through all of it and then
             // fail only because an object is no clock time.
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "{\"a\": ";
             return s + "1" + std::string(100000, '}');
           }() +
           "}",
       "cannot parse map[string]interface {}:map[a:map[a:"},
  };
  const std::string file = Path("orvane-spedra.cfg");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteFile(file, tc.text);
    auto cfg = GetConfigAs(dir_, DefaultFileName(), true);
    if (tc.error.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      // Even an empty file counts as an existing configuration. IsNew depends on whether the file
      // was there, not on whether it held settings.
      EXPECT_FALSE((*cfg)->IsNew());
    } else {
      ASSERT_FALSE(cfg);
      const std::string prefix = "json Decode error for " + mtext::Quote(file) + ": ";
      EXPECT_EQ(cfg.error().Message().substr(0, prefix.size()), prefix);
      EXPECT_NE(cfg.error().Message().find(tc.error), std::string::npos) << cfg.error().Message();
    }
    // Loading never changes what is on disk.
    EXPECT_EQ(ReadFile(file), tc.text);
    // No bin, log or runtime appears, because the cases load as dry runs. A case that loads
    // successfully would otherwise add them to the listing.
    EXPECT_EQ(Tree(dir_), std::vector<std::string>{"orvane-spedra.cfg"});
  }
}

// The input mixes unusual but accepted forms: a byte that is not valid UTF-8, a negative zero,
// durations as text and as a number, and keys that match a field only after Unicode case folding,
// where the long s stands for s and the Kelvin sign for k.
TEST_F(ConfigFileTest, DecodedValues) {
  WriteFile(Path("orvane-spedra.cfg"),
            "{\"AgentID\": \"caf\xe9\", \"HTTPPort\": -0, \"MetricReportInterval\": \"90s\","
            " \"ProtobufRetrieveItemsInterval\": 1.5e12, \"JWTPublicKey\": \"a\\nb\\u2028\","
            " \"OrgId\": \"org\", \"AgentHo\xC5\xBFtName\": \"long s\","
            " \"ZDXAgentUUID\": \"u\", \"zdxagentuu\xC4\xB0"
            "d\": \"dotted\","
            " \"\xE2\x84\xAA"
            "eyPEM\": \"kelvin\", \"\xE2\x84\xAA"
            "ey\": 1}");
  auto cfg = GetConfigAs(dir_, DefaultFileName(), true);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->AgentID, "caf\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ((*cfg)->HTTPPort, 0);
  EXPECT_EQ((*cfg)->MetricReportInterval, 90 * Second);
  // A number is a count of nanoseconds: 1.5e12 ns is 1500 seconds, or 25 minutes. Exponent form is
  // fine for a duration although an integer field rejects it.
  EXPECT_EQ((*cfg)->ProtobufRetrieveItemsInterval, 25 * Minute);
  EXPECT_EQ((*cfg)->JWTPublicKey, "a\nb\xE2\x80\xA8");
  EXPECT_EQ((*cfg)->OrgID, "org");            // case-insensitive key
  EXPECT_EQ((*cfg)->ZDXAgentUUID, "dotted");  // dotted capital I folds to i
  EXPECT_EQ((*cfg)->AgentHostName, "long s");
  EXPECT_EQ((*cfg)->KeyPEM, "kelvin");
  const std::string bytes = (*cfg)->FileBytes();
  // The line separator U+2028, held in memory as three UTF-8 bytes, goes back to the file as an
  // escape. Durations are likewise rewritten in a standard form, so "90s" in the file becomes
  // "1m30s" on the next save.
  EXPECT_NE(bytes.find(R"("JWTPublicKey": "a\nb\u2028")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("MetricReportInterval": "1m30s")"), std::string::npos);
}

TEST_F(ConfigFileTest, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    std::string json_text;  // the JSON string as written in the file
    std::string want;
  };
  const std::string kFFFD = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("\ud800")", kFFFD},
      {R"("\uDE00")", kFFFD},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\ud83dx")", "a" + kFFFD + "x"},
      {R"("\ud83d\u0041")", kFFFD + "A"},
      {R"("\ud83d\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\"\ud800")", "\"" + kFFFD},
  };
  const std::string file = Path("orvane-spedra.cfg");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json_text);
    // The second key carries a lone surrogate of its own, so the key path of the decoder sees one
    // too. Such a key must not stop the load or disturb AgentName.
    WriteFile(file, "{\"AgentName\": " + tc.json_text + ", \"Agent\\udc00Name\": null}");
    auto cfg = GetConfigAs(dir_, DefaultFileName(), true);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ((*cfg)->AgentName, tc.want);
  }
}

TEST_F(ConfigFileTest, OpenFailuresOtherThanMissing) {
  // A file in place of the persist directory, and a symlink loop.
  WriteFile(Path("plain"), "x");
  auto cfg = GetConfig(Path("plain"));
  ASSERT_FALSE(cfg);
  const std::string p1 = Path("plain") + "/orvane-spedra.cfg";
  // A regular file in the middle of the path makes open fail with "not a directory". That is
  // reported as an open error, apart from the "persist directory does not exist" message for a
  // missing directory.
  EXPECT_EQ(cfg.error().Message(), "open error for " + mtext::Quote(p1) + ": open " + p1 + ": not a directory");
  // The link points to its own name, so following it never ends and open gives up with an error.
  // It must not be mistaken for a missing file, which would start a new configuration.
  fs::create_symlink("orvane-spedra.cfg", Path("orvane-spedra.cfg"));
  cfg = GetConfig(dir_);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Message().find("too many levels of symbolic links"), std::string::npos);
  // A directory in the file's place cannot be read.
  fs::remove(Path("orvane-spedra.cfg"));
  fs::create_directory(Path("orvane-spedra.cfg"));
  cfg = GetConfig(dir_);
  ASSERT_FALSE(cfg);
  // On POSIX systems a directory can be opened for reading, and only the read fails. The error
  // therefore comes from the decoding step and has its prefix, not "open error".
  EXPECT_NE(cfg.error().Message().find("json Decode error for "), std::string::npos);
  EXPECT_NE(cfg.error().Message().find("is a directory"), std::string::npos);
}

// Root can read a file whatever its mode, so the load runs in a forked child that gives up root
// first. The child sends its result through a pipe because its memory, and with it a failed
// expectation, is lost to the parent.
TEST_F(ConfigFileTest, UnreadableFileForAnUnprivilegedUser) {
  // The child may run under another user id, which needs search permission on the directory.
  // Without it the open would fail on the directory rather than on the file's own mode.
  chmod(dir_.c_str(), 0755);
  WriteFile(Path("orvane-spedra.cfg"), "{}");
  chmod(Path("orvane-spedra.cfg").c_str(), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    // Exit status 3 means that the user id could not be changed. The parent requires status 0, so
    // the test then fails instead of judging a load done as root.
    if (getuid() == 0 && setuid(65534) != 0) _exit(3);
    auto cfg = GetConfig(dir_);
    std::string msg = cfg ? "loaded" : cfg.error().Message();
    (void)!write(pipefd[1], msg.data(), msg.size());
    // _exit ends the child at once. Returning would let it carry on as a second copy of the test
    // program, and a normal exit would run exit handlers and flush output buffers copied from the
    // parent.
    _exit(0);
  }
  // The parent has to close its own write end before reading. While it stays open the pipe never
  // reports end of file, and the loop below would wait for ever.
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  // The wait comes after the pipe is drained. The other order could hang if the child's message
  // were larger than the pipe can hold, with each process waiting for the other.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string file = Path("orvane-spedra.cfg");
  EXPECT_EQ(msg, "open error for " + mtext::Quote(file) + ": open " + file + ": permission denied");
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{"orvane-spedra.cfg"});
}

TEST_F(ConfigFileTest, MissingPersistDirectory) {
  const std::string missing = Path("nope");
  auto cfg = GetConfig(missing);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "persist directory does not exist for " +
                                       mtext::Quote(missing + "/orvane-spedra.cfg") + ": stat " + missing +
                                       ": no such file or directory");
  // The cause stays reachable beneath the added text, so callers can test for ErrNotExist instead
  // of comparing messages.
  EXPECT_TRUE(merrors::Is(cfg.error(), merrors::ErrNotExist));
  EXPECT_FALSE(fs::exists(missing));

  // An empty persist directory with no file in the working directory.
  const auto old = fs::current_path();
  // With an empty persist directory the file name is relative, so the load looks in the working
  // directory. Moving to the empty dir_ makes sure that no file is found there.
  fs::current_path(dir_);
  auto rel = GetConfig("");
  // The old working directory comes back before the first assertion. A failing ASSERT returns from
  // the test at once and would leave later tests running in dir_.
  fs::current_path(old);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(),
            "persist directory does not exist for \"orvane-spedra.cfg\": stat : no such file or "
            "directory");
  EXPECT_TRUE(merrors::Is(rel.error(), merrors::ErrNotExist));
}

// --- Directory set-up ---

TEST_F(ConfigFileTest, DirectorySetUp) {
  struct Case {
    std::string binary_dir;
    std::vector<std::string> existing;  // files made before loading
    std::string want_dir;
    std::string want_created;  // directory below the persist dir, or ""
  };
  // "." is kept when the persist directory holds the program or its "-previous" copy, and
  // otherwise turns into "bin". An empty BinaryDir behaves like ".". Other names are kept and
  // created below the persist directory, even one that starts with a slash: "/opt/tools" is made
  // at dir_/opt/tools while the field keeps its text.
  const Case cases[] = {
      {".", {"orvane-spedra"}, ".", ""},
      {".", {"orvane-spedra-previous"}, ".", ""},
      {".", {}, "bin", "bin"},
      {"", {}, "bin", "bin"},
      {"tools/bin", {}, "tools/bin", "tools/bin"},
      {"/opt/tools", {}, "/opt/tools", "opt/tools"},
      {"bin2", {"bin2/orvane-spedra-next"}, "bin2", "bin2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.binary_dir);
    // Each case needs an empty directory. A "bin" left by an earlier row would make the check on
    // "bin" below fail for rows that must not create it.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& f : tc.existing) {
      fs::create_directories(fs::path(Path(f)).parent_path());
      WriteFile(Path(f), "x");
    }
    WriteFile(Path("orvane-spedra.cfg"), "{\"BinaryDir\": " + mtext::JSONString(tc.binary_dir) + "}");
    auto cfg = GetConfig(dir_);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ((*cfg)->BinaryDir, tc.want_dir);
    EXPECT_EQ(fs::exists(Path("bin")), tc.want_created == "bin");
    if (!tc.want_created.empty()) {
      EXPECT_TRUE(fs::is_directory(Path(tc.want_created)));
    }
    EXPECT_TRUE(fs::is_directory(Path("log")));
    EXPECT_TRUE(fs::is_directory(Path("runtime")));
  }
}

TEST_F(ConfigFileTest, DirectorySetUpErrorsComeUnchanged) {
  // A regular file where a directory of known files should be.
  WriteFile(Path("afile"), "x");
  WriteFile(Path("orvane-spedra.cfg"), R"({"LogDir": "afile"})");
  auto cfg = GetConfig(dir_);
  ASSERT_FALSE(cfg);
  // The load looks for a known file inside LogDir, and the stat fails because "afile" is not a
  // directory. The error reaches the caller without an added prefix, unlike the open and decode
  // errors.
  EXPECT_EQ(cfg.error().Message(), "stat " + dir_ + "/afile/orvane-spedra.run.log: not a directory");
  // BinaryDir came first and was created; nothing else changed.
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"afile", "bin", "orvane-spedra.cfg"}));

  // A directory that cannot be made.
  WriteFile(Path("orvane-spedra.cfg"), R"({"RuntimeDir": "afile/sub"})");
  cfg = GetConfig(dir_);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Message().find("not a directory"), std::string::npos) << cfg.error().Message();
}

// --- Normalisation ---

TEST(NormalizeTest, Table) {
  static constexpr int64_t GiB = 1024LL * 1024 * 1024;
  struct Case {
    std::string name;
    // Runs on a record that holds the defaults, and check sees it after Normalize. Fields that are
    // not set here keep their defaults, so an expected value can rest on one of them.
    std::function<void(Config&)> set;
    std::function<void(const Config&)> check;
  };
  // Durations follow two patterns. A report interval of zero or less returns to its default, and
  // one below a minute is raised to a minute, so 30 seconds becomes 1 minute. MaintenanceDuration
  // goes to a full hour when it is zero or 30 seconds, yet 2 minutes is kept.
  const Case cases[] = {
      {"environment", [](Config& c) { c.EnvironmentType = "Production"; },
       [](const Config& c) { EXPECT_EQ(c.EnvironmentType, "production"); }},
      {"environment kept", [](Config& c) { c.EnvironmentType = "staging"; },
       [](const Config& c) { EXPECT_EQ(c.EnvironmentType, "staging"); }},
      {"plain http for pxmv2", [](Config& c) { c.PXMV2Enabled = true; },
       [](const Config& c) { EXPECT_EQ(c.CertPEM, "plain-http-okay"); }},
      {"plain http for legacy", [](Config& c) { c.LegacyEnabled = true; },
       [](const Config& c) { EXPECT_EQ(c.CertPEM, "plain-http-okay"); }},
      {"no marker with versa",
       [](Config& c) {
         // The "plain-http-okay" marker needs PXMV2Enabled or LegacyEnabled, VersaEnabled off and
         // an empty CertPEM. This row breaks the second condition and the next row the third, so a
         // configured certificate is not overwritten.
         c.PXMV2Enabled = true;
         c.VersaEnabled = true;
       },
       [](const Config& c) { EXPECT_EQ(c.CertPEM, ""); }},
      {"no marker over a cert",
       [](Config& c) {
         c.PXMV2Enabled = true;
         c.CertPEM = "c.pem";
       },
       [](const Config& c) { EXPECT_EQ(c.CertPEM, "c.pem"); }},
      {"interval zero", [](Config& c) { c.MetricReportInterval = mtime::Duration(0); },
       [](const Config& c) { EXPECT_EQ(c.MetricReportInterval, 10 * Minute); }},
      {"interval negative", [](Config& c) { c.MetricReportInterval = -5 * Second; },
       [](const Config& c) { EXPECT_EQ(c.MetricReportInterval, 10 * Minute); }},
      {"interval short", [](Config& c) { c.ConfigQueryInterval = 30 * Second; },
       [](const Config& c) { EXPECT_EQ(c.ConfigQueryInterval, Minute); }},
      {"info interval short", [](Config& c) { c.InfoUpdateInterval = Second; },
       [](const Config& c) { EXPECT_EQ(c.InfoUpdateInterval, Minute); }},
      {"maintenance short", [](Config& c) { c.MaintenanceDuration = 30 * Second; },
       [](const Config& c) { EXPECT_EQ(c.MaintenanceDuration, Hour); }},
      {"maintenance zero", [](Config& c) { c.MaintenanceDuration = mtime::Duration(0); },
       [](const Config& c) { EXPECT_EQ(c.MaintenanceDuration, Hour); }},
      {"maintenance kept", [](Config& c) { c.MaintenanceDuration = 2 * Minute; },
       [](const Config& c) { EXPECT_EQ(c.MaintenanceDuration, 2 * Minute); }},
      {"log buffer", [](Config& c) { c.LogUploadEventsBuffer = -1; },
       [](const Config& c) { EXPECT_EQ(c.LogUploadEventsBuffer, 100); }},
      {"install dir", [](Config& c) { c.InstallDir = ""; },
       [](const Config& c) { EXPECT_EQ(c.InstallDir, ExecutableDirForTest()); }},
      {"install dir kept", [](Config& c) { c.InstallDir = "/opt/x"; },
       [](const Config& c) { EXPECT_EQ(c.InstallDir, "/opt/x"); }},
      {"dirs cleaned",
       [](Config& c) {
         // Cleaning turns an empty path into ".", but an empty CacheDir stays empty. Repeated
         // slashes, ".." and a final slash are resolved in the text, so "a//b/../c/" gives "a/c".
         c.BinaryDir = "";
         c.LogDir = "a//b/../c/";
         c.RuntimeDir = "./r";
         c.CacheDir = "";
       },
       [](const Config& c) {
         EXPECT_EQ(c.BinaryDir, ".");
         EXPECT_EQ(c.LogDir, "a/c");
         EXPECT_EQ(c.RuntimeDir, "r");
         EXPECT_EQ(c.CacheDir, "");
       }},
      {"cache dir cleaned", [](Config& c) { c.CacheDir = "/data//cache/"; },
       [](const Config& c) { EXPECT_EQ(c.CacheDir, "/data/cache"); }},
      {"split 0", [](Config& c) { c.CacheDirSplit = 0; }, [](const Config& c) { EXPECT_EQ(c.CacheDirSplit, 2); }},
      {"split 32", [](Config& c) { c.CacheDirSplit = 32; }, [](const Config& c) { EXPECT_EQ(c.CacheDirSplit, 2); }},
      {"split 31", [](Config& c) { c.CacheDirSplit = 31; }, [](const Config& c) { EXPECT_EQ(c.CacheDirSplit, 31); }},
      {"monitor interval", [](Config& c) { c.CacheMonitorInterval = Second; },
       [](const Config& c) { EXPECT_EQ(c.CacheMonitorInterval, Minute); }},
      {"min free bytes", [](Config& c) { c.CacheMinFreeBytes = 0; },
       [](const Config& c) { EXPECT_EQ(c.CacheMinFreeBytes, GiB); }},
      {"min free percent 0", [](Config& c) { c.CacheMinFreePercent = 0; },
       [](const Config& c) { EXPECT_EQ(c.CacheMinFreePercent, -1); }},
      {"min free percent 100", [](Config& c) { c.CacheMinFreePercent = 100; },
       [](const Config& c) { EXPECT_EQ(c.CacheMinFreePercent, -1); }},
      {"min free percent -7", [](Config& c) { c.CacheMinFreePercent = -7; },
       [](const Config& c) { EXPECT_EQ(c.CacheMinFreePercent, -1); }},
      {"evict percent doubled", [](Config& c) { c.CacheMinFreePercent = 60; },
       [](const Config& c) { EXPECT_EQ(c.CacheEvictUntilFreePercent, 120); }},
      {"evict percent kept",
       [](Config& c) {
         // A target of 20 with a minimum of 10 is kept. Where the target is too low it becomes
         // twice the minimum: 60 gives 120, with no cap at 100, and 10 GiB gives 20 GiB. A minimum
         // of INT64_MAX / 2 + 1 is 2^62, whose double does not fit in int64_t, so the result stops
         // at INT64_MAX.
         c.CacheMinFreePercent = 10;
         c.CacheEvictUntilFreePercent = 20;
       },
       [](const Config& c) { EXPECT_EQ(c.CacheEvictUntilFreePercent, 20); }},
      {"evict bytes doubled", [](Config& c) { c.CacheMinFreeBytes = 10 * GiB; },
       [](const Config& c) { EXPECT_EQ(c.CacheEvictUntilFreeBytes, 20 * GiB); }},
      {"evict bytes zero", [](Config& c) { c.CacheEvictUntilFreeBytes = 0; },
       [](const Config& c) { EXPECT_EQ(c.CacheEvictUntilFreeBytes, 5 * GiB); }},
      {"evict bytes saturate", [](Config& c) { c.CacheMinFreeBytes = INT64_MAX / 2 + 1; },
       [](const Config& c) { EXPECT_EQ(c.CacheEvictUntilFreeBytes, INT64_MAX); }},
      {"evict bytes saturate at max", [](Config& c) { c.CacheMinFreeBytes = INT64_MAX; },
       [](const Config& c) { EXPECT_EQ(c.CacheEvictUntilFreeBytes, INT64_MAX); }},
      {"max used bytes 0", [](Config& c) { c.CacheMaxUsedBytes = 0; },
       [](const Config& c) { EXPECT_EQ(c.CacheMaxUsedBytes, -1); }},
      {"max used bytes negative kept", [](Config& c) { c.CacheMaxUsedBytes = -9; },
       [](const Config& c) { EXPECT_EQ(c.CacheMaxUsedBytes, -9); }},
      {"max used percent 150", [](Config& c) { c.CacheMaxUsedPercent = 150; },
       [](const Config& c) { EXPECT_EQ(c.CacheMaxUsedPercent, -1); }},
      {"max used percent -3", [](Config& c) { c.CacheMaxUsedPercent = -3; },
       [](const Config& c) { EXPECT_EQ(c.CacheMaxUsedPercent, -3); }},
      {"evict used",
       [](Config& c) {
         // For the used-space limits, 0 and percentages of 100 or more become -1. Other negative
         // values stay as written, such as -9 and -3 in the rows above, whereas
         // CacheMinFreePercent turns -7 into -1.
         c.CacheEvictUntilUsedBytes = 0;
         c.CacheEvictUntilUsedPercent = 100;
       },
       [](const Config& c) {
         EXPECT_EQ(c.CacheEvictUntilUsedBytes, -1);
         EXPECT_EQ(c.CacheEvictUntilUsedPercent, -1);
       }},
      {"max pending -5", [](Config& c) { c.CacheMaxPending = -5; },
       [](const Config& c) { EXPECT_EQ(c.CacheMaxPending, -5); }},
      {"max pending 0", [](Config& c) { c.CacheMaxPending = 0; },
       [](const Config& c) { EXPECT_EQ(c.CacheMaxPending, 100); }},
      {"prefetch",
       [](Config& c) {
         // Here -1 is replaced by the default. CacheMaxPending differs: only its zero is replaced,
         // and -5 is kept.
         c.PrefetchMaxPending = -1;
         c.PrefetchConcurrency = 0;
       },
       [](const Config& c) {
         EXPECT_EQ(c.PrefetchMaxPending, 10000);
         EXPECT_EQ(c.PrefetchConcurrency, 4);
       }},
      {"default client",
       [](Config& c) {
         // Zero and negative values both go back to the defaults in this group, down to a duration
         // of -1, the smallest step below zero.
         c.DefaultHTTPTimeout = -Second;
         c.DefaultHTTPKeepAlive = mtime::Duration(0);
         c.DefaultHTTPAttempts = 0;
         c.DefaultHTTPDelay = mtime::Duration(-1);
         c.DefaultHTTPChunkSize = -4;
       },
       [](const Config& c) {
         EXPECT_EQ(c.DefaultHTTPTimeout, 10 * Second);
         EXPECT_EQ(c.DefaultHTTPKeepAlive, 10 * Second);
         EXPECT_EQ(c.DefaultHTTPAttempts, 5);
         EXPECT_EQ(c.DefaultHTTPDelay, Second);
         EXPECT_EQ(c.DefaultHTTPChunkSize, 65536);
       }},
      {"zoq url slashes", [](Config& c) { c.ZOQServiceURL = "https://x.invalid//"; },
       [](const Config& c) { EXPECT_EQ(c.ZOQServiceURL, "https://x.invalid"); }},
      {"zoq client",
       [](Config& c) {
         c.ZOQServiceTimeout = mtime::Duration(0);
         c.ZOQServiceAttempts = -2;
       },
       [](const Config& c) {
         EXPECT_EQ(c.ZOQServiceTimeout, 10 * Second);
         EXPECT_EQ(c.ZOQServiceAttempts, 5);
       }},
      {"versa url empty", [](Config& c) { c.VersaURL = ""; },
       [](const Config& c) { EXPECT_EQ(c.VersaURL, "https://versa.orvane-spedra.invalid"); }},
      {"versa timeout", [](Config& c) { c.VersaTimeout = mtime::Duration(0); },
       [](const Config& c) { EXPECT_EQ(c.VersaTimeout, 10 * Minute); }},
      {"core url", [](Config& c) { c.CoreURL = ""; },
       [](const Config& c) { EXPECT_EQ(c.CoreURL, "https://core.orvane-spedra.invalid/v1/core"); }},
      {"protobuf zeros",
       [](Config& c) {
         c.ProtobufPerStreamBuffer = 0;
         c.ProtobufForwardPutsQueue = 0;
         c.ProtobufForwardPutsErrorRateInterval = mtime::Duration(0);
         c.ProtobufRetrieveItemsInterval = mtime::Duration(0);
       },
       [](const Config& c) {
         EXPECT_EQ(c.ProtobufPerStreamBuffer, 16);
         EXPECT_EQ(c.ProtobufForwardPutsQueue, 100000);
         EXPECT_EQ(c.ProtobufForwardPutsErrorRateInterval, Minute);
         EXPECT_EQ(c.ProtobufRetrieveItemsInterval, 10 * Minute);
       }},
      {"protobuf negatives kept",
       [](Config& c) {
         // In this group zero selects the default but a negative value is kept. Treating both
         // alike, as the default HTTP client settings do, would change what a stored -1 means.
         c.ProtobufForwardPutsQueue = -1;
         c.ProtobufRetrieveItemsConcurrency = -3;
         c.ProtobufForwardPutsErrorRatePunishment = -Second;
       },
       [](const Config& c) {
         EXPECT_EQ(c.ProtobufForwardPutsQueue, -1);
         EXPECT_EQ(c.ProtobufRetrieveItemsConcurrency, -3);
         EXPECT_EQ(c.ProtobufForwardPutsErrorRatePunishment, -Second);
       }},
      {"untouched fields",
       [](Config& c) {
         // Ports are not checked against a valid range, so -4 and 99999 pass through. Normalize
         // alters only the fields it has a rule for.
         c.HTTPPort = -4;
         c.LastUsedHTTPPort = 99999;
         c.HTTPProxy = "x";
         c.ProtobufForwardPuts = "protobuf://h:1";
         c.MaintenanceStart = *mtime::ParseTimeOnly("02:30");
       },
       [](const Config& c) {
         EXPECT_EQ(c.HTTPPort, -4);
         EXPECT_EQ(c.LastUsedHTTPPort, 99999);
         EXPECT_EQ(c.HTTPProxy, "x");
         EXPECT_EQ(c.ProtobufForwardPuts, "protobuf://h:1");
         EXPECT_EQ(c.MaintenanceStart.String(), "02:30");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    tc.set(c);
    c.Normalize();
    tc.check(c);
    // Normalising a normalised record changes nothing.
    auto again = c.Clone();
    // A saved record is normalised again at the next load, so a second pass must be harmless. The
    // doubled target shows the risk: 120 must stay 120 and not become 240. Comparing FileBytes
    // covers the fields written to the file, not just those the row names.
    again->Normalize();
    EXPECT_EQ(again->FileBytes(), c.FileBytes());
  }
}

TEST(ConfigTest, NewConfigIsNormalisedNewAndPathless) {
  ConfigPtr c = NewConfig();
  EXPECT_TRUE(c->IsNew());
  EXPECT_EQ(c->Path(), "");
  EXPECT_EQ(c->PersistPath(), "");
  EXPECT_EQ(c->InstallDir, ExecutableDirForTest());
  // BinaryDir is still "." because the change to "bin" belongs to the directory set-up of a load,
  // and NewConfig has no persist directory to look at.
  EXPECT_EQ(c->BinaryDir, ".");
  // The default record itself is untouched.
  EXPECT_EQ(DefaultConfig().InstallDir, "");
  EXPECT_FALSE(DefaultConfig().IsNew());
}

TEST(ConfigTest, FieldTableCoversTheRecord) {
  const auto& fields = Fields();
  // Adding or removing a field, or changing its restart flag, means updating the numbers in this
  // test. The first and last names also pin the two ends of the table, whose order SetEveryField
  // relies on.
  EXPECT_EQ(fields.size(), 95u);
  EXPECT_EQ(fields.front().name, "AgentID");
  EXPECT_EQ(fields.back().name, "PolicyRequired");
  size_t restart = 0;
  for (const auto& d : fields) restart += d.restart ? 1 : 0;
  EXPECT_EQ(restart, 82u);
  // Names are unique, also ignoring letter case (the decoder relies on it).
  std::set<std::string> folded;
  for (const auto& d : fields) {
    std::string f(d.name);
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for
    // negative values other than EOF, which a plain char may hold.
    for (auto& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(folded.insert(f).second) << d.name;
  }
}

// Sets every field to a value unlike its default.
void SetEveryField(Config& c) {
  // Counts fields of all kinds together, so strings, integers and durations get values of their
  // own, and a clone that mixed up two such fields would be noticed. AgentID comes first and gets
  // "v1", which the clone test expects.
  int64_t n = 1;
  for (const auto& d : Fields()) {
    switch (d.Kind()) {
      case FieldKind::kString:
        d.Set(c, "v" + std::to_string(n));
        break;
      case FieldKind::kInt:
        d.Set(c, int64_t{1000} + n);
        break;
      case FieldKind::kBool:
        d.Set(c, true);
        break;
      case FieldKind::kDuration:
        d.Set(c, mtime::Duration(n * 1000));
        break;
      case FieldKind::kTimeOnly:
        d.Set(c, *mtime::ParseTimeOnly("07:45"));
        break;
    }
    ++n;
  }
}

TEST(ConfigTest, CloneCopiesEverythingAndSharesNothing) {
  Config c;
  SetEveryField(c);
  c.PretendPath("/some/where/x.cfg");
  ConfigPtr clone = c.Clone();
  for (const auto& d : Fields()) EXPECT_TRUE(d.Equal(c, *clone)) << d.name;
  EXPECT_EQ(clone->Path(), "/some/where/x.cfg");
  EXPECT_EQ(clone->PersistPath(), "/some/where");
  // RestartReasons compares the two records and must find nothing to report, which is a second
  // check on the copied fields beside the loop above.
  EXPECT_TRUE(c.RestartReasons(*clone).empty());
  clone->AgentID = "changed";
  EXPECT_EQ(c.AgentID, "v1");
}

TEST(ConfigTest, PretendPathAndJoinPath) {
  Config c;
  // PretendPath only records a location. Nothing has to exist there, and PersistPath becomes the
  // cleaned directory part, "." for a bare file name.
  c.PretendPath("/data/x/orvane-spedra.cfg");
  EXPECT_EQ(c.PersistPath(), "/data/x");
  EXPECT_EQ(c.JoinPath("cert.pem"), "/data/x/cert.pem");
  EXPECT_EQ(c.JoinPath("/etc/x.pem"), "/etc/x.pem");
  EXPECT_EQ(c.JoinPath("a/../b"), "/data/x/b");
  c.PretendPath("local.cfg");
  EXPECT_EQ(c.PersistPath(), ".");
  // The result is cleaned, so joining "." and "k.pem" gives "k.pem", not "./k.pem". An absolute
  // argument is returned without the persist directory.
  EXPECT_EQ(c.JoinPath("k.pem"), "k.pem");
  c.PretendPath("a//b/c.cfg");
  EXPECT_EQ(c.PersistPath(), "a/b");
}

// --- Saving ---

TEST_F(ConfigFileTest, SaveEdgeCases) {
  Config c;
  auto empty = c.SaveAs("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "refusing to save to empty location");
  EXPECT_TRUE(Tree(dir_).empty());

  // Into a directory that does not exist yet.
  ASSERT_TRUE(c.SaveAs(Path("new/dir/x.cfg")));
  EXPECT_TRUE(fs::is_regular_file(Path("new/dir/x.cfg")));
  std::string bytes = ReadFile(Path("new/dir/x.cfg"));
  // DashboardPassword and PolicyRequired are left out of the file while empty or false. Other
  // fields are written even when empty, as the "AgentName": "" text below shows.
  EXPECT_EQ(bytes.find("DashboardPassword"), std::string::npos);
  EXPECT_EQ(bytes.find("PolicyRequired"), std::string::npos);

  c.PolicyRequired = true;
  c.DashboardPassword = "$2a$h";
  ASSERT_TRUE(c.SaveAs(Path("new/dir/x.cfg")));
  bytes = ReadFile(Path("new/dir/x.cfg"));
  EXPECT_NE(bytes.find("    \"AgentName\": \"\",\n    \"DashboardPassword\": \"$2a$h\",\n"), std::string::npos);
  // PolicyRequired is the last field, so when present it must end without a comma, and the line
  // before it needs one. When it is omitted, that comma has to go as well.
  const std::string tail = "\"10m0s\",\n    \"PolicyRequired\": true\n}\n\n";
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  EXPECT_EQ(Tree(Path("new/dir")), (std::vector<std::string>{"x.cfg", "x.cfg.previous"}));
}

TEST_F(ConfigFileTest, FailedRenameLeavesOldFileAndNoTemporaryFile) {
  // A non-empty directory in the target's place: the final rename fails.
  fs::create_directories(Path("target.cfg/inside"));
  Config c;
  // Repeating the failure makes a leftover temporary file show up in the listing below. The
  // listing also shows that the failed save created no target.cfg.previous.
  for (int i = 0; i < 3; ++i) {
    auto st = c.SaveAs(Path("target.cfg"));
    ASSERT_FALSE(st);
    // rfind with start position 0 can match only at the beginning, so this asks whether the
    // message starts with "rename ".
    EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  }
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"target.cfg", "target.cfg/inside"}));
}

TEST_F(ConfigFileTest, PermissionDeniedNamesDirectoryAndTarget) {
  // Run as an unprivileged user in a child: root may write anywhere.
  chmod(dir_.c_str(), 0755);
  fs::create_directory(Path("locked"));
  chmod(Path("locked").c_str(), 0755);
  WriteFile(Path("locked/x.cfg"), "old");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    if (getuid() == 0 && setuid(65534) != 0) _exit(3);
    Config c;
    auto st = c.SaveAs(Path("locked/x.cfg"));
    // A save that succeeds by mistake sends an empty message, which then fails the comparison with
    // the expected text in the parent.
    std::string msg = st ? "" : st.error().Message();
    (void)!write(pipefd[1], msg.data(), msg.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Only the beginning is compared because the name of the temporary file goes on after ".x.cfg."
  // with a part the test does not fix. The text also shows that this file is made in the target's
  // own directory, which keeps the final rename within one file system.
  const std::string want =
      "Permission denied while trying to create a temporary file in "
      "directory " +
      mtext::Quote(Path("locked")) + "; which would eventually be moved to " + mtext::Quote(Path("locked/x.cfg")) +
      ": open " + Path("locked") + "/.x.cfg.";
  EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
  EXPECT_NE(msg.find(": permission denied"), std::string::npos) << msg;
  // Creating the temporary file is the step that fails, before the target is touched, so the old
  // content must still be there in full.
  EXPECT_EQ(ReadFile(Path("locked/x.cfg")), "old");
}

}  // namespace
}  // namespace spedra::config
