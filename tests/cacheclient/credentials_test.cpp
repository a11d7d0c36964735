// The credentials of the cache commands as a user meets them: the real
// executable on a pseudo-terminal typing its password, the HTTPS fakes of
// the core authentication and product services, the agent's own token
// routes (a test-build HTTPS front end), and a Protobuf service that only
// records the credential of its auth request.
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cmd/orvane-spedra/process_test_util.h"
#include "internal/auth/jwt.h"
#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/httpservice/service.h"
#include "internal/localaccounts/accounts.h"
#include "internal/metrics/help_map.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/mnet/tls_listener.h"
#include "pkg/pb/wire.h"
#include "tests/cacheclient/https_fake.h"

namespace spedra::cacheclient_test {
namespace {

using orvane_spedra::testing::Exec;
using orvane_spedra::testing::Invocation;
using orvane_spedra::testing::Outcome;
using orvane_spedra::testing::TempDir;
using ::testing::HasSubstr;

const std::string kPtyRun = std::string(ORVANE_SPEDRA_GOLDEN_DIR) + "/pty_run.py";
constexpr const char* kNoAuthRequest = "<no auth request>";

// A Protobuf service that records the token of each connection's auth
// request and refuses it, so that every command ends right there.
class AuthRecorder {
 public:
  AuthRecorder() {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    addr_ = "127.0.0.1:" + std::to_string(listener_->Addr()->port);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        Serve(**c);
      }
    });
  }
  ~AuthRecorder() {
    (void)listener_->Close();
    thread_.join();
  }
  const std::string& Addr() const { return addr_; }
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  void Serve(mnet::Conn& conn) {
    conn.SetDeadline(mnet::Conn::After(std::chrono::seconds(30)));
    pb::PreambleBytes preamble{};
    if (!conn.ReadFull(std::span<char>(preamble.data(), preamble.size()))) return;
    const pb::PreambleBytes ok = pb::PreambleAnswer("OK");
    if (!conn.Write(std::string_view(ok.data(), ok.size()))) return;
    auto seg = pb::ReadFrame(conn, 1 << 20);
    if (!seg) return;
    Rpc::AuthRequest req;
    std::string token = pb::UnpackExact(seg->payload(), &req) ? req.token() : kNoAuthRequest;
    {
      std::lock_guard lock(mu_);
      tokens_.push_back(token);
    }
    Rpc::AuthResponse resp;
    resp.set_code(Rpc::AuthResponse::ERROR);
    resp.set_details("recorded");
    if (auto answer = pb::MakeSegment(seg->id(), resp, false)) (void)pb::WriteFrame(conn, *answer);
    (void)conn.Close();
  }

  mnet::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
  std::mutex mu_;  // guards tokens_
  std::vector<std::string> tokens_;
};

// The agent's HTTPS front end of a test build, with the local account
// "tester" (password "pw") and the core service at `core_url`.
class AgentTokenRoutes {
 public:
  explicit AgentTokenRoutes(const std::string& core_url) {
    localaccounts::Accounts accounts;
    EXPECT_TRUE(accounts.GetOrAdd("tester").SetPassword("pw"));
    EXPECT_TRUE(accounts.Write(persist.path() + "/accounts.cfg"));
    auto loaded = config::GetConfigAs(persist.path(), config::DefaultFileName(), false);
    EXPECT_TRUE(loaded);
    config::ConfigPtr record = *loaded;
    record->CoreURL = core_url;
    record->OrgID = "org-1";
    EXPECT_TRUE(HttpsFake::MakeCertificate(persist.path()));
    mnet::TlsServerOptions tls;
    tls.cert_file = persist.path() + "/cert.pem";
    tls.key_file = persist.path() + "/key.pem";
    auto ctx = mnet::TlsContext::NewServer(tls);
    EXPECT_TRUE(ctx);
    auto tcp = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(tcp);
    const int port = (*tcp)->Addr()->port;
    url_ = "https://127.0.0.1:" + std::to_string(port);

    key_ = auth::PrivateKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    auto pub = auth::PublicOf(key_);
    EXPECT_TRUE(pub);
    public_key_ = std::move(*pub);
    httpservice::Config cfg;
    cfg.Scheme = "https";
    cfg.Ports = {port};
    cfg.Instrm = i15n::New("zoq_agent", mlog::NewLogger(std::make_shared<mlog::FdSink>(2), mlog::Level::kError), "", "",
                           metrics::HelpMap());
    cfg.PersistPath = persist.path();
    cfg.AgentCfg = std::make_shared<config::RunningConfig>(*record);
    cfg.CPUMetrics = [] { return int64_t{0}; };
    cfg.TestBuild = true;
    cfg.LocalJWTPrivateKey = key_;
    mhttp::ClientConfig cc;
    cc.Attempts = 1;
    cc.InsecureSkipVerify = true;  // the core fake's own certificate
    cc.Timeout = mtime::Duration(std::chrono::seconds(10));
    cfg.DefaultClient = mhttp::NewClient(mhttp::Context(), cc);
    service_ = httpservice::NewStandardHTTPService(std::move(cfg));
    mnet::ListenerPtr listener = std::make_shared<mnet::TlsListener>(*tcp, *ctx);
    thread_ = std::thread([this, listener] { (void)service_->Serve(listener); });
  }
  ~AgentTokenRoutes() {
    (void)service_->Close();
    thread_.join();
  }
  const std::string& URL() const { return url_; }
  const auth::PublicKey& PublicKey() const { return public_key_; }

 private:
  TempDir persist;
  std::string url_;
  auth::PrivateKey key_;
  auth::PublicKey public_key_;
  std::shared_ptr<httpservice::Standard> service_;
  std::thread thread_;
};

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(services.URL(), "https://127.0.0.1:0") << "the fake did not start";
    services.On("POST", "/v1/core/api/login", [](const Seen& s) {
      if (s.body.find("\"password\":\"pw\"") == std::string::npos) return Reply{401, "{}", {}};
      return Reply{200, R"({"access_token":"acc-1"})", {}};
    });
    services.On("GET", "/svc/api/v1/projects/p1/get_token", [](const Seen&) {
      return Reply{200, R"({"protected_bearer_token":"OrvaneProtectedBearer pt"})", {}};
    });
    // The agent asks the core service whether the bearer belongs to its org.
    services.On("GET", "/v1/core/api/orgs/org-1", [](const Seen& s) {
      if (s.Header("authorization") != "Bearer acc-1") return Reply{401, "", {}};
      return Reply{200, "", {{"sc-token-expires-in", "3600"}}};
    });
  }

  // The command on a terminal that types "pw" at every prompt, in a test
  // build whose staging endpoints are the fakes.
  Outcome OnTerminal(std::vector<std::string> args) {
    Invocation s;
    s.wrapper = {"/usr/bin/python3", kPtyRun, R"(["pw","pw","pw"])"};
    s.args = std::move(args);
    s.test_build = true;
    s.env = {{"ORVANE_SPEDRA_TEST_CORE_URL_STAGING", services.URL()},
             {"ORVANE_SPEDRA_TEST_SERVICE_URL_STAGING", services.URL() + "/svc/"}};
    return Exec(s);
  }

  static size_t Prompts(const std::string& transcript) {
    size_t n = 0;
    for (size_t at = 0; (at = transcript.find("Password: ", at)) != std::string::npos; at += 10) ++n;
    return n;
  }

  HttpsFake services;
  AuthRecorder recorder;
};

TEST_F(Credentials, EachFormPromptsAsNeededAndReachesTheService) {
  const std::string refused = "unexpected return code 1 \"recorded\"; expected OK 0";
  struct Case {
    std::vector<std::string> options;
    std::string token;  // recorded by the service; empty: none connected
    size_t prompts;
    std::string error;  // a part of the transcript
  };
  const std::vector<Case> cases = {
      // Without a credential the first request is the info request itself.
      {{}, kNoAuthRequest, 0, "mismatched message type"},
      {{"--user", "alice"}, "basic:alice:pw", 1, refused},
      {{"--user", "Staging/me@x.test//", "--insecure-skip-verify"}, "Bearer acc-1", 1, refused},
      {{"--user", "staging/me@x.test/p1/", "--insecure-skip-verify"}, "OrvaneProtectedBearer pt", 1, refused},
      {{"--user", "qa/me@x.test//"}, "", 0, "unknown environment \"qa\""},
      {{"--user", "a/b"}, "", 0, "invalid format \"a/b\""},
      // The fakes' certificates are nobody's: refused unless told.
      {{"--user", "staging/me@x.test//"}, "", 1, "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const size_t before = recorder.Tokens().size();
    std::vector<std::string> args = {"cache", "info"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(recorder.Addr());
    Outcome o = OnTerminal(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr(c.error));
    EXPECT_EQ(Prompts(o.out), c.prompts) << o.out;
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("pw\r\n"))) << "the password was echoed";
    const auto tokens = recorder.Tokens();
    if (c.token.empty()) {
      EXPECT_EQ(tokens.size(), before);
    } else {
      ASSERT_EQ(tokens.size(), before + 1);
      EXPECT_EQ(tokens.back(), c.token);
    }
  }
}

TEST_F(Credentials, MultiCommandsResolveOnce) {
  Outcome o = OnTerminal({"tool", "head-multi", "--user", "alice", recorder.Addr(), "ns", "a", "b", "c"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Prompts(o.out), 1u) << o.out;
  for (const std::string& t : recorder.Tokens()) EXPECT_EQ(t, "basic:alice:pw");
}

TEST_F(Credentials, AgentTokenRoutesOfATestBuild) {
  AgentTokenRoutes agent(services.URL() + "/v1/core/");
  // The agent-JWT route: a token for the local account, signed by the
  // agent's local key.
  Outcome jwt = OnTerminal({"cache", "info", "--user", "tester", "--agent-jwt", agent.URL() + "/api/agent-jwt",
                            "--insecure-skip-verify", recorder.Addr()});
  EXPECT_EQ(Prompts(jwt.out), 1u) << jwt.out;
  ASSERT_FALSE(recorder.Tokens().empty()) << jwt.out;
  const std::string token = recorder.Tokens().back();
  ASSERT_EQ(token.rfind("jwt:", 0), 0u) << token;
  auto claims = auth::VerifyJWT(token.substr(4), agent.PublicKey().get());
  ASSERT_TRUE(claims) << claims.error().Message();

  // A wrong password: the route's refusal, with its status line.
  Invocation s;
  s.wrapper = {"/usr/bin/python3", kPtyRun, R"(["wrong"])"};
  s.args = {"cache",
            "info",
            "--user",
            "tester",
            "--agent-jwt",
            agent.URL() + "/api/agent-jwt",
            "--insecure-skip-verify",
            recorder.Addr()};
  Outcome denied = Exec(s);
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.out, HasSubstr("unexpected status obtaining jwt: 401 Unauthorized"));

  // The url field names the agent, whose project-token route exchanges the
  // core service's access token for its own.
  Outcome project = OnTerminal({"cache", "info", "--user", "staging/me@x.test/p7/" + agent.URL() + "/",
                                "--insecure-skip-verify", recorder.Addr()});
  EXPECT_EQ(Prompts(project.out), 1u) << project.out;
  const std::string bearer = recorder.Tokens().back();
  ASSERT_EQ(bearer.rfind("OrvaneProtectedBearer ", 0), 0u) << project.out;
  auto project_claims = auth::VerifyJWT(bearer.substr(22), agent.PublicKey().get());
  ASSERT_TRUE(project_claims) << project_claims.error().Message();
  EXPECT_EQ((*project_claims)["login"], "testbuild");
}

}  // namespace
}  // namespace spedra::cacheclient_test
