/*
 * Drives a FakeService through a real httplib client on loopback and checks both sides: the status
 * the client receives and the requests the fake recorded. Each test makes its own fake and scripts
 * it, or sets the credential it demands, before sending, because the expected replies depend on
 * that.
 */
#include "tests/cloudfake/fake_service.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace spedra::cloudfake {
namespace {

using namespace std::chrono_literals;

TEST(FakeServiceTest, RecordsRequestsAndPlaysScriptsInOrder) {
  FakeService fake;
  // The path is a prefix of the one posted to below. Two replies serve three posts: 500, 201, then
  // 201 again.
  fake.Script("POST", "/api/v1/orgs/", {{500, "busy"}, {201, "made"}});
  httplib::Client client("127.0.0.1", fake.Port());
  httplib::Headers headers{{"Authorization", "Bearer t"}};
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/api/v1/orgs/o/spedras/a/users?auth=x", headers, "[1]", "application/json");
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 201, 201})) << "the last reply repeats";
  auto other = client.Get("/elsewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200) << "unscripted paths get the default";

  auto got = fake.Requests();
  // Three posts plus the GET, in arrival order, so got[3] is the GET, sent without headers.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/v1/orgs/o/spedras/a/users");
  EXPECT_EQ(got[0].query, "auth=x");
  EXPECT_EQ(got[0].body, "[1]");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer t");
  EXPECT_EQ(got[0].Header("X-Forwarded-For"), "");
  EXPECT_FALSE(got[3].HasHeader("Authorization"));
  EXPECT_EQ(fake.RequestsTo("/api/").size(), 3u);
  EXPECT_TRUE(fake.WaitForRequests(4, 10ms));
  // No fifth request is coming, so this wait must run out and return false.
  EXPECT_FALSE(fake.WaitForRequests(5, 10ms));
}

TEST(FakeServiceTest, StaleAuthorizationGets401OnProductPathsOnly) {
  FakeService fake;
  fake.RequireAuthorization("Bearer good");
  httplib::Client client("127.0.0.1", fake.Port());
  struct Case {
    std::string path;
    std::string auth;
    int status;
  } cases[] = {
      {"/api/v1/orgs/o/spedras/a/logs", "Bearer good", 200},
      {"/api/v1/orgs/o/spedras/a/logs", "Bearer old", 401},
      {"/api/v1/orgs/o/spedras/a/logs", "", 401},
      {"/v1/events", "", 200},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    // An empty auth sends no header, so the third case covers a missing credential.
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    auto res = client.Post(c.path.c_str(), h, "x", "text/plain");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.auth;
  }
}

}  // namespace
}  // namespace spedra::cloudfake
