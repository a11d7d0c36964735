/*
 * Exercises the policy engine through its public functions: model and rule texts go in, and
 * decisions, parsed fields or parts of error messages are compared with what is expected. Must
 * builds an engine from texts and Allowed folds an error into a denial, so tests that need to tell
 * the two apart call Enforce or the builtin directly. Much of the coverage sits in tables, where a
 * new case is one more row. Only the test of Load touches the disk; the others work on texts in
 * memory.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/maccess/builtins.h"
#include "pkg/maccess/enforcer.h"
#include "pkg/maccess/init_policy.h"

namespace spedra::maccess {
namespace {

// One entry for each direction the starting rules name. A direction added to kInitRulesText is not
// covered until it is listed here too.
const char* const kMethods[] = {"get",        "put",  "head", "delete", "delete_namespace", "list_namespaces",
                                "keys_since", "push", "pull"};

// A parse error is recorded without stopping the test, and null is returned, so a caller has to
// ASSERT the pointer before using it.
std::shared_ptr<const Enforcer> Must(std::string_view model, std::string_view rules) {
  auto e = Enforcer::FromText(model, rules);
  EXPECT_TRUE(e) << (e ? "" : e.error().Message());
  return e ? *e : nullptr;
}

// False means denied or failed, the way callers of the engine are to count an error. A test that
// expects false here does not show which of the two happened.
bool Allowed(const Enforcer& e, std::initializer_list<std::string_view> request) {
  auto r = e.Enforce(request);
  return r && *r;
}
bool Allowed(const Enforcer& e, std::string_view ns, std::string_view ip, std::string_view dir) {
  return Allowed(e, {ns, ip, dir});
}

TEST(Enforcer, InitTextsAllowEveryRequest) {
  auto e = Must(kInitModelText, kInitRulesText);
  ASSERT_TRUE(e);
  for (const char* method : kMethods) {
    for (std::string_view ns : {"", "ns", "team-a/sub", "with space"}) {
      // These addresses get through because the rules have "*" in the address field: keyMatch
      // accepts it and the || in the matcher stops there. ipMatch would answer "*" with an error,
      // so swapping the two calls in the model would break this loop.
      for (std::string_view ip : {"127.0.0.1", "10.1.2.3", "::1", "::ffff:192.168.1.1", "fe80::1%eth0"}) {
        EXPECT_TRUE(Allowed(*e, ns, ip, method)) << method << " " << ns << " " << ip;
      }
    }
  }
  // None of the starting rules has "info" as its direction, so no rule matches and the priority
  // effect falls through to its denial.
  EXPECT_FALSE(Allowed(*e, "ns", "127.0.0.1", "info")) << "no rule: denied";
}

TEST(Enforcer, DenyFirstRuleWinsUnderPriority) {
  // The deny line has to stand in front. Placed after the starting rules it would have no effect,
  // because "p, *,*, delete, allow" would match first and decide.
  const std::string rules = "p, *, 127.0.0.1, delete, deny\n" + std::string(kInitRulesText);
  auto e = Must(kInitModelText, rules);
  ASSERT_TRUE(e);
  EXPECT_FALSE(Allowed(*e, "ns", "127.0.0.1", "delete"));
  EXPECT_FALSE(Allowed(*e, "ns", "::ffff:127.0.0.1", "delete")) << "a mapped address is its IPv4 address";
  EXPECT_TRUE(Allowed(*e, "ns", "127.0.0.1", "get"));
  EXPECT_TRUE(Allowed(*e, "ns", "10.0.0.1", "delete"));
}

TEST(Enforcer, NamespacePatternsAndAddressRanges) {
  auto e = Must(kInitModelText,
                "p, team-*, 10.0.0.0/8, get, allow\n"
                "p, shared, fd00::/8, put, allow\n"
                "p, \"odd, name\", 192.168.1.7, head, allow\n");
  ASSERT_TRUE(e);
  struct Case {
    std::string_view ns, ip, dir;
    bool want;
  } cases[] = {
      {"team-a", "10.1.2.3", "get", true},         {"team-", "10.255.255.255", "get", true},
      {"team-a", "::ffff:10.1.2.3", "get", true},  {"team-a", "11.0.0.1", "get", false},
      {"other", "10.1.2.3", "get", false},         {"team-a", "10.1.2.3", "put", false},
      {"shared", "fd12::1", "put", true},          {"shared", "fe80::1", "put", false},
      {"shared", "10.1.2.3", "put", false},        {"odd, name", "192.168.1.7", "head", true},
      {"odd, name", "192.168.1.8", "head", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(*e, c.ns, c.ip, c.dir), c.want) << c.ns << " " << c.ip << " " << c.dir;
}

TEST(Enforcer, UnparsableAddressNeverMatchesAnAllowRule) {
  auto e = Must(kInitModelText, "p, *, 10.0.0.0/8, get, allow\n");
  ASSERT_TRUE(e);
  auto r = e->Enforce({"ns", "not-an-ip", "get"});
  EXPECT_FALSE(r && *r);
  EXPECT_FALSE(r) << "an address ipMatch cannot read is an error";
  // Under "allow unless denied" the error still keeps the request out.
  auto d = Must(
      "[request_definition]\nr = ns, ip, dir\n[policy_definition]\np = ns, ip, dir, eft\n"
      "[policy_effect]\ne = !some(where (p.eft == deny))\n[matchers]\nm = ipMatch(r.ip, p.ip)\n",
      "p, *, 10.0.0.0/8, get, deny\n");
  ASSERT_TRUE(d);
  // Here a rule that does not match leaves the request allowed. If ipMatch answered false for
  // "garbage", the deny rule would be skipped and the request let in; the error prevents that.
  auto dr = d->Enforce({"ns", "garbage", "get"});
  EXPECT_FALSE(dr && *dr);
  EXPECT_TRUE(Allowed(*d, "ns", "11.0.0.1", "get"));
  EXPECT_FALSE(Allowed(*d, "ns", "10.0.0.1", "get"));
}

TEST(Enforcer, EffectsDecideByTheirRule) {
  const std::string head =
      "[request_definition]\nr = sub, act\n[policy_definition]\np = sub, act, eft\n[policy_effect]\ne = ";
  const std::string tail = "\n[matchers]\nm = keyMatch(r.sub, p.sub) && r.act == p.act\n";
  // The requests below meet these rules in four ways: alice read matches an allow and then a deny,
  // carol read only the deny, bob write only an allow, and carol write nothing. Each effect is
  // told from the others by how it treats those four.
  const std::string rules =
      "p, alice, read, allow\n"
      "p, *, read, deny\n"
      "p, bob, write, allow\n";
  struct Case {
    std::string effect;
    std::string_view sub, act;
    bool want;
  } cases[] = {
      // Any matching allow.
      {"some(where (p.eft == allow))", "alice", "read", true},
      {"some(where (p.eft == allow))", "carol", "read", false},
      {"some(where (p.eft == allow))", "carol", "write", false},
      // Allowed unless a matching deny.
      {"!some(where (p.eft == deny))", "alice", "read", false},
      {"!some(where (p.eft == deny))", "carol", "write", true},
      {"!some(where (p.eft == deny))", "bob", "write", true},
      // A matching allow and no matching deny.
      {"some(where (p.eft == allow)) && !some(where (p.eft == deny))", "alice", "read", false},
      {"some(where (p.eft == allow)) && !some(where (p.eft == deny))", "bob", "write", true},
      {"some(where (p.eft == allow)) && !some(where (p.eft == deny))", "carol", "write", false},
      // The first matching rule.
      {"priority(p.eft) || deny", "alice", "read", true},
      {"priority(p.eft) || deny", "carol", "read", false},
      {"priority(p.eft) || deny", "carol", "write", false},
      {"  priority( p.eft )||deny ", "bob", "write", true},
  };
  // The model is put together anew for each row, as the effect is part of its text. The last row
  // has odd spacing to show that blanks within an effect do not matter.
  for (const auto& c : cases) {
    std::string model = head;
    model += c.effect;
    model += tail;
    auto e = Must(model, rules);
    ASSERT_TRUE(e) << c.effect;
    EXPECT_EQ(Allowed(*e, {c.sub, c.act}), c.want) << c.effect << ": " << c.sub << " " << c.act;
  }
}

// With a priority field the rules apply by ascending number and not by their place in the text:
// -5, then 1, then 10.
TEST(Enforcer, PriorityFieldOrdersRules) {
  auto e = Must(
      "[request_definition]\nr = sub\n[policy_definition]\np = priority, sub, eft\n[policy_effect]\n"
      "e = priority(p.eft) || deny\n[matchers]\nm = keyMatch(r.sub, p.sub)\n",
      "p, 10, *, allow\n"
      "p, 1, admin-*, deny\n"
      "p, -5, admin-root, allow\n");
  ASSERT_TRUE(e);
  EXPECT_TRUE(Allowed(*e, {"admin-root"})) << "-5 comes first";
  // The rule at -5 names admin-root exactly and is passed over, then 1 matches admin-* and denies.
  // In text order the rule with 10 would have come first and allowed it.
  EXPECT_FALSE(Allowed(*e, {"admin-x"}));
  EXPECT_TRUE(Allowed(*e, {"user"}));
  ASSERT_EQ(e->rules().size(), 3u);
  // Sorting moves the rules but line keeps the place in the text, so the first rule to apply still
  // reports the third line.
  EXPECT_EQ(e->rules()[0].line, 3u);
}

// With no eft field a rule cannot say deny, so its deny flag stays false and a match counts as an
// allow, even though the effect speaks of p.eft.
TEST(Enforcer, PolicyWithoutEffectFieldAllowsOnMatch) {
  auto e = Must(
      "[request_definition]\nr = sub\n[policy_definition]\np = sub\n[policy_effect]\n"
      "e = some(where (p.eft == allow))\n[matchers]\nm = r.sub == p.sub\n",
      "p, alice\n");
  ASSERT_TRUE(e);
  EXPECT_TRUE(Allowed(*e, {"alice"}));
  EXPECT_FALSE(Allowed(*e, {"bob"}));
}

TEST(Enforcer, RequestOfWrongLengthIsAnError) {
  auto e = Must(kInitModelText, kInitRulesText);
  ASSERT_TRUE(e);
  // Two values meet a definition of three. The Result itself is tested, so a plain denial would
  // fail this check; only an error passes.
  EXPECT_FALSE(e->Enforce({"ns", "127.0.0.1"}));
}

// Matchers evaluated against the request (alice, 10.0.0.5, /data/x) and
// the one rule (alice, data, x).
TEST(Matcher, LanguageTable) {
  // Some rows need a closer look. The text with \" in it reads as al"ice, so it differs from
  // alice. In the row with two == signs grouping goes from the left: the two texts give true,
  // which is then compared with the truth value in parentheses. Grouped from the right it would
  // compare a text with a truth value, which the parser refuses.
  struct Case {
    std::string matcher;
    bool want;
  } cases[] = {
      {"r.sub == p.sub", true},
      {"r.sub != p.sub", false},
      {"r.sub == 'alice'", true},
      {"r.sub == \"al\\\"ice\"", false},
      {"!(r.sub == p.sub)", false},
      {"!!(r.sub == p.sub)", true},
      {"r.sub == p.sub && r.obj == p.obj", false},
      {"r.sub == p.sub || r.obj == p.obj", true},
      {"r.obj == p.obj || r.sub == p.sub && r.ip == '10.0.0.5'", true},
      {"(r.obj == p.obj || r.sub == p.sub) && r.ip == '1.1.1.1'", false},
      {"r.sub == p.sub == (r.ip == '10.0.0.5')", true},
      {"keyMatch(r.obj, '/data/*')", true},
      {"keyMatch2(r.obj, '/:dir/x')", true},
      {"globMatch(r.obj, '/d?ta/[a-z]')", true},
      {"ipMatch(r.ip, '10.0.0.0/24')", true},
      {"regexMatch(r.obj, '^/data/[xy]$')", true},
      {"regexMatch(r.obj, 'ta/')", true},
      {"regexMatch(r.obj, '^ta')", false},
  };
  for (const auto& c : cases) {
    const std::string model =
        "[request_definition]\nr = sub, ip, obj\n[policy_definition]\np = sub, obj, eft\n[policy_effect]\n"
        "e = some(where (p.eft == allow))\n[matchers]\nm = " +
        c.matcher + "\n";
    auto e = Must(model, "p, alice, data, allow\n");
    // A matcher that does not parse stops the test here, so a row expecting false cannot pass
    // merely because its matcher was rejected.
    ASSERT_TRUE(e) << c.matcher;
    EXPECT_EQ(Allowed(*e, "alice", "10.0.0.5", "/data/x"), c.want) << c.matcher;
  }
}

TEST(Matcher, ShortCircuitSkipsErrorsOnTheRight) {
  auto model = [](const std::string& m) {
    return "[request_definition]\nr = ip\n[policy_definition]\np = ip\n[policy_effect]\n"
           "e = some(where (p.eft == allow))\n[matchers]\nm = " +
           m + "\n";
  };
  // The rule's "*" satisfies keyMatch, so ipMatch, which could read neither "nonsense" nor "*", is
  // not called.
  auto e = Must(model("keyMatch(r.ip, p.ip) || ipMatch(r.ip, p.ip)"), "p, *\n");
  ASSERT_TRUE(e);
  EXPECT_TRUE(Allowed(*e, {"nonsense"}));
  // With the calls swapped the error comes first and ends the check, though keyMatch would have
  // accepted the request. The order of operands in a matcher therefore changes its outcome.
  auto f = Must(model("ipMatch(r.ip, p.ip) || keyMatch(r.ip, p.ip)"), "p, *\n");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Enforce({"nonsense"}));
}

TEST(Model, ErrorsTable) {
  // Valid pieces, one for each section. Rows built from them leave out, repeat or spoil one
  // section and keep the rest in order, so that the expected message comes from the part being
  // tried.
  const std::string ok_r = "[request_definition]\nr = a\n";
  const std::string ok_p = "[policy_definition]\np = a\n";
  const std::string ok_e = "[policy_effect]\ne = some(where (p.eft == allow))\n";
  const std::string ok_m = "[matchers]\nm = r.a == p.a\n";
  // The request and the policy each define just the field a here, which is why r.b counts as
  // undefined.
  auto with_m = [&](const std::string& m) { return ok_r + ok_p + ok_e + "[matchers]\nm = " + m + "\n"; };
  struct Case {
    std::string text;
    std::string want;  // a part of the error text
  } cases[] = {
      {"", "missing ["},
      {ok_r + ok_p + ok_e, "missing [matchers]"},
      {ok_r + ok_p + ok_m + "[policy_effect]\ne = some(where (p.eft == maybe))\n", "unsupported effect"},
      {"[role_definition]\ng = _, _\n" + ok_r + ok_p + ok_e + ok_m, "role definitions are not supported"},
      {"[nonsense]\n", "unknown section"},
      {"r = a\n", "outside any section"},
      {"[request_definition\nr = a\n", "unclosed section"},
      {ok_r + "r = b\n" + ok_p + ok_e + ok_m, "defined twice"},
      {"[request_definition]\nx = a\n" + ok_p + ok_e + ok_m, "takes the key"},
      {"[request_definition]\nr = a, a\n" + ok_p + ok_e + ok_m, "named twice"},
      {"[request_definition]\nr = a,\n" + ok_p + ok_e + ok_m, "not a field name"},
      {"[request_definition]\nr = 1a\n" + ok_p + ok_e + ok_m, "not a field name"},
      {"[request_definition]\nr\n" + ok_p + ok_e + ok_m, "key = value"},
      {with_m("r.b == p.a"), "undefined field"},
      {with_m("q.a == p.a"), "unknown value"},
      {with_m("r.a"), "truth value"},
      {with_m("r.a == p.a &&"), "expected a value"},
      {with_m("(r.a == p.a"), "missing )"},
      {with_m("r.a == p.a)"), "unexpected text"},
      {with_m("r.a && p.a"), "truth values"},
      {with_m("!r.a"), "truth value"},
      {with_m("r.a == (r.a == p.a)"), "two texts or two truth values"},
      {with_m("nosuch(r.a, p.a)"), "unknown function"},
      {with_m("keyMatch(r.a)"), "takes 2 arguments"},
      {with_m("keyMatch(r.a == p.a, p.a)"), "takes texts"},
      {with_m("r.a == 'open"), "unterminated text"},
      {with_m("r.a = p.a"), "unexpected character"},
      {with_m(std::string(100, '(') + "r.a == p.a" + std::string(100, ')')), "nested too deeply"},
      {with_m("r.a == p.a" +
              [] {
                std::string s;
                // Adds 3000 comparisons without a single parenthesis, so this row is stopped by
                // the limit on tokens. The limit on nesting is tried by the row before it, with
                // 100 parentheses around a short matcher.
                for (int i = 0; i < 3000; ++i) s += " && r.a == p.a";
                return s;
              }()),
       "tokens"},
      {ok_r + ok_p + ok_e + "[matchers]\nm = r.a == \\", "backslash"},
  };
  for (const auto& c : cases) {
    auto m = ParseModel(c.text);
    ASSERT_FALSE(m) << c.text;
    // Only a part of the message is looked for, so its other words may change freely, but the
    // parts quoted in the table are fixed by this test.
    EXPECT_NE(m.error().Message().find(c.want), std::string::npos) << m.error().Message() << "\nfor:\n" << c.text;
  }
}

// One text holds all the leniencies at once: both comment signs, blanks inside the section
// brackets and around keys, a CRLF line end, an empty line, and a backslash that joins a line with
// the next.
TEST(Model, CommentsContinuationsAndBlanks) {
  auto m = ParseModel(
      "# comment\n; also a comment\n[ request_definition ]\r\n r = sub , obj \r\n\n[policy_definition]\np = sub, "
      "\\\n obj\n[policy_effect]\ne = some(where (p.eft == allow))\n[matchers]\nm = r.sub == p.sub && \\\n r.obj == "
      "p.obj\n");
  ASSERT_TRUE(m) << m.error().Message();
  // The definition ends in "obj \r", so the blank and the carriage return must both be cut off for
  // this to hold.
  EXPECT_EQ((*m)->request_fields, (std::vector<std::string>{"sub", "obj"}));
  EXPECT_EQ((*m)->policy_fields, (std::vector<std::string>{"sub", "obj"}));
  // -1 marks a policy definition with no field named eft.
  EXPECT_EQ((*m)->eft_field, -1);
}

TEST(Rules, CsvForms) {
  auto m = ParseModel(
      "[request_definition]\nr = a, b\n[policy_definition]\np = a, b, eft\n[policy_effect]\n"
      "e = some(where (p.eft == allow))\n[matchers]\nm = r.a == p.a\n");
  ASSERT_TRUE(m);
  // The last line has no newline at its end and must still give a rule.
  auto rules = ParseRules(**m,
                          "# comment\n"
                          "p,  x , y ,allow\r\n"
                          "\n"
                          "p, \"a, b\" , \"say \"\"hi\"\"\", deny\n"
                          "p,,\"\",allow");
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].fields, (std::vector<std::string>{"x", "y", "allow"}));
  // Blanks around the quotes are dropped while the comma inside them is kept, and a doubled quote
  // stands for one: "say ""hi""" becomes say "hi".
  EXPECT_EQ((*rules)[1].fields, (std::vector<std::string>{"a, b", "say \"hi\"", "deny"}));
  EXPECT_TRUE((*rules)[1].deny);
  EXPECT_EQ((*rules)[1].line, 4u);
  // A field left blank and a quoted empty one give the same empty text, and neither is an error.
  EXPECT_EQ((*rules)[2].fields, (std::vector<std::string>{"", "", "allow"}));

  // Field counts leave out the leading p: "p, x, allow" has 2 where the definition has 3. In the
  // last row the first line is well formed, which shows that a single bad line rejects the whole
  // text and that the error names that line.
  struct Case {
    std::string text, want;
  } bad[] = {
      {"p, x, allow\n", "2 fields after \"p\", the policy definition has 3"},
      {"p, x, y, z, allow\n", "4 fields"},
      {"g, x, y, allow\n", "unknown rule type"},
      {"p, x, y, maybe\n", "neither \"allow\" nor \"deny\""},
      {"p, \"x, y, allow\n", "unterminated quoted field"},
      {"p, \"x\"z, y, allow\n", "text after a quoted field"},
      {"p, x\"z, y, allow\n", "a quote inside an unquoted field"},
      {"p, x, y, allow\np, x, y\n", "rules line 2"},
  };
  for (const auto& c : bad) {
    auto r = ParseRules(**m, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  auto pm = ParseModel(
      "[request_definition]\nr = a\n[policy_definition]\np = priority, a\n[policy_effect]\n"
      "e = priority(p.eft) || deny\n[matchers]\nm = r.a == p.a\n");
  ASSERT_TRUE(pm);
  // A priority must be a whole number that can be held: "high" is no number, and twenty nines are
  // beyond the range of 64 bits.
  EXPECT_FALSE(ParseRules(**pm, "p, high, x\n"));
  EXPECT_FALSE(ParseRules(**pm, "p, 99999999999999999999, x\n"));
}

TEST(Builtins, Table) {
  using Fn = merrors::Result<bool> (*)(std::string_view, std::string_view);
  struct Case {
    const char* name;
    Fn fn;
    std::string_view key, pattern;
    // Three outcomes are kept apart because a malformed pattern or address must not be mistaken
    // for a plain non-match.
    int want;  // 1 match, 0 no match, -1 error
  } cases[] = {
      {"keyMatch", KeyMatch, "anything", "*", 1},
      {"keyMatch", KeyMatch, "", "*", 1},
      {"keyMatch", KeyMatch, "team-a", "team-*", 1},
      {"keyMatch", KeyMatch, "team", "team-*", 0},
      {"keyMatch", KeyMatch, "a/b/c", "a*c", 1},
      {"keyMatch", KeyMatch, "exact", "exact", 1},
      {"keyMatch", KeyMatch, "exact", "Exact", 0},
      {"keyMatch2", KeyMatch2, "/ns/42/item", "/ns/:id/item", 1},
      {"keyMatch2", KeyMatch2, "/ns/42/43/item", "/ns/:id/item", 0},
      {"keyMatch2", KeyMatch2, "/ns//item", "/ns/:id/item", 0},
      {"keyMatch2", KeyMatch2, "/ns/a/b/c", "/ns/*", 1},
      {"keyMatch2", KeyMatch2, "a:b", "a:b", 1},
      {"globMatch", GlobMatch, "team-a", "team-?", 1},
      {"globMatch", GlobMatch, "team/a", "team*", 0},
      {"globMatch", GlobMatch, "team-b", "team-[a-c]", 1},
      {"globMatch", GlobMatch, "team-d", "team-[a-c]", 0},
      {"globMatch", GlobMatch, "team-d", "team-[!a-c]", 1},
      {"globMatch", GlobMatch, "a*", "a\\*", 1},
      {"globMatch", GlobMatch, "ab", "a\\*", 0},
      {"globMatch", GlobMatch, "x", "[", -1},
      {"globMatch", GlobMatch, "x", "[z-a]", -1},
      {"globMatch", GlobMatch, "x", "x\\", -1},
      {"ipMatch", IPMatch, "192.168.2.3", "192.168.2.0/24", 1},
      {"ipMatch", IPMatch, "192.168.3.3", "192.168.2.0/24", 0},
      {"ipMatch", IPMatch, "192.168.2.3", "192.168.2.3", 1},
      {"ipMatch", IPMatch, "::ffff:192.168.2.3", "192.168.2.0/24", 1},
      {"ipMatch", IPMatch, "192.168.2.3", "::ffff:192.168.2.0/120", 1},
      {"ipMatch", IPMatch, "192.168.2.3", "::ffff:0:0/95", 0},
      {"ipMatch", IPMatch, "1.2.3.4", "0.0.0.0/0", 1},
      {"ipMatch", IPMatch, "2001:db8::5", "2001:db8::/32", 1},
      {"ipMatch", IPMatch, "2001:db9::5", "2001:db8::/32", 0},
      {"ipMatch", IPMatch, "::1", "127.0.0.1", 0},
      {"ipMatch", IPMatch, "fe80::1%eth0", "fe80::/10", 1},
      {"ipMatch", IPMatch, "not-an-ip", "10.0.0.0/8", -1},
      {"ipMatch", IPMatch, "", "10.0.0.0/8", -1},
      {"ipMatch", IPMatch, "10.0.0.1", "*", -1},
      {"ipMatch", IPMatch, "10.0.0.1", "10.0.0.0/33", -1},
      {"ipMatch", IPMatch, "10.0.0.1", "10.0.0.0/", -1},
      {"ipMatch", IPMatch, "10.0.0.1", "10.0.0.0/x", -1},
      {"regexMatch", RegexMatch, "team-a", "^team-[a-z]+$", 1},
      {"regexMatch", RegexMatch, "xteam-a", "^team", 0},
      {"regexMatch", RegexMatch, "x", "(", -1},
      {"regexMatch", RegexMatch, std::string_view("a\0b", 3), "a", -1},
  };
  for (const auto& c : cases) {
    // The views carry their own length, which the last row needs: its key has a zero byte after
    // the first a. RegexMatch must report an error there and not match on the part before that
    // byte.
    auto r = c.fn(c.key, c.pattern);
    const int got = r ? (*r ? 1 : 0) : -1;
    EXPECT_EQ(got, c.want) << c.name << "(" << c.key << ", " << c.pattern << ")";
  }
}

// The key has no b, so the pattern fails only after its stars have been tried. A matcher that went
// back over every earlier star would face an enormous number of splits of 200000 characters. No
// time is measured, so such a matcher would show as a test that does not finish.
TEST(Builtins, LongKeysStayLinear) {
  const std::string key(200000, 'a');
  auto r = KeyMatch(key, "*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto g = GlobMatch(key, "*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
}

TEST(Enforcer, LoadNamesTheFile) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const std::string dir = std::filesystem::temp_directory_path() / ("maccess_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string model = dir + "/policy_model.conf", rules = dir + "/policy_rules.csv";
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before Load reads it.
  std::ofstream(model) << kInitModelText;
  std::ofstream(rules) << "p, *, *, get\n";
  auto e = Enforcer::Load(model, rules);
  ASSERT_FALSE(e);
  // Finding the text at position 0 means that the message begins with the path of the rules file,
  // not the model's, followed by the line.
  EXPECT_EQ(e.error().Message().rfind(rules + ": rules line 1:", 0), 0u) << e.error().Message();
  // Opening the file again empties it first, so the faulty line is gone and the same two paths now
  // load.
  std::ofstream(rules) << kInitRulesText;
  EXPECT_TRUE(Enforcer::Load(model, rules));
  EXPECT_FALSE(Enforcer::Load(dir + "/missing.conf", rules));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spedra::maccess
