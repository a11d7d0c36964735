/*
 * Checks how signed storage links in JSON answers become links to the agent, and which storage
 * hosts are remembered for a project. The link tests go from single links to whole answers, which
 * are parsed, rewritten in place, encoded and compared byte by byte, so they also rest on the
 * encoder's key order and escapes. Each host test runs as one sequence over shared state, and its
 * order matters: later fills push out hosts that earlier checks rely on. The file-backed test
 * opens the same path again and again to see what a reload keeps.
 */
#include "internal/httpservice/link_rewrite.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/httpservice/storage_hosts.h"
#include "internal/httpservice/test_util.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mlog/logger.h"

namespace spedra::httpservice {
namespace {

// Has no trailing slash, because the expected links append "/agent-..." straight to it.
const std::string kService = "https://agent.test:8443";

// A rewritten link is the service, route, project and escaped object, then the whole original link
// in unpadded URL-safe base64. The first case spells the base64 out instead of calling mbase64, so
// a mistake in the encoder would show; its "_" comes from the URL-safe alphabet.
TEST(LinkRewrite, StorageLinksOfTheRightShapeOnly) {
  // Cut at each "/", the part before the query gives six pieces: "https:", an empty one,
  // "store.test", "bucket", "p1" and "0a1b2c". The project must be the fifth, and what follows it
  // is the object.
  const std::string dl = "https://store.test/bucket/p1/0a1b2c?X-Sig=abc&e=1";
  const std::string ul = "https://store.test/up/p1/ffee?sig=1";
  struct Case {
    std::string route;
    std::string link;
    // nullopt means that the link does not fit and gets no rewritten form.
    std::optional<std::string> want;
  } cases[] = {
      {"agent-download-sha256", dl,
       kService +
           "/agent-download-sha256/p1/0a1b2c/aHR0cHM6Ly9zdG9yZS50ZXN0L2J1Y2tldC9wMS8wYTFiMmM_WC1TaWc9YWJjJmU9MQ"},
      {"agent-upload-sha256", ul, kService + "/agent-upload-sha256/p1/ffee/" + mbase64::RawURLEncode(ul)},
      {"agent-download-sha256", "https://store.test/bucket/p1/0a1b2c", std::nullopt},      // no query
      {"agent-download-sha256", "https://store.test/bucket/p2/0a1b2c?s=1", std::nullopt},  // other project
      {"agent-download-sha256", "https://store.test/p1/0a1b2c?s=1", std::nullopt},         // five pieces
      // An object of several segments stays whole, its "/" escaped; an
      // empty one stays empty.
      {"agent-download-sha256", "https://store.test/bucket/p1/dir/sub/0a1b2c?s=1",
       kService + "/agent-download-sha256/p1/dir%2Fsub%2F0a1b2c/" +
           mbase64::RawURLEncode("https://store.test/bucket/p1/dir/sub/0a1b2c?s=1")},
      {"agent-download-sha256", "https://store.test/bucket/p1/?s=1",
       kService + "/agent-download-sha256/p1//" + mbase64::RawURLEncode("https://store.test/bucket/p1/?s=1")},
      {"agent-download-sha256", "https://store.test/bucket/P1/0a1b2c?s=1", std::nullopt},  // exact project
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteStorageLink(kService, c.route, "p1", c.link), c.want) << c.link;
  }
}

// The expected text has sorted keys, so "transfer" moves from first to last and "actions" comes
// before "oid", while the objects keep their order in the array.
TEST(LinkRewrite, BatchAnswerExactBytes) {
  const std::string dl = "https://store.test/b/p1/aa?s=1";
  const std::string ul = "https://store.test/b/p1/bb?s=2";
  // The second object mixes an upload link that fits with a download link that has too few path
  // pieces and must stay as it is. The last three entries have a string for an object, a string
  // for "actions" and a number for "href", and must come through unchanged.
  auto tree = parseAnswerJSON(R"({"transfer":"basic","objects":[)"
                              R"({"oid":"aa","actions":{"download":{"href":")" +
                              dl +
                              R"(","header":{"k":"v"}}}},)"
                              R"({"oid":"bb","actions":{"upload":{"href":")" +
                              ul +
                              R"("},"download":{"href":"https://other.test/x?y"}}},)"
                              R"("text",{"oid":"cc","actions":"none"},{"actions":{"download":{"href":7}}}]})");
  ASSERT_TRUE(tree);
  // The action's name picks the route: "download" leads to agent-download-sha256 and "upload" to
  // agent-upload-sha256.
  rewriteBatchLinks(*tree, kService, "p1");
  auto text = encodeAnswerJSON(*tree);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"objects":[{"actions":{"download":{"header":{"k":"v"},"href":")" + kService +
                "/agent-download-sha256/p1/aa/" + mbase64::RawURLEncode(dl) +
                R"("}},"oid":"aa"},{"actions":{"download":{"href":"https://other.test/x?y"},"upload":{"href":")" +
                kService + "/agent-upload-sha256/p1/bb/" + mbase64::RawURLEncode(ul) +
                R"("}},"oid":"bb"},"text",{"actions":"none","oid":"cc"},{"actions":{"download":{"href":7}}}],)"
                R"("transfer":"basic"})");
}

// Upload links get no shape check: "plain" and "s" are wrapped like a real URL, and only the
// number stays. The map key becomes a path segment, so "m/4" turns into "m%2F4" in the link but
// keeps its name as a key. It sorts before "m1" because "/" has a lower byte value than "1".
TEST(LinkRewrite, UploadAnswerStringsOnly) {
  auto tree = parseAnswerJSON(R"({"signed_urls":{"m1":"https://s.test/a?x=1","m2":3,"m3":"plain","m/4":"s"},"n":1})");
  ASSERT_TRUE(tree);
  rewriteUploadLinks(*tree, kService, "p1");
  auto text = encodeAnswerJSON(*tree);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"n":1,"signed_urls":{"m/4":")" + kService + "/agent-upload/p1/m%2F4/" +
                       mbase64::RawURLEncode("s") + R"(","m1":")" + kService + "/agent-upload/p1/m1/" +
                       mbase64::RawURLEncode("https://s.test/a?x=1") + R"(","m2":3,"m3":")" + kService +
                       "/agent-upload/p1/m3/" + mbase64::RawURLEncode("plain") + R"("}})");

  // Neither rewriter may fail on or alter an answer without the expected objects. These inputs are
  // already in the encoder's own form, so each one is also its expected output.
  for (const std::string other : {R"({"signed_urls":"x"})", "null", "[1]"}) {
    auto t = parseAnswerJSON(other);
    ASSERT_TRUE(t) << other;
    rewriteUploadLinks(*t, kService, "p1");
    rewriteBatchLinks(*t, kService, "p1");
    EXPECT_EQ(*encodeAnswerJSON(*t), other);
  }
}

// Numbers pass through a double, so 123456789012345678 comes back as 123456789012345680, and
// exponents appear from 1e21 upwards and below 1e-6. A stray byte in a string becomes U+FFFD (EF
// BF BD), the last of two equal keys wins, and keys sort by byte value, "B" before "a".
TEST(AnswerJSON, GoDecodingAndCanonicalWriting) {
  struct Case {
    // The literal with \xff is split before "b" because "b" is a hex digit and would be read as
    // part of the escape.
    std::string in;
    std::string out;
  } cases[] = {
      {"1.0", "1"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"123456789012345678", "123456789012345680"},
      {"-0.5", "-0.5"},
      {"\"\\u2028\\u2029\"", "\"\\u2028\\u2029\""},
      {"\"<>&\"", "\"\\u003c\\u003e\\u0026\""},
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {R"({"b":{"z":1,"a":[true,null,"x"]},"a":2,"B":3})", R"({"B":3,"a":2,"b":{"a":[true,null,"x"],"z":1}})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {" null ", "null"},
  };
  for (const auto& c : cases) {
    auto tree = parseAnswerJSON(c.in);
    ASSERT_TRUE(tree) << c.in;
    auto text = encodeAnswerJSON(*tree);
    ASSERT_TRUE(text) << c.in;
    EXPECT_EQ(*text, c.out) << c.in;
  }
  // Refused are an unfinished object, text after the value, a number beyond the range of a double,
  // empty input and a stray byte outside a string. Inside a string that same byte is replaced
  // instead.
  for (const std::string bad : {"{", "{\"a\":1} x", "1e400", "", "\xff"}) {
    EXPECT_FALSE(parseAnswerJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace spedra::httpservice

namespace spedra::httpservice {
namespace {

// Only host and port count: path and query are ignored, letter case does not matter, and a host
// learnt over https is also allowed over http. Another port, another project or a user part in the
// link is refused.
TEST(StorageHosts, OnlyRememberedHttpHostsOfTheProject) {
  StorageHosts hosts;
  hosts.Remember("p1", "https://Store.Test/b/p1/x?s=1");
  hosts.Remember("p1", "ftp://files.test/x");
  struct Case {
    std::string project;
    std::string link;
    bool allowed;
  } cases[] = {
      {"p1", "https://store.test/other/path", true}, {"p1", "http://STORE.test/b", true},
      {"p1", "https://store.test:444/b", false},     {"p2", "https://store.test/b", false},
      {"p1", "ftp://files.test/x", false},           {"p1", "file:///etc/passwd", false},
      {"p1", "https://user@store.test/b", false},    {"p1", "not a url", false},
  };
  // Link-local addresses are never remembered, in any literal form.
  for (const std::string link : {"http://169.254.169.254/x", "http://[fe80::1]/x", "http://[fe80::1%25eth0]:80/x",
                                 "http://[::ffff:169.254.1.1]/x", "http://2852039166/x"}) {
    hosts.Remember("p1", link);
    EXPECT_FALSE(hosts.Allowed("p1", link)) << link;
  }
  // Must run before the fill below, which drops store.test.
  for (const auto& c : cases) EXPECT_EQ(hosts.Allowed(c.project, c.link), c.allowed) << c.project << " " << c.link;

  // Bounded: a project keeps its latest hosts, the store its latest projects.
  for (size_t i = 0; i < kMaxStorageHostsPerProject; ++i) {
    // With store.test already there, this makes one host more than the bound, so only the oldest
    // goes and h0 stays.
    hosts.Remember("p1", "https://h" + std::to_string(i) + ".test/x");
  }
  EXPECT_FALSE(hosts.Allowed("p1", "https://store.test/b"));
  EXPECT_TRUE(hosts.Allowed("p1", "https://h0.test/y"));
  // p1 is the only project so far, so these make one too many and p1 goes with all its hosts.
  for (size_t i = 0; i < kMaxStorageHostProjects; ++i) hosts.Remember("q" + std::to_string(i), "https://q.test/x");
  EXPECT_FALSE(hosts.Allowed("p1", "https://h0.test/y"));
  EXPECT_TRUE(hosts.Allowed("q0", "https://q.test/z"));
}

// The set of the https front end lives in a file: a new process reads
// what the last one learnt, within the same bounds, and nothing a file
// says opens more than a rewritten link could.
TEST(StorageHosts, KeptInTheirFileAcrossRestarts) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/" + std::string(kStorageHostsFileName);
  std::string log;
  {
    // The block stands for a process that has ended: the set opened after it has to answer from
    // the file.
    auto hosts = StorageHosts::Open(path, mlog::NewTestLogger(&log));
    hosts->Remember("p1", "https://Store.Test:8443/b/p1/x?s=1");
    hosts->Remember("p2", "http://other.test/y");
    EXPECT_TRUE(hosts->Allowed("p1", "https://store.test:8443/z"));
  }
  auto again = StorageHosts::Open(path, mlog::NewTestLogger(&log));
  EXPECT_TRUE(again->Allowed("p1", "https://store.test:8443/z"));
  EXPECT_TRUE(again->Allowed("p2", "http://other.test/q"));
  EXPECT_FALSE(again->Allowed("p1", "http://other.test/q"));
  // Covers the first start too: opening a path with no file yet is not worth a log line.
  EXPECT_EQ(log, "");

  // Bounds hold after a reload: the oldest host of a project goes first.
  for (size_t i = 0; i < kMaxStorageHostsPerProject; ++i) {
    again->Remember("p1", "https://h" + std::to_string(i) + ".test/x");
  }
  // The earlier set is still open here, so Remember must have saved its hosts without waiting for
  // a close.
  auto bounded = StorageHosts::Open(path, mlog::NewTestLogger(&log));
  EXPECT_FALSE(bounded->Allowed("p1", "https://store.test:8443/z"));
  EXPECT_TRUE(bounded->Allowed("p1", "https://h0.test/x"));
  EXPECT_TRUE(bounded->Allowed("p2", "http://other.test/q"));

  // A hand-edited file: only hosts a link could name are taken.
  ASSERT_TRUE(mfs::WriteFile(path,
                             R"({"projects":[{"project":"p3","hosts":["ok.test","user@evil.test","169.254.169.254",)"
                             R"("Upper.test","a.test/path",7]},{"project":4},"junk"]})",
                             0644));
  // Entries of the wrong type are skipped one at a time and do not cost ok.test its place.
  // "Upper.test" is refused even in lower case: Remember folds case, but a name read from the file
  // must already be folded.
  auto edited = StorageHosts::Open(path, mlog::NewTestLogger(&log));
  EXPECT_TRUE(edited->Allowed("p3", "https://ok.test/x"));
  // evil.test is also tried without its user part, to show that the entry is dropped whole and not
  // cut down to its host.
  for (const std::string link : {"https://user@evil.test/x", "https://evil.test/x", "http://169.254.169.254/x",
                                 "https://upper.test/x", "https://a.test/path"}) {
    EXPECT_FALSE(edited->Allowed("p3", link)) << link;
  }

  // A damaged file starts an empty set, said in the log; the next change
  // writes a sound file again.
  for (const std::string damaged : {"{\"projects\":", "[]", "{\"projects\":{}}"}) {
    // The three kinds of damage are JSON that breaks off, a top level that is no object, and
    // "projects" that is no list. Unlike a bad entry inside the list, each costs the whole file.
    ASSERT_TRUE(mfs::WriteFile(path, damaged, 0644));
    log.clear();
    auto fresh = StorageHosts::Open(path, mlog::NewTestLogger(&log));
    EXPECT_FALSE(fresh->Allowed("p3", "https://ok.test/x")) << damaged;
    EXPECT_NE(log.find("could not read the storage hosts"), std::string::npos) << damaged;
    fresh->Remember("p5", "https://five.test/x");
    // Reads the file back while the first set is still open, so the damaged text must already have
    // been replaced.
    EXPECT_TRUE(StorageHosts::Open(path, mlog::NewTestLogger(&log))->Allowed("p5", "https://five.test/y")) << damaged;
  }

  // A save that fails keeps the host for this process.
  log.clear();
  // The directory "gone" is never created, so the save has nowhere to write.
  auto unsaved = StorageHosts::Open(dir.path() + "/gone/hosts.json", mlog::NewTestLogger(&log));
  unsaved->Remember("p6", "https://six.test/x");
  EXPECT_TRUE(unsaved->Allowed("p6", "https://six.test/y"));
  EXPECT_NE(log.find("could not save the storage hosts"), std::string::npos);
}

}  // namespace
}  // namespace spedra::httpservice
