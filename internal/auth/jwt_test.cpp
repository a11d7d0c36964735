/*
 * Checks verification, signing and key loading against the openssl tool and a Python JWT library,
 * so that a mistake shared by our signer and verifier would still show. The suite setup makes the
 * key files once in a directory named after the process, and the tests find them by name through
 * Path. Tokens to verify come from the Python script, and tokens that our code signs go back to
 * Python to be checked.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/jwt.h"
#include "internal/auth/keys.h"
#include "internal/auth/token_test_util.h"
#include "pkg/mbase64/base64.h"

namespace spedra::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Shell;

// Keys made with the openssl tool for this run; tokens made with PyJWT.
class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two runs on the same machine out of each other's files.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("auth_keys_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    // Later commands read files of earlier ones: rsa_pub.pem and rsa_cert.pem both come from
    // rsa.pem. The && chain ends at the first failure and Shell then sees a nonzero status, the
    // only sign left since stderr is dropped. -traditional asks for the PKCS#1 form, which
    // LoadKeyPEM needs; the PKCS#8 form is made apart as rsa_pkcs8.pem.
    Shell("cd " + *dir_ +
          " && openssl genrsa -traditional -out rsa.pem 2048 2>/dev/null"
          " && openssl genrsa -traditional -out other_rsa.pem 2048 2>/dev/null"
          " && openssl rsa -in rsa.pem -pubout -out rsa_pub.pem 2>/dev/null"
          " && openssl req -x509 -key rsa.pem -subj /CN=t -days 2 -out rsa_cert.pem 2>/dev/null"
          " && openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER 2>/dev/null | base64 > rsa_pkcs1.b64"
          " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem 2>/dev/null"
          " && openssl req -x509 -key ec.pem -subj /CN=t -days 2 -out ec_cert.pem 2>/dev/null"
          " && openssl ecparam -name secp384r1 -genkey -noout -out ec384.pem 2>/dev/null"
          " && openssl req -x509 -key ec384.pem -subj /CN=t -days 2 -out ec384_cert.pem 2>/dev/null"
          " && openssl genpkey -algorithm ed25519 -out ed.pem 2>/dev/null"
          " && openssl pkcs8 -topk8 -nocrypt -in rsa.pem -out rsa_pkcs8.pem 2>/dev/null"
          " && echo ok");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string Token(const std::string& alg, const std::string& keyfile, const std::string& claims) {
    return testing::MakeToken(alg, Path(keyfile), claims);
  }
  // Gives null after a failed load, which is reported but cannot stop the calling test, since
  // ASSERT macros need a void function. VerifyJWT then refuses the null key.
  static PublicKey CertKey(const std::string& name) {
    auto k = LoadCertPEMPublicKey(Path(name));
    EXPECT_TRUE(k) << k.error().Message();
    return k ? *k : nullptr;
  }
  static std::string* dir_;
};
std::string* KeysTest::dir_ = nullptr;

TEST_F(KeysTest, KeyDecidesWhichTokensPass) {
  // exp lies in November 2023, long past, so the rows that pass also show that expiry is not
  // examined.
  const std::string claims = R"({"name":"agent-1","rank":3,"exp":1700000000})";
  PublicKey rsa = CertKey("rsa_cert.pem");
  PublicKey ec = CertKey("ec_cert.pem");
  PublicKey ec384 = CertKey("ec384_cert.pem");
  struct Case {
    const char* name;
    std::string token;
    PublicKey key;
    bool ok;
    const char* error;
  };
  // The HS256 row uses the public key as the MAC secret: it would pass if the header alone chose
  // the algorithm. The two curve rows cross over, ES384 against P-256 and ES256 against P-384.
  const Case cases[] = {
      {"RS256", Token("RS256", "rsa.pem", claims), rsa, true, ""},
      {"RS512", Token("RS512", "rsa.pem", claims), rsa, true, ""},
      {"PS256", Token("PS256", "rsa.pem", claims), rsa, true, ""},
      {"ES256 on P-256", Token("ES256", "ec.pem", claims), ec, true, ""},
      {"ES384 on P-384", Token("ES384", "ec384.pem", claims), ec384, true, ""},
      {"HS256 signed with the public key", Token("HS256-with-public-key", "rsa_pub.pem", claims), rsa, false,
       "signing method HS256 is invalid"},
      {"alg none", Token("none", "rsa.pem", claims), rsa, false, "signing method none is invalid"},
      {"token of another key", Token("RS256", "other_rsa.pem", claims), rsa, false, "token signature is invalid"},
      {"EC token against an RSA key", Token("ES256", "ec.pem", claims), rsa, false, "key is of invalid type"},
      {"RSA token against an EC key", Token("RS256", "rsa.pem", claims), ec, false, "key is of invalid type"},
      {"wrong curve", Token("ES384", "ec384.pem", claims), ec, false, "key is of invalid type"},
      {"ES256 token against a P-384 key", Token("ES256", "ec.pem", claims), ec384, false, "key is of invalid type"},
      {"null key", Token("RS256", "rsa.pem", claims), nullptr, false, "no verification key"},
      {"two segments", "a.b", rsa, false, "invalid number of segments"},
  };
  for (const auto& tc : cases) {
    auto got = VerifyJWT(tc.token, tc.key.get());
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name;
    // Testing got again keeps a row with the wrong outcome from being dereferenced, so the rows
    // after it still run.
    if (tc.ok && got) {
      EXPECT_EQ((*got)["name"], "agent-1") << tc.name;
    } else if (!tc.ok && !got) {
      EXPECT_THAT(got.error().Message(), HasSubstr(tc.error)) << tc.name;
    }
  }
}

TEST_F(KeysTest, TamperedTokensFail) {
  std::string token = Token("ES256", "ec.pem", R"({"rank":1})");
  PublicKey ec = CertKey("ec_cert.pem");
  // The untouched token must pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(VerifyJWT(token, ec.get()));
  size_t dot1 = token.find('.');
  size_t dot2 = token.find('.', dot1 + 1);
  // For H.P.S this gives H. + the new payload + .S: the substring from dot2 brings its own dot,
  // and the signature still belongs to the old payload.
  std::string forged = token.substr(0, dot1 + 1) + mbase64::RawURLEncode(R"({"rank":255})") + token.substr(dot2);
  EXPECT_FALSE(VerifyJWT(forged, ec.get()));
  // An ES256 signature of 64 bytes takes 86 base64url characters; 82 remain, which hold only 61
  // bytes.
  std::string cut = token.substr(0, token.size() - 4);
  EXPECT_FALSE(VerifyJWT(cut, ec.get()));
}

TEST_F(KeysTest, SignedTokensVerifyIndependently) {
  for (const char* name : {"rsa.pem", "ec.pem"}) {
    auto key = LoadKeyPEM(Path(name));
    ASSERT_TRUE(key) << key.error().Message();
    // nlohmann::json would sort these keys to admin, login, rank. Finding them below in the given
    // order shows that the payload text was passed on untouched.
    auto token = SignJWT(R"({"login":"bob","admin":false,"rank":7})", key->get());
    ASSERT_TRUE(token) << token.error().Message();
    std::string cert = std::string(name) == "rsa.pem" ? "rsa_pub.pem" : "ec_cert.pem";
    std::string pub = Path(cert);
    if (cert == "ec_cert.pem") {
      Shell("openssl x509 -in " + pub + " -pubkey -noout > " + Path("ec_pub.pem"));
      pub = Path("ec_pub.pem");
    }
    std::string out = Shell("/usr/bin/python3 " SPEDRA_TEST_DATA_DIR "/verify_token.py " + pub + " " + *token);
    EXPECT_THAT(out, HasSubstr(R"("typ":"JWT")")) << name;
    EXPECT_THAT(out, HasSubstr(R"({"login":"bob","admin":false,"rank":7})")) << name;
    EXPECT_THAT(out, StartsWith(std::string(R"({"alg":")") + (cert == "rsa_pub.pem" ? "RS256" : "ES256")));
  }
  auto p384 = LoadKeyPEM(Path("ec384.pem"));
  ASSERT_TRUE(p384);
  // SignJWT makes no ES384 tokens, so a P-384 key is refused although VerifyJWT would accept it.
  EXPECT_FALSE(SignJWT("{}", p384->get()));
}

TEST_F(KeysTest, Loaders) {
  std::ifstream in(Path("rsa_pkcs1.b64"));
  std::stringstream b64;
  b64 << in.rdbuf();
  auto pub = parsePublicKeyText(b64.str());  // wrapped lines and a final line feed
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(KindOf(pub->get()), KeyKind::kRSA);
  EXPECT_EQ(KeyTypeName(pub->get()), "*rsa.PublicKey");
  // The first text fails in the base64 decoder; the second decodes to nine bytes that start with
  // 'n' (0x6e) instead of the SEQUENCE tag 0x30.
  EXPECT_FALSE(parsePublicKeyText("not base64!"));
  EXPECT_FALSE(parsePublicKeyText(mbase64::StdEncode("not a key")));

  auto rsa = LoadKeyPEM(Path("rsa.pem"));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(KeyTypeName(rsa->get()), "*rsa.PrivateKey");
  auto ec = LoadKeyPEM(Path("ec.pem"));
  ASSERT_TRUE(ec);
  EXPECT_EQ(KeyTypeName(ec->get()), "*ecdsa.PrivateKey");

  auto missing = LoadKeyPEM("/nonexistent/key.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "LoadKeyPEM(\"/nonexistent/key.pem\"): open /nonexistent/key.pem: no such file or directory");
  EXPECT_TRUE(merrors::Is(missing.error(), merrors::ErrNotExist));
  auto not_pem = LoadKeyPEM(Path("rsa_pkcs1.b64"));
  ASSERT_FALSE(not_pem);
  EXPECT_EQ(not_pem.error().Message(), "LoadKeyPEM(\"" + Path("rsa_pkcs1.b64") + "\"): pem.Decode failed");
  // The PKCS#8 form has a SEQUENCE as its second element, so neither decoder is tried and even
  // this RSA key ends in the EC message.
  auto pkcs8 = LoadKeyPEM(Path("rsa_pkcs8.pem"));
  ASSERT_FALSE(pkcs8);
  EXPECT_THAT(pkcs8.error().Message(), HasSubstr("failed to parse EC private key"));

  // FirstPEMBlock ignores the label, so the failure comes from the certificate parser and not from
  // the PEM step.
  auto cert = LoadCertPEMPublicKey(Path("rsa.pem"));  // a PEM block that is no certificate
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error().Message(), HasSubstr("x509.ParseCertificate failed: "));
  auto ec_cert = LoadCertPEMPublicKey(Path("ec_cert.pem"));
  ASSERT_TRUE(ec_cert);
  EXPECT_EQ(KeyTypeName(ec_cert->get()), "*ecdsa.PublicKey");
}

}  // namespace
}  // namespace spedra::auth
