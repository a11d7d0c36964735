/*
 * Checks turning Authorization values into identities, judging them, caching them per request, and
 * loading the keys behind them. The suite generates one RSA and one EC key pair with the openssl
 * command, and the tests sign their own tokens with these or talk to a local fake of the core
 * service. Results go from ParseAuthInfo into CheckInfo where expiry or organisation matters.
 * Expected error texts are mostly compared in full, so rewording a message means changing the test
 * too.
 */
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/auth/resolve.h"
#include "internal/auth/token_test_util.h"
#include "internal/config/config.h"
#include "tests/httpfakes/fake_core.h"

namespace spedra::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testing::Shell;

// The directory and parsed keys are static because generating them is slow; tests only read them.
// The configuration is a plain member, and GoogleTest builds a new fixture object for each test,
// so a test may change it without affecting the next.
class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's key files.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("auth_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    // The files depend on one another, so the && chain stops at the first failing step. rsa.b64
    // holds the RSA public key as base64 of its DER form; base64 -w0 writes no line end, and the
    // echo adds the one that ResolveJWTPublicKey has to cope with.
    Shell("cd " + *dir_ +
          " && openssl genrsa -traditional -out rsa.pem 2048 2>/dev/null"
          " && openssl req -x509 -key rsa.pem -subj /CN=t -days 2 -out rsa_cert.pem 2>/dev/null"
          " && openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER 2>/dev/null | base64 -w0 > rsa.b64 && echo >> "
          "rsa.b64"
          " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem 2>/dev/null"
          " && openssl req -x509 -key ec.pem -subj /CN=t -days 2 -out ec_cert.pem 2>/dev/null");
    // Must follow the shell command, since the results are dereferenced without a check and the
    // certificates have to exist by then.
    rsa_ = new PublicKey(*LoadCertPEMPublicKey(*dir_ + "/rsa_cert.pem"));
    ec_ = new PublicKey(*LoadCertPEMPublicKey(*dir_ + "/ec_cert.pem"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete rsa_;
    delete ec_;
  }
  // The key argument is a file name inside the suite's directory, not a full path.
  static std::string Token(const std::string& alg, const std::string& key, const std::string& claims) {
    return testing::MakeToken(alg, *dir_ + "/" + key, claims);
  }
  static std::string* dir_;
  static PublicKey* rsa_;
  static PublicKey* ec_;
  config::ConfigPtr cfg_ = config::NewConfig();
};
std::string* AuthTest::dir_ = nullptr;
PublicKey* AuthTest::rsa_ = nullptr;
PublicKey* AuthTest::ec_ = nullptr;

TEST_F(AuthTest, SchemesAndFormats) {
  struct Case {
    std::string auth;
    std::string error;
  };
  // A scheme needs a space after it: a bare word or a tab gives the format error, which quotes the
  // whole value. With a space, the error depends on the scheme, matched without regard to case, as
  // "bearer  abc" shows.
  const Case cases[] = {
      {"", "unknown auth format: \"\""},
      {"Bearer", "unknown auth format: \"Bearer\""},
      {"Token\tabc", "unknown auth format: \"Token\\tabc\""},
      {"OrvaneInviteToken abc", "cannot validate \"orvaneinvitetoken\" tokens"},
      {"Basic dXNlcjpwdw==", "unknown auth type: \"basic\""},
      {"Bearer abc", "cannot validate \"Bearer\" tokens"},
      {"bearer  abc", "cannot validate \"Bearer\" tokens"},
  };
  for (const auto& tc : cases) {
    // A null client is enough, because these values are expected to fail before any exchange.
    auto r = ParseAuthInfo(tc.auth, *rsa_, *cfg_, nullptr);
    ASSERT_TRUE(r.err) << tc.auth;
    EXPECT_EQ(r.err->Message(), tc.error) << tc.auth;
  }
}

TEST_F(AuthTest, SignedTokensGiveTheirInfo) {
  // The numeric user_id must come out as the text "12", and the unknown "scope" claim must do no
  // harm. The half second in exp is exactly representable as a double, so 500000000 nanoseconds
  // can be compared for equality.
  const std::string claims =
      R"({"name":"agent-7","org_id":"org-1","project_id":"p-2","user_id":12,"rank":3,"exp":1900000000.5,"scope":"x"})";
  struct Case {
    std::string auth;
    PublicKey key;
  };
  // One token per signature family: PKCS#1 v1.5, ECDSA and PSS. The rows also vary the extra
  // spaces around the token and the case of the scheme.
  const Case cases[] = {
      {"Token " + Token("RS256", "rsa.pem", claims), *rsa_},
      {"OrvaneProtectedBearer  " + Token("ES256", "ec.pem", claims) + " ", *ec_},
      {"token " + Token("PS384", "rsa.pem", claims), *rsa_},
  };
  for (const auto& tc : cases) {
    auto r = ParseAuthInfo(tc.auth, tc.key, *cfg_, nullptr);
    ASSERT_FALSE(r.err) << r.err->Message();
    EXPECT_EQ(r.info.AgentID, "agent-7");
    EXPECT_EQ(r.info.OrgID, "org-1");
    EXPECT_EQ(r.info.ProjectID, "p-2");
    EXPECT_EQ(r.info.UserID, "12");
    EXPECT_EQ(r.info.Rank, 3);
    EXPECT_EQ(r.info.Expires.Unix(), 1900000000);
    EXPECT_EQ(r.info.Expires.Nanosecond(), 500000000);
    // These checks use the real clock, and the claim's expiry lies in March 2030, so they hold
    // while that date is ahead.
    EXPECT_TRUE(CheckInfo(r.info, mtime::Now()));
    EXPECT_TRUE(CheckInfo(r.info, mtime::Now(), "org-1"));
    EXPECT_FALSE(CheckInfo(r.info, mtime::Now(), "org-2"));
  }
}

TEST_F(AuthTest, ForgedAndUnverifiableTokensFail) {
  const std::string claims = R"({"name":"a","rank":1,"exp":1900000000})";
  struct Case {
    const char* name;
    std::string token;
    PublicKey key;
  };
  // The rows stop at different points of VerifyJWT: a header algorithm that LookupAlg does not
  // list, a key of the wrong type for ES256, no key at all, and text without the two dots.
  const Case cases[] = {
      {"HS256 with the public key", Token("HS256-with-public-key", "rsa_cert.pem", claims), *rsa_},
      {"alg none", Token("none", "rsa.pem", claims), *rsa_},
      {"ES256 against RSA", Token("ES256", "ec.pem", claims), *rsa_},
      {"null key", Token("RS256", "rsa.pem", claims), nullptr},
      {"garbage", "not-a-token", *rsa_},
  };
  for (const auto& tc : cases) {
    auto r = ParseAuthInfo("Token " + tc.token, tc.key, *cfg_, nullptr);
    ASSERT_TRUE(r.err) << tc.name;
    EXPECT_THAT(r.err->Message(), StartsWith("auth could not parse jwt: ")) << tc.name;
    // The claims name agent "a", so an empty AgentID shows that nothing was copied from a token
    // that failed verification.
    EXPECT_EQ(r.info.AgentID, "") << tc.name;
  }
}

TEST_F(AuthTest, RankAndExpiryClaims) {
  struct Case {
    std::string claims;
    std::string error;  // "" for success
    int rank;
    // Compared only in rows that succeed; the zeros in failing rows are not checked.
    int64_t exp;
  };
  // Spelled out in full, so a change to the layouts' wording or order in the message shows up
  // here.
  const std::string layouts =
      R"([]string{"2006-01-02T15:04:05Z", "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05.000000000Z", "2006-01-02T15:04:05.000000000-07:00"})";
  // Rank is narrowed to eight bits, so 300 becomes 300 - 256 = 44, and 3.9 loses its fraction. The
  // three textual dates name the same second: 03:04:05 at +02:00 is 01:04:05 UTC, or 1893546245.
  // The .123 is lost because Unix() counts whole seconds.
  const Case cases[] = {
      {R"({"rank":3,"exp":100})", "", 3, 100},
      {R"({"rank":300,"exp":100})", "", 44, 100},
      {R"({"rank":3.9,"exp":100})", "", 3, 100},
      {R"({"exp":100})", "", 0, 100},
      {R"({"rank":"3","exp":100})", "unknown \"rank\" type: string", 0, 0},
      {R"({"rank":1})", "unknown \"exp\" type: <nil>", 1, 0},
      {R"({"rank":1,"exp":null})", "unknown \"exp\" type: <nil>", 1, 0},
      {R"({"exp":true})", "unknown \"exp\" type: bool", 0, 0},
      {R"({"exp":"2030-01-02T03:04:05+02:00"})", "", 0, 1893546245},
      {R"({"exp":"2030-01-02T01:04:05Z"})", "", 0, 1893546245},
      {R"({"exp":"2030-01-02T01:04:05.123Z"})", "", 0, 1893546245},
      {R"({"exp":"tomorrow"})",
       "auth could not parse time \"exp\":\"tomorrow\" after trying multiple formats " + layouts, 0, 0},
  };
  for (const auto& tc : cases) {
    auto r = ParseAuthInfo("Token " + Token("RS256", "rsa.pem", tc.claims), *rsa_, *cfg_, nullptr);
    if (tc.error.empty()) {
      ASSERT_FALSE(r.err) << tc.claims << ": " << r.err->Message();
      EXPECT_EQ(r.info.Rank, tc.rank) << tc.claims;
      EXPECT_EQ(r.info.Expires.Unix(), tc.exp) << tc.claims;
    } else {
      ASSERT_TRUE(r.err) << tc.claims;
      EXPECT_EQ(r.err->Message(), tc.error) << tc.claims;
      // A missing exp with rank 1 still leaves Rank at 1, which fixes the order: rank is read
      // before expiry.
      EXPECT_EQ(r.info.Rank, tc.rank) << "fields filled before the failure stay: " << tc.claims;
    }
  }
  // An expired token parses; the check refuses it.
  auto expired =
      ParseAuthInfo("Token " + Token("RS256", "rsa.pem", R"({"name":"old","exp":1000})"), *rsa_, *cfg_, nullptr);
  ASSERT_FALSE(expired.err);
  EXPECT_TRUE(expired.info.Expires.Before(mtime::Now()));
  auto st = CheckInfo(expired.info, mtime::Now());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "auth token has expired");
  // An Info without an expiry is refused as well, so a default-constructed one can't pass as a
  // valid identity.
  EXPECT_FALSE(CheckInfo(Info{}, mtime::Now()));
}

// The core authentication service: "good" is valid for 60 seconds unless
// the test changes it; everything else is refused with 403.
class FakeCore : public httpfakes::FakeCore {
 public:
  FakeCore() : httpfakes::FakeCore("/v1/core/", 403, "60") {}
  int HitCount() const { return static_cast<int>(Hits()); }
  // Reads the latest request, so at least one must have arrived.
  std::string LastPath() const { return Seen().back().path; }
  std::string LastAuthorization() const { return Seen().back().Header("Authorization"); }
};

TEST_F(AuthTest, BearerTokensAreValidatedByTheCoreService) {
  FakeCore core;
  cfg_->CoreURL = core.CoreURL();
  cfg_->OrgID = "org-9";
  mhttp::ClientConfig cc;
  // Several attempts are allowed so that the hit count after the refusal means something: one hit
  // for "good" and one for "bad" make 2, where a retried 403 would give more.
  cc.Attempts = 5;
  cc.Timeout = mtime::Duration(5s);
  auto client = mhttp::NewClient(mhttp::Context(), cc);

  // The null key shows that this scheme does not depend on the JWT key.
  auto ok = ParseAuthInfo("Bearer good", nullptr, *cfg_, client.get());
  ASSERT_FALSE(ok.err) << ok.err->Message();
  EXPECT_EQ(core.LastPath(), "/v1/core/api/orgs/org-9");
  EXPECT_EQ(core.LastAuthorization(), "Bearer good");
  EXPECT_EQ(ok.info.OrgID, "org-9");
  EXPECT_EQ(ok.info.Rank, 0);
  EXPECT_EQ(ok.info.AgentID, "");
  // The service grants 60 seconds from the time of the exchange. The bounds of 50 and 61 leave
  // room for a slow machine and for rounding.
  const auto left = ok.info.Expires.Sub(mtime::Now());
  EXPECT_GT(left, mtime::Duration(50s));
  EXPECT_LE(left, mtime::Duration(61s));
  EXPECT_TRUE(CheckInfo(ok.info, mtime::Now(), "org-9"));

  const std::string url = core.URL("/v1/core/api/orgs/org-9");
  auto denied = ParseAuthInfo("Bearer bad", nullptr, *cfg_, client.get());
  ASSERT_TRUE(denied.err);
  EXPECT_EQ(denied.err->Message(), "bearer validation failed status check with \"" + url + "\": \"403 Forbidden\"");
  EXPECT_EQ(denied.info.OrgID, "");
  EXPECT_EQ(core.HitCount(), 2) << "no retry";

  core.SetExpiresIn("");
  auto no_header = ParseAuthInfo("Bearer good", nullptr, *cfg_, client.get());
  ASSERT_TRUE(no_header.err);
  EXPECT_EQ(no_header.err->Message(), "bearer validation failed parsing sc-token-expires-in header with \"" + url +
                                          "\": strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(no_header.info.OrgID, "") << "a validation that failed names no organisation";
  // Zero seconds is a valid answer, so parsing succeeds, but the identity expires at once. The
  // added millisecond puts the check past the expiry even if the clock has not moved.
  core.SetExpiresIn("0");
  auto zero = ParseAuthInfo("Bearer good", nullptr, *cfg_, client.get());
  ASSERT_FALSE(zero.err);
  EXPECT_FALSE(CheckInfo(zero.info, mtime::Now().Add(mtime::Duration(1ms))));

  // A line break in the token would start a second header. The unchanged hit count shows that the
  // value is refused before a request reaches the service.
  const int before = core.HitCount();
  auto smuggled = ParseAuthInfo("Bearer good\r\nX-Evil: 1", nullptr, *cfg_, client.get());
  ASSERT_TRUE(smuggled.err);
  EXPECT_THAT(smuggled.err->Message(), HasSubstr("invalid header field value"));
  EXPECT_EQ(core.HitCount(), before);

  // The unclosed bracket makes the URL unparsable, which is reported as a configuration error and
  // not as a failed validation.
  cfg_->CoreURL = "http://[::1";
  auto bad_url = ParseAuthInfo("Bearer good", nullptr, *cfg_, client.get());
  ASSERT_TRUE(bad_url.err);
  EXPECT_THAT(bad_url.err->Message(), StartsWith("invalid CoreURL: parse "));

  cfg_->CoreURL = "http://127.0.0.1:1/v1/core";
  auto down = ParseAuthInfo("Bearer good", nullptr, *cfg_, client.get());
  ASSERT_TRUE(down.err);
  EXPECT_THAT(down.err->Message(),
              StartsWith("bearer validation failed with \"http://127.0.0.1:1/v1/core/api/orgs/org-9\": "));
}

TEST_F(AuthTest, RequestResultsAreCachedErrorsIncluded) {
  FakeCore core;
  cfg_->CoreURL = core.CoreURL();
  cfg_->OrgID = "org-9";
  auto client = mhttp::NewClient(mhttp::Context(), std::nullopt);
  mhttp::Request req;
  req.header.Set("Authorization", "Bearer good");
  // The outcome lives in the returned context, so the second call must be given first.context; a
  // fresh context would cause another exchange.
  auto first = ParseReqAuthInfo(req, mhttp::Context(), nullptr, *cfg_, client.get());
  ASSERT_FALSE(first.err);
  auto second = ParseReqAuthInfo(req, first.context, nullptr, *cfg_, client.get());
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.info.Expires, first.info.Expires);
  EXPECT_EQ(core.HitCount(), 1);

  mhttp::Request anonymous;
  auto none = ParseReqAuthInfo(anonymous, mhttp::Context(), nullptr, *cfg_, client.get());
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->Message(), "unknown auth format: \"\"");
  // This request carries a good token, but the context already holds the failure of the anonymous
  // one. The stored error wins and the hit count stays at 1.
  auto again = ParseReqAuthInfo(req, none.context, nullptr, *cfg_, client.get());
  ASSERT_TRUE(again.err) << "the cached failure is returned, even for other headers";
  EXPECT_EQ(core.HitCount(), 1);
}

TEST_F(AuthTest, ResolveJWTPublicKey) {
  // Having no key configured is not an error: the result is a success holding a null key, which
  // VerifyJWT later refuses.
  auto none = ResolveJWTPublicKey(*cfg_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  cfg_->JWTPublicKeyFile = *dir_ + "/rsa_cert.pem";
  auto from_cert = ResolveJWTPublicKey(*cfg_);
  ASSERT_TRUE(from_cert) << from_cert.error().Message();
  EXPECT_EQ(KindOf(from_cert->get()), KeyKind::kRSA);

  cfg_->JWTPublicKeyFile = *dir_ + "/rsa.b64";  // base64 text ending in a line feed
  auto from_text = ResolveJWTPublicKey(*cfg_);
  ASSERT_TRUE(from_text) << from_text.error().Message();
  // Certificate and base64 text come from the same rsa.pem, so both routes must give equal keys;
  // EVP_PKEY_eq returns 1 only for a match.
  EXPECT_EQ(EVP_PKEY_eq(from_text->get(), from_cert->get()), 1);

  cfg_->JWTPublicKeyFile = *dir_ + "/missing.key";
  auto missing = ResolveJWTPublicKey(*cfg_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "could not open configured JWTPublicKeyFile: open " + *dir_ + "/missing.key: no such file or directory");

  // With the file setting cleared, the inline text is the only source left. getline drops the line
  // feed, so this covers the text without one.
  cfg_->JWTPublicKeyFile.clear();
  std::ifstream in(*dir_ + "/rsa.b64");
  std::getline(in, cfg_->JWTPublicKey);
  auto inline_key = ResolveJWTPublicKey(*cfg_);
  ASSERT_TRUE(inline_key);
  EXPECT_NE(*inline_key, nullptr);
}

TEST_F(AuthTest, ResolveLocalJWTKeys) {
  // Relative key names are then looked up in the suite's directory, as the error text for
  // missing_cert.pem confirms below.
  cfg_->PretendPath(*dir_ + "/orvane-spedra.cfg");
  cfg_->LocalJWTPublicKeyFile = ":https:";
  cfg_->KeyPEM.clear();
  auto no_key = ResolveLocalJWTKeys(*cfg_);
  ASSERT_TRUE(no_key.err);
  EXPECT_EQ(no_key.err->Message(), "no private key to load from https");

  // Under ":https:" both halves come from this one file: ec.pem holds no certificate, yet the
  // public key must equal the one in ec_cert.pem.
  cfg_->KeyPEM = "ec.pem";  // relative to the persist directory
  auto https = ResolveLocalJWTKeys(*cfg_);
  ASSERT_FALSE(https.err) << https.err->Message();
  ASSERT_NE(https.private_key, nullptr);
  ASSERT_NE(https.public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(https.public_key.get(), ec_->get()), 1);

  cfg_->LocalJWTPublicKeyFile = "missing_cert.pem";
  cfg_->LocalJWTPrivateKeyFile = *dir_ + "/rsa.pem";
  auto both = ResolveLocalJWTKeys(*cfg_);
  ASSERT_TRUE(both.err);
  EXPECT_THAT(both.err->Message(), StartsWith("LoadCertPEMPublicKey(\"" + *dir_ + "/missing_cert.pem\"): open "));
  EXPECT_EQ(both.public_key, nullptr);
  EXPECT_NE(both.private_key, nullptr) << "the second load is made even when the first fails";
}

}  // namespace
}  // namespace spedra::auth
