/*
 * Runs the updater against a scripted fake service and checks the outcome through the requests it
 * received, the configuration record and the captured log text. The fixture's record plays two
 * parts: it supplies the IDs for the request paths and it is what the callback changes. Replies
 * have to be scripted before the update starts, and the call counter adds up over all updaters
 * built within one test.
 */
#include "internal/configupdater/config_updater.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/configupdater/test_util.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"

namespace spedra::configupdater {
namespace {

using testing::Base64Pair;
using testing::TempDir;

// Both paths contain the IDs that SetUp assigns; changing them in one place only would leave the
// scripted replies unmatched.
constexpr char kConfigPath[] = "/api/v1/orgs/org1/spedras/agent1/configuration";
constexpr char kCertPath[] = "/api/v1/orgs/org1/spedras/agent1/certificate";

class ConfigUpdaterTest : public ::testing::Test {
 protected:
  // VersaEnabled starts as true so that a later false can only come from an applied answer. The
  // first assertion catches a temporary directory that could not be created, which leaves the path
  // empty.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto loaded = config::GetConfigAs(dir_.path(), config::DefaultFileName(), false);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg_ = *loaded;
    cfg_->AgentID = "agent1";
    cfg_->OrgID = "org1";
    cfg_->VersaEnabled = true;
  }

  // Builds a new client and updater on each call. The callback applies the changes at once and
  // captures the fixture, so the updater must not outlive the test. An empty auth stands for a
  // client without a token.
  std::shared_ptr<ConfigUpdater> Updater(int type, const std::string& auth = "token1") {
    auto client = cloudfake::NewServiceClient(fake_.URL(), [auth] { return auth; });
    return NewStandardConfigUpdater({testing::TestInstrm(mlog::NewTestLogger(&log_)), cfg_, client,
                                     [this](const ApplyFunc& apply, const std::string& version) {
                                       ++calls_;
                                       version_ = version;
                                       apply(*cfg_);
                                     },
                                     type});
  }

  // Declared first and so destroyed last: the directory is removed after the other members are
  // gone.
  TempDir dir_;
  cloudfake::FakeService fake_;
  config::ConfigPtr cfg_;
  // The test logger writes here through a pointer, so tests can search it right after an update.
  std::string log_;
  int calls_ = 0;
  std::string version_;
};

// Mixes the accepted forms on purpose: durations as text ("20m") and as a nanosecond count
// (7200000000000 is 7200 seconds, or 2h), and one member name in capitals.
constexpr char kFullAnswer[] = R"({
  "enabled": true, "org_token": "tok2", "jwt_public_key": "", "cache_directory": "cache2",
  "upstream_versa_endpoint": "https://versa.example.invalid", "metric_report_interval": "20m",
  "config_query_interval": 7200000000000, "hostname": "host.example", "latest_version": "v9.9.9",
  "IP_ADDRESS": "10.1.2.3", "port": 8443, "port_protobuf": 18443,
  "maintenance_period": {"utc_start_time": "04:30", "duration_ns": "2h"}})";

TEST_F(ConfigUpdaterTest, VersaUpdateAppliesTheAnswerAndStoresTheCertificate) {
  const Base64Pair pair = testing::NewBase64Pair();
  // The helper returns empty texts when generation fails; stopping here keeps that from looking
  // like an updater failure.
  ASSERT_FALSE(pair.key.empty());
  fake_.Script("GET", kConfigPath, {{200, kFullAnswer, "application/json"}});
  fake_.Script("GET", kCertPath, {{200, testing::CertificateJSON(pair), "application/json"}});

  EXPECT_TRUE(Updater(VersaAgent)->Update());
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(version_, "v9.9.9");
  EXPECT_TRUE(cfg_->VersaEnabled);
  EXPECT_EQ(cfg_->AgentAuth, "tok2");
  EXPECT_EQ(cfg_->IP, "10.1.2.3");  // a member name matches regardless of case
  EXPECT_EQ(cfg_->HTTPPort, 8443);
  EXPECT_EQ(cfg_->ProtobufPort, 18443);
  EXPECT_EQ(cfg_->CacheDir, "cache2");
  EXPECT_EQ(cfg_->VersaURL, "https://versa.example.invalid");
  EXPECT_EQ(cfg_->MetricReportInterval.String(), "20m0s");
  EXPECT_EQ(cfg_->ConfigQueryInterval.String(), "2h0m0s");
  EXPECT_EQ(cfg_->AgentHostName, "host.example");
  EXPECT_EQ(cfg_->MaintenanceStart.String(), "04:30");
  EXPECT_EQ(cfg_->MaintenanceDuration.String(), "2h0m0s");
  // The record holds bare file names, while the files themselves lie in the directory the record
  // was loaded from.
  EXPECT_EQ(cfg_->CertPEM, "cert.pem");
  EXPECT_EQ(cfg_->KeyPEM, "key.pem");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/cert.pem"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/key.pem"));
  // Loading the pair back through the record shows that the written files can be used, not just
  // that they exist.
  auto cert = cfg_->Certificate();
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_TRUE(cert->has_value());
  // Both requests carried the client's Authorization.
  for (const auto& r : fake_.Requests()) EXPECT_EQ(r.Header("Authorization"), "token1");
}

// Starts from non-empty settings, so the zero and empty results prove overwriting. The 404 for the
// certificate causes two log entries, one for the fetch and one for saving an empty pair, yet the
// update still returns true.
TEST_F(ConfigUpdaterTest, AnEmptyAnswerEmptiesEverySetting) {
  cfg_->HTTPPort = 8080;
  cfg_->CacheDir = "/somewhere";
  fake_.Script("GET", kConfigPath, {{200, "{}", "application/json"}});
  fake_.Script("GET", kCertPath, {{404, "no"}});
  EXPECT_TRUE(Updater(VersaAgent)->Update());
  EXPECT_FALSE(cfg_->VersaEnabled);
  EXPECT_EQ(cfg_->HTTPPort, 0);
  EXPECT_EQ(cfg_->CacheDir, "");
  // Normalize raised the intervals to their defaults.
  EXPECT_EQ(cfg_->MetricReportInterval.String(), "10m0s");
  EXPECT_EQ(cfg_->MaintenanceDuration.String(), "1h0m0s");
  EXPECT_NE(log_.find("could not retrieve certificate from service"), std::string::npos);
  EXPECT_NE(log_.find("certificate or certKey is empty"), std::string::npos);
  EXPECT_NE(log_.find("no certificate [yet]; will repoll service for certificate in 24h0m0s"), std::string::npos);
}

// A key that does not belong to the certificate must never replace a
// working pair.
TEST_F(ConfigUpdaterTest, AMismatchedPairIsNotWritten) {
  // Each half is valid by itself, so only the comparison of key and certificate can reject the
  // mix. The update returns true because a failed save is just logged.
  const Base64Pair a = testing::NewBase64Pair();
  const Base64Pair b = testing::NewBase64Pair();
  fake_.Script("GET", kConfigPath, {{200, R"({"enabled":true})", "application/json"}});
  fake_.Script("GET", kCertPath, {{200, testing::CertificateJSON({a.certificate, b.key}), "application/json"}});
  EXPECT_TRUE(Updater(VersaAgent)->Update());
  EXPECT_EQ(cfg_->CertPEM, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/cert.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/key.pem"));
  EXPECT_NE(log_.find("could not save updated certificate to disk"), std::string::npos);
}

// The empty request list shows that nothing was fetched, and the missing log text that no empty
// pair was passed on for saving.
TEST_F(ConfigUpdaterTest, IgnoreVersaGeneratedCertSkipsTheCertificate) {
  cfg_->IgnoreVersaGeneratedCert = true;
  fake_.Script("GET", kConfigPath, {{200, R"({"enabled":true})", "application/json"}});
  EXPECT_TRUE(Updater(VersaAgent)->Update());
  EXPECT_TRUE(fake_.RequestsTo(kCertPath).empty());
  EXPECT_EQ(log_.find("certificate or certKey is empty"), std::string::npos);
}

// Each row fails at a different stage: the HTTP status, the JSON syntax, the member's type and,
// before sending, the absent Authorization value. No certificate request may follow any of them.
TEST_F(ConfigUpdaterTest, FailuresGiveFalseWithoutTheCallback) {
  struct Case {
    const char* name;
    std::vector<cloudfake::Reply> replies;
    std::string auth;
  } cases[] = {
      {"status", {{403, "no"}}, "token1"},
      {"not json", {{200, "{", "application/json"}}, "token1"},
      {"wrong type", {{200, R"({"port":"eighty"})", "application/json"}}, "token1"},
      {"no authorization", {{200, "{}", "application/json"}}, ""},
  };
  for (auto& c : cases) {
    // Drops the previous row's requests and replies; with the log cleared too, each row is judged
    // by its own traces.
    fake_.Clear();
    log_.clear();
    fake_.Script("GET", kConfigPath, c.replies);
    EXPECT_FALSE(Updater(VersaAgent, c.auth)->Update()) << c.name;
    EXPECT_EQ(calls_, 0) << c.name;
    EXPECT_NE(log_.find("could not retrieve updated config"), std::string::npos) << c.name;
    EXPECT_TRUE(fake_.RequestsTo(kCertPath).empty()) << c.name;
  }
  // The log now holds only the last row's lines, so the "no authorization" row has to stay last.
  EXPECT_NE(log_.find("failed request due to no Authorization header value"), std::string::npos);
}

// The preset port of 1234 must survive, since this agent type changes the key and leaves the other
// settings from the answer alone. A count of one request rules out a configuration or certificate
// fetch.
TEST_F(ConfigUpdaterTest, PXMV2UpdateFetchesOnlyTheKey) {
  fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":"KEY"})", "application/json"}});
  cfg_->HTTPPort = 1234;
  // No Authorization needed.
  EXPECT_TRUE(Updater(PXMV2Agent, "")->Update());
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(version_, "");
  EXPECT_EQ(cfg_->JWTPublicKey, "KEY");
  EXPECT_EQ(cfg_->HTTPPort, 1234);
  EXPECT_EQ(fake_.RequestCount(), 1u);

  fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{500, ""}});
  EXPECT_FALSE(Updater(PXMV2Agent)->Update());
  EXPECT_NE(log_.find("could not retrieve JWT public key"), std::string::npos);
}

TEST_F(ConfigUpdaterTest, UnknownTypeAndRunAndSpecificCallback) {
  EXPECT_FALSE(Updater(7)->Update());
  EXPECT_NE(log_.find("agent type for config updater does not exist"), std::string::npos);
  EXPECT_NE(log_.find("\"agentType\":7"), std::string::npos);
  EXPECT_NE(log_.find("\"component\":\"standardconfigupdater\""), std::string::npos);

  fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":"K2"})", "application/json"}});
  auto u = Updater(PXMV2Agent);
  // Nothing is put into the queue: Run returns by itself after one pass, without waiting for a
  // signal.
  auto signals = herdly::NewSignalQueue(1);
  EXPECT_TRUE(u->Init());
  EXPECT_TRUE(u->Run(herdly::SignalReceiver(signals)));
  EXPECT_EQ(calls_, 1);
  int specific = 0;
  // The given callback replaces the configured one for this call, so calls_ stays at 1. It ignores
  // the apply function, which leaves the record unchanged.
  EXPECT_TRUE(u->UpdateWithSpecificCallback([&](const ApplyFunc&, const std::string&) { ++specific; }));
  EXPECT_EQ(specific, 1);
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(u->Cleanup());
}

}  // namespace
}  // namespace spedra::configupdater
