/*
 * Tests the account store through real files, known bcrypt hashes and signed tokens. The fixture
 * gives each test a directory of its own and builds the accounts that the golden file describes.
 * The file tests compare whole bytes, then read them back; the password tests probe the limits of
 * length and content. The token test makes its keys with the openssl command and has a Python
 * script read the tokens, so it needs both programs, and the signing code is not judged by itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/jwt.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mbase64/base64.h"

namespace spedra::localaccounts {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns standard output only. A non-zero exit status marks the test as failed but does not stop
// it, so the caller still gets the output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Independent bcrypt vectors (jBCrypt's test set) and a cost-4 hash.
constexpr char kAliceHash[] = "$2a$04$abcdefghijklmnopqrstuu7EJV7kdjBBQxyb0HjTh9KS7.Lah/6CG";
// The hash of "abc"; the next one is of the empty password. At cost 6, bcrypt runs 2^6 = 64
// rounds, against 2^10 = 1024 for a new hash.
constexpr char kAbcHash[] = "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i";
constexpr char kEmptyHash[] = "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s.";

// Holds a scratch directory for one test. TearDown removes it even after a failed ASSERT in the
// test body.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("accounts_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static Accounts GoldenAccounts() {
    // Covers the forms an entry can take: all fields set, a rank without the admin flag, and a
    // login without a hash, which is written as null. The names with <, > and & pin down how such
    // characters are written.
    Accounts a;
    Account& admin = a.Set("<admin>", kAbcHash);
    admin.Admin = true;
    admin.Rank = 255;
    a.Set("alice", kAliceHash).Rank = 3;
    a.GetOrAdd("bob&co");
    return a;
  }
  std::string dir_;
};

TEST_F(AccountsTest, FileMatchesGoldenAndRoundTrips) {
  const std::string golden = Slurp(SPEDRA_TEST_DATA_DIR "/accounts.golden");
  Accounts a = GoldenAccounts();
  EXPECT_EQ(a.Encode(), golden);
  const std::string path = dir_ + "/orvane-spedra-dashboard.json";
  ASSERT_TRUE(a.Write(path));
  EXPECT_EQ(Slurp(path), golden);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts what the write left in the directory: just the account file is expected.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  auto back = ReadAccounts(path);
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the accounts read back must give the same bytes, which covers every field at once.
  EXPECT_EQ(back->Encode(), golden);
  ASSERT_NE(back->Find("<admin>"), nullptr);
  EXPECT_TRUE(back->Find("<admin>")->Admin);
  EXPECT_EQ(back->Find("alice")->PasswordBcrypt, kAliceHash);
}

TEST_F(AccountsTest, ReadingTolerancesAndFailures) {
  auto missing = ReadAccounts(dir_ + "/nope.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  struct Case {
    const char* text;
    bool ok;
    size_t count;
    const char* error;
  };
  // For texts that decode, only the count is compared; for the others, the message must contain
  // `error`. An empty `error` accepts any message, as for the text that breaks off.
  const Case cases[] = {
      {"null", true, 0, ""},
      {"  {\n \"x\" : { \"login\":\"x\", \"RANK\": 9, \"Other\": [1] } }  trailing", true, 1, ""},
      {"{\"x\":null}", true, 0, ""},
      {"[]", false, 0, "cannot unmarshal array into Go value of type localaccounts.Accounts"},
      {"{\"x\":{\"Rank\":300}}", false, 0,
       "cannot unmarshal number 300 into Go struct field Account.Rank of type uint8"},
      {"{\"x\":{\"Login\":5}}", false, 0, "Account.Login of type string"},
      {"{\"x\":{\"PasswordBcrypt\":\"!!\"}}", false, 0, "illegal base64 data at input byte 0"},
      {"{\"x\":", false, 0, ""},
  };
  for (const auto& tc : cases) {
    const std::string path = dir_ + "/a.json";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // ReadAccounts opens it. Opening also cuts off what the previous case left.
    std::ofstream(path) << tc.text;
    auto got = ReadAccounts(path);
    EXPECT_EQ(got.has_value(), tc.ok) << tc.text;
    if (got) {
      EXPECT_EQ(got->size(), tc.count) << tc.text;
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(tc.error)) << tc.text;
    }
  }
  // The loop checks only counts; here the values behind oddly cased keys are checked too.
  auto odd = DecodeAccounts("{\"x\":{\"login\":\"x\",\"RANK\":9}}");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Find("x")->Login, "x");
  EXPECT_EQ(odd->Find("x")->Rank, 9);
}

TEST_F(AccountsTest, PasswordsAndHashes) {
  Account alice{"alice", kAliceHash, false, 0};
  EXPECT_TRUE(alice.CheckPassword("correct horse battery staple"));
  auto wrong = alice.CheckPassword("correct horse battery stapler");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "crypto/bcrypt: hashedPassword is not the hash of the given password");
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_TRUE((Account{"a", kAbcHash, false, 0}.CheckPassword("abc")));
  EXPECT_TRUE((Account{"a", kEmptyHash, false, 0}.CheckPassword("")));
  // An empty stored hash must not match an empty password: 0 characters are fewer than the 59 that
  // CheckPassword asks for.
  EXPECT_FALSE((Account{"a", "", false, 0}.CheckPassword("")));
  EXPECT_FALSE((Account{"a", "$2a$04$short", false, 0}.CheckPassword("x")));

  Account a = alice;
  ASSERT_TRUE(a.SetPassword("s3cret"));
  EXPECT_EQ(a.PasswordBcrypt.size(), 60u);
  // Version and cost of a new hash; the account copied from had cost 4.
  EXPECT_EQ(a.PasswordBcrypt.substr(0, 7), "$2a$10$");
  EXPECT_TRUE(a.CheckPassword("s3cret"));
  EXPECT_FALSE(a.CheckPassword("s3cret "));

  // Kept to show that a refused password leaves the earlier hash in place.
  const std::string old = a.PasswordBcrypt;
  auto too_long = a.SetPassword(std::string(73, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(a.PasswordBcrypt, old);
  // The explicit length 3 keeps the NUL and the b; without it the string would end after "a" and
  // be accepted.
  EXPECT_FALSE(a.SetPassword(std::string("a\0b", 3)));
  ASSERT_TRUE(a.SetPassword(std::string(72, 'p')));
  EXPECT_TRUE(a.CheckPassword(std::string(72, 'p')));
  EXPECT_FALSE(a.CheckPassword(std::string(73, 'p'))) << "no silent truncation on checking either";
}

TEST_F(AccountsTest, MapOperations) {
  Accounts a;
  // "hash" is no bcrypt text; Set takes it because it does not look at the contents.
  Account& fresh = a.Set("new", "hash");
  EXPECT_EQ(fresh.Login, "new");
  EXPECT_FALSE(fresh.Admin);
  EXPECT_EQ(fresh.Rank, 0);
  fresh.Rank = 4;
  EXPECT_EQ(a.GetOrAdd("new").Rank, 4) << "changes through the reference reach the map";
  a.Remove("missing");
  a.Remove("new");
  EXPECT_TRUE(a.empty());
}

TEST_F(AccountsTest, TokensCarryNoAdminFlag) {
  // Makes the keys in the scratch directory. RSA and P-256 keys are to sign, and the P-384 key is
  // to be refused.
  Shell("cd " + dir_ +
        " && openssl genrsa -traditional -out rsa.pem 2048 2>/dev/null && openssl rsa -in rsa.pem -pubout -out "
        "rsa_pub.pem 2>/dev/null"
        " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem && openssl ec -in ec.pem -pubout -out "
        "ec_pub.pem 2>/dev/null"
        " && openssl ecparam -name secp384r1 -genkey -noout -out ec384.pem"
        " && openssl genpkey -algorithm ed25519 -out ed.pem");
  // Admin is true here, so a false in the token shows that the flag was held back and not merely
  // unset.
  Account admin{"root", kAliceHash, true, 9};
  const auto expires = mtime::Unix(1900000000, 0);
  for (auto [key, pub, alg] :
       {std::tuple{"rsa.pem", "rsa_pub.pem", "RS256"}, std::tuple{"ec.pem", "ec_pub.pem", "ES256"}}) {
    auto k = auth::LoadKeyPEM(dir_ + "/" + key);
    ASSERT_TRUE(k);
    auto token = admin.NewJWT(*k, expires);
    ASSERT_TRUE(token) << token.error().Message();
    // The script gets the public key and the token, and its output is compared with the exact
    // header and claims, including their order.
    std::string out = Shell("/usr/bin/python3 " SPEDRA_SOURCE_DIR "/internal/auth/testdata/verify_token.py " + dir_ +
                            "/" + pub + " " + *token);
    EXPECT_EQ(out, std::string("{\"alg\":\"") + alg + "\",\"typ\":\"JWT\"}\n" +
                       "{\"exp\":1900000000,\"login\":\"root\",\"admin\":false,\"rank\":9}\n");
  }
  auto rsa = auth::LoadKeyPEM(dir_ + "/rsa.pem");
  auto no_exp = admin.NewJWT(*rsa, mtime::Time());
  ASSERT_TRUE(no_exp);
  auto pub = auth::LoadCertPEMPublicKey(dir_ + "/rsa.pem");  // not a certificate: just to show failure
  EXPECT_FALSE(pub);
  // A token is header.payload.signature: this cuts off the header, and the next line the
  // signature.
  std::string payload = no_exp->substr(no_exp->find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  EXPECT_EQ(mbase64::RawURLDecode(payload).value(), "{\"login\":\"root\",\"admin\":false,\"rank\":9}");

  // P-384 is also an EC key, so it passes the key-kind test in NewJWT; the refusal comes from the
  // signing step.
  auto p384 = auth::LoadKeyPEM(dir_ + "/ec384.pem");
  ASSERT_TRUE(p384);
  EXPECT_FALSE(admin.NewJWT(*p384, expires));
  // A null key is reported as an error by the kind test, before any claims are built.
  EXPECT_EQ(admin.NewJWT(nullptr, expires).error().Message(), "unable to generate NewJWT from <nil>");
}

}  // namespace
}  // namespace spedra::localaccounts
