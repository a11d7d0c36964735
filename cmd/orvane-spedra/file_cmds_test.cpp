// tool cert, policy init, tool local-account and support-report, run as
// processes.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/orvane-spedra/process_test_util.h"
#include "internal/config/config.h"
#include "internal/localaccounts/accounts.h"

namespace spedra::orvane_spedra::testing {
namespace {

const std::string kPtyRun = std::string(ORVANE_SPEDRA_GOLDEN_DIR) + "/pty_run.py";

std::string Sh(const std::string& command) {
  Invocation s;
  s.program = "/bin/sh";
  s.argv0 = "sh";
  s.args = {"-c", command};
  const Outcome o = Exec(s);
  EXPECT_EQ(o.status, 0) << command << "\n" << o.err;
  return o.out;
}

config::ConfigPtr Load(const std::string& dir) {
  auto cfg = config::GetConfig(dir);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : config::NewConfig();
}

TEST(ToolCert, GenWritesACertificateAndAPrivateKey) {
  TempDir dir;
  MakeInstallation(dir.path());
  ASSERT_EQ(Cli({"config", "set", "--persist", dir.path(), "LastUsedHTTPPort", "8080"}).status, 0);
  const Outcome o = Cli({"tool", "cert", "--persist", dir.path(), "gen", "localhost", "tls/c.pem", dir / "k.pem"});
  // The directory of a relative path must exist; make it and try again.
  EXPECT_EQ(o.status, 1);
  std::filesystem::create_directory(dir / "tls");
  const Outcome ok = Cli({"tool", "cert", "--persist", dir.path(), "gen", "localhost", "tls/c.pem", dir / "k.pem"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.err, "");

  const auto cfg = Load(dir.path());
  EXPECT_EQ(cfg->AgentHostName, "localhost");
  EXPECT_EQ(cfg->CertPEM, dir / "tls/c.pem");
  EXPECT_EQ(cfg->KeyPEM, dir / "k.pem");
  EXPECT_EQ(cfg->LastUsedHTTPPort, 0);
  EXPECT_EQ(ModeOf(cfg->KeyPEM), 0600u);
  EXPECT_EQ(ModeOf(cfg->CertPEM), 0644u);
  auto pair = cfg->Certificate();
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(pair->has_value());

  const std::string text = Sh("openssl x509 -noout -text -in " + cfg->CertPEM);
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("O = Acme Co"), std::string::npos);
  // Valid from now for 365 days.
  EXPECT_EQ(Sh("openssl x509 -noout -checkend 0 -in " + cfg->CertPEM), "Certificate will not expire\n");
  EXPECT_EQ(Sh("openssl x509 -noout -checkend " + std::to_string(364 * 86400) + " -in " + cfg->CertPEM),
            "Certificate will not expire\n");
  Invocation late;
  late.program = "/bin/sh";
  late.argv0 = "sh";
  late.args = {"-c", "openssl x509 -noout -checkend " + std::to_string(366 * 86400) + " -in " + cfg->CertPEM};
  EXPECT_EQ(Exec(late).status, 1);
  EXPECT_EQ(ReadText(cfg->KeyPEM).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Sh("openssl rsa -noout -check -in " + cfg->KeyPEM), "RSA key ok\n");
}

TEST(ToolCert, AnIPAddressHostBecomesAnIPEntry) {
  TempDir dir;
  MakeInstallation(dir.path());
  ASSERT_EQ(Cli({"tool", "cert", "--persist", dir.path(), "gen", "127.0.0.1", "c.pem", "k.pem"}).status, 0);
  const std::string text = Sh("openssl x509 -noout -ext subjectAltName -in " + (dir / "c.pem"));
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("DNS:"), std::string::npos) << text;
}

TEST(ToolCert, UseKeepsTheFilesAndAnUnresolvableHostName) {
  TempDir dir;
  MakeInstallation(dir.path());
  ASSERT_EQ(Cli({"config", "set", "--persist", dir.path(), "AgentHostName", "old.example"}).status, 0);
  ASSERT_EQ(Cli({"config", "set", "--persist", dir.path(), "LastUsedHTTPPort", "8443"}).status, 0);
  Outcome o = Cli({"tool", "cert", "--persist", dir.path(), "bogus", "localhost", "c.pem", "k.pem"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Unknown cert subcommand \"bogus\"\n");
  EXPECT_EQ(Load(dir.path())->LastUsedHTTPPort, 8443);  // nothing saved

  o = Cli({"tool", "cert", "--persist", dir.path(), "use", "", "c.pem", "sub/k.pem"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "Warning: Ignoring unresolvable hostname: \n");
  const auto cfg = Load(dir.path());
  EXPECT_EQ(cfg->AgentHostName, "old.example");
  EXPECT_EQ(cfg->CertPEM, dir / "c.pem");
  EXPECT_EQ(cfg->KeyPEM, dir / "sub/k.pem");
  EXPECT_EQ(cfg->LastUsedHTTPPort, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "c.pem"));
  EXPECT_EQ(Cli({"tool", "cert", "--persist", dir.path(), "use", "a", "b"}).status, 1);
}

TEST(PolicyInit, WritesBothFilesOnceInTestBuilds) {
  TempDir dir;
  Invocation s;
  s.args = {"policy", "init", "--persist", dir.path(), "ignored"};
  s.test_build = true;
  Outcome o = Exec(s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(ReadText(dir / "policy_model.conf"),
            "[request_definition]\nr = nspace, ip, dir\n\n[policy_definition]\np = nspace, ip, dir, eft\n\n"
            "[policy_effect]\ne = priority(p.eft) || deny\n\n[matchers]\nm = keyMatch(r.nspace,p.nspace) && "
            "(keyMatch(r.ip,p.ip) || ipMatch(r.ip,p.ip)) && r.dir == p.dir\n");
  EXPECT_EQ(ReadText(dir / "policy_rules.csv"),
            "p, *,*, delete, allow\np,*,*,delete_namespace, allow\np, *,*, get, allow\np, *,*, head, allow\n"
            "p,*,*, put, allow\np,*,*,list_namespaces, allow\np,*,*,keys_since, allow\np,*,*, push, allow\n"
            "p,*,*, pull, allow\n");
  EXPECT_EQ(ModeOf(dir / "policy_rules.csv"), 0644u);  // 0666 less the umask
  WriteText(dir / "policy_rules.csv", "p,*,*, get, deny\n");
  o = Exec(s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "\"" + (dir / "policy_model.conf") + "\" exists; skipping initialization\n\"" +
                       (dir / "policy_rules.csv") + "\" exists; skipping initialization\n");
  EXPECT_EQ(ReadText(dir / "policy_rules.csv"), "p,*,*, get, deny\n");
}

class LocalAccounts : public ::testing::Test {
 protected:
  Outcome Tool(std::vector<std::string> args, const std::vector<std::string>& answers = {}) {
    Invocation s;
    s.args = {"tool", "local-account"};
    s.args.insert(s.args.end(), args.begin(), args.end());
    s.cwd = dir_.path();
    s.test_build = true;
    if (!answers.empty()) {
      std::string json = "[";
      for (size_t i = 0; i < answers.size(); ++i) json += (i ? ",\"" : "\"") + answers[i] + "\"";
      s.wrapper = {"/usr/bin/python3", kPtyRun, json + "]"};
    }
    return Exec(s);
  }
  TempDir dir_;
};

TEST_F(LocalAccounts, AddListPasswordRemove) {
  Outcome o = Tool({"add", "--rank", "300", "alice"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "rank 300 is out of range; a rank is from 0 to 255\n");
  EXPECT_EQ(Tool({"add", "--rank", "-1", "alice"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "accounts.cfg"));

  o = Tool({"add", "--admin", "--rank", "5", "alice"}, {"pw-a", "pw-a"});
  ASSERT_EQ(o.status, 0) << o.out;
  o = Tool({"add", "--rank", "255", "bartholomew"}, {"pw-b", "pw-b"});
  ASSERT_EQ(o.status, 0) << o.out;
  o = Tool({"list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Login       Admin Rank\n"
            "-----       ----- ----\n"
            "alice       true     5\n"
            "bartholomew false  255\n");
  EXPECT_EQ(ModeOf(dir_ / "accounts.cfg"), 0600u);

  o = Tool({"password", "alice"}, {"pw-new", "pw-new"});
  ASSERT_EQ(o.status, 0) << o.out;
  auto accounts = localaccounts::ReadAccounts(dir_ / "accounts.cfg");
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->Find("alice")->CheckPassword("pw-new"));
  EXPECT_TRUE(accounts->Find("alice")->Admin);

  const std::string before = ReadText(dir_ / "accounts.cfg");
  o = Tool({"remove", "bob"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "no such account \"bob\"\n");
  EXPECT_EQ(Tool({"password", "bob"}).err, "no such account \"bob\"\n");
  EXPECT_EQ(ReadText(dir_ / "accounts.cfg"), before);
  EXPECT_EQ(Tool({"remove", "alice"}).status, 0);
  EXPECT_EQ(Tool({"list"}).out, "Login       Admin Rank\n-----       ----- ----\nbartholomew false  255\n");
}

TEST(SupportReport, ArchiveEntriesRedactionsAndTails) {
  TempDir dir;
  MakeInstallation(dir.path());
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"IP", "10.1.2.3"}, {"AgentAuth", "secret-token"}, {"VersaURL", "https://versa.example"}}) {
    ASSERT_EQ(Cli({"config", "set", "--persist", dir.path(), k, v}).status, 0);
  }
  // A log longer than the tail kept: only its last 10485760 bytes go in.
  std::string log(10485760 + 1000, 'x');
  log.replace(0, 5, "HEAD:");
  log.replace(log.size() - 5, 5, ":TAIL");
  WriteText(dir / "log/orvane-spedra.log", log);
  WriteText(dir / "runtime/orvane-spedra.metrics", "# persisted throughput\n");

  Invocation s;
  s.args = {"support-report", "--persist", dir.path(), "report.zip"};
  s.cwd = dir.path();
  Outcome o = Exec(s);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ModeOf(dir / "report.zip"), 0600u);
  const std::string listing =
      Sh("python3 -c 'import json,sys,zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "print(\" \".join(z.namelist()))\n"
         "c = json.loads(z.read(\"orvane-spedra.cfg\"))\n"
         "print(c[\"AgentName\"], c[\"IP\"], c[\"AgentAuth\"], c[\"LastUsedIP\"], c[\"VersaURL\"])\n"
         "log = z.read(\"orvane-spedra.log\")\n"
         "print(len(log), log[-5:].decode(), log[:1].decode())\n"
         "print(len(z.read(\"orvane-spedra.run.log\")), z.read(\"orvane-spedra.metrics\").decode(), end=\"\")' " +
         (dir / "report.zip"));
  EXPECT_EQ(listing,
            "orvane-spedra.cfg orvane-spedra.log orvane-spedra.run.log orvane-spedra.metrics\n"
            "[redacted] [redacted] [redacted]  https://versa.example\n"
            "10485760 :TAIL x\n"
            "0 # persisted throughput\n");

  o = Exec(s);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "\"report.zip\" already exists\n");
}

TEST(SupportReport, NotAnInstallation) {
  TempDir dir;
  const Outcome o = Cli({"support-report", "--persist", dir.path(), dir / "r.zip"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "the persist directory of \"" + dir.path() +
                       "\" does not seem to be an spedra installation [missing orvane-spedra.cfg]\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "r.zip"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing created, not even bin/
}

TEST(ToolCairn, MissingFileFails) {
  TempDir dir;
  const Outcome o = Cli({"tool", "cairn", dir / "nope.db"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err, "");
  EXPECT_EQ(Cli({"tool", "cairn"}).status, 1);
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
