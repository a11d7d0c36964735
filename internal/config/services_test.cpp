#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include <sys/time.h>

#include "internal/config/config.h"
#include "internal/config/fields.h"
#include "internal/config/test_util.h"
#include "internal/config/text_layout.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtext/wrap.h"
#include "product.h"

namespace spedra::config {
namespace {

using namespace spedra::config::testing;

// Runs a shell command; returns its standard output and sets *status.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  return hex;
}

// --- Redaction ---

TEST(RedactedTest, IdentifyingValuesAndProxyCredentials) {
  Config c;
  c.AgentName = "";
  c.DashboardPassword = "$2a$hash";
  c.IP = "10.1.2.3";
  c.LastUsedIP = "10.1.2.4";
  c.AgentAuth = "secret-token";
  c.AgentHostName = "agent.example.invalid";
  c.ZDXAgentUUID = "uuid";
  c.AgentID = "agent-id";
  c.OrgID = "org";
  c.HTTPProxy = "http://u:p@proxy:3128";
  c.HTTPSProxy = "https://proxy:3129";
  c.PretendPath("/p/orvane-spedra.cfg");
  ConfigPtr r = c.Redacted();
  EXPECT_EQ(r->AgentName, "");
  EXPECT_EQ(r->DashboardPassword, "[redacted]");
  EXPECT_EQ(r->IP, "[redacted]");
  EXPECT_EQ(r->LastUsedIP, "[redacted]");
  EXPECT_EQ(r->AgentAuth, "[redacted]");
  EXPECT_EQ(r->AgentHostName, "[redacted]");
  EXPECT_EQ(r->ZDXAgentUUID, "[redacted]");
  EXPECT_EQ(r->AgentID, "agent-id");
  EXPECT_EQ(r->OrgID, "org");
  EXPECT_EQ(r->HTTPProxy, "http://[redacted]@proxy:3128");
  EXPECT_EQ(r->HTTPSProxy, "https://proxy:3129");
  EXPECT_EQ(r->Path(), "/p/orvane-spedra.cfg");
  EXPECT_EQ(c.AgentAuth, "secret-token");  // the record itself is unchanged
  size_t redacted = 0;
  for (const auto& d : Fields()) redacted += d.redacted ? 1 : 0;
  EXPECT_EQ(redacted, 7u);
}

// --- Support report ---

class SupportReportTest : public TempDirTest {
 protected:
  // name, compression, date_time, size, sha256, extra fields of each entry,
  // in order.
  std::vector<std::vector<std::string>> Entries(const std::string& zip) {
    const std::string script =
        "import hashlib, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    d = z.read(i.filename)\n"
        "    print('\\t'.join([i.filename, str(i.compress_type), str(i.date_time), "
        "str(i.file_size), hashlib.sha256(d).hexdigest(), i.extra.hex() or '-']))\n";
    WriteFile(Path("read_zip.py"), script);
    int status = -1;
    std::string out = Shell("/usr/bin/python3 " + Path("read_zip.py") + " " + zip, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cols;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '\t');) cols.push_back(cell);
      rows.push_back(cols);
    }
    return rows;
  }
  std::string Extract(const std::string& zip, const std::string& name) {
    return Shell(
        "/usr/bin/python3 -c 'import sys, zipfile; "
        "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' " +
        zip + " " + name);
  }
};

TEST_F(SupportReportTest, EntriesInOrderRedactedAndTailed) {
  auto cfg = GetConfig(dir_);
  ASSERT_TRUE(cfg);
  Config& c = **cfg;
  c.AgentAuth = "very-secret";
  c.AgentName = "";
  c.AgentID = "agent-1";
  c.OrgID = "org-1";
  c.HTTPProxy = "http://user:pw@proxy.local:3128";
  // A 12 MiB agent log, a 1 KiB monitor log, no metrics file.
  std::string big(12 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  WriteFile(Path("log/orvane-spedra.log"), big);
  const std::string small(1024, 'r');
  WriteFile(Path("log/orvane-spedra.run.log"), small);

  const std::string zip = Path("report.zip");
  ASSERT_TRUE(c.SupportReport(zip));
  EXPECT_EQ(FileMode(zip), 0600u);
  auto entries = Entries(zip);
  ASSERT_EQ(entries.size(), 4u);
  const std::string tail = big.substr(big.size() - 10485760);
  const std::string want[4][3] = {
      {"orvane-spedra.cfg", "8", ""},
      {"orvane-spedra.log", "8", Sha256Hex(tail)},
      {"orvane-spedra.run.log", "8", Sha256Hex(small)},
      {"orvane-spedra.metrics", "8", Sha256Hex("")},
  };
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(entries[i].size(), 6u);
    EXPECT_EQ(entries[i][5], "-") << "no extra fields";
    EXPECT_EQ(entries[i][0], want[i][0]);
    EXPECT_EQ(entries[i][1], want[i][1]) << "Deflate";
    if (!want[i][2].empty()) {
      EXPECT_EQ(entries[i][4], want[i][2]) << entries[i][0];
    }
  }
  EXPECT_EQ(entries[1][3], "10485760");
  EXPECT_EQ(entries[2][3], "1024");
  EXPECT_EQ(entries[3][3], "0");

  const std::string cfg_entry = Extract(zip, "orvane-spedra.cfg");
  EXPECT_EQ(cfg_entry, c.Redacted()->FileBytes().substr(0, cfg_entry.size()));
  EXPECT_EQ(cfg_entry.substr(cfg_entry.size() - 4), "\"\n}\n");  // one newline only
  EXPECT_NE(cfg_entry.find("\"AgentAuth\": \"[redacted]\""), std::string::npos);
  EXPECT_NE(cfg_entry.find("\"AgentName\": \"\""), std::string::npos);
  EXPECT_NE(cfg_entry.find("\"AgentID\": \"agent-1\""), std::string::npos);
  EXPECT_NE(cfg_entry.find("\"OrgID\": \"org-1\""), std::string::npos);
  EXPECT_NE(cfg_entry.find("http://[redacted]@proxy.local:3128"), std::string::npos);
  EXPECT_EQ(cfg_entry.find("very-secret"), std::string::npos);
  EXPECT_EQ(cfg_entry.find("user:pw"), std::string::npos);
}

// The date a ZIP reader shows for `t`: local time, seconds rounded down
// to even, as Python's zipfile prints it.
std::string ZipDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("({}, {}, {}, {}, {}, {})", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec / 2 * 2);
}

// A local time as a time_t.
std::time_t Local(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void SetMTime(const std::string& path, std::time_t t) {
  const timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST_F(SupportReportTest, EntriesAreDatedByTheirFiles) {
  auto cfg = GetConfig(dir_);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE((*cfg)->Save());
  struct Case {
    std::string entry;
    std::string source;  // empty: no file
    std::optional<std::time_t> mtime;
    std::string want;  // empty: the time of the report
  };
  const Case cases[] = {
      {"orvane-spedra.cfg", "orvane-spedra.cfg", Local(2023, 11, 30, 23, 58, 40), "(2023, 11, 30, 23, 58, 40)"},
      {"orvane-spedra.log", "log/orvane-spedra.log", Local(2024, 3, 5, 14, 7, 9), "(2024, 3, 5, 14, 7, 8)"},
      // Before 1980 a ZIP date cannot go: its first day stands in.
      {"orvane-spedra.run.log", "log/orvane-spedra.run.log", std::time_t{0}, "(1980, 1, 1, 0, 0, 0)"},
      {"orvane-spedra.metrics", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    if (c.source.empty()) continue;
    if (c.entry != "orvane-spedra.cfg") WriteFile(Path(c.source), "lines of " + c.entry + "\n");
    SetMTime(Path(c.source), *c.mtime);
  }
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE((*cfg)->SupportReport(Path("r.zip")));
  const std::time_t after = std::time(nullptr);
  auto entries = Entries(Path("r.zip"));
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(entries[i][0], c.entry);
    if (!c.want.empty()) {
      EXPECT_EQ(entries[i][2], c.want) << c.entry;
    } else {
      bool during = false;
      for (std::time_t t = before; t <= after; ++t) during = during || entries[i][2] == ZipDate(t);
      EXPECT_TRUE(during) << c.entry << " " << entries[i][2];
    }
  }
}

TEST_F(SupportReportTest, ExistingPathIsLeftAlone) {
  Config c;
  c.PretendPath(Path("orvane-spedra.cfg"));
  WriteFile(Path("exists.zip"), "keep me");
  auto st = c.SupportReport(Path("exists.zip"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), mtext::Quote(Path("exists.zip")) + " already exists");
  EXPECT_EQ(ReadFile(Path("exists.zip")), "keep me");
}

TEST_F(SupportReportTest, NoLogsGivesFourEntriesLastThreeEmpty) {
  Config c;
  c.PretendPath(Path("orvane-spedra.cfg"));
  ASSERT_TRUE(c.SupportReport(Path("r.zip")));
  auto entries = Entries(Path("r.zip"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_NE(entries[0][3], "0");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(entries[i][3], "0");
}

TEST_F(SupportReportTest, UnreadableLogFailsAndWritesNothing) {
  Config c;
  c.PretendPath(Path("orvane-spedra.cfg"));
  // A symlink loop cannot be opened, whoever we are.
  fs::create_symlink("orvane-spedra.log", Path("orvane-spedra.log"));
  auto st = c.SupportReport(Path("r.zip"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("too many levels of symbolic links"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("r.zip")));
}

// --- Certificates ---

class CertificateTest : public TempDirTest {
 protected:
  // Key pairs are made once for the suite with the openssl command.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/config_certs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gen_ = tmpl;
    MakePair("one", "rsa:2048");
    MakePair("two", "rsa:2048");
    MakePair("ec", "ec -pkeyopt ec_paramgen_curve:prime256v1");
  }
  static void TearDownTestSuite() { fs::remove_all(gen_); }
  void SetUp() override {
    TempDirTest::SetUp();
    old_umask_ = umask(022);
    cfg_.PretendPath(Path("orvane-spedra.cfg"));
  }
  void TearDown() override {
    umask(old_umask_);
    TempDirTest::TearDown();
  }
  // Makes <name>.crt.pem / <name>.key.pem and their Base64 DER forms.
  static void MakePair(const std::string& name, const std::string& newkey) {
    const std::string base = gen_ + "/" + name;
    int status = -1;
    Shell("openssl req -x509 -newkey " + newkey + " -nodes -keyout " + base + ".key.pem -out " + base +
              ".crt.pem -days 2 -subj /CN=" + name + ".test 2>/dev/null",
          &status);
    ASSERT_EQ(status, 0);
    cert_b64_[name] = Shell("openssl x509 -in " + base + ".crt.pem -outform DER | base64 -w0");
    key_b64_[name] = Shell("openssl pkcs8 -topk8 -nocrypt -in " + base + ".key.pem -outform DER | base64 -w0");
    ASSERT_FALSE(cert_b64_[name].empty());
    ASSERT_FALSE(key_b64_[name].empty());
  }
  static inline std::string gen_;
  static inline std::map<std::string, std::string> cert_b64_, key_b64_;
  Config cfg_;
  mode_t old_umask_ = 0;
};

TEST_F(CertificateTest, SavedChainAndKeyPassOpensslAndLoadBack) {
  WriteFile(Path("key.pem"), "old key");
  chmod(Path("key.pem").c_str(), 0644);
  ASSERT_TRUE(cfg_.SaveBase64Certificate({cert_b64_["one"], cert_b64_["two"]}, key_b64_["one"]));
  EXPECT_EQ(cfg_.CertPEM, "cert.pem");
  EXPECT_EQ(cfg_.KeyPEM, "key.pem");
  EXPECT_EQ(FileMode(Path("key.pem")), 0600u);  // also though it existed as 0644
  EXPECT_EQ(FileMode(Path("cert.pem")), 0644u);
  int status = -1;
  Shell("openssl x509 -noout -in " + Path("cert.pem"), &status);
  EXPECT_EQ(status, 0);
  Shell("openssl pkey -noout -in " + Path("key.pem"), &status);
  EXPECT_EQ(status, 0);
  const std::string pem = ReadFile(Path("cert.pem"));
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(pem.find("-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("key.pem")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  for (std::istringstream lines(pem); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    EXPECT_LE(line.size(), 64u);
  }

  auto loaded = cfg_.Certificate();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->chain.size(), 2u);
  EXPECT_NE((*loaded)->private_key, nullptr);
  EXPECT_TRUE(cfg_.HasCertificate());
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(CertificateTest, EllipticCurveKeyAndConfiguredPaths) {
  cfg_.CertPEM = "tls/agent.crt";
  cfg_.KeyPEM = Path("abs.key");
  fs::create_directory(Path("tls"));
  ASSERT_TRUE(cfg_.SaveBase64Certificate({cert_b64_["ec"]}, key_b64_["ec"]));
  EXPECT_TRUE(fs::exists(Path("tls/agent.crt")));
  EXPECT_TRUE(fs::exists(Path("abs.key")));
  auto loaded = cfg_.Certificate();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->has_value());
}

TEST_F(CertificateTest, MarkerGivesWayToDefaultName) {
  cfg_.CertPEM = "plain-http-okay";
  ASSERT_TRUE(cfg_.SaveBase64Certificate({cert_b64_["one"]}, key_b64_["one"]));
  EXPECT_EQ(cfg_.CertPEM, "cert.pem");
  EXPECT_FALSE(fs::exists(Path("plain-http-okay")));
}

TEST_F(CertificateTest, BadInputWritesNothing) {
  WriteFile(Path("cert.pem"), "old cert");
  WriteFile(Path("key.pem"), "old key");
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"empty chain", {}, key_b64_["one"], "certificate or certKey is empty"},
      {"empty key", {cert_b64_["one"]}, "", "certificate or certKey is empty"},
      {"bad chain base64", {cert_b64_["one"], "AAA*"}, key_b64_["one"], "illegal base64 data at input byte 3"},
      {"bad key base64", {cert_b64_["one"]}, "@@@@", "illegal base64 data at input byte 0"},
      {"unpadded",
       {cert_b64_["one"]},
       "QUJD"
       "QQ",
       "illegal base64 data at input byte 6"},
      {"not a certificate", {"QUJDRA=="}, key_b64_["one"], "certificate 1 of the chain: x509:"},
      {"not a key", {cert_b64_["one"]}, "QUJDRA==", "tls: failed to parse private key"},
      {"key of another certificate",
       {cert_b64_["one"]},
       key_b64_["two"],
       "private key does not match the certificate; nothing was written"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = cfg_;
    auto st = c.SaveBase64Certificate(tc.chain, tc.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().substr(0, tc.error.size()), tc.error) << st.error().Message();
    EXPECT_EQ(ReadFile(Path("cert.pem")), "old cert");
    EXPECT_EQ(ReadFile(Path("key.pem")), "old key");
    EXPECT_EQ(c.CertPEM, "");
    EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"cert.pem", "key.pem"}));
  }
}

TEST_F(CertificateTest, CertificateCases) {
  fs::copy_file(gen_ + "/one.crt.pem", Path("one.crt"));
  fs::copy_file(gen_ + "/one.key.pem", Path("one.key"));
  fs::copy_file(gen_ + "/two.key.pem", Path("two.key"));
  struct Case {
    std::string cert, key;
    bool has_certificate;
    bool loads;         // a certificate comes back
    std::string error;  // exact text, or a prefix ending in "..."
  };
  const std::string where = "could not load key pair specified in " + mtext::Quote(Path("orvane-spedra.cfg"));
  const Case cases[] = {
      {"plain-http-okay", "", false, false, ""},
      {"plain-http-okay", "one.key", true, false, ""},
      {"", "", false, false, ""},
      {"one.crt", "", true, false, "CertPEM set but KeyPEM not set"},
      {"", "one.key", true, false, "KeyPEM set but CertPEM not set"},
      {"one.crt", "one.key", true, true, ""},
      {"one.crt", "two.key", true, false,
       where + ", CertPEM: \"one.crt\", KeyPEM: \"two.key\": tls: private key does not match "
               "public key"},
      {"one.crt", "missing.key", true, false,
       where + ", CertPEM: \"one.crt\", KeyPEM: \"missing.key\": open " + Path("missing.key") +
           ": no such file or directory"},
      {"one.key", "one.key", true, false,
       where + ", CertPEM: \"one.key\", KeyPEM: \"one.key\": tls: failed to find "
               "\"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
               "the following types: [PRIVATE KEY]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cert + " / " + tc.key);
    Config c = cfg_;
    c.CertPEM = tc.cert;
    c.KeyPEM = tc.key;
    EXPECT_EQ(c.HasCertificate(), tc.has_certificate);
    auto loaded = c.Certificate();
    if (tc.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().Message();
      EXPECT_EQ(loaded->has_value(), tc.loads);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Message(), tc.error);
    }
  }
  Config c = cfg_;
  c.CertPEM = "one.crt";
  c.KeyPEM = "missing.key";
  auto loaded = c.Certificate();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(merrors::Is(loaded.error(), merrors::ErrNotExist));
}

// --- Help ---

TEST(HelpTest, SingleField) {
  Config c;
  std::ostringstream out;
  ASSERT_TRUE(c.HelpAtWidth(out, {"HTTPPort"}, 80));
  std::istringstream lines(out.str());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Name     Type Description");
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("HTTPPort int  HTTP port chosen by the user;", 0), 0u) << line;
  size_t count = 2;
  for (; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind(std::string(14, ' '), 0), 0u) << line;
    EXPECT_NE(line[14], ' ');
  }
  EXPECT_GE(count, 3u);
}

TEST(HelpTest, PolicyRequiredOnlyInTestBuilds) {
  ScopedEnv env(kTestBuildEnvVar, std::nullopt);
  if (TestBuild()) GTEST_SKIP() << "this build is a test build";
  Config c;
  std::ostringstream out;
  ASSERT_TRUE(c.HelpAtWidth(out, {"PolicyRequired", "NoSuchField"}, 80));
  EXPECT_EQ(out.str(), "Name Type Description\n");
}

TEST(HelpTest, FullTableFitsTheWidthInFieldOrder) {
  Config c;
  for (int width : {80, 120, 50}) {
    SCOPED_TRACE(width);
    std::ostringstream out;
    ASSERT_TRUE(c.HelpAtWidth(out, {}, width));
    std::istringstream lines(out.str());
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      if (width >= 80) {
        EXPECT_LE(line.size(), static_cast<size_t>(width)) << line;
      }
      EXPECT_FALSE(line.empty());
      EXPECT_NE(line.back(), ' ');
      if (line[0] != ' ') names.push_back(line.substr(0, line.find(' ')));
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Name");
    std::vector<std::string> want = {"Name"};
    for (const auto& d : Fields()) {
      if (d.name != "PolicyRequired" || TestBuild()) want.emplace_back(d.name);
    }
    EXPECT_EQ(names, want);
  }
  std::ostringstream out;
  ASSERT_TRUE(c.HelpAtWidth(out, {"MaintenanceStart", "CacheMonitorInterval"}, 80));
  EXPECT_NE(out.str().find("CacheMonitorInterval Duration"), std::string::npos);
  EXPECT_NE(out.str().find("MaintenanceStart     TimeOnly"), std::string::npos);
  EXPECT_LT(out.str().find("MaintenanceStart"), out.str().find("CacheMonitorInterval"));
}

TEST(HelpTest, WriteFailureIsReported) {
  Config c;
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(c.Help(out, {"HTTPPort"}));
}

// --- Dashboard URLs ---

TEST(DashboardURLsTest, Table) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    int64_t port;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}, 0, {"http://127.0.0.1/dashboard/"}},
      {"host, address, certificate, port",
       [](Config& c) {
         c.AgentHostName = "agent.example.invalid";
         c.LastUsedIP = "10.0.0.5";
         c.CertPEM = "c.pem";
         c.KeyPEM = "k.pem";
       },
       8443,
       {"https://agent.example.invalid:8443/dashboard/", "https://10.0.0.5:8443/dashboard/"}},
      {"marker is no certificate",
       [](Config& c) { c.CertPEM = "plain-http-okay"; },
       443,
       {"http://127.0.0.1:443/dashboard/"}},
      {"https default port", [](Config& c) { c.KeyPEM = "k.pem"; }, 0, {"https://127.0.0.1/dashboard/"}},
      {"last used http port",
       [](Config& c) {
         c.LastUsedHTTPPort = 8080;
         c.LastUsedProtobufPort = 10080;
         c.LastUsedIP = "10.0.0.5";
       },
       0,
       {"http://10.0.0.5:8080/dashboard/"}},
      {"last used protobuf port",
       [](Config& c) { c.LastUsedProtobufPort = 10080; },
       0,
       {"http://127.0.0.1:10080/dashboard/"}},
      {"host name only", [](Config& c) { c.AgentHostName = "h.invalid"; }, 80, {"http://h.invalid/dashboard/"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    tc.set(c);
    EXPECT_EQ(c.DashboardURLs(tc.port), tc.want);
  }
}

// --- config set / get ---

TEST(CLISetTest, Table) {
  struct Case {
    std::string name, value;
    std::string error;  // empty: success
    std::string get;    // StringValueOfField afterwards
  };
  const Case cases[] = {
      {"Debug", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax", "false"},
      {"Debug", "T", "", "true"},
      {"Debug", "True", "", "true"},
      {"Debug", "1", "", "true"},
      {"Debug", "FALSE", "", "false"},
      {"Debug", "tRUE", "strconv.ParseBool: parsing \"tRUE\": invalid syntax", "false"},
      {"HTTPPort", "8080", "", "8080"},
      {"HTTPPort", "+12", "", "12"},
      {"HTTPPort", "-9223372036854775808", "", "-9223372036854775808"},
      {"HTTPPort", "9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range", "0"},
      {"HTTPPort", "12a", "strconv.ParseInt: parsing \"12a\": invalid syntax", "0"},
      {"HTTPPort", "", "strconv.ParseInt: parsing \"\": invalid syntax", "0"},
      {"HTTPPort", " 1", "strconv.ParseInt: parsing \" 1\": invalid syntax", "0"},
      {"MetricReportInterval", "90", "time: missing unit in duration \"90\"", "600000000000"},
      {"MetricReportInterval", "90s", "", "90000000000"},
      {"MetricReportInterval", "1m", "", "60000000000"},
      {"MetricReportInterval", "", "time: invalid duration \"\"", "600000000000"},
      {"MaintenanceStart", "3:04PM", "", "15:04"},
      {"MaintenanceStart", "9:05", "", "09:05"},
      {"MaintenanceStart", "25:00", "parsing time", "00:00"},
      {"AgentName", "", "", ""},
      {"AgentName", "new name", "", "new name"},
      {"persistPath", "/x", "unknown field \"persistPath\"", "/p"},
      {"httpport", "1", "unknown field \"httpport\"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + "=" + tc.value);
    Config c;
    c.AgentName = "before";
    c.PretendPath("/p/orvane-spedra.cfg");
    auto st = c.CLISet(tc.name, tc.value);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().substr(0, tc.error.size()), tc.error) << st.error().Message();
    }
    auto got = c.StringValueOfField(tc.name);
    if (FindField(tc.name) != nullptr || tc.name == "persistPath") {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, tc.get);
    }
  }
}

TEST(StringValueOfFieldTest, Table) {
  Config c;
  c.PretendPath("/data/orvane-spedra.cfg");
  c.CacheMinFreePercent = -1;
  c.VersaEnabled = true;
  c.MaintenanceStart = *mtime::ParseTimeOnly("2:30AM");
  const std::pair<std::string, std::string> cases[] = {
      {"persistPath", "/data"},
      {"path", "/data/orvane-spedra.cfg"},
      {"isNew", "false"},
      {"VersaEnabled", "true"},
      {"Debug", "false"},
      {"CacheMinFreePercent", "-1"},
      {"CacheMinFreeBytes", "1073741824"},
      {"MetricReportInterval", "600000000000"},
      {"MaintenanceStart", "02:30"},
      {"EnvironmentType", "production"},
      {"AgentID", ""},
  };
  for (const auto& [name, want] : cases) {
    auto got = c.StringValueOfField(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
  auto bad = c.StringValueOfField("NoSuchField");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "config field name is not valid");
  EXPECT_TRUE((*NewConfig()->StringValueOfField("isNew")) == "true");
}

// --- Text layout ---

TEST(TextLayoutTest, TableCellsWrapAndBreakLongWords) {
  EXPECT_EQ(LayoutTable({{"aaaaaaaaaa bb"}}, {4}), "aaaa\naaaa\naa\nbb\n");
  EXPECT_EQ(LayoutTable({{"a", "bb", "one two three"}, {"ccc", "d", ""}}, {3, 2, 7}),
            "a   bb one two\n"
            "       three\n"
            "ccc d\n");
}

TEST(TextLayoutTest, TemplateEscapesValuesAndRejectsUnknownNames) {
  auto out = ExecuteTemplate("T", "a {{.X}} b {{ .Y }}", {{"X", "<&\"'+>"}, {"Y", "y"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a &lt;&amp;&#34;&#39;&#43;&gt; b y");
  auto bad = ExecuteTemplate("T", "line\n{{.Nope}}", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "template: T:2: can't evaluate field Nope");
  EXPECT_FALSE(ExecuteTemplate("T", "{{.X", {{"X", "x"}}));
}

TEST(TextLayoutTest, MarkdownRendering) {
  EXPECT_EQ(RenderMarkdownText("# Title\n\nSome `code` and **bold**\ntext &lt;x&gt;.\n\n"
                               "## Part\n- item one\n  continued\n- item two\n",
                               16),
            "Title\n=====\n\nSome code and\nbold text <x>.\n\nPart\n----\n\n"
            "- item one\n  continued\n- item two\n");
}

// --- README ---

class ReadmeTest : public TempDirTest {};

TEST_F(ReadmeTest, WritesTheFileStructureText) {
  auto cfg = GetConfig(dir_);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE((*cfg)->GenerateReadmeFile());
  const std::string text = ReadFile(Path("README.txt"));
  EXPECT_EQ(text.rfind("File Structure\n==============\n", 0), 0u) << text;
  for (const std::string want : {"bin/orvane-spedra", "bin/orvane-spedra-next", "bin/orvane-spedra-previous",
                                 "orvane-spedra.cfg", "orvane-spedra-dashboard.json", "log/orvane-spedra.run.log",
                                 "log/orvane-spedra.log", "runtime/orvane-spedra.metrics", "runtime/orvane-spedra.pid",
                                 "runtime/orvane-spedra-wrun.pid", "Executables\n-----------"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(mtext::DisplayWidth(line), 79u) << line;
    EXPECT_EQ(line.find('`'), std::string::npos) << line;
    EXPECT_EQ(line.find("{{"), std::string::npos) << line;
  }
  // Generated again over the old file.
  ASSERT_TRUE((*cfg)->GenerateReadmeFile());
  EXPECT_EQ(ReadFile(Path("README.txt")), text);
}

TEST_F(ReadmeTest, DirectoryNamesAreInsertedAsText) {
  Config c;
  c.PretendPath(Path("orvane-spedra.cfg"));
  c.LogDir = "logs&<more>";
  auto text = c.ReadmeText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("logs&<more>/orvane-spedra.log"), std::string::npos) << *text;
  EXPECT_EQ(text->find("&amp;"), std::string::npos);
}

TEST_F(ReadmeTest, MissingPersistDirectoryFails) {
  Config c;
  c.PretendPath(Path("gone/orvane-spedra.cfg"));
  EXPECT_FALSE(c.GenerateReadmeFile());
}

}  // namespace
}  // namespace spedra::config
