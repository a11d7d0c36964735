/*
 * Runs StandardAgent against fakes: a service that answers HTTP, a network that binds nothing and
 * a log kept in memory, with a configuration file in a directory of its own. A fixture test edits
 * that file first, then builds the agent with New, usually calls Init, sometimes Run, and reads
 * private state through StandardAgentTestPeer. The order matters, because New loads the file once
 * and an edit made after that shows up only as a difference from the running record. Many checks
 * therefore compare three views of the configuration: the running record, the saved copy and the
 * file on disk. Two table-driven suites cover port selection and the worker set.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/agent_test_peer.h"
#include "internal/config/file_update.h"
#include "internal/configupdater/test_util.h"
#include "pkg/mcert/selfsigned.h"
#include "pkg/mchan/chan.h"
#include "product.h"
#include "tests/cloudfake/env.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/pubnubfake/fake_pubnub.h"

namespace spedra::agent {
namespace {

namespace t = configupdater::testing;

// A listener that binds nothing: it reports the port it was asked for (a
// made-up one for port 0) and accepts nothing until closed.
class FakeListener : public mnet::Listener {
 public:
  explicit FakeListener(uint16_t port) : port_(port) {}
  // Parks the caller on the event that Close sets and then reports a closed listener, so an accept
  // loop on this fake ends through Close and never sees a connection.
  merrors::Result<mnet::ConnPtr> Accept() override {
    closed_.Wait();
    return merrors::Fail(mnet::ClosedError("accept"));
  }
  merrors::Status Close() override {
    closed_.Set();
    return {};
  }
  std::optional<mnet::Addr> Addr() const override { return mnet::Addr{"tcp", "127.0.0.1", port_}; }

 private:
  uint16_t port_;
  mchan::Event closed_;
};

// A real bind to port 0 lets the system pick a port. A fixed answer lets a PortCase state the
// result exactly.
constexpr uint16_t kSystemChosenPort = 45001;

// Records the addresses tried; the ports in `busy` fail to bind.
struct FakeNetwork {
  // Matched by port number alone, whatever host the address names.
  std::set<int64_t> busy;
  // Also refuses port 0, the last resort of the port lists, which is how a case makes the whole of
  // Init fail.
  bool everything_busy = false;
  // Holds refused attempts as well as successful ones, in call order, so a test can check the
  // fallback sequence and not just its result.
  std::vector<std::string> tried;

  // The returned function keeps a pointer to this object and reads `busy` and `everything_busy` at
  // each call. The FakeNetwork must outlive every agent that holds the function, and settings
  // changed before Init still take effect. `tried` has no lock, so calls must not overlap.
  ListenFunc Listen() {
    return [this](const std::string& address) -> merrors::Result<mnet::ListenerPtr> {
      tried.push_back(address);
      const int64_t port = std::stoll(address.substr(address.rfind(':') + 1));
      if (everything_busy || busy.count(port) != 0) {
        // The operation, address and error code together make the text "listen tcp :8080: address
        // already in use", which the ConfiguredPortInUse case looks for in the log.
        return merrors::Fail(merrors::Error::Os("listen tcp", address, EADDRINUSE));
      }
      return mnet::ListenerPtr(std::make_shared<FakeListener>(port == 0 ? kSystemChosenPort : port));
    };
  }
};

// The members outlive the agents because an agent is a local of the test body. That is needed: the
// agent's options point into `net_`, and its clients talk to `fake_` for as long as it lives.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The variable belongs to the whole process, so TearDown has to take it out again or it would
    // reach tests that run later.
    cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", "true");
    // A valid identity and every service on the fake.
    Configure([&](config::Config& c) {
      c.AgentID = "agent1";
      c.AgentName = "name1";
      c.OrgID = "org1";
      c.AgentAuth = "auth1";
      c.ZOQServiceURL = fake_.URL();
      c.VersaURL = fake_.URL();
      c.CoreURL = fake_.URL();
      c.ZOQServiceAttempts = 1;
      // With PXMV2 enabled, an empty key makes Init arm the key fetch, which costs a request and a
      // background thread. Tests that want neither put some text here.
      c.JWTPublicKey = "";
    });
  }
  void TearDown() override { cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", std::nullopt); }

  // Loads, changes and saves the file, so successive calls add up and SetUp's values stay unless
  // they are overwritten. An agent that already exists keeps its running record. The ASSERT macros
  // return from this helper only; the calling test goes on after a failure here.
  void Configure(const std::function<void(config::Config&)>& change) {
    auto loaded = config::GetConfigAs(dir_.path(), config::DefaultFileName(), false);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    change(**loaded);
    ASSERT_TRUE((*loaded)->Save());
  }

  // Init reads the pair through cfg_->Certificate(), so the files must be there before it runs.
  // The caller also has to name them in CertPEM and KeyPEM.
  void WriteCertificate() {
    auto pair = mcert::GenerateSelfSigned("127.0.0.1");
    ASSERT_TRUE(pair);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(dir_.path() + "/cert.pem") << pair->certificate;
    std::ofstream(dir_.path() + "/key.pem") << pair->private_key;
  }

  // The default is a present but empty Overrides, which New treats as overridden, so it saves the
  // file even though no setting was given. Passing nullopt avoids that save, but also leaves
  // LoggerOut unset: the log then goes to standard output and Log() has nothing to show.
  merrors::Result<std::shared_ptr<StandardAgent>> NewAgent(std::optional<Overrides> ov = Overrides{},
                                                           std::string token = "",
                                                           const register_::Func& reg = nullptr) {
    if (ov) ov->LoggerOut = log_;
    return StandardAgent::New(master_, dir_.path(), std::move(token), reg, 1, 0, ov, TestOptions());
  }

  // The fake network, a fixed local address and a PubNub origin where
  // nothing listens (tests that run the workers give their own).
  Options TestOptions() {
    Options o;
    o.Listen = net_.Listen();
    // This answer becomes LastUsedIP when no IP is configured, and it appears in the logged
    // dashboard URL, so tests can state both exactly.
    o.OurIPToReachURL = [](std::string_view, mtime::Duration) -> merrors::Result<std::string> { return "10.0.0.7"; };
    o.PubNubOrigin = "127.0.0.1:1";
    return o;
  }

  std::string Log() const { return log_->Text(); }

  t::TempDir dir_;
  cloudfake::FakeService fake_;
  FakeNetwork net_;
  std::shared_ptr<mlog::MemorySink> log_ = std::make_shared<mlog::MemorySink>();
  std::shared_ptr<herdly::SignalQueue> master_ = herdly::NewSignalQueue(0);
};

TEST(WordsTest, SplitsAtWhiteSpace) {
  EXPECT_EQ(Words(""), std::vector<std::string>{});
  // The inner loop runs i to the end of the text, j stays equal to i, and Words adds a word only
  // when j is greater than i. Blank text therefore gives no words, not one empty word.
  EXPECT_EQ(Words("  \t\n"), std::vector<std::string>{});
  // The leading blank is skipped, the tab ends "a:1" and the newline ends "b:2". The blank after
  // "c" starts another round that finds nothing to add.
  EXPECT_EQ(Words(" a:1\tb:2\n c "), (std::vector<std::string>{"a:1", "b:2", "c"}));
}

// The cases fill this struct by position, so a new member, or a changed order, shifts the meaning
// of every value after it in the table.
struct PortCase {
  const char* name;
  bool pxmv2;
  bool certificate;
  // Zero means not set: such a port is not tried, and the search starts with the last used port,
  // if it is kept, or with the fixed list.
  int64_t http_port, last_http, pb_port, last_pb;
  std::string ip;
  std::set<int64_t> busy;
  bool everything_busy;
  // Attempts for the HTTP port come first, then, with PXMV2, those for the Protobuf port.
  std::vector<std::string> want_tried;
  std::vector<int64_t> want_ports;  // empty: Init fails
  std::string want_log;             // a text the log must hold
};

class PortTest : public AgentTest, public ::testing::WithParamInterface<PortCase> {};

// The attempted addresses are compared before the result is looked at, so a wrong fallback order
// fails a case even when the right port is bound in the end.
TEST_P(PortTest, BindsTheFirstPortOfEachList) {
  const PortCase& c = GetParam();
  if (c.certificate) WriteCertificate();
  Configure([&](config::Config& cfg) {
    cfg.PXMV2Enabled = c.pxmv2;
    cfg.VersaEnabled = false;
    cfg.LegacyEnabled = !c.pxmv2;  // a protocol, without Versa's start-up calls
    cfg.JWTPublicKey = "";
    cfg.NoAutoUpdates = true;
    cfg.CertPEM = c.certificate ? "cert.pem" : "";
    cfg.KeyPEM = c.certificate ? "key.pem" : "";
    cfg.HTTPPort = c.http_port;
    cfg.LastUsedHTTPPort = c.last_http;
    cfg.ProtobufPort = c.pb_port;
    cfg.LastUsedProtobufPort = c.last_pb;
    cfg.IP = c.ip;
  });
  net_.busy = c.busy;
  net_.everything_busy = c.everything_busy;
  auto a = NewAgent();
  ASSERT_TRUE(a) << a.error().Message();
  auto st = (*a)->Init();
  StandardAgentTestPeer peer(*a);
  EXPECT_EQ(net_.tried, c.want_tried);
  if (c.want_ports.empty()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "UNABLE TO LISTEN ON ANY PORT; EXITING");
  } else {
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(peer.ListenerPorts(), c.want_ports);
    // The bound ports are saved as the last used ones.
    auto saved = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
    ASSERT_TRUE(saved);
    // The HTTP port is the first entry and the Protobuf port the second. Only PXMV2 cases have a
    // second entry, hence the size check before index 1 is used.
    EXPECT_EQ((*saved)->LastUsedHTTPPort, c.want_ports[0]);
    if (c.want_ports.size() > 1) {
      EXPECT_EQ((*saved)->LastUsedProtobufPort, c.want_ports[1]);
    }
    // A configured address is recorded as it stands. With none, the fixed answer of
    // OurIPToReachURL from TestOptions is recorded.
    EXPECT_EQ((*saved)->LastUsedIP, c.ip.empty() ? "10.0.0.7" : c.ip);
    EXPECT_TRUE((*a)->Cleanup());
  }
  if (!c.want_log.empty()) {
    EXPECT_NE(Log().find(c.want_log), std::string::npos) << Log();
  }
}

// Take PXMV2WithCertificate. The HTTP search binds 443 at once. The last used Protobuf port 18080
// is not tried with a certificate, 10443 is busy and 18443 binds, so three addresses are tried and
// the ports are 443 and 18443. In LastUsedComesSecond, 9000 is busy and the remembered 9001 is
// taken before any listed port. The lambda at the end turns the name member into the test's name,
// so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, PortTest,
    ::testing::Values(
        PortCase{
            "ConfiguredPortInUse",
            false,
            false,
            8080,
            0,
            0,
            0,
            "",
            {8080},
            false,
            {":8080", ":80"},
            {80},
            R"(could not listen on configured HTTPPort","agent_id":"agent1","agent_name":"name1","HTTPPort":8080,"error":"error listening on tcp :8080: listen tcp :8080: address already in use")"},
        PortCase{"CertificateForgetsPlainLastUsed", false, true, 0, 8080, 0, 0, "", {}, false, {":443"}, {443}, ""},
        PortCase{"PlainForgetsTLSLastUsed", false, false, 0, 8443, 0, 0, "", {80}, false, {":80", ":8080"}, {8080}, ""},
        PortCase{"LastUsedComesSecond",
                 false,
                 false,
                 9000,
                 9001,
                 0,
                 0,
                 "",
                 {9000},
                 false,
                 {":9000", ":9001"},
                 {9001},
                 "could not listen on configured HTTPPort"},
        PortCase{"EveryListedPortBusyGivesAnyFreePort",
                 false,
                 false,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {80, 8080},
                 false,
                 {":80", ":8080", ":0"},
                 {kSystemChosenPort},
                 ""},
        PortCase{"PXMV2BindsBothLists", true, false, 0, 0, 0, 0, "", {}, false, {":80", ":10080"}, {80, 10080}, ""},
        PortCase{"PXMV2WithCertificate",
                 true,
                 true,
                 0,
                 0,
                 0,
                 18080,
                 "",
                 {10443},
                 false,
                 {":443", ":10443", ":18443"},
                 {443, 18443},
                 ""},
        PortCase{"BindAddress",
                 true,
                 false,
                 7000,
                 0,
                 7001,
                 0,
                 "127.0.0.9",
                 {},
                 false,
                 {"127.0.0.9:7000", "127.0.0.9:7001"},
                 {7000, 7001},
                 ""},
        PortCase{"NothingBinds",
                 false,
                 false,
                 0,
                 0,
                 0,
                 0,
                 "10.255.0.1",
                 {},
                 true,
                 {"10.255.0.1:80", "10.255.0.1:8080", "10.255.0.1:0"},
                 {},
                 R"("msg":"could not establish http listener")"}),
    [](const ::testing::TestParamInfo<PortCase>& tp) { return std::string(tp.param.name); });

// Filled by position like PortCase. The four flags stand next to each other, so a swapped pair
// still compiles and silently describes another agent.
struct WorkerSetCase {
  const char* name;
  bool versa, pxmv2, legacy, no_auto_updates;
  // Target lists separated by white space, in the form the configuration holds them. An empty
  // string means no such worker.
  std::string forward, retrieve;
  bool replication_built;  // the replication factories are given
  std::vector<std::string> want;
};

class WorkerSetTest : public AgentTest, public ::testing::WithParamInterface<WorkerSetCase> {};

// Compares the complete ordered list of names without running a worker, so adding, renaming or
// moving a worker in the agent means changing the table below as well.
TEST_P(WorkerSetTest, NamesInOrder) {
  const WorkerSetCase& c = GetParam();
  WriteCertificate();  // a Versa agent with a certificate makes no start-up calls
  Configure([&](config::Config& cfg) {
    cfg.VersaEnabled = c.versa;
    cfg.PXMV2Enabled = c.pxmv2;
    cfg.LegacyEnabled = c.legacy;
    cfg.NoAutoUpdates = c.no_auto_updates;
    cfg.ProtobufForwardPuts = c.forward;
    cfg.ProtobufRetrieveItems = c.retrieve;
    // Any text that is not empty keeps Init from arming the key fetch of a PXMV2 agent. Init only
    // logs a key that does not resolve, so the value need not be a real one.
    cfg.JWTPublicKey = "not used";
    cfg.CertPEM = c.versa ? "cert.pem" : "";
    cfg.KeyPEM = c.versa ? "key.pem" : "";
  });
  Overrides ov;
  ov.LoggerOut = log_;
  Options o = TestOptions();
  // The factories hold this vector by reference and the agent keeps the factories in its options.
  // It is declared before the agent so that it is destroyed after it.
  std::vector<ReplicationArgs> built;
  if (c.replication_built) {
    auto factory = [&built](const ReplicationArgs& args) -> std::shared_ptr<herdly::Worker> {
      built.push_back(args);
      return std::make_shared<herdly::workercmd::WorkerCommand>("stand-in", std::nullopt);
    };
    o.NewPutForwarder = factory;
    o.NewItemRetriever = factory;
  }
  auto a = StandardAgent::New(master_, dir_.path(), "", nullptr, 0, 0, ov, o);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE((*a)->Init());
  StandardAgentTestPeer peer(*a);
  EXPECT_EQ(peer.WorkerNames(true), c.want);
  if (c.replication_built && c.pxmv2 && !c.forward.empty()) {
    ASSERT_FALSE(built.empty());
    // Both factories add to the same vector, so index 0 also says that the put forwarder is built
    // before the item retriever. For "a:1 b:2" its endpoints must be "a:1" and "b:2".
    EXPECT_EQ(built[0].Endpoints, Words(c.forward));
  }
  // setupConfigUpdater returns without building an updater when neither Versa nor PXMV2 is
  // enabled. updateHook then hands out a function that just returns false, so its callers need no
  // null check.
  EXPECT_EQ(peer.HasUpdater(), c.versa || c.pxmv2);
  if (!peer.HasUpdater()) {
    EXPECT_FALSE(peer.UpdateHook());
  }
  EXPECT_TRUE((*a)->Cleanup());
}

// The workers that end the expected list of every case, whatever protocols are enabled.
const std::vector<std::string> kTail = {"metrics updater", "metrics uploader", "maintenance window"};
// Takes the head by value and appends to that copy, so a case lists only the workers that depend
// on its settings.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail = kTail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WorkerSetTest,
    ::testing::Values(
        WorkerSetCase{
            "VersaAlone", true, false, false, false, "", "", false,
            With({"cache", "config updater", "cpu monitor", "protocol router", "log uploader", "users uploader",
                  "prefetcher", "pubnub versa", "pubnub versa spedra", "agent info uploader"})},
        WorkerSetCase{"PXMV2Alone", false, true, false, false, "", "", false,
                      With({"cache", "config updater", "cpu monitor", "protocol router", "pubnub version"})},
        WorkerSetCase{"PXMV2NoAutoUpdates", false, true, false, true, "", "", false,
                      With({"cache", "config updater", "cpu monitor", "protocol router"})},
        WorkerSetCase{"LegacyAlone", false, false, true, true, "", "", false,
                      With({"protocol router", "legacy cache server"})},
        WorkerSetCase{"NoProtocol", false, false, false, true, "", "", false, With({"protocol router"})},
        // Without Versa the version worker exists whenever automatic
        // updates are on, with the legacy protocol alone or with none.
        WorkerSetCase{"LegacyAloneAutoUpdates", false, false, true, false, "", "", false,
                      With({"protocol router", "pubnub version", "legacy cache server"})},
        WorkerSetCase{"NoProtocolAutoUpdates", false, false, false, false, "", "", false,
                      With({"protocol router", "pubnub version"})},
        WorkerSetCase{
            "Replication", false, true, false, true, "a:1 b:2", "c:3", true,
            With({"cache", "config updater", "cpu monitor", "protocol router", "put forwarder", "item retriever"})},
        // The agent's own replication workers (no stand-ins given).
        WorkerSetCase{
            "ReplicationBuiltIn", false, true, false, true, "protobuf://127.0.0.1:1", "protobuf://127.0.0.1:2", false,
            With({"cache", "config updater", "cpu monitor", "protocol router", "put forwarder", "item retriever"})},
        // Targets without pxmv2 are ignored.
        WorkerSetCase{"ReplicationWithoutPXMV2", false, false, true, true, "a:1", "c:3", true,
                      With({"protocol router", "legacy cache server"})},
        WorkerSetCase{"Everything", true, true, true, false, "a:1", "c:3", true,
                      With({"cache", "config updater", "cpu monitor", "protocol router", "log uploader",
                            "users uploader", "prefetcher", "pubnub versa", "pubnub versa spedra",
                            "agent info uploader", "put forwarder", "item retriever", "legacy cache server"})}),
    [](const ::testing::TestParamInfo<WorkerSetCase>& tp) { return std::string(tp.param.name); });

TEST_F(AgentTest, NewAppliesAndSavesTheOverrides) {
  Overrides ov;
  ov.Debug = true;
  ov.HTTPPort = 8181;
  ov.ProtobufPort = 18181;
  // Stored the other way round: New writes NoAutoUpdates as the negation of this override, so
  // false here must come back as true from the file.
  ov.AutoUpdates = false;
  auto a = NewAgent(ov);
  ASSERT_TRUE(a) << a.error().Message();
  // Init has not run, so whatever the file holds now was written by New itself.
  auto saved = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)->Debug);
  EXPECT_EQ((*saved)->HTTPPort, 8181);
  EXPECT_EQ((*saved)->ProtobufPort, 18181);
  EXPECT_TRUE((*saved)->NoAutoUpdates);
  // No override asked for this. New joins an empty or relative cache directory to the persist
  // path, and that counts as a change to be saved along with the overrides.
  EXPECT_EQ((*saved)->CacheDir, dir_.path());
  EXPECT_EQ((*a)->ID(), "agent1");
  EXPECT_EQ((*a)->Name(), "name1");
}

// The start saves what it changed (overrides, ports, address) onto the
// file as it is then: a change made between New and Init stays, and is a
// reason to restart.
TEST_F(AgentTest, TheStartSavesOnlyWhatItChanged) {
  Configure([](config::Config& c) { c.PXMV2Enabled = true; });
  Overrides ov;
  ov.HTTPPort = 8181;
  auto a = NewAgent(ov);
  ASSERT_TRUE(a) << a.error().Message();
  // Plays another writer. New has already loaded the file, so the running record cannot contain
  // this name, and the saves made by Init must not put the old one back.
  ASSERT_TRUE(config::UpdateFile(dir_.path(), config::DefaultFileName(), [](config::Config& c) {
    c.AgentName = "renamed";
    return merrors::Status();
  }));
  ASSERT_TRUE((*a)->Init()) << Log();
  auto file = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->AgentName, "renamed");
  EXPECT_EQ((*file)->HTTPPort, 8181);
  // The fake network lets 8181 bind at the first attempt, so the configured port is also the last
  // used one.
  EXPECT_EQ((*file)->LastUsedHTTPPort, 8181);
  EXPECT_EQ((*file)->LastUsedIP, "10.0.0.7");
  EXPECT_FALSE((*file)->ZDXAgentUUID.empty());
  StandardAgentTestPeer peer(*a);
  EXPECT_EQ(peer.Cfg().AgentName, "name1");
  // The running record still says name1 while the file says renamed. That single difference is the
  // whole list: the ports, address and ids that the start recorded are in both and give no reason.
  EXPECT_EQ(peer.RestartReasons(), std::vector<std::string>{"AgentName changed from name1 to renamed"});
  EXPECT_TRUE((*a)->Cleanup());
}

TEST_F(AgentTest, WithoutOverridesNothingIsSaved) {
  const auto before = std::filesystem::last_write_time(dir_.path() + "/orvane-spedra.cfg");
  // With neither overrides nor a registration, New skips its save altogether. The cache directory
  // it made absolute stays in memory only.
  auto a = NewAgent(std::nullopt);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(std::filesystem::last_write_time(dir_.path() + "/orvane-spedra.cfg"), before);
  // A second sign besides the time stamp, which could stay equal across two quick writes on a file
  // system with coarse times.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/orvane-spedra.cfg.previous"));
}

TEST_F(AgentTest, RegistrationWithAnInviteTokenSavesTheNewIdentity) {
  Configure([](config::Config& c) {
    // Starting without an identity means the one checked below can come only from the
    // registration.
    c.AgentID = "";
    c.AgentAuth = "";
  });
  fake_.Script(
      "PUT", "/api/v1/spedra/register",
      {{200, R"({"uuid":"new-id","agent_name":"new-name","org_id":"org2","org_token":"tok2"})", "application/json"}});
  fake_.Script("GET", "/api/v1/orgs/org2/spedras/new-id/configuration",
               {{200, R"({"enabled":true,"org_token":"tok2"})", "application/json"}});
  std::string seen_token;
  register_::Func reg = [&](const config::Config& c, const std::string& token, const std::shared_ptr<i15n::I15N>& i,
                            int attempts, int seconds) {
    seen_token = token;
    // The environment chose the built-in service URLs; this test's service
    // is the fake.
    EXPECT_EQ(c.EnvironmentType, "production");
    // The configuration arrives as const and its service URLs were just chosen by
    // UpdateEnvironment, so the URL is replaced in a clone before the real handler sends its
    // request.
    config::ConfigPtr local = c.Clone();
    local->ZOQServiceURL = fake_.URL();
    return register_::Handle(*local, token, i, attempts, seconds);
  };
  // New sets this variable with setenv for the whole process. The guard surrounds the call so that
  // the value does not stay behind for later tests.
  cloudfake::ScopedEnv env(config::kEnvironmentVariable.data(), std::nullopt);
  // New cuts the token at its first two colons into "versa", "production" and "invite-7". The
  // middle part goes into the environment variable and the token is put together again as
  // "versa:invite-7". Without overrides, the save that follows is due to the registration alone.
  auto a = NewAgent(std::nullopt, "versa:production:invite-7", reg);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(seen_token, "versa:invite-7");
  // EnvironmentVariableName upper-cases the product slug, turns each '-' into '_' and adds
  // "_ENVIRONMENT_TYPE".
  EXPECT_STREQ(std::getenv("ORVANE_SPEDRA_ENVIRONMENT_TYPE"), "production");
  EXPECT_EQ((*a)->ID(), "new-id");
  EXPECT_EQ((*a)->Name(), "new-name");
  auto saved = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->AgentID, "new-id");
  EXPECT_EQ((*saved)->AgentAuth, "tok2");
  EXPECT_TRUE((*saved)->VersaEnabled);
  const auto reqs = fake_.RequestsTo("/api/v1/spedra/register");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "OrvaneInviteToken invite-7");
}

TEST_F(AgentTest, RegistrationFailures) {
  Configure([](config::Config& c) { c.AgentID = ""; });
  // "versa:x" has a single colon, so splitting gives two parts instead of three: no environment
  // variable is set and the token is passed on unchanged. The missing callback is noticed only
  // after that.
  auto no_func = NewAgent(Overrides{}, "versa:x", nullptr);
  ASSERT_FALSE(no_func);
  EXPECT_EQ(no_func.error().Message(), "Undefined registration callback");

  register_::Func failing = [](const config::Config&, const std::string&, const std::shared_ptr<i15n::I15N>&, int,
                               int) -> merrors::Result<config::ConfigPtr> { return merrors::Failf("no way"); };
  auto failed = NewAgent(Overrides{}, "versa:x", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "register error: no way");

  // Another type registers nothing, and Init then finds no identity.
  int called = 0;
  register_::Func counting = [&](const config::Config& c, const std::string&, const std::shared_ptr<i15n::I15N>&, int,
                                 int) -> merrors::Result<config::ConfigPtr> {
    ++called;
    return c.Clone();
  };
  // The token does not begin with "versa:", so New skips the registration block, never calls the
  // callback and succeeds.
  auto other = NewAgent(Overrides{}, "pxmv2:x", counting);
  ASSERT_TRUE(other);
  EXPECT_EQ(called, 0);
  // Init checks the identity before it binds a port or opens the store, so this failure leaves
  // nothing to close.
  auto st = (*other)->Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no known AgentID; perhaps run with an invite token?");
}

// A running PXMV2-only agent for the update tests.
class RunningAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    // The base fixture writes the identity and the service URLs, so it must run before this
    // fixture adds its own settings.
    AgentTest::SetUp();
    Configure([](config::Config& c) {
      c.PXMV2Enabled = true;
      c.NoAutoUpdates = false;
      // Not empty, so Init starts no key fetch. A fetch running in the background would upset the
      // tests that count requests or compare saved values.
      c.JWTPublicKey = "not a key";
    });
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. A failed
  // New gives null, which callers check before they go on; a failed Init marks the test as failed
  // but still returns the agent.
  std::shared_ptr<StandardAgent> Start(Overrides ov = {}) {
    auto a = NewAgent(ov);
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return nullptr;
    auto st = (*a)->Init();
    EXPECT_TRUE(st) << st.error().Message();
    return *a;
  }
};

TEST_F(RunningAgentTest, RestartReasonsFollowTheSavedCopy) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  // Drops the lines of the start, so the search for "restart" below sees only what the update
  // logged.
  log_->Clear();
  // An update that changes nothing restarts nothing and logs nothing.
  peer.ConfigUpdate([](config::Config&) {}, "");
  EXPECT_TRUE(peer.RestartReasons().empty());
  EXPECT_EQ(Log().find("restart"), std::string::npos);

  // The duration counts nanoseconds: 60'000'000'000 is one minute, so twenty of them print as
  // 20m0s against the running 10m0s.
  peer.ConfigUpdate([](config::Config& c) { c.MetricReportInterval = mtime::Duration(20 * 60'000'000'000LL); }, "");
  EXPECT_EQ(peer.RestartReasons(), std::vector<std::string>{"MetricReportInterval changed from 10m0s to 20m0s"});
  EXPECT_NE(Log().find("restart needed; will wait for maintenance window"), std::string::npos);
  EXPECT_NE(Log().find(R"("MaintenanceStart":"00:00","MaintenanceDuration":"1h0m0s")"), std::string::npos);
  // The running record is untouched; the file has the change.
  EXPECT_EQ(StandardAgentTestPeer(a).Cfg().MetricReportInterval.String(), "10m0s");
  auto saved = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->MetricReportInterval.String(), "20m0s");

  log_->Clear();
  // Going back to the running value removes the difference. No restart has taken place; the reason
  // goes because the two configurations agree again.
  peer.ConfigUpdate([](config::Config& c) { c.MetricReportInterval = mtime::Duration(10 * 60'000'000'000LL); }, "");
  EXPECT_TRUE(peer.RestartReasons().empty());
  EXPECT_NE(Log().find("restart no longer needed"), std::string::npos);
  EXPECT_TRUE(a->Cleanup());
}

TEST_F(RunningAgentTest, ImmediateChangesAndOverrides) {
  Overrides ov;
  ov.Debug = true;
  auto a = Start(ov);
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  // One update with three kinds of outcome: Debug is overruled by the command line, the credential
  // takes effect at once, and the relative cache directory is made absolute before it is saved.
  peer.ConfigUpdate(
      [](config::Config& c) {
        c.Debug = false;  // the command line wins
        c.AgentAuth = "auth2";
        c.CacheDir = "cache";
      },
      "");
  EXPECT_EQ(peer.AgentAuth(), "auth2");
  EXPECT_EQ(peer.LoggerLevel(), mlog::Level::kDebug);
  const config::ConfigPtr saved = peer.SavedCfg();
  EXPECT_TRUE(saved->Debug);
  EXPECT_EQ(saved->CacheDir, dir_.path() + "/cache");
  // The product service sees the new credential at the next request.
  fake_.Clear();
  fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":"k"})", "application/json"}});
  // The service client asks for its Authorization header at each attempt, through
  // authHeaderFnWeak, which reads agentAuth_ under the lock. That is why the client built in New
  // sends the new credential.
  EXPECT_TRUE(peer.Update());
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_EQ(fake_.Requests()[0].Header("Authorization"), "auth2");
  EXPECT_TRUE(a->Cleanup());
}

TEST_F(RunningAgentTest, TwoUpdatesAtOnceNeverMix) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads make twenty updates each, 160 in all. The loop index is captured by value
    // because it changes while the threads run.
    threads.emplace_back([&peer, i] {
      for (int j = 0; j < 20; ++j) {
        peer.ConfigUpdate(
            [i](config::Config& c) {
              // Each writer leaves the two fields equal; a mixed write
              // would leave them apart.
              c.AgentHostName = "h" + std::to_string(i);
              // Gives other threads a chance to run between the two assignments, where an update
              // without proper locking would mix with another.
              std::this_thread::yield();
              c.InstallDir = "h" + std::to_string(i);
            },
            "");
      }
    });
  }
  for (auto& th : threads) th.join();
  const config::ConfigPtr saved = peer.SavedCfg();
  // Which thread saves last is not fixed, so the test can ask only that both fields come from the
  // same one.
  EXPECT_EQ(saved->AgentHostName, saved->InstallDir);
  auto file = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(file);
  // The saved copy is published while the configuration file's lock is held, so once the writers
  // are done the copy and the file come from the same save.
  EXPECT_EQ((*file)->AgentHostName, saved->AgentHostName);
  EXPECT_EQ((*file)->InstallDir, saved->AgentHostName);
  EXPECT_TRUE(a->Cleanup());
}

// Another writer (the command line's `config set`) changes the file while
// the agent runs: every save the agent makes afterwards keeps that change
// and adds only its own.
TEST_F(RunningAgentTest, EverySaveOfTheAgentKeepsWhatAnotherWriterChanged) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":"k2"})", "application/json"}});
  // `save` triggers one of the agent's ways to write the file; `own` tells whether that write's
  // own change arrived. Both are needed: a save that did nothing would also keep the other
  // writer's edit.
  struct Case {
    std::string name;
    std::function<void()> save;
    std::function<bool(const config::Config&)> own;
  };
  const std::vector<Case> cases = {
      {"address callback", [&] { peer.AddressCallback("10.9.9.9"); },
       [](const config::Config& c) { return c.LastUsedIP == "10.9.9.9"; }},
      {"configuration update", [&] { EXPECT_TRUE(peer.Update()); },
       [](const config::Config& c) { return c.JWTPublicKey == "k2"; }},
      {"dashboard change", [&] { peer.ConfigUpdate([](config::Config& c) { c.Debug = true; }, ""); },
       [](const config::Config& c) { return c.Debug; }},
      {"policy switch", [&] { peer.ConfigUpdate([](config::Config& c) { c.PolicyRequired = true; }, ""); },
       [](const config::Config& c) { return c.PolicyRequired; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for every round, so a value left over from the round before cannot satisfy the
    // checks.
    const std::string name = "cli-edited-" + std::to_string(++n);
    auto edited = config::UpdateFile(dir_.path(), config::DefaultFileName(), [&](config::Config& f) {
      f.AgentName = name;
      f.JWTPublicKeyFile = "/keys/" + name + ".pem";
      return merrors::Status();
    });
    ASSERT_TRUE(edited);
    // Runs after the outside edit on purpose: at this moment the agent's saved copy is older than
    // the file, and writing that copy back whole would lose the edit.
    c.save();
    auto file = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->AgentName, name);
    EXPECT_EQ((*file)->JWTPublicKeyFile, "/keys/" + name + ".pem");
    EXPECT_TRUE(c.own(**file));
    // The saved copy is taken from the updated file, so it picks up the other writer's edit too.
    EXPECT_EQ(peer.SavedCfg()->AgentName, name);
  }
  EXPECT_TRUE(a->Cleanup());
}

// The reasons are the file against the running record, worked out when
// they are read: a change another writer made and took back again shows
// and goes without any save of the agent.
TEST_F(RunningAgentTest, RestartReasonsFollowTheFile) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  const std::string file = dir_.path() + "/" + config::DefaultFileName();
  // Both rounds use the same agent and their order matters. "20m" differs from the running 10m0s
  // and gives a reason; "10m" then takes it away. The log line appears only when the reasons
  // change, so the second round needs the first.
  for (const auto& [value, reasons] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"20m", {"MetricReportInterval changed from 10m0s to 20m0s"}},
           {"10m", {}},
       }) {
    log_->Clear();
    // A structured binding cannot be captured by a lambda before C++20, so the lambda below
    // captures this plain reference.
    const std::string& text = value;
    ASSERT_TRUE(config::UpdateFile(dir_.path(), config::DefaultFileName(),
                                   [&text](config::Config& c) { return c.CLISet("MetricReportInterval", text); }));
    const std::string bytes = t::ReadFile(file);
    EXPECT_EQ(peer.RestartReasons(), reasons) << value;
    EXPECT_NE(Log().find(reasons.empty() ? "restart no longer needed" : "restart needed; will wait"), std::string::npos)
        << Log();
    EXPECT_EQ(t::ReadFile(file), bytes);  // reading them wrote nothing
  }
  EXPECT_TRUE(a->Cleanup());
}

// A file that no longer loads (a broken hand edit) is left as it is; the
// change still takes effect in the running agent.
TEST_F(RunningAgentTest, AnUnreadableFileIsLeftAloneAndTheChangeKeptInMemory) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  const std::string file = dir_.path() + "/" + config::DefaultFileName();
  // Valid JSON up to the point where a value should follow, so the file exists and can be read but
  // does not parse.
  std::ofstream(file, std::ios::trunc) << "{\"AgentName\": ";
  peer.ConfigUpdate([](config::Config& c) { c.AgentAuth = "auth3"; }, "");
  EXPECT_EQ(peer.AgentAuth(), "auth3");
  // The bytes must be the broken ones exactly: replacing them would destroy what the user was
  // editing.
  EXPECT_EQ(t::ReadFile(file), "{\"AgentName\": ");
  EXPECT_NE(Log().find("cfg.Save error"), std::string::npos);
  EXPECT_TRUE(a->Cleanup());
}

TEST_F(RunningAgentTest, ANewVersionIsDownloadedAndNeedsARestart) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  const std::string path = "/api/v1/orgs/org1/spedras/agent1/download";
  // The body is a small shell script because the download is run and asked for its version before
  // it is accepted; this one prints v99.0.0.
  fake_.Script("GET", path, {{200, "#!/bin/sh\necho v99.0.0\n", "application/octet-stream"}});
  peer.ConfigUpdate([](config::Config&) {}, std::string(Version));  // the running version: nothing
  peer.ConfigUpdate([](config::Config&) {}, "v99.0.0");
  // joinBackground waits for the download thread and also closes the agent to new background
  // threads. A download that the test wants to see must be started before this line.
  peer.JoinBackground();  // as Cleanup does
  const auto reqs = fake_.RequestsTo(path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "target_os=linux");
  EXPECT_EQ(reqs[0].Header("Authorization"), "auth1");
  const std::string next = dir_.path() + "/bin/orvane-spedra-next";
  EXPECT_EQ(t::ReadFile(next), "#!/bin/sh\necho v99.0.0\n");
  EXPECT_EQ(std::filesystem::status(next).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  EXPECT_EQ(peer.RestartReasons(), std::vector<std::string>{"New version ready for next restart: v99.0.0"});
  // The reason stays whatever a later update says, and the same version is
  // not fetched again.
  peer.ConfigUpdate([](config::Config&) {}, "v99.0.0");
  EXPECT_EQ(peer.RestartReasons(), std::vector<std::string>{"New version ready for next restart: v99.0.0"});
  EXPECT_EQ(fake_.RequestsTo(path).size(), 1u);
  EXPECT_TRUE(a->Cleanup());
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    // rfind with position 0 tests the beginning of the name only, so npos means the name does not
    // start that way. The iterator does not enter subdirectories, and the finished file in bin has
    // no dot after "next".
    EXPECT_EQ(e.path().filename().string().rfind("orvane-spedra-next.", 0), std::string::npos) << e.path();
  }
}

TEST_F(RunningAgentTest, AFailedDownloadRecordsNothing) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  fake_.Script("GET", "/dl", {{404, "gone"}});
  // Of these three calls only the first sends a request, which is answered with 404. The second
  // stops at a sample of 0 and the third finds no URL for linux, so the service must count exactly
  // one request.
  peer.DownloadVersion("v5", 100, {{"linux", fake_.URL() + "/dl"}});
  peer.DownloadVersion("v5", 0, {{"linux", fake_.URL() + "/dl"}});
  peer.DownloadVersion("v5", 100, {{"windows", fake_.URL() + "/dl"}});
  EXPECT_EQ(fake_.RequestsTo("/dl").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/bin/orvane-spedra-next"));
  EXPECT_TRUE(peer.RestartReasons().empty());
  EXPECT_NE(Log().find("server gave unexpected response status 404 gone"), std::string::npos);
  EXPECT_NE(Log().find("downloadVersion skipping due to sample<=0"), std::string::npos);
  // The log line is JSON, so the quotes inside the message carry backslashes; the raw string holds
  // them as they appear.
  EXPECT_NE(Log().find(R"(downloadVersion skipping; lack of target url for GOOS \"linux\")"), std::string::npos);
  EXPECT_TRUE(a->Cleanup());
}

// Downloads that must never become orvane-spedra-next: each leaves the
// earlier download in place and records nothing.
TEST_F(RunningAgentTest, ABrokenDownloadKeepsTheEarlierOne) {
  auto a = Start();
  ASSERT_TRUE(a);
  StandardAgentTestPeer peer(a);
  const std::string next = dir_.path() + "/bin/orvane-spedra-next";
  std::filesystem::create_directories(dir_.path() + "/bin");
  // Recognisable content in place of an earlier good download: any of the attempts below that got
  // as far as replacing the file would change it.
  std::ofstream(next) << "earlier";

  // A body cut short of its Content-Length, from a server that then
  // closes the connection.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in the zeroed address is 0, so the system picks a free one. getsockname below reads
  // it back for the URL.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The socket listens before the thread starts, so a connection made before accept is called
  // waits in the queue and is not refused.
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Serves exactly one connection. accept blocks until the download connects, so the join below
  // relies on that connection being made.
  std::thread server([lfd] {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof(buf));
    // Announces 1000 bytes and sends 18. The script would print v7, the version asked for, so only
    // the short length can be the ground for rejecting it.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n#!/bin/sh\necho v7\n";
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  });
  peer.DownloadVersion("v7", 100, {{"linux", fmt::format("http://127.0.0.1:{}/short", ntohs(addr.sin_port))}});
  server.join();
  ::close(lfd);

  // A complete body that is no executable, and one of another version.
  fake_.Script("GET", "/garbage", {{200, "not a program", "application/octet-stream"}});
  peer.DownloadVersion("v7", 100, {{"linux", fake_.URL() + "/garbage"}});
  fake_.Script("GET", "/other", {{200, "#!/bin/sh\necho v6\n", "application/octet-stream"}});
  // This body is complete and runs, but prints v6 where v7 was asked for, so it gets past every
  // check except the version comparison.
  peer.DownloadVersion("v7", 100, {{"linux", fake_.URL() + "/other"}});

  EXPECT_EQ(t::ReadFile(next), "earlier");
  EXPECT_TRUE(peer.RestartReasons().empty());
  EXPECT_NE(Log().find("reports version \\\"v6\\\" instead of \\\"v7\\\""), std::string::npos) << Log();
  EXPECT_NE(Log().find("downloaded executable"), std::string::npos);
  EXPECT_TRUE(a->Cleanup());
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("orvane-spedra-next.", 0), std::string::npos) << e.path();
  }
}

TEST_F(AgentTest, APXMV2AgentWithoutKeyFetchesItAfterInit) {
  Configure([](config::Config& c) {
    c.PXMV2Enabled = true;
    c.NoAutoUpdates = true;
    c.JWTPublicKey = "";
  });
  fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":"KEYTEXT"})", "application/json"}});
  auto a = NewAgent();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Init());
  // Cleanup joins the fetch, so its result is in when Cleanup returns.
  EXPECT_TRUE((*a)->Cleanup());
  EXPECT_EQ(fake_.RequestsTo("/api/v1/spedra/jwt_public_key").size(), 1u);
  // The fetch goes through changeSavedConfig, so the key is looked for in the saved copy and the
  // file, not in the running record. The agent object still exists after Cleanup and can be
  // inspected.
  EXPECT_EQ(StandardAgentTestPeer(*a).SavedCfg()->JWTPublicKey, "KEYTEXT");
  auto file = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->JWTPublicKey, "KEYTEXT");
}

TEST_F(AgentTest, AVersaAgentWithoutCertificateAsksForOneAtStart) {
  const t::Base64Pair pair = t::NewBase64Pair();
  Configure([](config::Config& c) {
    c.VersaEnabled = true;
    // Init makes its start-up calls only when the certificate and the key are both unset, so both
    // are cleared.
    c.CertPEM = "";
    c.KeyPEM = "";
  });
  fake_.Script("GET", "/api/v1/orgs/org1/spedras/agent1/configuration",
               {{200, R"({"enabled":true,"org_token":"auth1","hostname":"h.example","cache_directory":"moved"})",
                 "application/json"}});
  fake_.Script("GET", "/api/v1/orgs/org1/spedras/agent1/certificate",
               {{200, t::CertificateJSON(pair), "application/json"}});
  auto a = NewAgent();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Init()) << Log();
  StandardAgentTestPeer peer(*a);
  // The answer went into the running record before anything started, and
  // the certificate is in use: HTTPS ports.
  EXPECT_EQ(peer.Cfg().AgentHostName, "h.example");
  EXPECT_EQ(peer.Cfg().CertPEM, "cert.pem");
  // The store opened where the answer put it.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/moved/cachedb/cairn.db"));
  // The agent information went up once before the configuration request.
  const auto reqs = fake_.Requests();
  // Stops the test before the indexes below could run past the end. More than three requests are
  // allowed; only the order of the first three is fixed.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v1/orgs/org1/spedras/agent1");
  EXPECT_EQ(reqs[1].path, "/api/v1/orgs/org1/spedras/agent1/configuration");
  EXPECT_EQ(reqs[2].path, "/api/v1/orgs/org1/spedras/agent1/certificate");
  // The answer was applied to the running record itself and then saved, so the record and the file
  // agree. Going through the normal update path would have left each new value as a restart
  // reason.
  EXPECT_TRUE(peer.RestartReasons().empty());
  EXPECT_TRUE((*a)->Cleanup());
}

TEST_F(AgentTest, CleanupClosesTheListenerAndTheStore) {
  Configure([](config::Config& c) {
    c.LegacyEnabled = true;
    c.NoAutoUpdates = true;
  });
  auto a = NewAgent();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Init());
  StandardAgentTestPeer peer(*a);
  EXPECT_TRUE(peer.HasListener());
  EXPECT_TRUE((*a)->Cleanup());
  EXPECT_FALSE(peer.HasListener());
  EXPECT_TRUE((*a)->Cleanup());  // a second time finds everything closed
}

TEST_F(AgentTest, NoProtocolOnlyWarns) {
  Configure([](config::Config& c) { c.NoAutoUpdates = true; });
  auto a = NewAgent();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Init());
  EXPECT_NE(Log().find("NO PROTOCOLS ENABLED"), std::string::npos);
  // Without a certificate port 80 is tried first and binds. It is the default port of http, so the
  // URL shows none.
  EXPECT_NE(Log().find("DASHBOARD AVAILABLE AT http://10.0.0.7/dashboard/"), std::string::npos) << Log();
  EXPECT_TRUE((*a)->Cleanup());
}

// A legacy cache server that is not there stops the whole set at once.
TEST_F(AgentTest, AMissingLegacyServerStopsTheSet) {
  Configure([](config::Config& c) {
    c.LegacyEnabled = true;
    c.NoAutoUpdates = true;
  });
  // The legacy server is started as "node" from the search path, so a path without any programs
  // makes the start fail.
  cloudfake::ScopedEnv path("PATH", "/nonexistent");
  auto a = NewAgent();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Init());
  auto signals = herdly::NewSignalQueue(0);
  // Nothing is ever sent to the signal queue. Run returns only because the failed worker ends the
  // set, so it can be called on the test's own thread.
  auto st = (*a)->Run(herdly::SignalReceiver(signals));
  ASSERT_FALSE(st);
  EXPECT_NE(Log().find("agnt failed to cleanly Execute"), std::string::npos);
  EXPECT_TRUE((*a)->Cleanup());
}

}  // namespace
}  // namespace spedra::agent

namespace spedra::agent {
namespace {

// The legacy cache server is a stub "node" found first in the search path:
// it reports its arguments and working conditions, writes a line too long
// to read whole, and ends at SIGINT.
TEST_F(AgentTest, TheLegacyCacheServerChildIsLoggedAndStopped) {
  Configure([&](config::Config& c) {
    c.LegacyEnabled = true;
    c.NoAutoUpdates = true;
    c.InstallDir = "/opt/spedra";
  });
  const std::string bin = dir_.path() + "/stubbin";
  std::filesystem::create_directories(bin);
  {
    // The inner scope closes the file before it is used: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(bin + "/node");
    // Each line feeds a check below. The trap is set before "ready" is printed, so a SIGINT sent
    // after that word is sure to be handled. `pwd -P` prints the path with links resolved, which
    // is why the expected directory goes through canonical.
    script << "#!/bin/sh\n"
              "echo \"args $1 $2 $3\"\n"
              "echo \"cwd $(pwd -P)\"\n"
              "echo \"to stderr\" >&2\n"
              "head -c 70000 /dev/zero | tr '\\0' x; echo\n"
              "trap 'echo stopping; exit 0' INT\n"
              "echo ready\n"
              "while :; do sleep 0.02; done\n";
  }
  std::filesystem::permissions(bin + "/node", std::filesystem::perms(0755));
  const char* old_path = std::getenv("PATH");
  // The stub's directory comes first so that it is found before any real node. The old path stays
  // behind it because the script needs head, tr and sleep.
  cloudfake::ScopedEnv path("PATH", bin + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin"));

  auto a = NewAgent();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Init());
  auto signals = herdly::NewSignalQueue(0);
  merrors::Status result;
  // Run blocks until the set stops, so it gets a thread of its own. `result` is written there and
  // may be read only after the join.
  std::thread run([&] { result = (*a)->Run(herdly::SignalReceiver(signals)); });
  // Waits at most 500 times 10 ms, about five seconds. A signal sent before the stub is ready
  // could end it before its trap is set, and "stopping" would never be printed.
  for (int i = 0; i < 500 && Log().find("legacy-cache-server: ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGINT)));
  run.join();
  EXPECT_TRUE(result) << result.error().Message() << "\n" << Log();
  EXPECT_TRUE((*a)->Cleanup());

  const std::string log = Log();
  EXPECT_NE(log.find(R"("level":"info","ts")"), std::string::npos);
  EXPECT_NE(log.find("legacy-cache-server: args /opt/spedra/node_modules/.bin/orvane-cache-server -P " + dir_.path() +
                     "/legacy_cache\""),
            std::string::npos)
      << log;
  // It runs in the persist directory, wherever the agent was started.
  EXPECT_NE(log.find("legacy-cache-server: cwd " + std::filesystem::canonical(dir_.path()).string() + "\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"({"level":"error")"), std::string::npos);
  EXPECT_NE(log.find("legacy-cache-server: to stderr"), std::string::npos);
  EXPECT_NE(log.find("legacy-cache-server: stopping"), std::string::npos);
  // The long line comes in two pieces: 65535 bytes, then the rest.
  EXPECT_NE(log.find("legacy-cache-server: " + std::string(65535, 'x') + "\""), std::string::npos);
  // 70000 less 65535 leaves 4465 characters. The closing quote in the pattern makes sure that the
  // piece ends there.
  EXPECT_NE(log.find("legacy-cache-server: " + std::string(70000 - 65535, 'x') + "\""), std::string::npos);
}

}  // namespace
}  // namespace spedra::agent

namespace spedra::agent {
namespace {

// A real-time notification makes the running agent poll its configuration;
// the change waits for a restart and shows as a restart reason.
TEST_F(AgentTest, ANotificationStartsAPollThatReportsRestartReasons) {
  WriteCertificate();
  Configure([&](config::Config& c) {
    c.VersaEnabled = true;
    c.NoAutoUpdates = true;
    c.CertPEM = "cert.pem";
    c.KeyPEM = "key.pem";
    c.AgentHostName = "oldhost";
  });
  pubnubfake::FakePubNub pubnub;
  pubnub.SetHold(std::chrono::milliseconds(200));
  fake_.Script("POST", "/api/v1/orgs/org1/spedras/agent1/refresh_channel_access",
               {{200,
                 R"({"access_key":"ak","subscribe_key":"sk","ttl_minutes":60,)"
                 R"("channels":{"version":"ver","config":"cfg","org_commits":"oc","jwt_public_key":"jwk"}})",
                 "application/json"}});
  // The token and the upstream endpoint repeat what the agent already has, so the host name is the
  // only difference and the list of reasons has exactly one entry.
  fake_.Script("GET", "/api/v1/orgs/org1/spedras/agent1/configuration",
               {{200,
                 R"({"enabled":true,"org_token":"auth1","hostname":"newhost","upstream_versa_endpoint":")" +
                     fake_.URL() + R"("})",
                 "application/json"}});

  Overrides ov;
  ov.LoggerOut = log_;
  Options o = TestOptions();
  o.PubNubOrigin = pubnub.Origin();
  // Goes through the real client constructor and changes one setting of the configuration it is
  // handed, so the notification workers run their real code against the fake.
  o.NewPubNubClient = [](mpubnub::Config pc) {
    pc.InsecureSkipVerify = true;  // the fake's certificate is its own
    return mpubnub::NewPubNub(std::move(pc));
  };
  auto a = StandardAgent::New(master_, dir_.path(), "", nullptr, 0, 0, ov, o);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE((*a)->Init());
  StandardAgentTestPeer peer(*a);
  auto signals = herdly::NewSignalQueue(0);
  merrors::Status result;
  std::thread run([&] { result = (*a)->Run(herdly::SignalReceiver(signals)); });

  // Publishing waits until the fake holds a request from the agent, so that there is a subscriber
  // to receive the message.
  ASSERT_TRUE(pubnub.WaitForHeld(1, std::chrono::seconds(20))) << Log();
  // "cfg" is the channel that the scripted refresh_channel_access answer names for configuration
  // news.
  pubnub.Publish("cfg", {{"action", "update_config"}});
  // The reasons are read from the file, which is written a moment before
  // the saved copy is published and the decision is logged: wait for all.
  for (int i = 0; i < 1000 && (peer.RestartReasons().empty() || peer.SavedCfg()->AgentHostName != "newhost" ||
                               Log().find("restart needed; will wait for maintenance window") == std::string::npos);
       ++i) {
    // With 1000 rounds the wait is limited to roughly ten seconds; after that the checks below
    // report what did not arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(peer.RestartReasons(), std::vector<std::string>{"AgentHostName changed from oldhost to newhost"});
  EXPECT_NE(Log().find("restart needed; will wait for maintenance window"), std::string::npos);
  EXPECT_EQ(peer.SavedCfg()->AgentHostName, "newhost");
  EXPECT_EQ(peer.Cfg().AgentHostName, "oldhost");

  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGINT)));
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_TRUE((*a)->Cleanup());
}

}  // namespace
}  // namespace spedra::agent

namespace spedra::agent {
namespace {

// The start status goes out only with analytics opted in and not switched
// off; otherwise not even the address lookup happens.
TEST_F(AgentTest, TheStartStatusNeedsTheOptIn) {
  struct Case {
    bool opt_in;
    // No case has the opt-in together with a switch that is off. The first and third lack the
    // opt-in; the second has it but is disabled. Each must therefore send nothing.
    std::optional<std::string> disable;
  } cases[] = {{false, std::nullopt}, {true, "true"}, {false, "false"}};
  for (const auto& c : cases) {
    Configure([&](config::Config& cfg) { cfg.ZDXOptIn = c.opt_in; });
    // Replaces the "true" from SetUp for one round only, so that the first and third cases are
    // held back by the opt-in and not by the switch.
    cloudfake::ScopedEnv env("SPEDRA_ZDX_DISABLE", c.disable);
    int lookups = 0;
    Options o = TestOptions();
    // The status would need the local address, so counting these lookups shows whether the agent
    // got as far as preparing one. The counter starts again at zero for every case.
    o.OurIPToReachURL = [&lookups](std::string_view, mtime::Duration) -> merrors::Result<std::string> {
      ++lookups;
      return "10.0.0.7";
    };
    auto a = StandardAgent::New(master_, dir_.path(), "", nullptr, 0, 0, std::nullopt, o);
    ASSERT_TRUE(a);
    // Called directly on an agent that has only been through New. Init looks up the address for
    // its own purposes and would spoil the count.
    StandardAgentTestPeer(*a).ZdxSendAgentStatus("start");
    EXPECT_EQ(lookups, 0) << c.opt_in;
  }
}

}  // namespace
}  // namespace spedra::agent
