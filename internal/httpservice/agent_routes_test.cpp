/*
 * Drives the agent's transfer routes over real HTTP, with one fake upstream as the storage,
 * another that hands out storage links, and the proxy between them and the client. A test first
 * asks for a batch answer: rewriting it is what makes the storage host known for the project, and
 * only then are links to that host followed. The transfers then go through the rewritten links,
 * and the checks compare what the client got, what the storage saw and what the cache kept.
 * Uploads are recorded in a list under a mutex, as the storage handlers run on server threads.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpservice/digest_hasher.h"
#include "internal/httpservice/proxy_fixture.h"
#include "pkg/mbase64/base64.h"
#include "tests/httpfakes/fake_upstream.h"

namespace spedra::httpservice {
namespace {

using httpfakes::FakeUpstream;
using testing::ProxyFixture;

// The rewritten links start with this address; BatchLinks checks it and cuts it off, since
// requests to the fixture take a path.
const std::string kService = "https://agent.test:8443";

std::string SHA256Hex(const std::string& data) {
  auto h = NewSHA256Hasher();
  (void)h->Write(std::span<const char>(data.data(), data.size()));
  std::string out;
  // The unsigned type and the two-digit width matter: byte 10 must give "0a", and a byte above 127
  // must not turn into a negative number.
  for (unsigned char c : h->Sum("")) out += fmt::format("{:02x}", c);
  return out;
}

// 300003 bytes, with a tail unlike the rest, so that a lost or misplaced end shows in the
// comparison.
const std::string kContent = std::string(300000, 'c') + "end";
const std::string kUpload = std::string(200000, 'u') + "up";

// What the storage saw of one upload. The transfer encoding is kept to prove that the agent
// streams and does not send a length.
struct Put {
  std::string target;
  std::string body;
  std::string transfer_encoding;
};

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any path without "/missing" gets the same content. A good body therefore does not prove that
    // the right object was asked for; the tests that care compare the recorded targets.
    storage_.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("/missing") != std::string::npos) {
        res.status = 404;
        res.set_content("no such object", "text/plain");
        return;
      }
      res.set_content(kContent, "application/octet-stream");
    });
    storage_.server().Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Runs on a server thread, while the test body reads puts_ from its own.
      std::lock_guard<std::mutex> lock(mu_);
      puts_.push_back(Put{req.target, req.body, req.get_header_value("Transfer-Encoding")});
      res.set_content("stored", "text/plain");
    });
    storage_.Start();
    versa_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string base = storage_.URL("/bucket/p1/");
      // The second shape of answer in which links are rewritten: a map from object path to upload
      // link, where the key is an MD5 route's.
      if (req.path.find("/uploads") != std::string::npos) {
        nlohmann::json answer = {{"signed_urls", {{"dir/m1", storage_.URL("/up/dir/m1?x=1")}}}};
        res.set_content(answer.dump(), "application/json");
        return;
      }
      if (req.get_param_value("kind") == "nested") {
        // Object paths of several segments, and an empty one.
        nlohmann::json answer = {{"objects",
                                  {{{"oid", "a"},
                                    {"actions",
                                     {{"download", {{"href", base + "dir/sub/obj?sig=5"}}},
                                      {"upload", {{"href", base + "dir/sub/new?sig=6"}}}}}},
                                   {{"oid", "b"}, {"actions", {{"download", {{"href", base + "?sig=7"}}}}}}}}};
        res.set_content(answer.dump(), "application/json");
        return;
      }
      // Yields three links in a fixed order that the tests index by: the download of kContent, the
      // upload of kUpload and the download of a missing object. The first object's upload link
      // names another digest than its "oid", which shows that the key of a route comes from the
      // link's path.
      nlohmann::json answer = {
          {"objects",
           {{{"oid", SHA256Hex(kContent)},
             {"actions",
              {{"download", {{"href", base + SHA256Hex(kContent) + "?sig=1"}}},
               {"upload", {{"href", base + SHA256Hex(kUpload) + "?sig=2"}}}}}},
            {{"oid", "missing"}, {"actions", {{"download", {{"href", base + "missing?sig=3"}}}}}}}}};
      res.set_content(answer.dump(), "application/json");
    });
    versa_.Start();
    proxy_ = std::make_unique<ProxyFixture>(versa_.URL());
  }

  // The agent's links of a batch answer, as paths of the agent.
  std::vector<std::string> BatchLinks(const std::string& query = "") {
    auto res = proxy_->Request("POST", "/api/projects/p1/git.git/info/lfs/objects/batch" + query, "", "{}");
    // An EXPECT with an early return, because the ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(res);
    if (!res) return {};
    auto j = nlohmann::json::parse(res->body);
    std::vector<std::string> out;
    for (const auto& o : j["objects"]) {
      for (const char* kind : {"download", "upload"}) {
        // Needed before the lookup: `o` is const, and operator[] of a const JSON object requires
        // the key to exist.
        if (!o["actions"].contains(kind)) continue;
        std::string href = o["actions"][kind]["href"];
        // A search from position 0 backwards can only match at the start, so this is a prefix
        // check.
        EXPECT_EQ(href.rfind(kService, 0), 0u) << href;
        out.push_back(href.substr(kService.size()));
      }
    }
    return out;
  }

  FakeUpstream storage_;
  FakeUpstream versa_;
  std::mutex mu_;
  std::vector<Put> puts_;
  // Declared last and so destroyed first, while both upstreams it talks to still exist.
  std::unique_ptr<ProxyFixture> proxy_;
};

// Follows one cache through its states: a fetch that fills it, a hit, a request with another
// project's token, an error page and an upload. The hit counts of the storage build on each other,
// so the order of the steps is fixed.
TEST_F(AgentRoutes, DownloadIsCachedAndServedToTheProjectThenUploadIsTeed) {
  const auto links = BatchLinks();
  ASSERT_EQ(links.size(), 3u);
  const std::string& download = links[0];
  const std::string& upload = links[1];
  EXPECT_EQ(download.rfind("/agent-download-sha256/p1/" + SHA256Hex(kContent) + "/", 0), 0u) << download;
  EXPECT_EQ(upload.rfind("/agent-upload-sha256/p1/" + SHA256Hex(kUpload) + "/", 0), 0u) << upload;

  auto first = proxy_->Request("GET", download);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->body == kContent);
  EXPECT_EQ(storage_.Hits(), 1u);
  EXPECT_TRUE(proxy_->Stored("p1", SHA256Hex(kContent)));

  // The same link again, now with a token of p1. The ETag is the quoted key, which the storage
  // handler does not set, so it shows that the answer came from the cache.
  auto hit = proxy_->Request("GET", download, "Authorization: Bearer project:p1\r\n");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  EXPECT_TRUE(hit->body == kContent);
  EXPECT_EQ(hit->Get("etag"), "\"" + SHA256Hex(kContent) + "\"");
  EXPECT_EQ(storage_.Hits(), 1u) << "a hit goes nowhere";
  auto other = proxy_->Request("GET", download, "Authorization: Bearer project:p2\r\n");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->body == kContent);
  EXPECT_EQ(storage_.Hits(), 2u) << "another project's token fetches again";

  // An error page is relayed and never kept.
  auto missing = proxy_->Request("GET", links[2]);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such object");

  auto put = proxy_->Request("PUT", upload, "Content-Type: application/octet-stream\r\n", kUpload);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "stored");
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(puts_.size(), 1u);
    EXPECT_TRUE(puts_[0].body == kUpload);
    // The client sent a Content-Length; the agent sets its own request's length to 0 and streams
    // the body in chunks.
    EXPECT_EQ(puts_[0].transfer_encoding, "chunked");
    EXPECT_EQ(puts_[0].target, "/bucket/p1/" + SHA256Hex(kUpload) + "?sig=2");
  }
  // The upload alone filled the cache: this object has not been downloaded.
  EXPECT_TRUE(proxy_->Stored("p1", SHA256Hex(kUpload)));
}

// Each refused link must be stopped before any connection to the storage is made, which the hit
// count of 0 at the end confirms for all cases together.
TEST_F(AgentRoutes, OnlyLinksThisAgentRewroteAreFollowed) {
  const auto links = BatchLinks();
  ASSERT_EQ(links.size(), 3u);
  const std::string key = SHA256Hex(kContent);
  const std::string storage_link = storage_.URL("/bucket/p1/" + key + "?sig=1");
  const std::string prefix = "/agent-download-sha256/p1/" + key + "/";
  // The first four cases fail on the encoding: nothing after the key, "=" padding, "+" from the
  // other alphabet, and a slash within the text. The rest decode well and are stopped by the host
  // list or, for the last two, by the URL parser.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {prefix, 400, "no original_url\n"},
      {prefix + "aGk=", 400, "invalidly encoded original_url\n"},
      {prefix + "a+b", 400, "invalidly encoded original_url\n"},
      {prefix + "aG/k", 400, "invalidly encoded original_url\n"},
      {prefix + mbase64::RawURLEncode("file:///etc/passwd"), 400, "original_url not allowed\n"},
      {prefix + mbase64::RawURLEncode("gopher://127.0.0.1:" + std::to_string(storage_.port()) + "/x"), 400,
       "original_url not allowed\n"},
      {prefix + mbase64::RawURLEncode("http://other.test/bucket/p1/x?y"), 400, "original_url not allowed\n"},
      {prefix + mbase64::RawURLEncode("http://169.254.169.254/latest/meta-data/"), 400, "original_url not allowed\n"},
      {prefix + mbase64::RawURLEncode("relative/path"), 400, "original_url not allowed\n"},
      // The storage host is known for p1 only.
      {"/agent-download-sha256/p2/" + key + "/" + mbase64::RawURLEncode(storage_link), 400,
       "original_url not allowed\n"},
      // No URL at all: no request can be made of it.
      {prefix + mbase64::RawURLEncode("http://[::1"), 500, ""},
      {prefix + mbase64::RawURLEncode("%zz"), 500, ""},
  };
  for (const auto& c : cases) {
    auto res = proxy_->Request("GET", c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  // One line for each of the two links that decode but do not parse.
  EXPECT_EQ(proxy_->LogLines("routeAgentDownloadSHA256 defaultClient.NewRequest error").size(), 2u);
  // The upload route shares the check, so a foreign host is refused there before the body is sent
  // on.
  auto put = proxy_->Request("PUT", "/agent-upload/p1/" + key + "/" + mbase64::RawURLEncode("http://other.test/u?x"),
                             "", "data");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 400);
  EXPECT_EQ(storage_.Hits(), 0u);
}

// Object paths of several segments and empty ones come back whole
// through the agent's routes, so that their transfers pass the agent too.
TEST_F(AgentRoutes, ObjectPathsOfAnyShapeRoundTrip) {
  const auto links = BatchLinks("?kind=nested");
  ASSERT_EQ(links.size(), 3u);
  // The slashes of the object path are escaped, so "dir/sub/obj" stays a single path segment as
  // "dir%2Fsub%2Fobj". An empty object path leaves that segment empty, hence the double slash
  // below.
  EXPECT_EQ(links[0].rfind("/agent-download-sha256/p1/dir%2Fsub%2Fobj/", 0), 0u) << links[0];
  EXPECT_EQ(links[1].rfind("/agent-upload-sha256/p1/dir%2Fsub%2Fnew/", 0), 0u) << links[1];
  EXPECT_EQ(links[2].rfind("/agent-download-sha256/p1//", 0), 0u) << links[2];
  auto uploads = proxy_->Request("POST", "/api/projects/p1/uploads", "", "{}");
  ASSERT_TRUE(uploads);
  const std::string md5_link = nlohmann::json::parse(uploads->body)["signed_urls"]["dir/m1"];
  EXPECT_EQ(md5_link.rfind(kService + "/agent-upload/p1/dir%2Fm1/", 0), 0u) << md5_link;

  for (const std::string& download : {links[0], links[2]}) {
    auto res = proxy_->Request("GET", download);
    ASSERT_TRUE(res) << download;
    EXPECT_EQ(res->status, 200) << download;
    EXPECT_TRUE(res->body == kContent) << download;
  }
  // BatchLinks has already cut the service address off the first link; the MD5 link comes straight
  // from the answer and still carries it.
  for (const std::string& upload : {links[1], md5_link.substr(kService.size())}) {
    auto res = proxy_->Request("PUT", upload, "", "data");
    ASSERT_TRUE(res) << upload;
    EXPECT_EQ(res->status, 200) << upload;
  }
  std::vector<std::string> gets;
  for (const auto& seen : storage_.Seen()) {
    if (seen.method == "GET") gets.push_back(seen.target);
  }
  // The targets arrive with their slashes restored and their queries intact, because the whole
  // link travels encoded in the last segment and is not rebuilt from the key.
  EXPECT_EQ(gets, (std::vector<std::string>{"/bucket/p1/dir/sub/obj?sig=5", "/bucket/p1/?sig=7"}));
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(puts_.size(), 2u);
  EXPECT_EQ(puts_[0].target, "/bucket/p1/dir/sub/new?sig=6");
  EXPECT_EQ(puts_[1].target, "/up/dir/m1?x=1");
}

TEST_F(AgentRoutes, KeysThatCannotBeDigestsAreNeverStored) {
  // Called only so that the storage host becomes known for p1; the link under test is built by
  // hand.
  ASSERT_EQ(BatchLinks().size(), 3u);
  std::string upper = SHA256Hex(kContent);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string link = storage_.URL("/bucket/p1/" + upper + "?sig=1");
  // The key has 64 digits, but its capitals keep it from being used as a cache key. The transfer
  // itself must still succeed.
  auto res = proxy_->Request("GET", "/agent-download-sha256/p1/" + upper + "/" + mbase64::RawURLEncode(link));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == kContent);
  EXPECT_FALSE(proxy_->Stored("p1", upper));
}

TEST_F(AgentRoutes, UploadCutShortLeavesNoItem) {
  const auto links = BatchLinks();
  ASSERT_EQ(links.size(), 3u);
  const std::string& upload = links[1];
  // A raw socket, because this request has to break its own promise: it declares the full length
  // and then stops.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy_->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The declared length is never met: the editor stops half-way.
  const std::string head = "PUT " + upload + " HTTP/1.1\r\nHost: " + proxy_->Host() +
                           "\r\nContent-Length: " + std::to_string(kUpload.size()) + "\r\n\r\n";
  // 100001 of the declared 200002 bytes. Shutting down only the sending side afterwards leaves the
  // socket able to receive the agent's answer.
  const std::string sent = head + kUpload.substr(0, kUpload.size() / 2);
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  // Reads until the agent closes the connection or the read fails; checking the store earlier
  // could run ahead of the agent's own clean-up.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  // The exchange is over once the agent has closed the connection; whatever
  // the storage made of it, the agent keeps nothing.
  EXPECT_FALSE(proxy_->Stored("p1", SHA256Hex(kUpload)));
}

TEST_F(AgentRoutes, UploadLargerThanTheDiskReservesNothing) {
  const auto links = BatchLinks();
  ASSERT_EQ(links.size(), 3u);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy_->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Declares 2^50 bytes, one pebibyte, and sends ten. The test relies on the disk under the cache
  // being smaller than that.
  const std::string sent = "PUT " + links[1] + " HTTP/1.1\r\nHost: " + proxy_->Host() +
                           "\r\nContent-Length: 1125899906842624\r\n\r\nsome bytes";
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  EXPECT_EQ(proxy_->LogLines("routeAgentUploadSHA256 declared length larger than the disk").size(), 1u);
  // No create error either: the size check comes before the call to the cache, so the upload does
  // not even try to reserve the space.
  EXPECT_TRUE(proxy_->LogLines("routeAgentUploadSHA256 cache.create error").empty());
  EXPECT_FALSE(proxy_->Stored("p1", SHA256Hex(kUpload)));
}

}  // namespace
}  // namespace spedra::httpservice
