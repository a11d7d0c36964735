/*
 * Runs the token routes end to end: a service built by the fixture answers real requests, while a
 * loopback HTTP server plays the core service that judges Bearer tokens. The account file is
 * written in SetUp because the routes read it once, when Make builds the service. Keys are
 * generated inside the tests and handed to Make, so a returned token can be checked against the
 * public half of the key that should have signed it. Refusals are told apart by their log lines
 * where the answers themselves are identical.
 */
#include <httplib.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/auth/jwt.h"
#include "internal/auth/keys.h"
#include "internal/httpservice/service.h"
#include "internal/httpservice/service_fixture.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/client.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtime/time.h"

namespace spedra::httpservice {
namespace {

using testing::Answer;
using testing::BasicHeader;
using testing::ServiceFixture;

// Takes over the caller's reference; EVP_PKEY_free runs when the last holder lets go, so a test
// can give the key to a service and still derive the public half from it later.
auth::PrivateKey Own(EVP_PKEY* key) { return auth::PrivateKey(key, EVP_PKEY_free); }

// Cuts at each dot and keeps empty parts, so "a..b" gives three parts and a string without a dot
// gives one. A signed JWT must give exactly three.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    // On the last part dot is npos, and the huge count that results is clamped by substr to the
    // rest of the string.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The core authentication service: "Bearer good" belongs to the org.
class FakeCore {
 public:
  // The port is bound before the thread starts, so URL() is right as soon as the constructor
  // returns, and the wait keeps a test from calling before the server listens.
  FakeCore() {
    server_.Get(R"(/core/api/orgs/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      // The comparison is case-sensitive, so the test that sends "BEARER good" succeeds only if
      // the service writes the scheme as "Bearer" on its own call.
      if (req.get_header_value("Authorization") == "Bearer good") {
        res.set_header("sc-token-expires-in", "3600");
        res.set_content("", "text/plain");
      } else {
        res.status = 401;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCore() {
    // Stopping makes listen_after_bind return, which lets the join finish; the thread must be
    // joined before server_ and thread_ are destroyed.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/core/"; }
  // Counts accepted and refused checks alike. Atomic because the server's threads write it while
  // the test thread reads it.
  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class TokenRoutesTest : public ::testing::Test, public ServiceFixture {
 protected:
  void SetUp() override {
    localaccounts::Accounts accounts;
    // A reference into accounts, so the password and rank set through it are part of what Write
    // stores.
    localaccounts::Account& a = accounts.GetOrAdd("tester");
    ASSERT_TRUE(a.SetPassword("pw"));
    a.Rank = 7;
    ASSERT_TRUE(accounts.Write(mfilepath::Join({dir.path(), "accounts.cfg"})));
  }
  // May be called more than once in a test; each service reads the same account file but signs
  // with the key given here.
  std::shared_ptr<Standard> Make(auth::PrivateKey key) {
    record->CoreURL = core.URL();
    record->OrgID = "org-1";
    Config cfg;
    cfg.TestBuild = true;
    cfg.LocalJWTPrivateKey = std::move(key);
    mhttp::ClientConfig cc;
    // A single attempt, since a repeated call would raise core.hits above the number of checks the
    // service made.
    cc.Attempts = 1;
    cc.Timeout = mtime::Duration(std::chrono::seconds(5));
    cfg.DefaultClient = mhttp::NewClient(mhttp::Context(), cc);
    return Build(std::move(cfg));
  }

  FakeCore core;
};

TEST_F(TokenRoutesTest, AgentTokensVerifyWithTheLocalKey) {
  struct Case {
    std::string alg;
    auth::PrivateKey key;
    size_t signature_bytes;
  };
  std::vector<Case> cases;
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  cases.push_back({"RS256", Own(EVP_RSA_gen(2048)), 256});
  // P-256 gives r and s of 32 bytes each, 64 in all, while a DER signature varies in length.
  cases.push_back({"ES256", Own(EVP_EC_gen("P-256")), 64});  // raw r||s, not DER
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    auto svc = Make(c.key);
    Answer a = Do(*svc, "GET", "/api/agent-jwt", {{"Authorization", BasicHeader("tester", "pw")}});
    ASSERT_EQ(a.code, 200) << a.body;
    auto body = nlohmann::json::parse(a.body);
    const std::string jwt = body["jwt"];
    // Compared as text because parsing would hide the member order and the closing newline.
    EXPECT_EQ(a.body, "{\"version\":\"1\",\"jwt\":\"" + jwt + "\"}\n");
    EXPECT_EQ(a.header.Get("X-Agent-Jwt"), jwt);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");

    auto pub = auth::PublicOf(c.key);
    ASSERT_TRUE(pub);
    auto claims = auth::VerifyJWT(jwt, pub->get());
    ASSERT_TRUE(claims) << claims.error().Message();
    EXPECT_EQ((*claims)["login"], "tester");
    EXPECT_EQ((*claims)["admin"], false);
    EXPECT_EQ((*claims)["rank"], 7);
    const int64_t exp = (*claims)["exp"];
    // Seven days are 7 * 24 * 3600 = 604800 seconds; the 5 seconds of slack cover the time the
    // request takes and rounding to whole seconds.
    EXPECT_NEAR(static_cast<double>(exp - mtime::Now().Unix()), 604800.0, 5.0);
    auto parts = Split(jwt);
    ASSERT_EQ(parts.size(), 3u);
    auto header = nlohmann::json::parse(*mbase64::RawURLDecode(parts[0]));
    EXPECT_EQ(header["alg"], c.alg);
    EXPECT_EQ(header["typ"], "JWT");
    EXPECT_EQ(mbase64::RawURLDecode(parts[2])->size(), c.signature_bytes);
  }
}

TEST_F(TokenRoutesTest, AgentTokenRefusals) {
  auto svc = Make(Own(EVP_EC_gen("P-256")));
  const std::string denied = "{\"version\":\"1\",\"error\":\"Denied\"}\n";
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {},
           {{"Authorization", BasicHeader("tester", "wrong")}},
           {{"Authorization", BasicHeader("nobody", "pw")}},
       }) {
    Answer a = Do(*svc, "GET", "/api/agent-jwt", headers);
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, denied);
    EXPECT_FALSE(a.header.Has("X-Agent-Jwt"));
  }
  // One line per message shows that each of the three requests failed for its own reason; two
  // failing alike would give counts of 2 and 0.
  for (const char* msg :
       {"agent-jwt request failed; basic auth parse failed", "agent-jwt request failed; password check failed",
        "agent-jwt request failed; no such account"}) {
    EXPECT_EQ(LogLines(msg).size(), 1u) << msg;
  }
  // A key of no usable type refuses too.
  auto keyless = Make(nullptr);
  // The credentials are valid here, so the refusal comes from the signing step and not from the
  // password check.
  EXPECT_EQ(Do(*keyless, "GET", "/api/agent-jwt", {{"Authorization", BasicHeader("tester", "pw")}}).body, denied);
  EXPECT_EQ(LogLines("agent-jwt request failed; generating jwt failed").size(), 1u);
}

TEST_F(TokenRoutesTest, ProtectedBearerTokensForConfirmedBearers) {
  auth::PrivateKey key = Own(EVP_RSA_gen(2048));
  auto svc = Make(key);
  Answer a = Do(*svc, "GET", "/api/v1/projects/p1/get_token", {{"Authorization", "BEARER good"}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(a.body);
  const std::string bearer = body["protected_bearer_token"];
  ASSERT_EQ(bearer.rfind("OrvaneProtectedBearer ", 0), 0u);
  const int64_t expires_in = body["expires_in"];
  EXPECT_LE(expires_in, 86400);
  EXPECT_GE(expires_in, 86390);
  // If the key were the first member or missing, the two positions would not differ by one; when
  // both searches fail, npos is compared with 0.
  EXPECT_EQ(a.body.find("\"expires_in\""), a.body.find(",\"expires_in\"") + 1);  // after the token
  auto pub = auth::PublicOf(key);
  // The prefix is 21 letters and a space, so the JWT starts at offset 22; a changed prefix needs a
  // changed offset.
  auto claims = auth::VerifyJWT(bearer.substr(22), pub->get());
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ((*claims)["login"], "testbuild");
  EXPECT_EQ(claims->size(), 2u);   // exp and login; no project
  EXPECT_EQ(core.hits.load(), 1);  // validated once for the request
}

TEST_F(TokenRoutesTest, GetTokenRefusals) {
  auto svc = Make(Own(EVP_EC_gen("P-256")));
  struct Case {
    std::string authorization;
    int code;
    std::string body;
  };
  // The first three are refused for the shape of the header alone; a bare "Bearer" fails because
  // the space after it is missing. The last is well formed and is refused by the core service.
  const std::vector<Case> cases = {
      {"", 400, "Authorization header should start with 'Bearer '"},
      {"Bearer", 400, "Authorization header should start with 'Bearer '"},
      {"Token abc", 400, "Authorization header should start with 'Bearer '"},
      {"Bearer bad", 401, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty string stands for a request without the header, not for an empty header value.
    if (!c.authorization.empty()) headers.push_back({"Authorization", c.authorization});
    Answer a = Do(*svc, "GET", "/api/v1/projects/p1/get_token", headers);
    EXPECT_EQ(a.code, c.code) << c.authorization;
    EXPECT_EQ(a.body, c.body) << c.authorization;
  }
  EXPECT_EQ(core.hits.load(), 1);                     // only "Bearer bad" reached the core service
  EXPECT_EQ(LogLines("meta in request").size(), 0u);  // refusals are not the agent's own answers
}

}  // namespace
}  // namespace spedra::httpservice
