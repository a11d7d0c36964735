/*
 * Drives the batch and upload routes end to end, with a ProxyFixture agent in front of a
 * FakeUpstream. One upstream handler serves each POST: it records the request in seen_ and picks
 * its answer by the `kind` query parameter, so a test chooses the upstream's behaviour through the
 * URL it requests. The tests then compare what the client got with BatchAnswer (relayed) or
 * RewrittenBatch (rewritten), and the first also checks what the upstream saw.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/httpservice/proxy_fixture.h"
#include "pkg/i15n/metrics_handler.h"
#include "pkg/mbase64/base64.h"
#include "pkg/murl/url.h"
#include "tests/httpfakes/fake_upstream.h"

namespace spedra::httpservice {
namespace {

using httpfakes::FakeUpstream;
using testing::ProxyFixture;

// Expected links start with this address, so it has to equal the service URL the fixture's agent
// runs with.
const std::string kService = "https://agent.test:8443";
const std::string kBatchPath = "/api/projects/p1/git.git/info/lfs/objects/batch";
const std::string kStorage = "https://store.test/bucket/p1/0a1b?sig=1";

// A batch answer of exactly `size` bytes (padding in a member of its own).
std::string BatchAnswer(size_t size) {
  std::string head = R"({"objects":[{"actions":{"download":{"href":")" + kStorage + R"("}},"oid":"0a1b"}],"pad":")";
  std::string tail = "\"}";
  // Head and tail take 111 bytes, so a size of 200 gets 89 bytes of padding. A size below 111
  // would wrap the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string RewrittenBatch(size_t size) {
  const std::string answer = BatchAnswer(size);
  // The 7 skips `"pad":"`, leaving the padding together with the closing quote and brace.
  const std::string pad = answer.substr(answer.find("\"pad\":\"") + 7);
  return R"({"objects":[{"actions":{"download":{"href":")" + kService + "/agent-download-sha256/p1/0a1b/" +
         mbase64::RawURLEncode(kStorage) + R"("}},"oid":"0a1b"}],"pad":")" + pad;
}

// One request as the upstream received it, in order of arrival.
struct Seen {
  std::string body;
  std::string authorization;
  std::string transfer_encoding;
  std::string request_id;
  std::string target;
};

class RewriteRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    versa_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread while the test thread reads the records through
        // seen().
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(Seen{req.body, req.get_header_value("Authorization"), req.get_header_value("Transfer-Encoding"),
                             req.get_header_value("X-Request-Id"), req.target});
      }
      const std::string kind = req.get_param_value("kind");
      res.set_header("Etag", "\"e1\"");
      if (kind == "status") {
        res.status = 403;
        res.set_content(R"({"message":"no"})", "application/json");
      } else if (kind == "null") {
        res.set_content("null", "application/json");
      } else if (kind == "gzip") {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(*i15n::Gzip(BatchAnswer(200)), "application/json");
      } else if (kind == "gzip-broken") {
        res.set_header("Content-Encoding", "gzip");
        res.set_content("not gzip at all", "application/json");
      } else if (kind == "garbage") {
        res.set_content("{no", "application/json");
      } else if (kind == "chunked") {
        // A chunked answer declares no length, so the route has to find its size by reading and
        // ReadPrefix's limit decides.
        const size_t n = std::stoul(req.get_param_value("size"));
        auto body = std::make_shared<std::string>(BatchAnswer(n));
        res.set_chunked_content_provider("application/json", [body](size_t offset, httplib::DataSink& sink) {
          // The provider is called again with the offset reached so far, until it reports done.
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          sink.write(body->data() + offset, std::min<size_t>(65536, body->size() - offset));
          return true;
        });
      } else if (kind == "literal") {
        res.set_content(req.get_param_value("body"), "application/json");
      } else if (kind == "uploads") {
        res.set_content(R"({"signed_urls":{"m1":"https://s.test/u?x=1","m2":5},"id":"u1"})", "application/json");
      } else {
        const size_t n = req.has_param("size") ? std::stoul(req.get_param_value("size")) : 200;
        res.set_content(BatchAnswer(n), "application/json");
      }
    });
    // The handler is registered before the server starts, and the agent is made last because it
    // needs the upstream's URL.
    versa_.Start();
    proxy_ = std::make_unique<ProxyFixture>(versa_.URL("/versa"));
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  FakeUpstream versa_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<ProxyFixture> proxy_;
};

TEST_F(RewriteRoutes, BatchRequestGoesUpstreamAndLinksComeBackRewritten) {
  auto res = proxy_->Request("POST", kBatchPath + "?kind=plain",
                             "Content-Type: application/json\r\nX-Request-Id: r-7\r\n", R"({"operation":"download"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, RewrittenBatch(200));
  // The length is that of the rewritten text, not the 200 bytes the upstream declared.
  EXPECT_EQ(res->Get("content-length"), std::to_string(RewrittenBatch(200).size()));
  EXPECT_FALSE(res->Has("etag"));
  auto with_auth = proxy_->Request("POST", kBatchPath, "Authorization: Bearer editor\r\n", "{}");
  ASSERT_TRUE(with_auth);

  const auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  // "/versa" comes from the base URL given to the fixture; path and query follow unchanged.
  EXPECT_EQ(s[0].target, "/versa" + kBatchPath + "?kind=plain");
  EXPECT_EQ(s[0].body, R"({"operation":"download"})");
  EXPECT_EQ(s[0].transfer_encoding, "chunked") << "the body is streamed upstream";
  EXPECT_EQ(s[0].request_id, "r-7");
  EXPECT_EQ(s[0].authorization, "Bearer agent") << "the agent's when the editor sent none";
  EXPECT_EQ(s[1].authorization, "Bearer editor");
}

TEST_F(RewriteRoutes, AnswersAroundTheParseLimit) {
  // The limit is 1 << 20 = 1048576 bytes. One byte less is rewritten, with a new length and no
  // Etag. At the limit, a declared length means relaying untouched, Etag included, while a chunked
  // answer is relayed after its prefix was read and loses both headers.
  struct Case {
    std::string query;
    std::string body;
    bool etag;
    bool length;
  } cases[] = {
      {"kind=plain&size=1048575", RewrittenBatch(1048575), false, true},
      {"kind=plain&size=1048576", BatchAnswer(1048576), true, true},
      {"kind=chunked&size=1048575", RewrittenBatch(1048575), false, true},
      {"kind=chunked&size=1048576", BatchAnswer(1048576), false, false},
      {"kind=gzip", RewrittenBatch(200), false, true},
      {"kind=null", "null", false, true},
      {"kind=status", R"({"message":"no"})", true, true},
  };
  for (const auto& c : cases) {
    auto res = proxy_->Request("POST", kBatchPath + "?" + c.query, "", "{}");
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->body.size(), c.body.size()) << c.query;
    // Compared as a boolean so that a mismatch does not print two bodies of a megabyte each.
    EXPECT_TRUE(res->body == c.body) << c.query;
    EXPECT_EQ(res->Has("etag"), c.etag) << c.query;
    // Holds for the gzip case too, as its answer is decoded before the links are rewritten.
    EXPECT_FALSE(res->Has("content-encoding")) << c.query;
    if (c.length) EXPECT_EQ(res->Get("content-length"), std::to_string(c.body.size())) << c.query;
    if (!c.length) EXPECT_TRUE(res->chunked) << c.query;
  }
  // The loop above compares bodies and headers but not the status, so the upstream's 403 is
  // checked here.
  auto denied = proxy_->Request("POST", kBatchPath + "?kind=status", "", "{}");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  for (const std::string bad : {"gzip-broken", "garbage"}) {
    auto res = proxy_->Request("POST", fmt::format("{}?kind={}", kBatchPath, bad), "", "{}");
    ASSERT_TRUE(res) << bad;
    EXPECT_EQ(res->status, 502) << bad;
    // Both failures are found before any upstream header is copied, which leaves a bare 502 with
    // neither body nor Etag.
    EXPECT_EQ(res->body, "") << bad;
    EXPECT_FALSE(res->Has("etag")) << bad;
  }
}

// A successful answer that is JSON but no object is no answer of these
// calls; null passes as null.
TEST_F(RewriteRoutes, JSONThatIsNoObjectIsRefused) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"[]", 502, ""},       {"\"x\"", 502, ""}, {"1", 502, ""}, {"true", 502, ""}, {R"([{"objects":[]}])", 502, ""},
      {"null", 200, "null"}, {"{}", 200, "{}"},
  };
  // Both routes share the object check, so each case has to come out the same on either path.
  for (const std::string& path : {kBatchPath, std::string("/api/projects/p1/uploads")}) {
    for (const auto& c : cases) {
      // Quotes, brackets and braces are escaped to survive the query string; the upstream sends
      // the decoded text back as its answer.
      auto res = proxy_->Request("POST", path + "?kind=literal&body=" + murl::QueryEscape(c.body), "", "{}");
      ASSERT_TRUE(res) << path << " " << c.body;
      EXPECT_EQ(res->status, c.status) << path << " " << c.body;
      EXPECT_EQ(res->body, c.answer) << path << " " << c.body;
    }
  }
}

TEST_F(RewriteRoutes, UploadLinksPointAtTheAgent) {
  auto res = proxy_->Request("POST", "/api/projects/p1/uploads?kind=uploads", "", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Members come back in key order, `id` ahead of `signed_urls`, although the upstream sent them
  // the other way round. `m2` is no string and stays 5.
  EXPECT_EQ(res->body, R"({"id":"u1","signed_urls":{"m1":")" + kService + "/agent-upload/p1/m1/" +
                           mbase64::RawURLEncode("https://s.test/u?x=1") + R"(","m2":5}})");
  auto denied = proxy_->Request("POST", "/api/projects/p1/uploads?kind=status", "", "{}");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body, R"({"message":"no"})");
  // Unlike a failed batch answer, a failed upload answer is read first, so its one warning carries
  // the body.
  const auto lines = proxy_->LogLines("got bad upstream response status");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("body", ""), R"({"message":"no"})");
}

}  // namespace
}  // namespace spedra::httpservice
