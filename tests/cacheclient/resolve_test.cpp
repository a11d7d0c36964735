// The credential resolver against HTTPS fakes of the agent-JWT route, the
// core authentication service and the product service: every result form,
// every error text, and how often (and when) it asks for the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/mauth/resolve.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/client.h"
#include "tests/cacheclient/https_fake.h"

namespace spedra::cacheclient_test {
namespace {

using ::testing::HasSubstr;

// The fake plays every service; each environment has a path prefix of its
// own so that a test sees which one was chosen.
class ResolveTest : public ::testing::Test {
 protected:
  // Routes set here are defaults: a test replaces one by calling On() with the same method and
  // path. The port is 0 when the fake could not make its certificate, so the URL check ends the
  // test early.
  void SetUp() override {
    ASSERT_NE(fake.URL(), "https://127.0.0.1:0") << "the fake did not start";
    for (const std::string env : {"production", "staging", "development"}) {
      fake.On("POST", "/" + env + "/v1/core/api/login", [env](const Seen&) {
        // The member name is in upper case and the token type in lower case, yet the tests expect
        // "Bearer acc-production", so the resolver has to cope with both.
        return Reply{200, R"({"token_type":"bearer","ACCESS_TOKEN":"acc-)" + env + R"("})", {}};
      });
      fake.On("GET", "/" + env + "/svc/api/v1/projects/p1/get_token", [](const Seen&) {
        return Reply{200, R"({"protected_bearer_token":"OrvaneProtectedBearer tok","expires_in":10})", {}};
      });
    }
    fake.On("GET", "/api/agent-jwt", [](const Seen& s) {
      // Refusing a request without credentials means that a jwt result also proves an
      // Authorization header was sent.
      if (s.Header("authorization").empty()) return Reply{401, "{}", {}};
      return Reply{200, "{}", {{"X-Agent-Jwt", "agent.jwt.token"}}};
    });
  }

  // A client that accepts the fake's own certificate.
  static mhttp::ClientPtr Client() {
    mhttp::ClientConfig cfg;
    cfg.InsecureSkipVerify = true;
    cfg.Timeout = mtime::Duration(std::chrono::seconds(10));
    return mhttp::NewClient(mhttp::Context(), cfg);
  }

  mauth::EndpointsFunc Environments() {
    const std::string base = fake.URL();
    return [base](std::string_view env) -> std::optional<mauth::Endpoints> {
      // The match is exact, so "Staging/..." works only if the resolver lower-cases the name
      // first. nullopt marks an unknown environment.
      if (env != "production" && env != "staging" && env != "development") return std::nullopt;
      const std::string e(env);
      return mauth::Endpoints{base + "/" + e + "/v1/core/api/login", base + "/" + e + "/svc"};
    };
  }

  merrors::Result<std::string> Run(const std::string& login, const std::string& jwt, const std::string& password) {
    // Tests call Run() repeatedly, so both values start afresh; -1 means the prompt was not
    // called.
    prompts = 0;
    requests_at_prompt = -1;
    auto prompt = [&](bool twice) -> merrors::Result<std::string> {
      EXPECT_FALSE(twice);
      ++prompts;
      // Counts everything the fake has recorded, so a test that wants this run alone must call
      // fake.Clear() first.
      requests_at_prompt = static_cast<int>(fake.Requests().size());
      return password;
    };
    return mauth::Resolve(login, jwt, prompt, Client(), Environments());
  }

  HttpsFake fake;
  int prompts = 0;
  int requests_at_prompt = -1;
};

TEST_F(ResolveTest, ResultForms) {
  const std::string jwt = fake.URL() + "/api/agent-jwt";
  struct Case {
    std::string login, jwt, password;
    std::string want;
    int prompts;
    std::vector<std::string> paths;  // requests, in order
  };
  const std::vector<Case> cases = {
      {"", "", "pw", "", 0, {}},
      {"alice", "", "pw", "basic:alice:pw", 1, {}},
      {"al%ce", "", "p%w:x", "basic:al%ce:p%w:x", 1, {}},
      {"alice", jwt, "pw", "jwt:agent.jwt.token", 1, {"/api/agent-jwt"}},
      {"", jwt, "pw", "jwt:agent.jwt.token", 1, {"/api/agent-jwt"}},
      {"/me@x.test//", "", "pw", "Bearer acc-production", 1, {"/production/v1/core/api/login"}},
      {"Staging/me@x.test//", "", "pw", "Bearer acc-staging", 1, {"/staging/v1/core/api/login"}},
      {"DEVELOPMENT/me@x.test//", "", "pw", "Bearer acc-development", 1, {"/development/v1/core/api/login"}},
      // The agent-JWT endpoint is ignored in the env form.
      {"staging/me@x.test//", jwt, "pw", "Bearer acc-staging", 1, {"/staging/v1/core/api/login"}},
      {"//p1/",
       "",
       "pw",
       "OrvaneProtectedBearer tok",
       1,
       {"/production/v1/core/api/login", "/production/svc/api/v1/projects/p1/get_token"}},
      {"staging/me@x.test/p1/",
       "",
       "pw",
       "OrvaneProtectedBearer tok",
       1,
       {"/staging/v1/core/api/login", "/staging/svc/api/v1/projects/p1/get_token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + " | " + c.jwt);
    // Without this, requests of earlier rows would show up in this row's paths and in its count at
    // the prompt.
    fake.Clear();
    auto got = Run(c.login, c.jwt, c.password);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(prompts, c.prompts);
    std::vector<std::string> paths;
    for (const Seen& s : fake.Requests()) paths.push_back(s.path);
    EXPECT_EQ(paths, c.paths);
    // The password is asked before anything is sent.
    if (c.prompts > 0) {
      EXPECT_EQ(requests_at_prompt, 0);
    }
  }
}

TEST_F(ResolveTest, WhatTheRequestsCarry) {
  const std::string jwt = fake.URL() + "/api/agent-jwt";
  ASSERT_TRUE(Run("al%ce", jwt, "p%w"));
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].method, "GET");
  // The pair is encoded as typed: its percent signs are not escaped.
  EXPECT_EQ(fake.Requests()[0].Header("authorization"), "Basic " + mbase64::StdEncode("al%ce:p%w"));

  fake.Clear();
  ASSERT_TRUE(Run("", jwt, "pw"));
  EXPECT_EQ(fake.Requests()[0].Header("authorization"), "Basic " + mbase64::StdEncode(":pw"));

  // Quotes and backslashes in the password still make a valid body; the
  // members come in a fixed order without blanks.
  fake.Clear();
  ASSERT_TRUE(Run("staging/me@x.test/p1/", "", R"(a"b\c)"));
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  // The five-character password gains a backslash before its quote and another before its
  // backslash; parsing the body must give the original back.
  EXPECT_EQ(seen[0].body, R"({"grant_type":"password","username":"me@x.test","password":"a\"b\\c"})");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body)["password"], R"(a"b\c)");
  EXPECT_EQ(seen[1].Header("authorization"), "Bearer acc-staging");
}

// The fourth field replaces only the base of the project token request; the login still goes to
// the staging route of the fixture's fake. The field has slashes of its own, so splitting must
// stop after the third slash.
TEST_F(ResolveTest, UrlFieldNamesTheProjectTokenBase) {
  HttpsFake agent;
  agent.On("GET", "/base/api/v1/projects/p9/get_token", [](const Seen&) {
    return Reply{200, R"({"protected_bearer_token":"Other x"})", {}};
  });
  // Trailing slashes are dropped before the API path is added, so "/base//" also leads to
  // /base/api/v1/projects/p9/get_token.
  for (const std::string tail : {"/base", "/base/", "/base//"}) {
    SCOPED_TRACE(tail);
    agent.Clear();
    auto got = Run("staging/me@x.test/p9/" + agent.URL() + tail, "", "pw");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "Other x");
    ASSERT_EQ(agent.Requests().size(), 1u);
    EXPECT_EQ(agent.Requests()[0].path, "/base/api/v1/projects/p9/get_token");
  }
}

TEST_F(ResolveTest, ErrorTexts) {
  fake.On("GET", "/api/jwt-401", [](const Seen&) { return Reply{401, R"({"version":"1","error":"Denied"})", {}}; });
  // The token header is present, but a status of 201 is still an error.
  fake.On("GET", "/api/jwt-201", [](const Seen&) { return Reply{201, "{}", {{"X-Agent-Jwt", "t"}}}; });
  // Replaces the route from SetUp() for this test alone, since each test gets a new fixture and
  // fake.
  fake.On("POST", "/development/v1/core/api/login", [](const Seen&) { return Reply{403, "no", {}}; });
  fake.On("GET", "/staging/svc/api/v1/projects/p2/get_token", [](const Seen&) { return Reply{500, "{}", {}}; });
  fake.On("GET", "/staging/svc/api/v1/projects/p3/get_token", [](const Seen&) { return Reply{200, "[1]", {}}; });
  fake.On("GET", "/staging/svc/api/v1/projects/p4/get_token", [](const Seen&) { return Reply{200, "", {}}; });
  struct Case {
    std::string login, jwt;
    std::string want;  // a part of the error text
    int prompts;
  };
  // The prompt count shows where a login fails: 0 for errors found in the input itself, 1 for
  // those caused by a service's answer. "a/b" and "a/b/c" have fewer than three slashes, and "QA"
  // is reported in lower case. For p3 the body is an array where an object is expected; for p4 it
  // is empty.
  const std::vector<Case> cases = {
      {"alice", fake.URL() + "/api/jwt-401", "unexpected status obtaining jwt: 401 Unauthorized", 1},
      {"alice", fake.URL() + "/api/jwt-201", "unexpected status obtaining jwt: 201 Created", 1},
      // A malformed endpoint fails before the prompt.
      {"alice", "http://[::1", "missing ']' in host", 0},
      {"a/b", "", R"(invalid format "a/b")", 0},
      {"a/b/c", "", R"(invalid format "a/b/c")", 0},
      {"QA/me//", "", R"(unknown environment "qa")", 0},
      {"development/me//", "", "unexpected status code from auth service 403", 1},
      {"staging/me/p2/", "", "unexpected status code 500 from spedra service", 1},
      {"staging/me/p3/", "", "cannot unmarshal array", 1},
      {"staging/me/p4/", "", "EOF", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + " | " + c.jwt);
    auto got = Run(c.login, c.jwt, "secret-pw");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    // Error texts must not contain the password, whichever step failed.
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("secret-pw")));
    EXPECT_EQ(prompts, c.prompts);
  }
}

TEST_F(ResolveTest, AnswersAndFailuresOfThePieces) {
  // A missing header gives an empty token; a refused prompt is the error.
  fake.On("GET", "/api/no-header", [](const Seen&) { return Reply{200, "{}", {}}; });
  auto bare = Run("alice", fake.URL() + "/api/no-header", "pw");
  ASSERT_TRUE(bare);
  // The prefix stays when the token is empty, so the caller gets a result and not an error.
  EXPECT_EQ(*bare, "jwt:");

  auto refused = mauth::Resolve(
      "alice", "", [](bool) -> merrors::Result<std::string> { return merrors::Failf("no terminal"); }, Client(),
      Environments());
  ASSERT_FALSE(refused);
  // The prompt's own error comes back unchanged, with nothing added in front.
  EXPECT_EQ(refused.error().Message(), "no terminal");

  // Without a prompt the password is empty.
  auto no_prompt = mauth::Resolve("alice", "", nullptr, Client(), Environments());
  ASSERT_TRUE(no_prompt);
  EXPECT_EQ(*no_prompt, "basic:alice:");

  // A service nobody listens on: the transport's error.
  auto down = Run("alice", "https://127.0.0.1:1/api/agent-jwt", "pw");
  ASSERT_FALSE(down);
  EXPECT_EQ(prompts, 1);
}

// The config leaves InsecureSkipVerify at its default, and the fake's self-signed certificate has
// no known issuer, so the TLS handshake fails.
TEST_F(ResolveTest, VerifyingClientRefusesAnUnknownCertificate) {
  mhttp::ClientConfig cfg;
  cfg.Timeout = mtime::Duration(std::chrono::seconds(10));
  auto got = mauth::Resolve(
      "alice", fake.URL() + "/api/agent-jwt", [](bool) -> merrors::Result<std::string> { return std::string("pw"); },
      mhttp::NewClient(mhttp::Context(), cfg), Environments());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("certificate"));
  // HTTP data follows the handshake, so the Authorization header was not sent and the fake
  // recorded nothing.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace spedra::cacheclient_test
