/*
 * Runs real HTTP requests through a proxy in front of fake upstream servers and checks both what
 * the client receives and what the proxy keeps. The upstream is started before the fixture,
 * because the fixture takes its URL. A test then judges the outcome by the answer, the stored
 * item, the counters, the log lines and the number of upstream hits, so a right body reached by a
 * wrong route still fails. The cache tests share one file and its digest; the diff test watches
 * the prefetcher instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/httpservice/proxy_fixture.h"
#include "pkg/i15n/metrics_handler.h"
#include "pkg/mchan/chan.h"
#include "pkg/mio/md5.h"
#include "tests/httpfakes/fake_upstream.h"

namespace spedra::httpservice {
namespace {

using httpfakes::FakeUpstream;
using testing::ProxyFixture;
using testing::RawClient;

// Must stay above kMD5: globals in one source file are initialised in order of definition, and the
// digest is computed from this string.
const std::string kFile = [] {
  std::string s;
  // The period of 23 does not divide the 4096-byte pieces used below: 4096 = 178 * 23 + 2, so each
  // piece starts two letters further on and swapped pieces would change the digest.
  for (int i = 0; i < 100000; ++i) s += static_cast<char>('a' + i % 23);
  return s;
}();
const std::string kMD5 = mio::MD5String(kFile);

std::string SourcePath(const std::string& project, const std::string& md5) {
  return "/api/projects/" + project + "/cache/source/" + md5;
}

// The first request carries no token, misses and fills the cache; later ones differ only in their
// Authorization header, which decides whether the stored item may be used.
TEST(CacheSource, MissIsStoredThenServedToTheProjectOnly) {
  FakeUpstream up;
  up.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFile, "application/octet-stream");
  });
  up.Start();
  ProxyFixture p(up.URL());

  auto first = p.Request("GET", SourcePath("proj", kMD5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, kFile);
  EXPECT_TRUE(p.Stored("proj", kMD5));
  EXPECT_EQ(p.Count("tap", "successes"), 1);
  EXPECT_EQ(p.Count("http", "cache_misses"), 1);
  // This count is the baseline: the authorised hit below must leave it at 1.
  EXPECT_EQ(up.Hits(), 1u);

  auto hit = p.Request("GET", SourcePath("proj", kMD5), "Authorization: Bearer project:proj\r\n");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, kFile);
  EXPECT_EQ(hit->Get("etag"), "\"" + kMD5 + "\"");
  EXPECT_EQ(up.Hits(), 1u) << "a hit asks the upstream nothing";
  EXPECT_EQ(p.Count("http", "cache_hits"), 1);
  EXPECT_FALSE(p.LogLines().empty());
  bool from_cache = false;
  // Lines without the field count as false, so a single line with from_cache set is enough.
  for (const auto& line : p.LogLines()) from_cache |= line.value("from_cache", false);
  EXPECT_TRUE(from_cache);

  // Items are not served to callers the token does not grant.
  for (const std::string auth :
       {"", "Authorization: Bearer project:other\r\n", "Authorization: Bearer expired:proj\r\n"}) {
    auto proxied = p.Request("GET", SourcePath("proj", kMD5), auth);
    ASSERT_TRUE(proxied) << auth;
    EXPECT_EQ(proxied->status, 200);
    EXPECT_EQ(proxied->body, kFile);
    // The cache hit above carried an etag and the upstream sets none, so its absence shows that
    // the bytes came through the proxy and not from the item.
    EXPECT_FALSE(proxied->Has("etag")) << auth;
  }
  // One miss plus three proxied requests make 4; the authorised hit added nothing.
  EXPECT_EQ(up.Hits(), 4u);
  EXPECT_TRUE(p.LogLines("cache.create error").empty()) << "\"exists\" is no warning";
}

// The body is already on its way to the client when the digest is known, so a mismatch can only
// cost the item, not the answer.
TEST(CacheSource, WrongDigestPassesTheBytesAndKeepsNoItem) {
  FakeUpstream up;
  up.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFile, "application/octet-stream");
  });
  up.Start();
  ProxyFixture p(up.URL());
  const std::string other = mio::MD5String("something else");
  // The right digest in upper case must fail as well: the key is compared as text, not as a hex
  // number.
  std::string upper = kMD5;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& key : {other, upper}) {
    auto res = p.Request("GET", SourcePath("proj", key));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kFile);
    EXPECT_FALSE(p.Stored("proj", key)) << key;
  }
  EXPECT_EQ(p.Count("tap", "failures"), 2);
  EXPECT_EQ(p.LogLines("tap Close").size(), 2u);
}

TEST(CacheSource, OtherStatusesPassThroughWithoutItem) {
  FakeUpstream up;
  up.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    // The project name in the path picks the status, so one upstream serves both cases.
    res.status = req.path.find("/denied/") != std::string::npos ? 401 : 404;
    res.set_content("no", "text/plain");
  });
  up.Start();
  ProxyFixture p(up.URL());
  auto denied = p.Request("GET", SourcePath("denied", kMD5));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "no");
  auto missing = p.Request("GET", SourcePath("missing", kMD5));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(p.Stored("denied", kMD5));
  EXPECT_FALSE(p.Stored("missing", kMD5));
  EXPECT_EQ(p.LogLines("authorization failure").size(), 1u);
  EXPECT_EQ(p.LogLines("unexpected status").size(), 1u);
}

// Covers both ways a body can be framed: with a length the client sees too few bytes, and with
// chunks it sees no final chunk.
TEST(CacheSource, UpstreamAbortLeavesAnIncompleteTransferAndNoItem) {
  for (bool with_length : {true, false}) {
    FakeUpstream up;
    up.server().Get(".*", [with_length](const httplib::Request&, httplib::Response& res) {
      auto provider = [](size_t offset, httplib::DataSink& sink) {
        // Offsets grow by 4096, so 13 pieces are sent (the last at 49152) and the call at 53248
        // gives up, with 53248 of 100000 bytes delivered.
        if (offset >= kFile.size() / 2) return false;
        sink.write(kFile.data() + offset, 4096);
        return true;
      };
      if (with_length) {
        res.set_content_provider(
            kFile.size(), "application/octet-stream",
            [provider](size_t offset, size_t, httplib::DataSink& sink) { return provider(offset, sink); });
      } else {
        res.set_chunked_content_provider("application/octet-stream", provider);
      }
    });
    up.Start();
    ProxyFixture p(up.URL());
    // The request yields no result at all, since a cut transfer must not look like a complete
    // answer.
    EXPECT_FALSE(p.Request("GET", SourcePath("proj", kMD5))) << with_length;
    EXPECT_FALSE(p.Stored("proj", kMD5)) << with_length;
    EXPECT_EQ(p.Count("tap", "failures"), 1) << with_length;
  }
}

// The order is forced by two events: the upstream stops halfway, a second client joins the
// unfinished item, and only then does the upstream fail.
TEST(CacheSource, FollowerOfAFailingWriteEndsIncomplete) {
  // Both events are declared before the upstream, whose handler holds references to them, so they
  // are destroyed after it.
  mchan::Event half_sent;
  mchan::Event release;
  FakeUpstream up;
  up.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kFile.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= kFile.size() / 2) {
                                 half_sent.Set();
                                 (void)release.WaitFor(std::chrono::seconds(30));
                                 return false;  // the write then fails its checks
                               }
                               sink.write(kFile.data() + offset, 4096);
                               return true;
                             });
  });
  up.Start();
  ProxyFixture p(up.URL());
  // Needs its own thread, because this request does not return until the upstream handler is
  // released.
  std::thread writer([&] { EXPECT_FALSE(p.Request("GET", SourcePath("proj", kMD5))); });
  (void)half_sent.WaitFor(std::chrono::seconds(30));
  // The tap may still be on its way to the item: wait until it can be
  // followed.
  bool followable = false;
  // Allows about 20 seconds of sleeping (2000 rounds of 10 ms); each successful probe is closed
  // again at once.
  for (int i = 0; i < 2000 && !followable; ++i) {
    auto f = p.store->Open("proj", kMD5);
    followable = f.has_value();
    if (f) (void)(*f)->Close();
    if (!followable) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT and not ASSERT while the writer thread runs: an early return would destroy a joinable
  // std::thread, which ends the process.
  EXPECT_TRUE(followable);
  // The write is in progress: a caller for the project follows it.
  RawClient follower(p.port);
  EXPECT_TRUE(follower.Send("GET " + SourcePath("proj", kMD5) + " HTTP/1.1\r\nHost: " + p.Host() +
                            "\r\nAuthorization: Bearer project:proj\r\n\r\n"));
  // It follows once it counts its hit.
  for (int i = 0; i < 2000 && p.Count("http", "cache_hits") < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(p.Count("http", "cache_hits"), 1);
  // Must come before the join, or the join would wait until the handler's own 30-second limit runs
  // out.
  release.Set();
  writer.join();
  EXPECT_FALSE(follower.Read()) << "a follower must not get a clean short body";
  EXPECT_FALSE(p.Stored("proj", kMD5));
  // The follower was served from the item being written and never reached the upstream.
  EXPECT_EQ(up.Hits(), 1u);
}

// Two servers take part: the first answers with a 302 and the second holds the file. The storage
// server is declared first because the other's handler refers to it.
TEST(CacheSource, RedirectIsFollowedAndCached) {
  FakeUpstream storage;
  storage.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/missing") {
      res.status = 404;
      return;
    }
    if (req.path == "/down") {
      res.status = 503;
      return;
    }
    res.set_header("X-Storage", "s1");
    res.set_content(kFile, "application/x-file");
  });
  storage.Start();
  FakeUpstream up;
  up.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // Cuts out the text between the prefix and "/cache/": in "/api/projects/proj/cache/source/..."
    // that is 4 characters from position 14, "proj".
    const std::string project = req.path.substr(std::string("/api/projects/").size(),
                                                req.path.find("/cache/") - std::string("/api/projects/").size());
    const std::string target = project == "gone" ? "/missing" : project == "down" ? "/down" : "/blob";
    res.status = 302;
    res.set_header("Location", storage.URL(target + "?Signature=secret"));
    res.set_content("redirect body", "text/plain");
  });
  up.Start();
  ProxyFixture p(up.URL());

  auto res = p.Request("GET", SourcePath("proj", kMD5));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kFile);
  // Status and headers come from the storage answer; the redirect's own Location and text/plain
  // must not leak into it.
  EXPECT_EQ(res->Get("x-storage"), "s1");
  EXPECT_EQ(res->Get("content-type"), "application/x-file");
  EXPECT_FALSE(res->Has("location"));
  EXPECT_TRUE(p.Stored("proj", kMD5));
  EXPECT_EQ(p.Count("requests", "intercepted"), 1);
  EXPECT_EQ(p.Count("tap", "successes"), 1);
  for (const auto& line : p.LogLines()) {
    EXPECT_EQ(line.dump().find("secret"), std::string::npos) << "signatures are redacted: " << line.dump();
  }

  // Stored already: the next redirect is answered from the cache.
  auto again = p.Request("GET", SourcePath("proj", kMD5));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, kFile);
  EXPECT_EQ(again->Get("etag"), "\"" + kMD5 + "\"");
  EXPECT_FALSE(again->Has("location"));
  // This request had no token, so the upstream was asked again, but the storage server was not.
  EXPECT_EQ(storage.Hits(), 1u);

  // A storage link that cannot be followed: the editor gets the redirect.
  for (const std::string project : {"gone", "down"}) {
    auto passed = p.Request("GET", SourcePath(project, kMD5));
    ASSERT_TRUE(passed) << project;
    EXPECT_EQ(passed->status, 302) << project;
    EXPECT_NE(passed->Get("location").find("Signature=secret"), std::string::npos);
    EXPECT_EQ(passed->body, "redirect body");
    EXPECT_FALSE(p.Stored(project, kMD5));
  }
  EXPECT_EQ(storage.Hits(), 1u + 1u + 3u) << "404 once, 503 for every attempt";
}

std::string DiffPath() { return "/api/projects/p/branches/b/revisions/r/diff"; }

TEST(Diff, AddedFilesArePrefetchedLastFirst) {
  // Only A and C qualify: capitalised field names count too, while the modified entry, the null
  // and the empty download are passed over.
  const std::string diff = R"({"diff":[{"action":"added","download":"/dl/A"},{"action":"modified","download":"/dl/B"},)"
                           R"({"Action":"added","Download":"/dl/C"},null,{"action":"added","download":""}],"other":1})";
  auto gz = i15n::Gzip(diff);
  ASSERT_TRUE(gz);
  // Valid JSON with an added file, but the padding alone is 1 << 20 bytes, so the whole exceeds
  // kMaxDiffCopyBytes and size is what prevents the prefetch.
  const std::string big =
      std::string(R"({"diff":[{"action":"added","download":"/dl/big"}],"pad":")") + std::string(1 << 20, 'x') + "\"}";
  FakeUpstream up;
  up.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string kind = req.get_param_value("kind");
    if (kind == "gzip") {
      // The upper-case name checks that the encoding is recognised whatever its case.
      res.set_header("Content-Encoding", "GZIP");
      res.set_content(*gz, "application/json");
    } else if (kind == "big") {
      res.set_content(big, "application/json");
    } else if (kind == "status") {
      res.status = 201;
      res.set_content(diff, "application/json");
    } else if (kind == "garbage") {
      res.set_content("{not json", "application/json");
    } else {
      res.set_content(diff, "application/json");
    }
  });
  up.Start();
  ProxyFixture p(up.URL());
  struct Case {
    std::string kind;
    std::string body;
    bool prefetch;
  } cases[] = {
      {"plain", diff, true},           {"gzip", *gz, true}, {"big", big, false}, {"status", diff, false},
      {"garbage", "{not json", false},
  };
  for (const auto& c : cases) {
    // Drops the paths of the previous round, which has already waited for those it expected.
    p.prefetcher->Clear();
    auto res = p.Request("GET", DiffPath() + "?kind=" + c.kind);
    ASSERT_TRUE(res) << c.kind;
    EXPECT_EQ(res->body, c.body) << c.kind << ": the editor gets the answer unchanged";
    // A plain diff after it: once its paths come, the task of this case
    // (queued first) has run too.
    auto marker = p.Request("GET", DiffPath() + "?kind=plain");
    ASSERT_TRUE(marker);
    // A case that prefetches adds C and A before the marker's own two, making 4; otherwise only
    // the marker's 2 arrive.
    const auto got = p.prefetcher->WaitFor(c.prefetch ? 4 : 2);
    const std::vector<std::string> order = {"/dl/C", "/dl/A"};
    std::vector<std::string> want = order;
    if (c.prefetch) want.insert(want.end(), order.begin(), order.end());
    EXPECT_EQ(got, want) << c.kind;
  }
  EXPECT_FALSE(p.LogLines("unsure what to do with diff action").empty());
  EXPECT_FALSE(p.LogLines("could not parse body of diff response").empty());
}

}  // namespace
}  // namespace spedra::httpservice
