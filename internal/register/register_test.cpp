/*
 * Runs Handle against a scripted HTTP service and a configuration in a temporary directory. The
 * fixture loads a record, points it at the service and scripts a successful registration, so a
 * test adds just the configuration and certificate answers it needs. Checks then look at the
 * returned record, the requests the service received and, for saves, the file loaded again. Every
 * call passes 0 seconds between attempts, so polling does not slow the tests.
 */
#include "internal/register/register.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/config/file_update.h"
#include "internal/configupdater/test_util.h"
#include "tests/cloudfake/fake_service.h"

namespace spedra::register_ {
namespace {

namespace t = configupdater::testing;

constexpr char kRegisterPath[] = "/api/v1/spedra/register";
// The ids in this path and the next are those of kRegistration: the polls reach the scripted
// answers only if Handle has put the answered ids into its copy first.
constexpr char kConfigPath[] = "/api/v1/orgs/org9/spedras/uuid9/configuration";
constexpr char kCertPath[] = "/api/v1/orgs/org9/spedras/uuid9/certificate";
constexpr char kRegistration[] = R"({"uuid":"uuid9","agent_name":"name9","org_id":"org9","org_token":"orgtok"})";

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::GetConfigAs(dir_.path(), config::DefaultFileName(), false);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg_ = *loaded;
    cfg_->ZOQServiceURL = fake_.URL();
    cfg_->ZOQServiceAttempts = 1;
    // The port and CertPEM start non-empty so that the first test can see Handle reset them in its
    // copy and leave the caller's CertPEM alone.
    cfg_->LastUsedHTTPPort = 8080;
    cfg_->CertPEM = "old.pem";
    fake_.Script("PUT", kRegisterPath, {{200, kRegistration, "application/json"}});
  }

  // Members are destroyed in reverse order, so the directory outlives the service and the test's
  // hold on the record.
  t::TempDir dir_;
  cloudfake::FakeService fake_;
  config::ConfigPtr cfg_;
};

TEST_F(RegisterTest, AnInviteTokenGivesANewSavedIdentity) {
  const t::Base64Pair pair = t::NewBase64Pair();
  fake_.Script("GET", kConfigPath, {{200, R"({"enabled":true,"org_token":"orgtok"})", "application/json"}});
  fake_.Script("GET", kCertPath, {{200, t::CertificateJSON(pair), "application/json"}});

  auto got = Handle(*cfg_, "versa:invite-1", t::TestInstrm(), 3, 0);
  ASSERT_TRUE(got) << got.error().Message();
  const config::Config& c = **got;
  EXPECT_TRUE(c.VersaEnabled);
  EXPECT_EQ(c.AgentID, "uuid9");
  EXPECT_EQ(c.AgentName, "name9");
  EXPECT_EQ(c.OrgID, "org9");
  EXPECT_EQ(c.AgentAuth, "orgtok");
  EXPECT_EQ(c.LastUsedHTTPPort, 0);
  // The field holds a file name here, not the PEM text; the end of the test looks for key.pem in
  // the same directory.
  EXPECT_EQ(c.CertPEM, "cert.pem");
  // The caller's record is untouched.
  EXPECT_EQ(cfg_->AgentID, "");
  EXPECT_EQ(cfg_->CertPEM, "old.pem");

  const auto reg = fake_.RequestsTo(kRegisterPath);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].Header("Authorization"), "OrvaneInviteToken invite-1");
  EXPECT_EQ(reg[0].Header("Content-Type"), "application/json");
  // One round was enough: the certificate came.
  ASSERT_EQ(fake_.RequestsTo(kConfigPath).size(), 1u);
  // The poll carries the token from the registration answer, no longer the invite, so the header
  // must be built anew after the register request.
  EXPECT_EQ(fake_.RequestsTo(kConfigPath)[0].Header("Authorization"), "orgtok");

  // The new identity is in the file.
  auto reloaded = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->AgentID, "uuid9");
  EXPECT_EQ((*reloaded)->CertPEM, "cert.pem");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/key.pem"));
}

// The registration's saves carry what it changed onto the file as it is
// then: a field another writer saved after the caller loaded its record
// stays.
TEST_F(RegisterTest, TheSavesKeepWhatAnotherWriterSaved) {
  fake_.Script("GET", kConfigPath, {{200, R"({"enabled":true,"org_token":"orgtok"})", "application/json"}});
  fake_.Script("GET", kCertPath, {{404, "none"}});
  // This edit reaches the file but not cfg_, which SetUp loaded earlier. Handle's copy therefore
  // holds the old LastUsedIP and HTTPProxy, and a save that wrote the whole copy would fail the
  // last two expectations.
  auto edited = config::UpdateFile(dir_.path(), config::DefaultFileName(), [](config::Config& c) {
    c.LastUsedIP = "10.1.1.1";
    c.HTTPProxy = "http://proxy.test:3128";
    return merrors::Status();
  });
  ASSERT_TRUE(edited);
  auto got = Handle(*cfg_, "versa:x", t::TestInstrm(), 1, 0);
  ASSERT_TRUE(got) << got.error().Message();
  auto file = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(file);
  // The identity is saved although the only round brought no certificate: the configuration answer
  // is enough for the save.
  EXPECT_EQ((*file)->AgentID, "uuid9");
  EXPECT_EQ((*file)->AgentAuth, "orgtok");
  EXPECT_TRUE((*file)->VersaEnabled);
  EXPECT_EQ((*file)->LastUsedIP, "10.1.1.1");
  EXPECT_EQ((*file)->HTTPProxy, "http://proxy.test:3128");
}

// CertPEM stays empty in each round, so the loop runs its full 3 attempts and both paths are asked
// 3 times.
TEST_F(RegisterTest, WithoutACertificateEveryAttemptPolls) {
  fake_.Script("GET", kConfigPath, {{200, R"({"enabled":true})", "application/json"}});
  fake_.Script("GET", kCertPath, {{404, "none"}});
  auto got = Handle(*cfg_, "versa:x", t::TestInstrm(), 3, 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->AgentID, "uuid9");
  EXPECT_EQ(fake_.RequestsTo(kConfigPath).size(), 3u);
  EXPECT_EQ(fake_.RequestsTo(kCertPath).size(), 3u);
}

TEST_F(RegisterTest, ZeroAttemptsFetchNoConfiguration) {
  auto got = Handle(*cfg_, "versa:x", t::TestInstrm(), 0, 0);
  ASSERT_TRUE(got);
  // The single request is the registration itself, which does not count as one of the attempts.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

TEST_F(RegisterTest, TokenForms) {
  struct Case {
    std::string token;
    std::string agent_auth;
    std::string want_error;  // empty: registers
    std::string want_authorization;
  } cases[] = {
      {"versa:a:b", "", "", "OrvaneInviteToken a:b"},
      {"versa", "", "", "OrvaneInviteToken "},
      {"versa:a", "existing", "", "existing"},
      {"pxmv2:a", "", "unknown registration type \"pxmv2\"", ""},
      {"legacy", "", "unknown registration type \"legacy\"", ""},
  };
  // Zero attempts limit a case to the register request: exactly 1 when the token is accepted, 0
  // when its type is refused, since that happens before a client exists.
  for (const auto& c : cases) {
    // Request counts start again for each case, while the cases still rely on the registration
    // answer scripted in SetUp.
    fake_.Clear();
    // cfg_ is shared by the cases, so AgentAuth is set every time; otherwise "existing" would
    // carry over into the next ones.
    cfg_->AgentAuth = c.agent_auth;
    auto got = Handle(*cfg_, c.token, t::TestInstrm(), 0, 0);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error().Message(), c.want_error);
      EXPECT_EQ(fake_.RequestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(got) << c.token << ": " << got.error().Message();
    const auto reg = fake_.RequestsTo(kRegisterPath);
    ASSERT_EQ(reg.size(), 1u) << c.token;
    // cpp-httplib drops a header whose value is empty after trimming, so
    // "OrvaneInviteToken " shows trimmed.
    std::string want = c.want_authorization;
    while (!want.empty() && want.back() == ' ') want.pop_back();
    EXPECT_EQ(reg[0].Header("Authorization"), want) << c.token;
  }
}

// An environment's endpoints end in "/"; every request path still joins the
// base with one "/".
TEST_F(RegisterTest, ABaseURLWithTrailingSlashesJoinsWithOneSlash) {
  fake_.Script("GET", kConfigPath, {{200, R"({"enabled":true})", "application/json"}});
  fake_.Script("GET", kCertPath, {{404, "none"}});
  // The bases end in 0, 1 and 2 slashes and must all lead to the same three requests.
  for (const std::string suffix : {"", "/", "//"}) {
    fake_.Clear();
    cfg_->ZOQServiceURL = fake_.URL() + suffix;
    auto got = Handle(*cfg_, "versa:x", t::TestInstrm(), 1, 0);
    ASSERT_TRUE(got) << suffix << ": " << got.error().Message();
    std::vector<std::string> paths;
    // Comparing the whole list also fixes the order: register, configuration, certificate.
    for (const auto& r : fake_.Requests()) paths.push_back(r.method + " " + r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"PUT " + std::string(kRegisterPath), "GET " + std::string(kConfigPath),
                                               "GET " + std::string(kCertPath)}))
        << "base URL with " << suffix;
  }
}

TEST_F(RegisterTest, AFailedRegistrationIsAnError) {
  fake_.Script("PUT", kRegisterPath, {{403, "denied"}});
  auto got = Handle(*cfg_, "versa:x", t::TestInstrm(), 3, 0);
  ASSERT_FALSE(got);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with the prefix.
  EXPECT_EQ(got.error().Message().rfind("unable to register with invite: ", 0), 0u) << got.error().Message();
  // The 3 attempts apply to polling alone: a refused registration returns before the loop.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

}  // namespace
}  // namespace spedra::register_
