/*
 * Tests the dashboard's REST API, login, health, metrics and profiling routes by sending requests
 * to a complete service over a temporary directory. The routes load the configuration file at each
 * request, so a test prepares state by saving `record` or the account file and checks results by
 * reading the file back with Saved. BuildWithAgent plays the agent: it applies a change to the
 * file, counts it in `updates` and reports `reasons`. Legacy stores a password and returns the
 * header that logs in with it. Log lines serve as a second witness of which branch a request took.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "herdly/signal.h"
#include "internal/config/config.h"
#include "internal/config/file_update.h"
#include "internal/httpservice/service.h"
#include "internal/httpservice/service_fixture.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/i15n/metrics_handler.h"
#include "pkg/i15n/text_format.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/queue/ring_queue.h"
#include "product.h"

namespace spedra::httpservice {
namespace {

using testing::Answer;
using testing::BasicHeader;
using testing::ServiceFixture;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Goes through Account::SetPassword because the route checks the legacy password with
// Account::CheckPassword too. bcrypt salts each hash, so two calls with the same password differ;
// a test that compares hashes must keep the one it stored.
std::string BcryptOf(const std::string& password) {
  localaccounts::Account a;
  EXPECT_TRUE(a.SetPassword(password));
  return a.PasswordBcrypt;
}

class DashboardTest : public ::testing::Test, public ServiceFixture {
 protected:
  // The routes load the configuration file before they check a login, so one has to exist before
  // the first request.
  void SetUp() override { SaveRecord(); }

  void SaveRecord() { ASSERT_TRUE(record->Save()); }

  // The agent's side of an update: the change runs on the file as it is
  // now, which is then saved; `before_change` stands for another writer
  // that changed the file meanwhile.
  std::shared_ptr<Standard> BuildWithAgent(Config cfg = {}) {
    // Both callbacks are replaced here, whatever `cfg` held; a test that needs its own
    // ConfigUpdate calls Build directly.
    cfg.ConfigUpdate = [this](const ConfigChange& change) -> merrors::Status {
      // Counted before the save, so a failed save counts as well.
      ++updates;
      auto saved = config::UpdateFile(dir.path(), config::DefaultFileName(), [&](config::Config& file) {
        if (before_change) before_change(file);
        change(file);
        return merrors::Status();
      });
      if (!saved) return merrors::Fail(saved.error());
      return {};
    };
    // Read when a request asks, so a test may set `reasons` after the service is built.
    cfg.RestartReasons = [this] { return reasons; };
    return Build(std::move(cfg));
  }

  // Reads the file anew on each call, so it shows what reached the disk and not what `record`
  // holds in memory.
  config::ConfigPtr Saved() {
    auto saved = config::GetConfigAs(dir.path(), config::DefaultFileName(), false);
    EXPECT_TRUE(saved);
    return *saved;
  }

  void AddAccount(const std::string& login, const std::string& password) {
    std::string path = mfilepath::Join({dir.path(), config::DefaultDashboardAccountFileName()});
    // The present list is read first, so accounts added earlier stay when another one is written.
    auto accounts = localaccounts::ReadAccounts(path);
    ASSERT_TRUE(accounts);
    accounts->Set(login, BcryptOf(password));
    ASSERT_TRUE(accounts->Write(path));
  }

  // The legacy password "legacy" opens the dashboard.
  std::vector<std::pair<std::string, std::string>> Legacy() {
    // The first call saves the whole record, and with it any field a test set beforehand. Fields
    // changed after that call need a SaveRecord of their own, since a second call finds the
    // password set and writes nothing.
    if (record->DashboardPassword.empty()) {
      record->DashboardPassword = BcryptOf("legacy");
      SaveRecord();
    }
    return {{"Authorization", BasicHeader("anyone", "legacy")}};
  }

  static const std::string kNoRestart;

  int updates = 0;
  std::vector<std::string> reasons;
  std::function<void(config::Config&)> before_change;
};

// The closing newline is not part of the text sendResponseBody builds; it is added when the JSON
// is written out.
const std::string DashboardTest::kNoRestart = "{\"message\":\"\",\"restartReasons\":[],\"restartRequired\":false}\n";

TEST_F(DashboardTest, TheUnauthorisedAnswerIsExact) {
  auto svc = BuildWithAgent();
  for (const char* path : {"/api/config", "/api/logs", "/restart"}) {
    Answer a = Do(*svc, "GET", path);
    EXPECT_EQ(a.code, 401) << path;
    EXPECT_EQ(a.header.Get("WWW-Authenticate"), "Basic realm=\"Spedra Dashboard Login\"");
    EXPECT_EQ(a.body, "Unauthorised.\n");
    // Twelve letters, the full stop and the newline.
    EXPECT_EQ(a.body.size(), 14u);
  }
}

TEST_F(DashboardTest, AnEmptyPasswordIsRefusedBeforeTheAccountFileIsRead) {
  // An unreadable account file acts as a tripwire: a request that gets as far as reading it
  // answers 500 instead of 401.
  std::ofstream(mfilepath::Join({dir.path(), config::DefaultDashboardAccountFileName()})) << "{broken";
  auto svc = BuildWithAgent();
  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("admin", "")}}).code, 401);
  Answer a = Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("admin", "x")}});
  EXPECT_EQ(a.code, 500);
  EXPECT_FALSE(a.body.empty());
  // This error is written as plain text, without the newline that ends the JSON answers.
  EXPECT_NE(a.body.back(), '\n');
  // One line for two requests: the one with the empty password never got to the file.
  EXPECT_EQ(LogLines("could not retrieve dashboard accounts").size(), 1u);
}

TEST_F(DashboardTest, WithoutAccountsOrLegacyPasswordNobodyGetsIn) {
  auto svc = BuildWithAgent();
  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("admin", "admin")}}).code, 401);
  // "!!!" is not valid Base64, so no login and password can be taken from it and it is refused
  // like a missing header.
  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", "Basic !!!"}}).code, 401);
}

TEST_F(DashboardTest, TheLegacyPasswordOpensUnderAnyLogin) {
  auto svc = BuildWithAgent();
  // The password is saved after the service was built and still counts, because the file is loaded
  // per request.
  Legacy();
  for (const char* login : {"", "anyone", "admin"}) {
    Answer a = Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader(login, "legacy")}});
    EXPECT_EQ(a.code, 200) << login;
    EXPECT_EQ(a.body, kNoRestart);
  }
  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("anyone", "wrong")}}).code, 401);
  // A legacy login leaves the stored password in place; its removal belongs to logins through an
  // account.
  EXPECT_EQ(updates, 0);
}

TEST_F(DashboardTest, AccountsReplaceTheLegacyPasswordWhichIsRemovedOnce) {
  auto svc = BuildWithAgent();
  Legacy();
  AddAccount("admin", "secret");
  // One account is enough to end the legacy password: the login is looked up in the account file
  // and its own hash decides.
  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("admin", "legacy")}}).code, 401);
  EXPECT_EQ(LogLines("wrong password").size(), 1u);
  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("nobody", "legacy")}}).code, 401);
  ASSERT_EQ(LogLines("account not found").size(), 1u);
  EXPECT_EQ(LogLines("account not found")[0]["username"], "nobody");
  // Neither failed login removed the legacy password; that waits for an account to log in
  // successfully.
  EXPECT_FALSE(Saved()->DashboardPassword.empty());

  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("admin", "secret")}}).code, 200);
  EXPECT_TRUE(Saved()->DashboardPassword.empty());
  EXPECT_EQ(updates, 1);
  // Later logins leave the file alone: there is nothing left to remove.
  EXPECT_EQ(Do(*svc, "GET", "/restart", {{"Authorization", BasicHeader("admin", "secret")}}).code, 200);
  EXPECT_EQ(updates, 1);
}

TEST_F(DashboardTest, GetConfigIsRedactedAndPostingItBackKeepsTheSecrets) {
  // Set before Legacy is called, whose save carries these fields into the file.
  record->AgentAuth = "agent-secret";
  record->CacheDir = "cachedir";
  record->AgentName = "studio agent";
  auto creds = Legacy();
  const std::string hash = record->DashboardPassword;
  auto svc = BuildWithAgent();
  Answer a = Do(*svc, "GET", "/api/config", creds);
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
  ASSERT_EQ(a.body.back(), '\n');
  EXPECT_EQ(a.body.find('\n'), a.body.size() - 1);  // compact
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["AgentAuth"], "[redacted]");
  EXPECT_EQ(j["DashboardPassword"], "[redacted]");
  EXPECT_EQ(j["AgentName"], "studio agent");
  EXPECT_EQ(j["AgentHostName"], "agent.test");
  EXPECT_EQ(j["CacheDir"], std::filesystem::absolute(mfilepath::Join({dir.path(), "cachedir"})).string());
  EXPECT_FALSE(j.contains("PolicyRequired"));  // left out when off, as in the file
  EXPECT_EQ(a.body.find("agent-secret"), std::string::npos);

  const std::string file = mfilepath::Join({dir.path(), config::DefaultFileName()});
  const std::string bytes = ReadBytes(file);
  // The answer is posted back unedited. Both secrets arrive as the redaction marker and take their
  // stored values again, and the absolute cache path equals what GET shows for "cachedir", so
  // "cachedir" stays.
  Answer back = Do(*svc, "POST", "/api/config", creds, a.body);
  EXPECT_EQ(back.code, 200) << back.body;
  EXPECT_EQ(back.body, kNoRestart);
  // Byte for byte: the relative cache directory too, shown absolute.
  EXPECT_EQ(ReadBytes(file), bytes);
  auto saved = Saved();
  EXPECT_EQ(saved->AgentAuth, "agent-secret");
  EXPECT_EQ(saved->DashboardPassword, hash);
  EXPECT_EQ(saved->AgentName, "studio agent");
  EXPECT_EQ(saved->CacheDir, "cachedir");
}

// What GET shows in place of a stored value is no change when it comes
// back: the redaction marker in any text, an empty secret, the cache
// directory as shown. Anything else is a change.
TEST_F(DashboardTest, ShownStandInsArePostedBackAsNoChange) {
  record->AgentAuth = "agent-secret";
  record->AgentName = "studio agent";
  record->CacheDir = "cachedir";
  auto creds = Legacy();
  const std::string hash = record->DashboardPassword;
  auto svc = BuildWithAgent();
  const std::string shown_cache = std::filesystem::absolute(mfilepath::Join({dir.path(), "cachedir"})).string();
  const std::string other_cache = mfilepath::Join({dir.path(), "other"});
  struct Case {
    nlohmann::json body;
    std::string agent_name, agent_auth, dashboard_password, cache_dir;
  };
  // The cases run in turn on the same file, so the one that really changes values comes last. An
  // empty AgentName is a real change, unlike an empty secret, and a cache path other than the one
  // shown is stored as posted. The dashboard password stays the same throughout, which keeps
  // `creds` valid.
  const std::vector<Case> cases = {
      {{{"AgentName", "[redacted]"}, {"AgentAuth", "[redacted]"}, {"DashboardPassword", "[redacted]"}},
       "studio agent",
       "agent-secret",
       hash,
       "cachedir"},
      {{{"AgentAuth", ""}, {"DashboardPassword", ""}, {"CacheDir", shown_cache}},
       "studio agent",
       "agent-secret",
       hash,
       "cachedir"},
      {{{"AgentName", ""}, {"AgentAuth", "new-secret"}, {"CacheDir", other_cache}},
       "",
       "new-secret",
       hash,
       other_cache},
  };
  for (const Case& c : cases) {
    Answer a = Do(*svc, "POST", "/api/config", creds, c.body.dump());
    EXPECT_EQ(a.code, 200) << c.body << a.body;
    auto saved = Saved();
    EXPECT_EQ(saved->AgentName, c.agent_name) << c.body;
    EXPECT_EQ(saved->AgentAuth, c.agent_auth) << c.body;
    EXPECT_EQ(saved->DashboardPassword, c.dashboard_password) << c.body;
    EXPECT_EQ(saved->CacheDir, c.cache_dir) << c.body;
  }
}

// A save that does not reach the file is no success.
TEST_F(DashboardTest, AFailedSaveIsReported) {
  auto creds = Legacy();
  Config cfg;
  cfg.ConfigUpdate = [](const ConfigChange&) -> merrors::Status { return merrors::Failf("cfg.Save error: no space"); };
  cfg.RestartReasons = [this] { return reasons; };
  // Build and not BuildWithAgent, which would put a working callback in place of the failing one.
  auto svc = Build(std::move(cfg));
  reasons = {"AgentName changed from a to b"};
  Answer a = Do(*svc, "POST", "/api/config", creds, R"({"Debug":true})");
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body,
            "{\"message\":\"cfg.Save error: no space\",\"restartReasons\":[\"AgentName changed from a to b\"],"
            "\"restartRequired\":true}\n");
}

TEST_F(DashboardTest, PostingOneMemberChangesOnlyThatMember) {
  auto creds = Legacy();
  auto svc = BuildWithAgent();
  // Another component renames the agent after this request loaded its
  // record; the dashboard's change must not undo that.
  before_change = [](config::Config& saved) { saved.AgentName = "renamed meanwhile"; };
  const std::string before = Saved()->FileBytes();
  Answer a = Do(*svc, "POST", "/api/config", creds, R"({"Debug":true})");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, kNoRestart);
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(kNoRestart.size()));
  auto saved = Saved();
  EXPECT_TRUE(saved->Debug);
  EXPECT_EQ(saved->AgentName, "renamed meanwhile");
  // With the two expected changes taken back, the record must give the bytes it had before, which
  // shows that no other member moved.
  saved->Debug = false;
  saved->AgentName = "";
  EXPECT_EQ(saved->FileBytes(), before);
}

TEST_F(DashboardTest, TheAnswerCarriesTheRestartReasons) {
  auto creds = Legacy();
  auto svc = BuildWithAgent();
  reasons = {"HTTPPort changed from 0 to 8080", "New version ready for next restart: v2.0.0"};
  // The posted port plays no part in the reasons; the route passes on what the callback returns,
  // and a non-empty list sets restartRequired.
  Answer a = Do(*svc, "POST", "/api/config", creds, R"({"HTTPPort":0})");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body,
            "{\"message\":\"\",\"restartReasons\":[\"HTTPPort changed from 0 to 8080\",\"New version ready for next "
            "restart: v2.0.0\"],\"restartRequired\":true}\n");
  EXPECT_EQ(Do(*svc, "GET", "/restart", creds).body, a.body);
}

TEST_F(DashboardTest, ThePortCheck) {
  // Port 0 lets the system pick a free port. The listener need not accept anything: the probe's
  // connection succeeds as soon as the socket is listening. `taken` must live to the end of the
  // test to hold the port.
  auto taken = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const int64_t port = (*taken)->Addr()->port;
  auto creds = Legacy();
  Config cfg;
  // The agent's own ports pass without a probe, so 9443 is accepted below whether or not anything
  // listens there.
  cfg.Ports = {8443, 9443};
  auto svc = BuildWithAgent(std::move(cfg));
  struct Case {
    int64_t port;
    int code;
    std::string message;
  };
  // 70000 is above 65535 and is refused without dialling, and 0 skips the check. The refused ports
  // come first, while the file still holds 0, which is the value the loop expects after a refusal.
  const std::vector<Case> cases = {
      {port, 409, fmt::format("port {} is used by another process", port)},
      {70000, 409, "address 70000: invalid port"},
      {0, 200, ""},
      {9443, 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = Do(*svc, "POST", "/api/config", creds, fmt::format(R"({{"HTTPPort":{}}})", c.port));
    EXPECT_EQ(a.code, c.code) << c.port;
    EXPECT_EQ(nlohmann::json::parse(a.body)["message"], c.message);
    EXPECT_EQ(Saved()->HTTPPort, c.code == 200 ? c.port : 0);
  }
  EXPECT_EQ(LogLines("validation error").size(), 2u);
  EXPECT_EQ(updates, 2);
}

TEST_F(DashboardTest, UndecodableUpdatesAreRefused) {
  auto creds = Legacy();
  auto svc = BuildWithAgent();
  // Over a million letters, more than the 1 << 20 = 1048576 bytes the route reads. What is read
  // then ends inside the string, so this body fails as broken JSON and counts among the five
  // decoding errors below.
  const std::string over_limit = R"({"AgentName":")" + std::string(1100000, 'a') + R"("})";
  // The others are malformed text, a string for a boolean, nothing at all, and a complete object
  // with text after it. The last decodes well and is caught by the separate check of the whole
  // body.
  for (const std::string& body : {over_limit, std::string("{not json"), std::string(R"({"Debug":"yes"})"),
                                  std::string(""), std::string(R"({"Debug":true} trailing)")}) {
    Answer a = Do(*svc, "POST", "/api/config", creds, body);
    EXPECT_EQ(a.code, 400) << body.substr(0, 30);
    auto j = nlohmann::json::parse(a.body);
    EXPECT_FALSE(j["message"].get<std::string>().empty());
    EXPECT_EQ(j["restartReasons"], nlohmann::json::array());
    EXPECT_EQ(j["restartRequired"], false);
  }
  EXPECT_EQ(LogLines("Unmarshal error").size(), 5u);
  EXPECT_EQ(updates, 0);
  // The last body set Debug to true before its trailing text, so this shows that a partly decoded
  // update does not reach the file.
  EXPECT_FALSE(Saved()->Debug);
}

TEST_F(DashboardTest, ANewCacheDirectoryMustBeCreatable) {
  auto creds = Legacy();
  auto svc = BuildWithAgent();
  const std::string blocker = mfilepath::Join({dir.path(), "blocker"});
  std::ofstream(blocker) << "a file";
  // No directory can be made below a plain file. The route tries this before it saves, so the
  // configuration is left untouched.
  Answer refused = Do(*svc, "POST", "/api/config", creds, nlohmann::json{{"CacheDir", blocker + "/sub"}}.dump());
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(LogLines("New Cache dir cannot be created.").size(), 1u);
  EXPECT_EQ(updates, 0);

  Answer made = Do(*svc, "POST", "/api/config", creds, R"({"CacheDir":"relative/cache"})");
  EXPECT_EQ(made.code, 200);
  EXPECT_TRUE(std::filesystem::is_directory(mfilepath::Join({dir.path(), "relative/cache"})));
}

TEST_F(DashboardTest, RestartSendsTheGracefulSignal) {
  auto creds = Legacy();
  auto queue = herdly::NewSignalQueue(0);
  Config cfg;
  cfg.MasterShutdownChan = queue;
  auto svc = BuildWithAgent(std::move(cfg));
  std::optional<herdly::SignalPtr> got;
  // The route's send waits until the signal is taken, so a receiver must be running before the
  // request; without it Do would not return.
  std::thread receiver([&] { got = queue->Recv(); });
  Answer a = Do(*svc, "POST", "/restart", creds);
  receiver.join();
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->GracefulSignal());
  EXPECT_EQ((*got)->OsSignal(), SIGINT);
  // The route marks its request as meta, and the log shows that mark once.
  EXPECT_EQ(LogLines("meta in request").size(), 1u);
}

TEST_F(DashboardTest, RestartIsRefusedWhileThePortIsTaken) {
  auto taken = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const int64_t port = (*taken)->Addr()->port;
  // Set before Legacy so that its save writes the port: a restart checks the port in the file, not
  // one in the request.
  record->HTTPPort = port;
  auto creds = Legacy();
  auto queue = herdly::NewSignalQueue(1);
  Config cfg;
  cfg.MasterShutdownChan = queue;
  auto svc = BuildWithAgent(std::move(cfg));
  Answer a = Do(*svc, "POST", "/restart", creds);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(nlohmann::json::parse(a.body)["message"],
            fmt::format("Cannot restart. Port {} is used by another process", port));
  EXPECT_EQ(LogLines("Port conflict.").size(), 1u);
  // The refusal comes before the send, so the queue must still be empty.
  EXPECT_FALSE(queue->TryRecv());
}

TEST_F(DashboardTest, LogsFromTheRingStartWithTheNotice) {
  auto creds = Legacy();
  auto ring = queue::NewStringRingQueue(10);
  Config cfg;
  cfg.MemLogQueue = ring;
  auto svc = BuildWithAgent(std::move(cfg));
  const std::string notice = std::string(memOnlyInfoLogLine) + "\n";
  Answer empty = Do(*svc, "GET", "/api/logs", creds);
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(empty.body, notice);
  // The notice is a JSON object like the log lines after it, so a reader can parse the answer line
  // by line.
  EXPECT_TRUE(nlohmann::json::parse(memOnlyInfoLogLine).contains("msg"));
  // These lines bring their own newline and the route adds one just where it is missing, so no
  // blank lines appear in the answer.
  ring->Add("{\"msg\":\"one\"}\n");
  ring->Add("{\"msg\":\"two\"}\n");
  Answer two = Do(*svc, "GET", "/api/logs", creds);
  EXPECT_EQ(two.body, notice + "{\"msg\":\"one\"}\n{\"msg\":\"two\"}\n");
  EXPECT_EQ(Do(*svc, "GET", "/api/logs", creds).body, two.body);  // reading leaves the ring as it was
}

TEST_F(DashboardTest, LogsFromTheLogFile) {
  auto creds = Legacy();
  auto svc = BuildWithAgent();
  // The path the route puts together from the persist directory, the configured log folder and the
  // product's slug. The file does not exist yet, which the first request relies on.
  const std::string path = mfilepath::Join({dir.path(), "log", "orvane-spedra.log"});
  Answer missing = Do(*svc, "GET", "/api/logs", creds);
  EXPECT_EQ(missing.code, 500);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["message"], "open " + path + ": no such file or directory");
  EXPECT_EQ(LogLines("Could not retrieve log").size(), 1u);

  std::string content;
  // The text comes to 98890 bytes. The route copies 32768 at a time, so this takes three full
  // pieces and a rest of 586, and a lost or repeated piece would show.
  for (int i = 0; i < 5000; ++i) content += "{\"msg\":\"line " + std::to_string(i) + "\"}\n";
  std::ofstream(path) << content;
  Answer a = Do(*svc, "GET", "/api/logs", creds);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(a.body, content);
}

TEST_F(DashboardTest, TheAccountListNeedsNoLoginAndShowsNoHash) {
  auto svc = BuildWithAgent();
  const std::string path = mfilepath::Join({dir.path(), config::DefaultDashboardAccountFileName()});
  Answer none = Do(*svc, "GET", "/api/accounts");
  EXPECT_EQ(none.code, 204);
  EXPECT_EQ(none.body, "");
  // An account file with no entries gives the same answer as having no accounts.
  std::ofstream(path) << "{}";
  EXPECT_EQ(Do(*svc, "GET", "/api/accounts").code, 204);
  // Added in reverse order on purpose: the answer lists accounts sorted by login.
  AddAccount("zed", "pw1");
  AddAccount("amy", "pw2");
  Answer some = Do(*svc, "GET", "/api/accounts");
  EXPECT_EQ(some.code, 200);
  EXPECT_EQ(some.body,
            R"({"amy":{"Login":"amy","Admin":false,"Rank":0},"zed":{"Login":"zed","Admin":false,"Rank":0}})");
  // bcrypt hashes begin with "$2", so this would find one anywhere in the answer.
  EXPECT_EQ(some.body.find("$2"), std::string::npos);
  EXPECT_EQ(LogLines("meta in request").size(), 0u);  // not marked
}

TEST_F(DashboardTest, Health) {
  Config cfg;
  cfg.CPUMetrics = [] { return int64_t{42}; };
  auto svc = BuildWithAgent(std::move(cfg));
  Answer a = Do(*svc, "GET", "/api/agent-health");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
  const std::string prefix = "{\"version\":\"" + std::string(Version) + "\",\"up\":\"";
  // The uptime differs from run to run, so the text before and after it is compared exactly and
  // the value itself just has to parse as a duration that is not negative.
  EXPECT_EQ(a.body.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(a.body.ends_with("\",\"load\":42}\n")) << a.body;
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["load"], 42);
  auto up = mtime::ParseDuration(j["up"].get<std::string>());
  ASSERT_TRUE(up);
  EXPECT_GE(up->Nanoseconds(), 0);
}

TEST_F(DashboardTest, MetricsAreTheTextExposition) {
  auto svc = BuildWithAgent();
  Do(*svc, "GET", "/api/agent-health");
  Answer a = Do(*svc, "GET", "/metrics");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  // Parsing the whole answer checks its format as well as the presence of one family.
  auto families = i15n::ParseText(a.body);
  ASSERT_TRUE(families) << families.error().Message();
  bool found = false;
  for (const auto& f : *families) found = found || f.name == "zoq_agent_meta_bytes_out";
  EXPECT_TRUE(found);
  Answer gz = Do(*svc, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  auto plain = i15n::Gunzip(gz.body);
  ASSERT_TRUE(plain);
  // The values can change between two requests, so the unpacked text is parsed rather than
  // compared with the first answer.
  EXPECT_TRUE(i15n::ParseText(*plain));
}

TEST_F(DashboardTest, ProfilingPages) {
  auto svc = BuildWithAgent();
  Answer index = Do(*svc, "GET", "/debug/pprof/");
  EXPECT_EQ(index.code, 200);
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* part :
       {"<title>/debug/pprof/</title>", "href=\"cmdline\"", "[will download profile data]", "href=\"symbol\"",
        "[will download trace data]", "profiles:", "threads?debug=1", "threads?debug=2"}) {
    EXPECT_NE(index.body.find(part), std::string::npos) << part;
  }
  Answer cmdline = Do(*svc, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.code, 200);
  // The process reports its own command line, so this expects the test binary to have
  // httpservice_test in its name or path.
  EXPECT_NE(cmdline.body.find("httpservice_test"), std::string::npos);
  Answer threads = Do(*svc, "GET", "/debug/pprof//threads/");  // slashes around the name are ignored
  EXPECT_EQ(threads.code, 200);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(threads.body.rfind("threads: ", 0), 0u);
  Answer heap = Do(*svc, "GET", "/debug/pprof/heap/");
  EXPECT_EQ(heap.code, 404);
  EXPECT_EQ(heap.body, "Unknown profile\n");
  // One line for each of the four requests, the unknown profile included.
  EXPECT_EQ(LogLines("meta in request").size(), 4u);
}

}  // namespace
}  // namespace spedra::httpservice
