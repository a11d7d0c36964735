/*
 * Tests the authentication step at three levels. The parsing helpers are checked with tables of
 * inputs, then each scheme is called directly through an Authenticator with fresh keys, fixed
 * accounts and a fake core service, and last a running service is driven over a connection to see
 * what a grant opens. Tokens are signed on the spot by Sign from claims built by Claims, so their
 * expiry is relative to the moment of the test. The direct tests look at the outcome's fields, the
 * connection tests at the replies that come back for each message id.
 */
#include "internal/pbservice/auth.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <thread>

#include "internal/auth/jwt.h"
#include "internal/pbservice/harness_test_util.h"
#include "pkg/mbase64/base64.h"
#include "tests/httpfakes/fake_core.h"

namespace spedra::pbservice {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

// The two generators give keys of different types, so a test can present a token whose algorithm
// does not fit the verifying key. EVP_PKEY_free is the deleter that releases them.
auth::PrivateKey NewRSA() { return auth::PrivateKey(EVP_RSA_gen(2048), EVP_PKEY_free); }
auth::PrivateKey NewP256() { return auth::PrivateKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }
// Dereferences the result unchecked, so k must hold a usable key.
auth::PublicKey Pub(const auth::PrivateKey& k) { return *auth::PublicOf(k); }

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A signing failure is recorded and yields an empty token, so the test goes on to its own checks.
// EXPECT is used because ASSERT cannot return from a function that gives a value.
std::string Sign(const auth::PrivateKey& key, const std::string& claims) {
  auto t = auth::SignJWT(claims, key.get());
  EXPECT_TRUE(t) << (t ? "" : t.error().Message());
  return t ? *t : "";
}

// Claims with an expiry `in` seconds from now and `extra` members.
std::string Claims(double in, const std::string& extra = "") {
  // The extra members come without braces or a leading comma: Claims(60, "\"rank\":3") gives
  // {"exp":T,"rank":3} with T a minute ahead. Three decimals are kept so that lifetimes such as
  // 1.5 seconds work, and a negative `in` gives an expired token.
  return fmt::format("{{\"exp\":{:.3f}{}{}}}", Now() + in, extra.empty() ? "" : ",", extra);
}

// A token signed with HMAC-SHA256 keyed by the text of an RSA public key:
// what a verifier that trusts the token's own "alg" would accept.
std::string HS256WithPublicKey(const auth::PublicKey& pub, const std::string& claims) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, pub.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text must be copied into secret before
  // BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string secret(data, static_cast<size_t>(n));
  BIO_free(b);
  const std::string input =
      mbase64::RawURLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + mbase64::RawURLEncode(claims);
  unsigned char mac[32];
  unsigned int len = 0;
  // The MAC covers the encoded header and payload joined by a dot, as a JWT signature does, so the
  // token is well formed and only the choice of algorithm can refuse it.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + mbase64::RawURLEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::string Unsigned(const std::string& claims) {
  // The closing dot leaves the third part empty, so the token still has the three parts of a
  // signed one.
  return mbase64::RawURLEncode(R"({"alg":"none","typ":"JWT"})") + "." + mbase64::RawURLEncode(claims) + ".";
}

// The colon takes precedence over a blank even when the blank comes first, which is why "Basic
// alice:pw" gets the scheme "basic alice". "jwt: t" shows that a blank after the colon stays in
// the credentials.
TEST(SplitAuthToken, ColonThenBlank) {
  struct Case {
    std::string token, scheme, credentials;
  } cases[] = {
      {"basic:alice:pw", "basic", "alice:pw"},  // colon: the first one
      {"Basic alice:pw", "basic alice", "pw"},  // both: still the colon
      {"JWT eyJ.x.y", "jwt", "eyJ.x.y"},        // blank only
      {"Bearer", "bearer", ""},                 // neither
      {"", "", ""},
      {"OrvaneProtectedBearer:tok en", "orvaneprotectedbearer", "tok en"},
      {"jwt: t", "jwt", " t"},
  };
  for (const auto& c : cases) {
    AuthToken t = SplitAuthToken(c.token);
    EXPECT_EQ(t.scheme, c.scheme) << c.token;
    EXPECT_EQ(t.credentials, c.credentials) << c.token;
  }
}

// 300 is 256 + 44, hence 44; -1 has all bits set, hence 255, and so has 2^64 - 1, the largest
// unsigned value. 1e30 and -1e19 lie outside the signed 64-bit range and give none, as do text,
// null and a missing claim.
TEST(RankFromClaim, IntegerPartModulo256) {
  struct Case {
    std::string claims;
    std::optional<uint8_t> want;
  } cases[] = {
      {R"({"rank":300})", 44},
      {R"({"rank":7})", 7},
      {R"({"rank":300.9})", 44},
      {R"({"rank":-1})", 255},
      {R"({"rank":-1.5})", 255},
      {R"({"rank":18446744073709551615})", 255},
      {R"({"rank":1e30})", std::nullopt},
      {R"({"rank":-1e19})", std::nullopt},
      {R"({"rank":"5"})", std::nullopt},
      {R"({"rank":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RankFromClaim(nlohmann::json::parse(c.claims)), c.want) << c.claims;
  }
}

// The core authentication service: "good" is valid for an hour unless the
// test changes it; everything else is refused with 401.
class FakeCore : public httpfakes::FakeCore {
 public:
  FakeCore() : httpfakes::FakeCore("/core/", 401, "3600") {}
};

// Gives each test an RSA agent key, a P-256 local key and a default running configuration. With
// two key types, a token signed by one cannot pass for the other.
class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = NewRSA();
    local_ = NewP256();
    running_ = std::make_shared<config::RunningConfig>(*config::NewConfig());
  }
  // Builds an authenticator with one account, "alice" with rank 9, and the agent's key. The
  // arguments switch the parts that tests vary: Basic needs testBuild, the second try of the
  // protected scheme needs withLocal, and Bearer needs a client.
  Authenticator Make(bool testBuild, bool withLocal = true, std::shared_ptr<mhttp::Client> client = nullptr) {
    AuthenticatorConfig c;
    c.TestBuild = testBuild;
    // Plain auto makes a copy, so the password and rank set on it reach the configuration only
    // through the assignment to map() below.
    auto alice = c.LocalAccounts.GetOrAdd("alice");
    EXPECT_TRUE(alice.SetPassword("s3cret"));
    alice.Rank = 9;
    c.LocalAccounts.map()["alice"] = alice;
    auth::PublicKey key = Pub(agent_);
    // Captures its own copy of the key pointer, so the function stays valid after Make returns.
    c.JWTPublicKey = [key] { return key; };
    if (withLocal) c.LocalJWTPublicKey = Pub(local_);
    c.AgentCfg = running_;
    c.DefaultClient = std::move(client);
    return NewStandardAuthenticator(std::move(c));
  }

  auth::PrivateKey agent_, local_;
  config::RunningConfigPtr running_;
};

// Covers the jwt scheme with an RSA agent key. An unusable rank does not refuse the token, it only
// leaves the outcome without one; a time claim of the wrong type does refuse it. The later cases
// each differ from a good token in the key or the algorithm, including the local key, which this
// scheme does not try.
TEST_F(AuthenticatorTest, JWTScheme) {
  auto a = Make(false);
  const auth::PrivateKey foreign = NewRSA();
  const auth::PrivateKey ec_agent = NewP256();
  struct Case {
    std::string name, token;
    bool ok;
    // For refused tokens this column is not compared.
    std::optional<uint8_t> rank;
  } cases[] = {
      {"rsa", "jwt:" + Sign(agent_, Claims(60, R"("login":"bob","rank":300)")), true, 44},
      {"blank and upper case", "JWT " + Sign(agent_, Claims(60, R"("rank":3)")), true, 3},
      {"no rank claim", "jwt:" + Sign(agent_, Claims(60)), true, std::nullopt},
      {"text rank", "jwt:" + Sign(agent_, Claims(60, R"("rank":"12")")), true, std::nullopt},
      {"huge rank", "jwt:" + Sign(agent_, Claims(60, R"("rank":1e300)")), true, std::nullopt},
      {"no exp", "jwt:" + Sign(agent_, R"({"rank":1})"), true, 1},
      {"expired", "jwt:" + Sign(agent_, Claims(-5)), false, std::nullopt},
      {"not yet valid", "jwt:" + Sign(agent_, Claims(60, fmt::format("\"nbf\":{}", Now() + 600))), false, std::nullopt},
      {"exp as text", "jwt:" + Sign(agent_, R"({"exp":"2999-01-01T00:00:00Z"})"), false, std::nullopt},
      {"foreign key", "jwt:" + Sign(foreign, Claims(60)), false, std::nullopt},
      {"ES256 against an RSA key", "jwt:" + Sign(ec_agent, Claims(60)), false, std::nullopt},
      {"HS256 keyed by the public key", "jwt:" + HS256WithPublicKey(Pub(agent_), Claims(60)), false, std::nullopt},
      {"alg none", "jwt:" + Unsigned(Claims(60)), false, std::nullopt},
      {"local key is not consulted", "jwt:" + Sign(local_, Claims(60)), false, std::nullopt},
      {"garbage", "jwt:abc", false, std::nullopt},
      {"empty", "jwt", false, std::nullopt},
  };
  for (const auto& c : cases) {
    AuthOutcome out = a(c.token, mlog::Logger::Nop());
    // Not ASSERT, so that one failing row does not hide the rows after it; the name tells which
    // one it was.
    EXPECT_EQ(out.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out.details, "") << c.name;
      EXPECT_EQ(out.rank, c.rank) << c.name;
      EXPECT_EQ(out.debugLine, "jwt authed");
      // The tokens run out after 60 seconds or carry no expiry, yet the grant is counted from the
      // moment of the check. The hour of slack below is far more than a slow run needs.
      const auto left = out.expires - std::chrono::system_clock::now();
      EXPECT_GT(left, 23h) << c.name;
      EXPECT_LE(left, 24h) << c.name;
    } else {
      EXPECT_EQ(out.details, "Invalid JWT auth.") << c.name;
    }
  }
}

// The same scheme with a P-256 key as the agent's: the accepted algorithm follows the key, so the
// ES256 token passes and the RSA one is refused.
TEST_F(AuthenticatorTest, JWTSchemeWithAnECKey) {
  AuthenticatorConfig c;
  auth::PublicKey key = Pub(local_);
  c.JWTPublicKey = [key] { return key; };
  auto a = NewStandardAuthenticator(std::move(c));
  EXPECT_TRUE(a("jwt:" + Sign(local_, Claims(60, R"("rank":5)")), mlog::Logger::Nop()).ok);
  EXPECT_FALSE(a("jwt:" + Sign(agent_, Claims(60)), mlog::Logger::Nop()).ok);
  // No key at all: nothing passes.
  auto none = NewStandardAuthenticator(AuthenticatorConfig{});
  EXPECT_EQ(none("jwt:" + Sign(local_, Claims(60)), mlog::Logger::Nop()).details, "Invalid JWT auth.");
}

// A token signed with the local key passes only where that key is configured. Unlike in the jwt
// scheme, a token without "exp" is refused, as the grant here has no other source for its end.
TEST_F(AuthenticatorTest, ProtectedBearerTriesTheLocalKeySecond) {
  auto with = Make(false, true);
  auto without = Make(false, false);
  const std::string claims = Claims(120, R"("user_id":"u-1","rank":7)");
  struct Case {
    std::string name, token;
    // Points to one of the two locals above, which live until the end of the test.
    const Authenticator* a;
    bool ok;
  } cases[] = {
      {"agent key", "OrvaneProtectedBearer " + Sign(agent_, claims), &with, true},
      {"local key", "orvaneprotectedbearer:" + Sign(local_, claims), &with, true},
      {"local key, none configured", "OrvaneProtectedBearer " + Sign(local_, claims), &without, false},
      {"expired", "OrvaneProtectedBearer " + Sign(agent_, Claims(-1, R"("user_id":"u-1")")), &with, false},
      {"no exp", "OrvaneProtectedBearer " + Sign(agent_, R"({"user_id":"u-1"})"), &with, false},
      {"foreign", "OrvaneProtectedBearer " + Sign(NewRSA(), claims), &with, false},
      {"alg none", "OrvaneProtectedBearer " + Unsigned(claims), &with, false},
  };
  for (const auto& c : cases) {
    AuthOutcome out = (*c.a)(c.token, mlog::Logger::Nop());
    EXPECT_EQ(out.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out.details, "{\"user_id\":\"u-1\",\"rank\":7}") << c.name;
      EXPECT_EQ(out.rank, 7);
      EXPECT_EQ(out.debugLine, "jwt authed");
      // The grant follows the token's own 120 seconds; one second above allows for rounding,
      // twenty below for the time spent signing and checking.
      EXPECT_LT(out.expires, std::chrono::system_clock::now() + 121s);
      EXPECT_GT(out.expires, std::chrono::system_clock::now() + 100s);
    } else {
      EXPECT_EQ(out.details, "Invalid OrvaneProtectedBearer auth.") << c.name;
    }
  }
  // No user id: "unknown".
  AuthOutcome anon = with("OrvaneProtectedBearer " + Sign(agent_, Claims(60)), mlog::Logger::Nop());
  ASSERT_TRUE(anon.ok);
  // A missing rank shows as 0 here, while the jwt scheme leaves the rank unset.
  EXPECT_EQ(anon.details, "{\"user_id\":\"unknown\",\"rank\":0}");
}

// The authenticator reaches the fake through CoreURL in the running configuration, so that is
// updated before the first token is checked.
TEST_F(AuthenticatorTest, BearerAgainstTheCoreService) {
  FakeCore core;
  running_->Update([&](config::Config& c) {
    c.CoreURL = core.CoreURL();
    // Only the configuration names this organisation in the test, and it is expected back in the
    // details.
    c.OrgID = "org-7";
  });
  mhttp::ClientConfig cc;
  // One attempt and a short limit keep the refusals below quick.
  cc.Attempts = 1;
  cc.Timeout = mtime::Duration(5s);
  auto a = Make(false, true, mhttp::NewClient(mhttp::Context(), cc));

  AuthOutcome ok = a("Bearer good", mlog::Logger::Nop());
  ASSERT_TRUE(ok.ok) << ok.details;
  EXPECT_EQ(ok.details, "{\"org_id\":\"org-7\",\"user_id\":\"unknown\",\"rank\":0}");
  EXPECT_EQ(ok.rank, 0);
  EXPECT_EQ(ok.debugLine, "bearer authed");
  // The fake grants 3600 seconds; the margin of 100 covers the time the call takes.
  EXPECT_GT(ok.expires, std::chrono::system_clock::now() + 3500s);
  EXPECT_TRUE(a("bearer:good", mlog::Logger::Nop()).ok);

  EXPECT_EQ(a("Bearer bad", mlog::Logger::Nop()).details, "Invalid Bearer auth.") << "401";
  EXPECT_EQ(a("bearer", mlog::Logger::Nop()).details, "Invalid Bearer auth.") << "empty credentials";
  // Changes what the fake answers for "good" from here on, so the successful checks must come
  // before it.
  core.SetExpiresIn("-30");
  EXPECT_EQ(a("Bearer good", mlog::Logger::Nop()).details, "Invalid Bearer auth.") << "accepted but expired";
  core.SetExpiresIn("soon");
  EXPECT_EQ(a("Bearer good", mlog::Logger::Nop()).details, "Invalid Bearer auth.") << "bad expiry header";
  // Without a client nothing can be validated.
  EXPECT_EQ(Make(false)("Bearer good", mlog::Logger::Nop()).details, "Invalid Bearer auth.");
}

// "Basic alice:s3cret" does not reach the account check: the colon splits it, so the scheme
// becomes "basic alice" and is unknown. "basic::s3cret" and "basic:alice:" leave an empty login
// and an empty password, which count as a bad format and not as a wrong password.
TEST_F(AuthenticatorTest, BasicOverLocalAccounts) {
  auto test = Make(true);
  auto normal = Make(false);
  AuthOutcome ok = test("basic:alice:s3cret", mlog::Logger::Nop());
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.details, "");
  EXPECT_EQ(ok.rank, 9);
  EXPECT_EQ(ok.debugLine, "basic authed");
  EXPECT_GT(ok.expires, std::chrono::system_clock::now() + 23h);
  // Case is ignored in the scheme word; the login and password are passed on as written.
  EXPECT_TRUE(test("BASIC:alice:s3cret", mlog::Logger::Nop()).ok);
  struct Case {
    const Authenticator* a;
    std::string token, details;
  } cases[] = {
      {&normal, "basic:alice:s3cret", "Invalid basic auth; not a test build."},
      {&test, "basic:alice:wrong", "Invalid basic auth."},
      {&test, "basic:mallory:s3cret", "Invalid basic auth."},
      {&test, "basic:alice", "Invalid basic auth; not user:password format."},
      {&test, "basic::s3cret", "Invalid basic auth; not user:password format."},
      {&test, "basic:alice:", "Invalid basic auth; not user:password format."},
      {&test, "Basic alice:s3cret", "Invalid auth; unsure how to handle auth type \"basic alice\"."},
      {&test, "", "Invalid auth; unsure how to handle auth type \"\"."},
      {&test, "Magic word", "Invalid auth; unsure how to handle auth type \"magic\"."},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.a)(c.token, mlog::Logger::Nop()).details, c.details) << c.token;
}

// Writes real files into the harness directory. The second half overwrites the good file with
// broken JSON and expects an empty set, so nothing of the earlier read is carried over.
TEST(LocalAccounts, ReadFromThePersistDirectory) {
  Harness h;
  localaccounts::Accounts accounts;
  ASSERT_TRUE(accounts.GetOrAdd("carol").SetPassword("pw"));
  // GetOrAdd gives a reference to the entry made above, so the rank joins the password in the same
  // account.
  accounts.GetOrAdd("carol").Rank = 3;
  ASSERT_TRUE(accounts.Write(h.dir + "/accounts.cfg"));
  auto read = LoadLocalAccounts(h.dir, *config::NewConfig(), mlog::Logger::Nop());
  ASSERT_NE(read.Find("carol"), nullptr);
  EXPECT_EQ(read.Find("carol")->Rank, 3);
  h.Write("accounts.cfg", "{not json");
  EXPECT_TRUE(LoadLocalAccounts(h.dir, *config::NewConfig(), mlog::Logger::Nop()).empty());
}

// --- The gate, end to end ---------------------------------------------------------

class GateTest : public ::testing::Test {
 protected:
  // The accounts file, the requirement to authenticate, the test build switch and the key are all
  // put in place before Start, so the service has them from its first connection.
  void SetUp() override {
    agent_ = NewRSA();
    localaccounts::Accounts accounts;
    ASSERT_TRUE(accounts.GetOrAdd("alice").SetPassword("s3cret"));
    accounts.GetOrAdd("alice").Rank = 5;
    ASSERT_TRUE(accounts.Write(h_.dir + "/accounts.cfg"));
    h_.running->Update([](config::Config& c) { c.ProtobufAuthRequired = true; });
    h_.cfg.TestBuild = true;
    auth::PublicKey key = Pub(agent_);
    h_.cfg.JWTPublicKey = [key] { return key; };
    h_.Start();
  }
  // A signed token for user "u" with rank 2, valid for `in` seconds, which may be a fraction so
  // that a test can wait for the grant to lapse.
  std::string Protected(double in) {
    return "OrvaneProtectedBearer " + Sign(agent_, Claims(in, R"("user_id":"u","rank":2)"));
  }

  auth::PrivateKey agent_;
  Harness h_;
};

// Walks one connection through its states: closed at first, still closed after a wrong password,
// open after the right one, and still open after a later failure. A fresh id for each message ties
// every reply to its request.
TEST_F(GateTest, RefusedBeforeAuthenticationAndKeptAfterAFailedAttempt) {
  auto c = h_.Connect();
  testing::Send(*c, 1, testing::HeadOf("ns", "k"));
  auto refused = testing::Expect<Rpc::Error>(*c, 1);
  EXPECT_EQ(refused.code(), Rpc::Error::NOT_AUTHORIZED);
  EXPECT_EQ(refused.details(), "authorization required");

  auto bad = testing::Auth(*c, 2, "basic:alice:wrong");
  EXPECT_EQ(bad.code(), Rpc::AuthResponse::ERROR);
  EXPECT_EQ(bad.details(), "Invalid basic auth.");
  testing::Send(*c, 3, testing::HeadOf("ns", "k"));
  EXPECT_EQ(testing::Expect<Rpc::Error>(*c, 3).code(), Rpc::Error::NOT_AUTHORIZED);

  auto good = testing::Auth(*c, 4, "basic:alice:s3cret");
  EXPECT_EQ(good.code(), Rpc::AuthResponse::OK);
  testing::Send(*c, 5, testing::HeadOf("ns", "k"));
  // The key was not stored, so KEY_NOT_FOUND is the sign that the request got past the gate and
  // reached the cache.
  EXPECT_EQ(testing::Expect<CacheServer::HeadResponse>(*c, 5).code(), CacheServer::HeadResponse::KEY_NOT_FOUND);

  // A failed second attempt leaves the grant in force.
  auto again = testing::Auth(*c, 6, "jwt:not-a-token");
  EXPECT_EQ(again.details(), "Invalid JWT auth.");
  testing::Send(*c, 7, testing::HeadOf("ns", "k"));
  EXPECT_EQ(testing::Expect<CacheServer::HeadResponse>(*c, 7).code(), CacheServer::HeadResponse::KEY_NOT_FOUND);

  // Writes pass too.
  const std::string value = "v";
  testing::Send(*c, 8, testing::PutOf("ns", "k", value.size(), value));
  EXPECT_EQ(testing::Expect<CacheServer::PutResponse>(*c, 8).code(), CacheServer::PutResponse::OK);
}

// Two puts are open when the grant lapses. The one that sends data during the lapse is refused and
// ended; the silent one is untouched and finishes after a new authentication on the same
// connection.
TEST_F(GateTest, ALapseMidStreamEndsThatStreamOnly) {
  auto c = h_.Connect();
  ASSERT_EQ(testing::Auth(*c, 1, Protected(1.5)).code(), Rpc::AuthResponse::OK);
  const std::string a(10, 'a'), b(10, 'b');
  // Each put announces 20 bytes and sends 10, so both streams stay open waiting for the rest.
  testing::Send(*c, 10, testing::PutOf("ns", "a", 20, a), true);
  testing::Send(*c, 20, testing::PutOf("ns", "b", 20, b), true);
  // Half a second longer than the 1.5 second grant, so that it has surely ended.
  std::this_thread::sleep_for(2s);  // the grant lapses with both streams open

  testing::Send(*c, 10, testing::ChunkOf(10, a));
  // Two replies come for stream 10, in this order: the refusal first, then the answer of the put
  // itself.
  auto refused = testing::Expect<Rpc::Error>(*c, 10);
  EXPECT_EQ(refused.code(), Rpc::Error::NOT_AUTHORIZED);
  // The refused stream is ended: its put answers and lets the key go.
  EXPECT_EQ(testing::Expect<CacheServer::PutResponse>(*c, 10).code(), CacheServer::PutResponse::ERROR);

  // Must come before the chunk for stream 20, which would otherwise be refused like the one for
  // stream 10.
  ASSERT_EQ(testing::Auth(*c, 2, Protected(60)).code(), Rpc::AuthResponse::OK);
  // The other stream stayed open and completes.
  testing::Send(*c, 20, testing::ChunkOf(10, b));
  EXPECT_EQ(testing::Expect<CacheServer::PutResponse>(*c, 20).code(), CacheServer::PutResponse::OK);
  // The key of the ended put is free again.
  testing::Send(*c, 30, testing::PutOf("ns", "a", 1, "x"));
  EXPECT_EQ(testing::Expect<CacheServer::PutResponse>(*c, 30).code(), CacheServer::PutResponse::OK);
}

// Turning the requirement off does not turn the check off: a good token still gets its details and
// a bad one its refusal text.
TEST_F(GateTest, AuthenticationAnswersWithoutTheRequirementToo) {
  // SetUp has already started the service, so this changes the configuration of a running one.
  h_.running->Update([](config::Config& c) { c.ProtobufAuthRequired = false; });
  auto c = h_.Connect();
  auto r = testing::Auth(*c, 1, Protected(60));
  EXPECT_EQ(r.code(), Rpc::AuthResponse::OK);
  EXPECT_EQ(r.details(), "{\"user_id\":\"u\",\"rank\":2}");
  auto bad = testing::Auth(*c, 2, "Token abc");
  EXPECT_EQ(bad.details(), "Invalid auth; unsure how to handle auth type \"token\".");
}

}  // namespace
}  // namespace spedra::pbservice
