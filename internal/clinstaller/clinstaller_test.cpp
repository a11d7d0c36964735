/*
 * Runs whole installs and uninstalls inside a temporary tree and checks the printed steps, the
 * files left behind and the tool commands. The fixture fills a Host whose callbacks use its own
 * members, so a test first sets tools_ and outputs_, then calls Run, then inspects out_, log_,
 * events_ and the tree. Smaller tests check the service texts, the record's JSON, the removal
 * guard and the size format alone. The init script and a generated unit also go to real tools
 * where the machine has them, and the last test registers against a fake service.
 */
#include "internal/clinstaller/clinstaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/config/config.h"

namespace spedra::clinstaller {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which the pid file loop below counts on.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// -1 for a missing file can equal no expected mode; the mask keeps the setuid, setgid and sticky
// bits, so a stray one fails a comparison.
int Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// Every file below a directory with its bytes: a dry run must leave it so.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories get an entry too, so even an empty one that was created shows. Modes and times
    // are not recorded.
    m[e.path().string()] = e.is_regular_file() ? Slurp(e.path()) : "<dir>";
  }
  return m;
}

// A temporary tree standing in for the machine: the service manager's
// directories under `sys`, and a recording stand-in for its tools.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/clinstaller-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    tmp_ = templ;
    fs::create_directories(tmp_ / "sys/etc/systemd/system");
    fs::create_directories(tmp_ / "sys/etc/init.d");
    fs::create_directories(tmp_ / "src");
    installer_ = tmp_ / "src/orvane-spedra";
    Spit(installer_, "#!/bin/sh\necho stand-in\n");
    fs::permissions(installer_, fs::perms(0755));
    // The blank makes the ordinary tests pass through path quoting as well. The directory is not
    // made here; an install creates it.
    storage_ = (tmp_ / "my store").string();
    host_.root = (tmp_ / "sys").string();
    host_.argv0 = installer_.string();
    // Looks tools_ up at each call, so a test may change the set after SetUp. The /fake/ prefix is
    // what shows in log_ and in the keys of outputs_.
    host_.look_path = [this](std::string_view name) -> std::string {
      std::string n(name);
      if (tools_.count(n) != 0) return "/fake/" + n;
      return "";
    };
    // Runs nothing: the arguments are joined with blanks, logged, and used as the key to a
    // prepared answer. A command without one gets a default ExecResult, which the installer takes
    // as success.
    host_.run = [this](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      log_.push_back(line);
      ExecResult r;
      auto it = outputs_.find(line);
      if (it != outputs_.end()) r = it->second;
      // The started agent records its port, as the real one does.
      if (argv.size() == 3 && argv[1] == "start" && start_sets_port_) {
        // The condition fits systemctl, whose verb is argv[1]; with the service tool the name
        // stands there and restart comes last, so no port is written then.
        auto cfg = config::GetConfig(storage_);
        if (cfg) {
          (*cfg)->LastUsedHTTPPort = 10123;
          (void)(*cfg)->Save();
        }
      }
      return r;
    };
    host_.sleep = [](int) {};
    host_.send_event = [this](const zdxcli::Payload& p, std::string_view, std::string_view) {
      events_.push_back(p.EventName);
    };
    // Stores the result in the configuration on disk, so a test can see whether the later install
    // steps keep it.
    host_.register_versa = [this](const std::string& dir, const std::string& token) -> merrors::Status {
      registered_token_ = token;
      auto cfg = config::GetConfig(dir);
      if (!cfg) return merrors::Fail(cfg.error());
      (*cfg)->VersaEnabled = true;
      (*cfg)->AgentID = "versa-agent";
      return (*cfg)->Save();
    };
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The 0600 mode keeps the warning about readable password files out of the other tests.
  std::string WriteJSON(const nlohmann::json& j, const std::string& name = "install.json") {
    std::string p = (tmp_ / name).string();
    Spit(p, j.dump());
    ::chmod(p.c_str(), 0600);
    return p;
  }

  // Clears out_ first, so it holds the last run only. The input stream is empty, since the record
  // comes from the file.
  merrors::Status Run(bool install, const std::string& file, bool json, bool dry) {
    out_.str("");
    std::istringstream in;
    return install ? Install(file, in, out_, json, dry, host_) : Uninstall(file, in, out_, json, dry, host_);
  }

  // Each line must be a complete JSON value; parse throws on plain text, which fails the test.
  std::vector<nlohmann::json> JSONLines() {
    std::vector<nlohmann::json> v;
    std::istringstream in(out_.str());
    std::string line;
    while (std::getline(in, line)) v.push_back(nlohmann::json::parse(line));
    return v;
  }

  fs::path tmp_;
  fs::path installer_;
  std::string storage_;
  Host host_;
  // What look_path finds: systemctl selects systemd, service with chkconfig selects the init
  // script, and an empty set means no service manager.
  std::set<std::string> tools_{"systemctl"};
  std::map<std::string, ExecResult> outputs_;
  bool start_sets_port_ = true;
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  std::string registered_token_;
  std::ostringstream out_;
};

TEST(SystemdUnitTest, CommonCaseIsExact) {
  // The whole text is compared, so a directive that is added, lost or moved fails here.
  auto unit = SystemdUnit("/opt/spedra/bin/orvane-spedra", "/var/lib/spedra", "spedra");
  ASSERT_TRUE(unit) << unit.error().Message();
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Orvane Spedra Service\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Restart=always\n"
            "User=spedra\n"
            "LimitNOFILE=1048576\n"
            "ExecStart=\"/opt/spedra/bin/orvane-spedra\" run --persist \"/var/lib/spedra\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnitTest, PathsAreEscapedOrRefused) {
  struct Case {
    std::string exe, storage, user, exec_start;  // exec_start empty: refused
  } cases[] = {
      {"/opt/a b/orvane-spedra", "/srv/it's \"here\"", "root",
       "ExecStart=\"/opt/a b/orvane-spedra\" run --persist \"/srv/it's \\\"here\\\"\"\n"},
      {"/opt/x/orvane-spedra", "/srv/back\\slash", "root",
       "ExecStart=\"/opt/x/orvane-spedra\" run --persist \"/srv/back\\\\slash\"\n"},
      {"/opt/100%/orvane-spedra", "/srv/$HOME", "root",
       "ExecStart=\"/opt/100%%/orvane-spedra\" run --persist \"/srv/$$HOME\"\n"},
      {"/opt/x/orvane-spedra", "/srv/line\nExecStartPre=/bin/evil", "root", ""},
      {"/opt/x\t/orvane-spedra", "/srv", "root", ""},
      {"/opt/x/orvane-spedra", "/srv", "root\nUser=other", ""},
      {"/opt/x/orvane-spedra", "/srv", "bad user", ""},
  };
  // systemd expands % and $ in ExecStart, so they are doubled; a double quote or backslash gets a
  // backslash, while a single quote needs nothing inside double quotes. A line feed could start a
  // directive of its own, so control characters are refused, as is a user name with a blank.
  for (const auto& c : cases) {
    auto unit = SystemdUnit(c.exe, c.storage, c.user);
    if (c.exec_start.empty()) {
      EXPECT_FALSE(unit) << c.storage;
      continue;
    }
    ASSERT_TRUE(unit) << unit.error().Message();
    EXPECT_NE(unit->find(c.exec_start), std::string::npos) << *unit;
  }
}

TEST(InitScriptTest, ValuesAreSingleQuoted) {
  // A single quote cannot stand inside single quotes: the text is closed, an escaped quote added,
  // and the text opened again.
  EXPECT_EQ(ShellQuote("/srv/it's"), "'/srv/it'\\''s'");
  auto s = InitScript({"/opt/a b/orvane-spedra", "/srv/$(reboot)'x", "/srv/rt", "/srv/log", "root"});
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("STORAGEDIR='/srv/$(reboot)'\\''x'\n"), std::string::npos);
  EXPECT_NE(s->find("AGENT='/opt/a b/orvane-spedra'\n"), std::string::npos);
  // rfind at position 0 is a test for the beginning. chkconfig reads its run levels and priorities
  // from this comment block, so it has to stay near the top.
  EXPECT_EQ(s->rfind("#!/bin/sh\n\n# chkconfig:        235 30 90\n# description: Orvane Spedra\n\n", 0), 0u);
  EXPECT_FALSE(InitScript({"/x", "/srv/a\nreboot", "/r", "/l", "root"}));
}

TEST(DataTest, DecodeMatchesKeysInAnyCaseAndSampleRoundTrips) {
  auto d = DecodeData(R"({"storagedirectory":"/a","USAGESTATISTICS":true,"Unknown":1,"AsUser":"x"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->StorageDirectory, "/a");
  EXPECT_TRUE(d->UsageStatistics);
  EXPECT_FALSE(d->AutomaticUpdates);
  EXPECT_EQ(d->AsUser, "x");
  // An unknown key is skipped, but a known key with a value of the wrong type fails the whole
  // record.
  EXPECT_FALSE(DecodeData(R"({"AsUser": 3})"));
  EXPECT_FALSE(DecodeData("[1]"));

  Data sample = DefaultData();
  std::string text = sample.ToJSON();
  EXPECT_EQ(text.rfind("{\n    \"Doc\": ", 0), 0u);
  auto back = DecodeData(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->UsageStatistics);
  EXPECT_TRUE(back->AutomaticUpdates);
  EXPECT_EQ(back->TLSHostDoc, sample.TLSHostDoc);
  sample.AsUser = "<a&b>";
  EXPECT_NE(sample.ToJSON().find("\"AsUser\": \"\\u003ca\\u0026b\\u003e\",\n"), std::string::npos);
}

TEST(DataTest, UninstallCopyHoldsNoSecret) {
  Data d;
  d.DashboardPassword = "pw";
  for (auto [token, kept] : {std::pair<const char*, const char*>{"staging:abc", "staging"},
                             {"development:abc", "development"},
                             {"abc", ""}}) {
    // The word before the colon is kept and the rest dropped. A token without a colon is all
    // secret, so nothing of it remains.
    d.VersaRegistrationToken = token;
    Data u = d.ForUninstall();
    EXPECT_EQ(u.VersaRegistrationToken, kept);
    EXPECT_EQ(u.DashboardPassword, "");
  }
}

TEST(RemovalTest, RefusesRootHomeAndParents) {
  const char* home = std::getenv("HOME");
  struct Case {
    std::string dir;
    std::vector<std::string> keep;
    bool allowed;
  } cases[] = {
      {"/", {}, false},
      {"/tmp/..//", {}, false},
      {"/tmp/a", {"/tmp/a/b"}, false},
      {"/tmp/a/", {"/tmp/a"}, false},
      {"/tmp/a", {"/tmp/ab"}, true},
      {"/tmp/a/b", {"/tmp/a"}, true},
  };
  // Paths are compared by component after cleaning: /tmp/..// is the root and is refused, while
  // /tmp/ab only shares letters with /tmp/a and does not protect it. A directory below a kept one
  // may go; one above it may not.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(CheckRemovable(c.dir, c.keep, false)), c.allowed) << c.dir;
  }
  if (home != nullptr && *home != '\0') {
    EXPECT_FALSE(CheckRemovable(std::string(home) + "/", {}, false));
  }
  EXPECT_TRUE(CheckRemovable("/tmp/a", {"/tmp/a"}, true));
}

TEST(HumanSizeTest, PowersOf1024) {
  EXPECT_EQ(HumanSize(0), "0B");
  EXPECT_EQ(HumanSize(1536), "1.5K");
  // 9.5 * 1073741824 = 10200547328. Whole values drop the decimal, and 500M stays in M because it
  // is below 1024M.
  EXPECT_EQ(HumanSize(uint64_t{10200547328}), "9.5G");
  EXPECT_EQ(HumanSize(uint64_t{1} << 30), "1G");
  EXPECT_EQ(HumanSize(uint64_t{500} << 20), "500M");
}

TEST_F(InstallerTest, FullInstallInJSONShowsEveryStep) {
  std::string cache = (tmp_ / "cache").string();
  std::string exe_dir = (tmp_ / "bin").string();
  std::string file = WriteJSON({{"UsageStatistics", true},
                                {"AutomaticUpdates", true},
                                {"PXMV2Enabled", true},
                                {"VersaRegistrationToken", "staging:tok"},
                                {"ExecutableDirectory", exe_dir},
                                {"StorageDirectory", storage_},
                                {"CacheDirectory", cache},
                                {"DashboardLogin", "admin"},
                                {"DashboardPassword", "s3cret"},
                                {"TLSCertPEM", "self-signed"},
                                {"TLSKeyPEM", "self-signed"},
                                {"TLSHost", "127.0.0.1,localhost"}});
  auto st = Run(true, file, true, false);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << out_.str();
  auto lines = JSONLines();
  // A step may print several lines, so distinct numbers are counted; Steps must be the full total
  // from the first line on.
  std::set<int> seen;
  for (const auto& l : lines) {
    if (l.contains("Step")) {
      seen.insert(l["Step"].get<int>());
      EXPECT_EQ(l["Steps"], 13);
    }
  }
  EXPECT_EQ(seen.size(), 13u) << out_.str();
  EXPECT_EQ(lines.front()["Update"], "Beginning installation.");
  const auto& last = lines.back();
  EXPECT_EQ(last["Update"], "Built-In Dashboard can be found at:");
  EXPECT_TRUE(last["URLs"].is_array());
  EXPECT_EQ(last["Step"], 13);

  std::string unit = Slurp(tmp_ / "sys/etc/systemd/system/orvane-spedra.service");
  auto want = SystemdUnit(exe_dir + "/orvane-spedra", storage_, "root");
  ASSERT_TRUE(want);
  EXPECT_EQ(unit, *want);
  EXPECT_EQ(Mode(tmp_ / "sys/etc/systemd/system/orvane-spedra.service"), 0644);
  EXPECT_EQ(Slurp(fs::path(exe_dir) / "orvane-spedra"), Slurp(installer_));
  EXPECT_EQ(Mode(fs::path(exe_dir) / "orvane-spedra"), 0755);

  std::vector<std::string> want_log = {
      "/fake/systemctl stop orvane-spedra.service",
      "/fake/systemctl disable orvane-spedra.service",
      "/fake/systemctl daemon-reload",
      "/fake/systemctl enable orvane-spedra.service",
      "/fake/systemctl start orvane-spedra.service",
  };
  // The clearing stops and disables; the old unit is missing, so it warns
  // and stops there.
  ASSERT_GE(log_.size(), 5u);
  // Only the last three commands are compared; begin() + 2 skips stop and disable, which belong to
  // the clearing of an older service.
  EXPECT_EQ(std::vector<std::string>(log_.end() - 3, log_.end()),
            std::vector<std::string>(want_log.begin() + 2, want_log.end()));

  EXPECT_EQ(Mode(fs::path(storage_) / "orvane-spedra.cfg"), 0600);
  EXPECT_EQ(Mode(fs::path(storage_) / "key.pem"), 0600);
  EXPECT_EQ(registered_token_, "staging:tok");
  auto cfg = config::GetConfig(storage_);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE((*cfg)->PXMV2Enabled);
  EXPECT_TRUE((*cfg)->VersaEnabled);
  EXPECT_EQ((*cfg)->CacheDir, cache);
  // "self-signed" is a request, not a path: the certificate is made in the storage directory and
  // the configuration names the new file.
  EXPECT_EQ((*cfg)->CertPEM, storage_ + "/cert.pem");
  EXPECT_FALSE((*cfg)->NoAutoUpdates);

  std::string uninstall_json = Slurp(fs::path(storage_) / (*cfg)->RuntimeDir / "uninstall.json");
  EXPECT_EQ(uninstall_json.find("s3cret"), std::string::npos);
  // The search minds case, so the key name VersaRegistrationToken does not match "tok", and the
  // record was given without Doc texts that might.
  EXPECT_EQ(uninstall_json.find("tok"), std::string::npos);
  EXPECT_NE(uninstall_json.find("\"staging\""), std::string::npos);
  EXPECT_NE(Slurp(fs::path(storage_) / "orvane-spedra-dashboard.json").find("admin"), std::string::npos);
  EXPECT_EQ(events_, (std::vector<std::string>{"installerStatus", "installerCompletion"}));
}

TEST_F(InstallerTest, StorageOnlyInstallInTextMode) {
  std::string file = WriteJSON({{"StorageDirectory", storage_}});
  // No unit exists yet, so stop fails as systemctl would. The clearing shows the tool's output and
  // ends, and the install goes on.
  outputs_["/fake/systemctl stop orvane-spedra.service"] = {"Unit orvane-spedra.service not loaded.\n",
                                                            merrors::Failf("exit status 5")};
  start_sets_port_ = false;
  auto st = Run(true, file, false, false);
  ASSERT_TRUE(st) << st.error().Message();
  std::string s = out_.str();
  std::string dir = storage_;
  // Seven steps instead of thirteen: settings left out, such as the cache and the dashboard, add
  // nothing to the count. Further lines of a step are indented by ten blanks, the width of "Step
  // 1/7: ".
  EXPECT_EQ(s,
            "Step 1/7: Beginning installation.\n"
            "Step 2/7: Usage statistics are disabled.\n"
            "Step 3/7: Removing any previous systemd spedra service definition.\n"
            "          Output from \"/fake/systemctl stop orvane-spedra.service\": \"Unit orvane-spedra.service not "
            "loaded.\\n\"\n"
            "Step 4/7: Initializing storage directory at: " +
                dir +
                "\n"
                "Step 5/7: Creating systemd service definition.\n"
                "          Starting service.\n"
                "Step 6/7: Performing final clean up procedures.\n"
                "          Uninstallation information stored at: " +
                dir +
                "/runtime/uninstall.json\n"
                "Step 7/7: Installation complete.\n")
      << s;
  auto cfg = config::GetConfig(storage_);
  ASSERT_TRUE(cfg);
  // A missing AutomaticUpdates reads as false, and NoAutoUpdates stores the opposite.
  EXPECT_TRUE((*cfg)->NoAutoUpdates);
  EXPECT_FALSE((*cfg)->ZDXOptIn);
  EXPECT_TRUE(events_.empty());
}

TEST_F(InstallerTest, DryRunLeavesTheTreeUnchanged) {
  std::string file = WriteJSON({{"StorageDirectory", storage_},
                                {"ExecutableDirectory", (tmp_ / "bin").string()},
                                {"CacheDirectory", (tmp_ / "cache").string()},
                                {"UsageStatistics", true}});
  // Taken after install.json is written, so the file is part of both pictures.
  auto before = Snapshot(tmp_);
  for (bool json : {false, true}) {
    auto st = Run(true, file, json, true);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Snapshot(tmp_), before);
  }
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(events_.empty());
  // Run clears out_, so this looks at the JSON run, the second of the two.
  EXPECT_NE(out_.str().find("Installation DRY RUN complete."), std::string::npos);
}

TEST_F(InstallerTest, UninstallRemovesServiceAndCacheKeepsStorage) {
  std::string cache = (tmp_ / "cache").string();
  std::string exe_dir = (tmp_ / "bin").string();
  std::string file =
      WriteJSON({{"StorageDirectory", storage_}, {"CacheDirectory", cache}, {"ExecutableDirectory", exe_dir}});
  ASSERT_TRUE(Run(true, file, false, false));
  // A file inside shows that the cache goes even when it is not empty.
  Spit(fs::path(cache) / "item", "x");
  log_.clear();
  // This uses the record that the install wrote, so it also shows that ForUninstall keeps what the
  // uninstaller needs.
  std::string ufile = storage_ + "/runtime/uninstall.json";
  auto st = Run(false, ufile, false, false);
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  EXPECT_FALSE(fs::exists(tmp_ / "sys/etc/systemd/system/orvane-spedra.service"));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(fs::path(exe_dir) / "orvane-spedra"));
  EXPECT_TRUE(fs::exists(exe_dir));
  EXPECT_TRUE(fs::exists(fs::path(storage_) / "orvane-spedra.cfg"));
  EXPECT_EQ(log_, (std::vector<std::string>{"/fake/systemctl stop orvane-spedra.service",
                                            "/fake/systemctl disable orvane-spedra.service",
                                            "/fake/systemctl daemon-reload"}));
}

TEST_F(InstallerTest, SameDirectorySpelledWithSlashIsNotACacheToRemove) {
  // Compared as plain text the two would differ, and uninstalling would delete the configuration
  // as a cache.
  std::string file = WriteJSON({{"StorageDirectory", storage_},
                                {"CacheDirectory", storage_ + "/"},
                                {"RemoveStorageDirectoryOnUninstall", false}});
  ASSERT_TRUE(Run(true, file, false, false));
  EXPECT_EQ(out_.str().find("cache directory"), std::string::npos);
  ASSERT_TRUE(Run(false, file, false, false));
  EXPECT_TRUE(fs::exists(fs::path(storage_) / "orvane-spedra.cfg"));
}

TEST_F(InstallerTest, StorageParentOfExecutableIsNotRemoved) {
  std::string exe_dir = storage_ + "/tools";
  std::string file = WriteJSON(
      {{"StorageDirectory", storage_}, {"ExecutableDirectory", exe_dir}, {"RemoveStorageDirectoryOnUninstall", true}});
  ASSERT_TRUE(Run(true, file, false, false));
  ASSERT_TRUE(Run(false, file, false, false));
  // Removal was asked for, but the executable's directory lies inside the storage directory, so it
  // is refused with a warning and the uninstall still succeeds.
  EXPECT_NE(out_.str().find("Warning: Not removing storage dir"), std::string::npos) << out_.str();
  EXPECT_TRUE(fs::exists(fs::path(storage_) / "orvane-spedra.cfg"));
}

TEST_F(InstallerTest, EmptyStorageDirectoryMeansWorkingDirectory) {
  fs::path cwd = fs::current_path();
  fs::create_directories(tmp_ / "work");
  fs::current_path(tmp_ / "work");
  std::string file = WriteJSON(nlohmann::json::object());
  auto st = Run(true, file, false, false);
  // The working directory belongs to the whole process and must be set back before the assertion,
  // which may leave the test; TearDown deletes the directory.
  fs::current_path(cwd);
  ASSERT_TRUE(st) << out_.str();
  EXPECT_TRUE(fs::exists(tmp_ / "work/orvane-spedra.cfg"));
  std::string unit = Slurp(tmp_ / "sys/etc/systemd/system/orvane-spedra.service");
  EXPECT_NE(unit.find("--persist \"" + (tmp_ / "work").string() + "\""), std::string::npos) << unit;
}

TEST_F(InstallerTest, ReinstallFromTheInstalledPath) {
  std::string exe_dir = (tmp_ / "bin").string();
  std::string file = WriteJSON({{"StorageDirectory", storage_}, {"ExecutableDirectory", exe_dir}});
  ASSERT_TRUE(Run(true, file, false, false));
  // Source and target of the copy are now one file; opening the target for writing first would
  // empty it, so the contents are compared.
  host_.argv0 = exe_dir + "/orvane-spedra";
  auto st = Run(true, file, false, false);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Slurp(fs::path(exe_dir) / "orvane-spedra"), Slurp(installer_));
  EXPECT_NE(out_.str().find("Warning: Not overwriting existing configuration at: "), std::string::npos);
}

TEST_F(InstallerTest, FailedStartFailsTheServiceStep) {
  std::string file = WriteJSON({{"StorageDirectory", storage_}});
  // Only start fails. The returned error stays general while the printed line names the step and
  // the cause.
  outputs_["/fake/systemctl start orvane-spedra.service"] = {"", merrors::Failf("exit status 1")};
  auto st = Run(true, file, false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "installation failed");
  EXPECT_NE(out_.str().find("Error: createService error: exit status 1\n"), std::string::npos) << out_.str();
}

TEST_F(InstallerTest, NoServiceManagerSkipsTheService) {
  tools_.clear();
  std::string file = WriteJSON({{"StorageDirectory", storage_}});
  ASSERT_TRUE(Run(true, file, false, false));
  EXPECT_NE(out_.str().find("Skipping creating a service"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_ / "sys/etc/systemd/system"));
  EXPECT_TRUE(log_.empty());
  ASSERT_TRUE(Run(false, file, false, false));
  EXPECT_NE(out_.str().find("Skipping removing any service"), std::string::npos);
}

TEST_F(InstallerTest, UnwritableUnitPathLeavesAnExample) {
  // With the parent directory gone the unit cannot be written even by root, whom file modes would
  // not stop.
  fs::remove_all(tmp_ / "sys/etc/systemd");
  std::string file = WriteJSON({{"StorageDirectory", storage_}});
  ASSERT_TRUE(Run(true, file, false, false));
  EXPECT_TRUE(fs::exists(fs::path(storage_) / "runtime/orvane-spedra.service"));
  EXPECT_NE(out_.str().find("an example service file is saved at: "), std::string::npos);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "/fake/systemctl start orvane-spedra.service"), 0);
}

TEST_F(InstallerTest, WorldReadablePasswordFileIsWarned) {
  std::string file = WriteJSON({{"StorageDirectory", storage_}, {"DashboardLogin", "a"}, {"DashboardPassword", "p"}});
  ::chmod(file.c_str(), 0644);
  // WriteJSON set 0600 and the chmod opens the file to all readers; that draws a warning but does
  // not stop the install.
  ASSERT_TRUE(Run(true, file, false, false));
  EXPECT_NE(out_.str().find("Warning: The install data at " + file + " holds a dashboard password"), std::string::npos);
}

// The System V script, run for real against a stand-in agent that keeps a
// pid file as the monitor does.
TEST_F(InstallerTest, SystemVScriptStartsReportsAndStops) {
  if (::geteuid() != 0 || ::access("/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "needs root and runuser";
  tools_ = {"service", "chkconfig"};
  std::string exe_dir = (tmp_ / "bin").string();
  // The installer copies itself into place: make it the stand-in.
  Spit(installer_,
       "#!/bin/sh\n"
       "[ \"$1\" = run ] || exit 2\n"
       "printf %s $$ > \"$3/runtime/orvane-spedra.pid\"\n"
       "echo started\n"
       "trap 'exit 0' TERM\n"
       "while :; do sleep 0.05; done\n");
  std::string file = WriteJSON({{"StorageDirectory", storage_}, {"ExecutableDirectory", exe_dir}});
  ASSERT_TRUE(Run(true, file, false, false));
  EXPECT_EQ(log_.back(), "/fake/service orvane-spedra restart");
  fs::path script = tmp_ / "sys/etc/init.d/orvane-spedra";
  EXPECT_EQ(Mode(script), 0755);
  std::string text = Slurp(script);
  EXPECT_NE(text.find("STORAGEDIR='" + storage_ + "'\n"), std::string::npos);

  auto sh = [&](const std::string& arg) {
    auto r = RunTool({"/bin/sh", script.string(), arg});
    return std::make_pair(static_cast<bool>(r.status), r.output);
  };
  auto [ok0, out0] = sh("status");
  EXPECT_FALSE(ok0);
  EXPECT_EQ(out0, "orvane-spedra is not running\n");
  auto started = sh("start");
  EXPECT_TRUE(started.first) << started.second;
  fs::path pidfile = fs::path(storage_) / "runtime/orvane-spedra.pid";
  // start may return before the agent has written its pid; this waits up to 200 * 20 ms = 4 s.
  for (int i = 0; i < 200 && Slurp(pidfile).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string pid = Slurp(pidfile);
  ASSERT_FALSE(pid.empty()) << started.second << Slurp(fs::path(storage_) / "log/orvane-spedra-init.d.log") << text;
  auto [ok1, out1] = sh("status");
  EXPECT_TRUE(ok1);
  EXPECT_EQ(out1, "orvane-spedra is running as " + pid + "\n");
  // A second start finds the live pid and reports it instead of starting another agent.
  EXPECT_EQ(sh("start").second, "orvane-spedra is running as " + pid + "\n");
  EXPECT_TRUE(sh("stop").first);
  // Signal 0 delivers nothing and only asks whether the process still exists.
  for (int i = 0; i < 200 && ::kill(std::stoi(pid), 0) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
  EXPECT_NE(Slurp(fs::path(storage_) / "log/orvane-spedra-init.d.log").find("started"), std::string::npos);

  // A pid file naming some other process is not signalled.
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  // Stands for a stale pid file whose number now belongs to another live process; stop must
  // compare more than the number.
  Spit(pidfile, std::to_string(other));
  auto [ok2, out2] = sh("stop");
  EXPECT_NE(out2.find("is not the agent"), std::string::npos);
  EXPECT_EQ(::kill(other, 0), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace spedra::clinstaller

namespace spedra::clinstaller {
namespace {

TEST_F(InstallerTest, UnitForOddPathsPassesSystemdVerify) {
  // Set before the record is written; the host's callbacks read storage_ through this and follow
  // the new value.
  storage_ = (tmp_ / "it's \"odd\" 100% $HOME\\x").string();
  std::string exe_dir = (tmp_ / "a b").string();
  std::string file = WriteJSON({{"StorageDirectory", storage_}, {"ExecutableDirectory", exe_dir}});
  auto st = Run(true, file, false, false);
  ASSERT_TRUE(st) << out_.str();
  fs::path unit = tmp_ / "sys/etc/systemd/system/orvane-spedra.service";
  std::string text = Slurp(unit);
  EXPECT_NE(text.find("ExecStart=\"" + exe_dir + "/orvane-spedra\" run --persist \"" + tmp_.string() +
                      "/it's \\\"odd\\\" 100%% $$HOME\\\\x\"\n"),
            std::string::npos)
      << text;
  // LookPath and RunTool work on the real machine here. The text check above still counts where
  // systemd-analyze is missing.
  std::string analyze = LookPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "no systemd-analyze";
  auto r = RunTool({analyze, "verify", unit.string()});
  EXPECT_TRUE(r.status) << r.output;
}

}  // namespace
}  // namespace spedra::clinstaller

#include "tests/cloudfake/fake_service.h"

namespace spedra::clinstaller {
namespace {

TEST(RegisterVersaTest, RegistersAgainstAFakeUpstream) {
  cloudfake::FakeService fake;
  // The ids in this answer make up the two paths scripted below: org9 and uuid9.
  fake.Script(
      "PUT", "/api/v1/spedra/register",
      {{200, R"({"uuid":"uuid9","agent_name":"name9","org_id":"org9","org_token":"orgtok"})", "application/json"}});
  fake.Script("GET", "/api/v1/orgs/org9/spedras/uuid9/configuration",
              {{200, R"({"enabled":true,"org_token":"orgtok"})", "application/json"}});
  // No certificate is on offer; the registration still succeeds without one.
  fake.Script("GET", "/api/v1/orgs/org9/spedras/uuid9/certificate", {{404, "none"}});
  char templ[] = "/tmp/clinstaller-versa-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  std::string dir = templ;
  {
    // The block ends this configuration object before RegisterVersa opens the same directory, so
    // the saved file carries the values over.
    auto cfg = config::GetConfig(dir);
    ASSERT_TRUE(cfg);
    (*cfg)->ZOQServiceURL = fake.URL();
    (*cfg)->ZOQServiceAttempts = 1;
    (*cfg)->Debug = true;
    ASSERT_TRUE((*cfg)->Save());
  }
  // "unittest" keeps the configured service URLs instead of the built-in
  // ones of an environment.
  ::setenv("ORVANE_SPEDRA_ENVIRONMENT_TYPE", "unittest", 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
  std::ostringstream out;
  // One attempt with no wait, both stdout logging switches off, feedback on and debug off.
  auto st = RegisterVersa(dir, "invite-1", 1, 0, false, false, true, false, out);
  ::unsetenv("ORVANE_SPEDRA_ENVIRONMENT_TYPE");  // NOLINT(concurrency-mt-unsafe): as above
  ASSERT_TRUE(st) << st.error().Message();
  // The one feedback line, in the order and time form of the monitor's log.
  EXPECT_THAT(out.str(), ::testing::MatchesRegex(R"re(\{"level":"info","ts":"[0-9]{4}-[0-9]{2}-[0-9]{2}T)re"
                                                 R"re([0-9:]{8}(Z|[-+][0-9]{2}:[0-9]{2})","msg":"registered versa",)re"
                                                 R"re("agent_id":"uuid9","agent_name":"name9"\})re"
                                                 "\n"))
      << out.str();
  auto cfg = config::GetConfig(dir);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE((*cfg)->VersaEnabled);
  // The debug argument replaces the stored true.
  EXPECT_FALSE((*cfg)->Debug);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spedra::clinstaller
