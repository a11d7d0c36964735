/*
 * Runs the policy through a real server and client connection, since the files are read when a
 * connection is accepted. A test writes the model and rules into the harness's directory,
 * connects, and compares the response codes with what the rules should give. The fixture counts
 * the configuration edits asked for. Failing files are tested apart, each with its own harness,
 * because they end Serve.
 */
#include "internal/pbservice/policy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/pbservice/harness_test_util.h"
#include "pkg/maccess/init_policy.h"

namespace spedra::pbservice {
namespace {

using testing::Harness;

class PolicyTest : public ::testing::Test {
 protected:
  // The edit flag belongs to the process, so without the reset an earlier test would leave edits_
  // at zero in this one. The callback applies the edit to a scratch Config, not to the running
  // one, so PolicyRequired stays off for the server and later connections still take the
  // not-required path.
  void SetUp() override {
    ResetPolicyRequiredEditForTesting();
    h_.cfg.TestBuild = true;
    h_.cfg.ConfigUpdateCallback = [this](const std::function<void(config::Config&)>& edit, const std::string& version) {
      config::Config c;
      edit(c);
      if (c.PolicyRequired && version.empty()) ++edits_;
    };
  }

  // Sends every kind of request the policy judges and gives the codes.
  std::vector<int> AllCodes(mnet::Conn& c) {
    // Positions matter to the callers: 0 put, 1 get, 2 head, 3 list namespaces, 4 keys since, 5
    // delete, 6 delete namespace. The put goes first so that the later requests find the key, and
    // the deletes go last.
    std::vector<int> codes;
    testing::Send(c, 1, testing::PutOf("team-a", "k", 1, "v"));
    codes.push_back(testing::Expect<CacheServer::PutResponse>(c, 1).code());
    CacheServer::GetRequest get;
    get.set_nspace("team-a");
    get.set_key("k");
    testing::Send(c, 2, get);
    codes.push_back(testing::Expect<CacheServer::GetResponse>(c, 2).code());
    testing::Send(c, 3, testing::HeadOf("team-a", "k"));
    codes.push_back(testing::Expect<CacheServer::HeadResponse>(c, 3).code());
    CacheServer::ListNamespacesRequest list;
    list.set_count(10);
    testing::Send(c, 4, list);
    codes.push_back(testing::Expect<CacheServer::ListNamespacesResponse>(c, 4).code());
    CacheServer::KeysSinceRequest since;
    since.set_namespace_("team-a");
    since.set_count(10);
    testing::Send(c, 5, since);
    codes.push_back(testing::Expect<CacheServer::KeysSinceResponse>(c, 5).code());
    CacheServer::DeleteRequest del;
    del.set_nspace("team-a");
    del.set_key("k");
    testing::Send(c, 6, del);
    codes.push_back(testing::Expect<CacheServer::DeleteResponse>(c, 6).code());
    CacheServer::DeleteNamespaceRequest delns;
    delns.set_nspace("team-a");
    testing::Send(c, 7, delns);
    codes.push_back(testing::Expect<CacheServer::DeleteNamespaceResponse>(c, 7).code());
    return codes;
  }

  Harness h_;
  // Atomic because the callback runs in Serve's thread while the test reads the count.
  std::atomic<int> edits_{0};
};

TEST_F(PolicyTest, InitFilesAllowEverythingAndAreRequiredFromThenOn) {
  h_.Write(kPolicyModelFile, maccess::kInitModelText);
  h_.Write(kPolicyRulesFile, maccess::kInitRulesText);
  h_.Start();
  // Each round connects anew and so reloads the files; the second reload finds the flag set and
  // asks for no edit.
  for (int i = 0; i < 2; ++i) {
    auto c = h_.Connect();
    EXPECT_EQ(AllCodes(*c), (std::vector<int>{0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(edits_.load(), 1) << "the saved configuration is told once";
}

TEST_F(PolicyTest, DenyFirstRuleRefusesDeleteFromLoopback) {
  h_.Write(kPolicyModelFile, maccess::kInitModelText);
  // The deny line is put ahead of the initial rules, which on their own allow everything. Only
  // position 5 changes: deleting a namespace goes by another method word and still gives 0.
  h_.Write(kPolicyRulesFile, "p, *, 127.0.0.1, delete, deny\n" + std::string(maccess::kInitRulesText));
  h_.Start();
  auto c = h_.Connect();
  EXPECT_EQ(AllCodes(*c), (std::vector<int>{0, 0, 0, 0, 0, CacheServer::DeleteResponse::DENIED, 0}));
}

TEST_F(PolicyTest, NamespacePatternAndAddressRange) {
  h_.Write(kPolicyModelFile, maccess::kInitModelText);
  h_.Write(kPolicyRulesFile,
           "p, team-*, 127.0.0.0/8, put, allow\n"
           "p, team-*, 10.0.0.0/8, get, allow\n"
           "p, other, *, get, allow\n");
  h_.Start();
  auto c = h_.Connect();
  testing::Send(*c, 1, testing::PutOf("team-a", "k", 1, "v"));
  EXPECT_EQ(testing::Expect<CacheServer::PutResponse>(*c, 1).code(), CacheServer::PutResponse::OK);
  // "teams" lacks the hyphen of "team-*", so no rule matches, and a request without a matching
  // rule is denied.
  testing::Send(*c, 2, testing::PutOf("teams", "k", 1, "v"));
  EXPECT_EQ(testing::Expect<CacheServer::PutResponse>(*c, 2).code(), CacheServer::PutResponse::DENIED);
  CacheServer::GetRequest get;
  get.set_nspace("team-a");
  get.set_key("k");
  testing::Send(*c, 3, get);
  EXPECT_EQ(testing::Expect<CacheServer::GetResponse>(*c, 3).code(), CacheServer::GetResponse::DENIED)
      << "loopback is outside 10.0.0.0/8";
  // The third rule takes any address, so this get passes the policy; KEY_NOT_FOUND shows that it
  // reached the cache, where nothing was stored under "other".
  get.set_nspace("other");
  testing::Send(*c, 4, get);
  EXPECT_EQ(testing::Expect<CacheServer::GetResponse>(*c, 4).code(), CacheServer::GetResponse::KEY_NOT_FOUND);
}

TEST_F(PolicyTest, ReloadedAtEveryConnectionAndKeptWhenFilesGo) {
  h_.Start();
  {
    auto c = h_.Connect();  // no files, not required: no policy
    EXPECT_EQ(AllCodes(*c)[5], 0);
  }
  h_.Write(kPolicyModelFile, maccess::kInitModelText);
  h_.Write(kPolicyRulesFile, "p, *, *, put, allow\n");
  {
    auto c = h_.Connect();
    // Only put is allowed, so the other six are refused; the numbers differ because each response
    // type has its own value for DENIED.
    EXPECT_EQ(AllCodes(*c), (std::vector<int>{0, 4, 4, 2, 2, 4, 3}));
  }
  // Both files must go: with just one missing, the next connection would end Serve instead of
  // keeping the engine.
  std::filesystem::remove(h_.dir + "/" + kPolicyModelFile);
  std::filesystem::remove(h_.dir + "/" + kPolicyRulesFile);
  {
    auto c = h_.Connect();  // the last engine stays
    EXPECT_EQ(AllCodes(*c)[1], CacheServer::GetResponse::DENIED);
  }
}

TEST_F(PolicyTest, FilesThatCannotServeEndServe) {
  // An absent `model` or `rules` means that the file is not written. The cases follow the order of
  // reloadPolicy: lookup, load, then the field count. For instance, "r = a, b" forms a model that
  // loads, but its two request fields fail the test for three, while "p, *, *, get" has three
  // fields after "p" where the definition wants four.
  struct Case {
    std::string name;
    std::optional<std::string> model, rules;
    bool required;
    std::string want;  // Serve's error, "{dir}" standing for the persist directory
  } cases[] = {
      {"both missing, required", std::nullopt, std::nullopt, true, "policy required but no policy files found"},
      {"only rules", std::nullopt, std::string(maccess::kInitRulesText), false,
       "error loading policy (model file): stat {dir}/policy_model.conf: no such file or directory"},
      {"only model", std::string(maccess::kInitModelText), std::nullopt, false,
       "error loading policy (policy file): stat {dir}/policy_rules.csv: no such file or directory"},
      {"malformed model", std::string("[request_definition]\nr = nspace, ip, dir\n"),
       std::string(maccess::kInitRulesText), false, "{dir}/policy_model.conf: model: missing [matchers]"},
      {"two request fields",
       std::string("[request_definition]\nr = a, b\n[policy_definition]\np = a\n"
                   "[policy_effect]\ne = some(where (p.eft == allow))\n[matchers]\nm = r.a == p.a\n"),
       std::string("p, x\n"), false,
       "{dir}/policy_model.conf: the request definition must name three fields (namespace, address, method), not 2"},
      {"bad rule", std::string(maccess::kInitModelText), std::string("p, *, *, get\n"), false,
       "{dir}/policy_rules.csv: rules line 1: 3 fields after \"p\", the policy definition has 4"},
  };
  for (const auto& c : cases) {
    // Serve ends in each case, so a harness cannot be used for the next one.
    Harness h;
    h.cfg.TestBuild = true;
    h.running->Update([&](config::Config& cfg) { cfg.PolicyRequired = c.required; });
    if (c.model) h.Write(kPolicyModelFile, *c.model);
    if (c.rules) h.Write(kPolicyRulesFile, *c.rules);
    h.Start();
    // The reload happens only once a connection is accepted, so Serve would not fail without this
    // dial.
    auto conn = mnet::DialTCP("127.0.0.1:" + std::to_string(h.listener->Addr()->port));
    ASSERT_TRUE(conn);
    // Joining also makes it sound to read h.served below, as the thread that ran Serve has
    // finished by then.
    h.serve.join();  // Serve ends on its own
    std::string want = c.want;
    // 5 is the length of "{dir}"; the first case has no such mark and is compared as it stands.
    if (size_t at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, h.dir);
    EXPECT_EQ(h.served, want) << c.name;
    // The connection was not served.
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // A closed connection shows either as a read error or as zero bytes, and both pass; a single
    // byte received would mean that something was answered.
    char buf[1];
    auto n = (*conn)->Read(std::span<char>(buf, 1));
    EXPECT_TRUE(!n || *n == 0) << c.name;
  }
}

TEST_F(PolicyTest, NotLoadedOutsideTestBuilds) {
  h_.cfg.TestBuild = false;
  // Were the files looked at, the lone model would end Serve with the missing rules file. The put
  // that succeeds and the edit count of zero show that the reload was skipped.
  h_.Write(kPolicyModelFile, "garbage");
  h_.Start();
  auto c = h_.Connect();
  EXPECT_EQ(AllCodes(*c)[0], 0);
  EXPECT_EQ(edits_.load(), 0);
}

}  // namespace
}  // namespace spedra::pbservice
