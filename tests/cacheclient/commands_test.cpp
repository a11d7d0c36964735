// The cache client commands as a user runs them: the real executable
// against the test Protobuf service on loopback.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "cmd/orvane-spedra/process_test_util.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"
#include "product.h"
#include "tests/pbservice/service_process.h"
#include "tests/testutil/text_lines.h"

namespace spedra::cacheclient_test {
namespace {

using orvane_spedra::testing::Exec;
using orvane_spedra::testing::Invocation;
using orvane_spedra::testing::Outcome;
using orvane_spedra::testing::ReadText;
using orvane_spedra::testing::TempDir;
using orvane_spedra::testing::WriteText;
using pbservice_testing::ServiceProcess;
using ::testing::HasSubstr;
using testutil::Lines;

// Runs the executable once with `args` and returns its outcome. Leaving out `in` is not the same
// as passing an empty string, which stands for empty input.
Outcome Cmd(std::vector<std::string> args, std::optional<std::string> in = std::nullopt, std::string cwd = "") {
  Invocation s;
  s.args = std::move(args);
  s.stdin_data = std::move(in);
  s.cwd = std::move(cwd);
  return Exec(s);
}

// The standard fixes the output of mt19937 for a given seed, so a failure repeats with the same
// bytes. The cast keeps the low eight bits, so null bytes and newlines can turn up too.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class CacheCommands : public ::testing::Test {
 protected:
  // Every access is committed at once, so that listings see it.
  CacheCommands() : service(store.path(), {"--max-pending", "0"}) {}
  const std::string& Addr() const { return service.Addr(); }

  // Items put straight through the client library.
  void PutDirect(const std::string& nspace, const std::string& key, const std::string& value) {
    // The assertion below returns only from this helper, so after a failed put the calling test
    // runs on, already marked as failed.
    auto conn = pb::NewStandardConn(Addr(), {});
    mio::StringReader r(value);
    auto st =
        conn->Put(pb::Context().WithTimeout(std::chrono::seconds(60)), nspace, key, mtime::Now(), value.size(), 0, r);
    ASSERT_TRUE(st) << st.error().Message();
    (void)conn->Close();
  }

  // The order of these members matters: the constructor hands store.path() to the service, so
  // store must be built first, and in reverse order the service is destroyed before the directory
  // it works in.
  TempDir store;
  TempDir work;
  ServiceProcess service;
};

TEST_F(CacheCommands, PutGetHeadAndBlobHashOfAFile) {
  const std::string file = work / "one-mib";
  WriteText(file, RandomBytes(1 << 20, 1));
  Outcome put = Cmd({"cache", "put", Addr(), "ns", "big", file});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "");

  Outcome get = Cmd({"cache", "get", Addr(), "ns", "big"});
  ASSERT_EQ(get.status, 0) << get.err;
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print two binary strings of 1 MiB
  // on a mismatch.
  EXPECT_TRUE(get.out == ReadText(file)) << "the content differs";
  EXPECT_EQ(Cmd({"tool", "get", Addr(), "ns", "big"}).out.size(), size_t{1} << 20);

  EXPECT_EQ(Cmd({"cache", "head", Addr(), "ns", "big"}).out, "1048576\n");
  EXPECT_EQ(Cmd({"tool", "head", Addr(), "ns", "big"}).out, "1048576\n");
  Outcome hash = Cmd({"tool", "blob-hash", file});
  ASSERT_EQ(hash.status, 0) << hash.err;
  const std::string prefix = "1048576 bytes of content resulting in a blob hash (Modified XXH64) of ";
  ASSERT_THAT(hash.out, ::testing::StartsWith(prefix));
  const std::string hex = hash.out.substr(prefix.size(), 16);
  EXPECT_EQ(hash.out, prefix + hex + "\n");
  EXPECT_EQ(hex, fmt::format("{:016x}", pb::BlobHash(ReadText(file))));
  EXPECT_EQ(Cmd({"cache", "head", "--full-info", Addr(), "ns", "big"}).out, "Size: 1048576\nBlob Hash: " + hex + "\n");
}

TEST_F(CacheCommands, PutFromStandardInputAndBlobHashOptions) {
  const std::string file = work / "small";
  WriteText(file, "hello, cache");
  const std::string file_hash = fmt::format("{:016x}", pb::BlobHash("hello, cache"));
  struct Case {
    std::vector<std::string> put;  // after the address, namespace and key
    std::optional<std::string> in;
    std::string want_hash;  // as head --full-info shows it
  };
  // The rules this table pins: standard input without an option stores no hash (all zeros); a
  // given hash is stored without being matched against the content and comes back in lower case; 0
  // with a file counts as not given, so the file's hash is computed; --skip-blob-hash leaves zeros
  // even for a file.
  const std::vector<Case> cases = {
      {{}, "from stdin", "0000000000000000"},
      {{"--blob-hash", "00000000DEADbeef"}, "from stdin", "00000000deadbeef"},
      {{file}, std::nullopt, file_hash},
      {{"--blob-hash", "0", file}, std::nullopt, file_hash},
      {{"--skip-blob-hash", file}, std::nullopt, "0000000000000000"},
      {{"--blob-hash", "ffffffffffffffff", file}, std::nullopt, "ffffffffffffffff"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(n++);
    SCOPED_TRACE(key);
    std::vector<std::string> args = {"cache", "put"};
    std::vector<std::string> rest = c.put;
    // Options go before the positional arguments.
    std::vector<std::string> positional = {Addr(), "ns", key};
    // A case lists the file last, but on the command line it has to follow the key. Case 3, with
    // --blob-hash, 0 and the file, becomes: cache put --blob-hash 0, address, ns, k3, file.
    if (!rest.empty() && rest.back() == file) {
      rest.pop_back();
      positional.push_back(file);
    }
    args.insert(args.end(), rest.begin(), rest.end());
    args.insert(args.end(), positional.begin(), positional.end());
    Outcome put = Cmd(args, c.in);
    ASSERT_EQ(put.status, 0) << put.err;
    const std::string want_content = c.in ? *c.in : std::string("hello, cache");
    EXPECT_EQ(Cmd({"cache", "get", Addr(), "ns", key}).out, want_content);
    EXPECT_EQ(Cmd({"cache", "head", "--full-info", Addr(), "ns", key}).out,
              fmt::format("Size: {}\nBlob Hash: {}\n", want_content.size(), c.want_hash));
  }

  // Only bare hex digits that fit in 64 bits are taken: a 0x prefix, a sign, a trailing blank or a
  // larger value is refused.
  for (const std::string bad : {"0x10", "-1", "+1", "1ffffffffffffffff", "xyz", "12 "}) {
    Outcome o = Cmd({"cache", "put", "--blob-hash", bad, Addr(), "ns", "bad", file});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "blob hash given \"" + bad + "\" is not a 64bit hex string\n");
  }
  // "-" is a file name here, and a missing file is an error.
  Outcome dash = Cmd({"cache", "put", Addr(), "ns", "dash", "-"}, "input", work.path());
  // The working directory holds no file named "-", so the lookup fails, and the text on standard
  // input must not be taken instead. For tool blob-hash, in contrast, "-" does mean standard
  // input.
  EXPECT_EQ(dash.status, 1);
  EXPECT_EQ(dash.err, "stat -: no such file or directory\n");
  // Unlike `cache put`, `tool put` stores no hash for a file here, so head shows zeros.
  Outcome tool_put = Cmd({"tool", "put", Addr(), "ns", "tp", file});
  ASSERT_EQ(tool_put.status, 0) << tool_put.err;
  EXPECT_EQ(Cmd({"cache", "head", "--full-info", Addr(), "ns", "tp"}).out, "Size: 12\nBlob Hash: 0000000000000000\n");
  // Nothing listens at this address, so the message shows that the missing file is reported ahead
  // of a connection error.
  Outcome missing = Cmd({"tool", "put", "127.0.0.1:1", "ns", "tp", work / "nosuch"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "stat " + (work / "nosuch") + ": no such file or directory\n");
}

TEST_F(CacheCommands, BlobHashOfStandardInputAndErrors) {
  EXPECT_EQ(Cmd({"tool", "blob-hash", "-"}, "").out,
            "0 bytes of content resulting in a blob hash (Modified XXH64) of ef46db3751d8e999\n");
  EXPECT_EQ(
      Cmd({"tool", "blob-hash", "-"}, "abc").out,
      fmt::format("3 bytes of content resulting in a blob hash (Modified XXH64) of {:016x}\n", pb::BlobHash("abc")));
  Outcome missing = Cmd({"tool", "blob-hash", work / "nosuch"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "open " + (work / "nosuch") + ": no such file or directory\n");
  Outcome dir = Cmd({"tool", "blob-hash", work.path()});
  EXPECT_EQ(dir.status, 1);
  EXPECT_THAT(dir.err, HasSubstr("is a directory"));
}

TEST_F(CacheCommands, MissingItemsDeletesAndInfo) {
  Outcome none = Cmd({"cache", "get", Addr(), "ns", "nokey"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "key not found\n");
  EXPECT_EQ(Cmd({"cache", "head", Addr(), "ns", "nokey"}).err, "key not found\n");

  PutDirect("ns", "a", "1");
  PutDirect("ns", "b", "2");
  PutDirect("other", "c", "3");
  EXPECT_EQ(Cmd({"cache", "list-namespaces", Addr()}).out, "\"ns\"\n\"other\"\n");
  EXPECT_EQ(Cmd({"cache", "delete", Addr(), "ns", "a"}).status, 0);
  EXPECT_EQ(Cmd({"cache", "head", Addr(), "ns", "a"}).status, 1);
  EXPECT_EQ(Cmd({"tool", "delete", Addr(), "ns", "b"}).status, 0);
  EXPECT_EQ(Cmd({"cache", "head", Addr(), "ns", "b"}).status, 1);
  Outcome del_ns = Cmd({"cache", "delete-namespace", Addr(), "other"});
  EXPECT_EQ(del_ns.status, 0) << del_ns.err;
  EXPECT_EQ(Cmd({"cache", "head", Addr(), "other", "c"}).status, 1);
  // "other" was deleted just above: deleting a namespace that is gone still succeeds.
  EXPECT_EQ(Cmd({"tool", "delete-namespace", Addr(), "other"}).status, 0);

  for (const std::string group : {"cache", "tool"}) {
    Outcome info = Cmd({group, "info", Addr()});
    ASSERT_EQ(info.status, 0) << info.err;
    ASSERT_THAT(info.out, ::testing::StartsWith("Received: {"));
    // Skips the ten characters of "Received: ", so that the rest, from the brace on, must be valid
    // JSON.
    EXPECT_TRUE(nlohmann::json::accept(info.out.substr(10))) << info.out;
  }
}

TEST_F(CacheCommands, ListNamespacesOfAnEmptyAgentPrintsNothing) {
  Outcome o = Cmd({"cache", "list-namespaces", Addr()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST_F(CacheCommands, KeysSinceListsEveryKeyOnceAsJSON) {
  std::vector<std::string> keys;
  // With the three odd keys below this makes 2,503, more than two pages of the 1000 the waiting
  // loop asks for. The odd keys hold characters that need JSON escapes, multi-byte characters and
  // HTML signs, and must come back unchanged.
  for (int i = 0; i < 2500; ++i) keys.push_back(fmt::format("key-{:04}", i));
  keys.push_back("with \"quotes\" and \\ backslash");
  keys.push_back(std::string("control\x01\x1f\n\t chars"));
  keys.push_back("unicode é ✓ <html>&");
  // A service that commits in batches, as the agent does (one commit per
  // put would make this slow); the test waits until all are committed.
  TempDir batch_store;
  ServiceProcess batched(batch_store.path());
  const std::string& addr = batched.Addr();
  {
    auto conn = pb::NewStandardConn(addr, {});
    auto soon = [] { return pb::Context().WithTimeout(std::chrono::seconds(60)); };
    for (const std::string& k : keys) {
      mio::StringReader r(std::string("v"));
      auto st = conn->Put(soon(), "ks", k, mtime::Now(), 1, 0, r);
      ASSERT_TRUE(st) << st.error().Message();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each round counts the committed keys from the beginning again. The inner loop pages on from
    // the last key and timestamp it was given until a page comes back empty; with everything
    // committed and full pages, that is 1000, 1000, 503 and then the empty one.
    for (;;) {
      size_t committed = 0;
      std::string marker;
      mtime::Time since = mtime::Unix(0, 0);
      for (;;) {
        auto page = conn->KeysSince(soon(), "ks", marker, since, 1000);
        ASSERT_TRUE(page) << page.error().Message();
        if (page->empty()) break;
        committed += page->size();
        marker = page->back().Key;
        since = page->back().Timestamp;
      }
      if (committed >= keys.size()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last keys were never committed";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)conn->Close();
  }
  Outcome o = Cmd({"cache", "keys-since", addr, "ks", "", "0"});
  ASSERT_EQ(o.status, 0) << o.err;
  // A multiset, as a set would hide a key listed twice.
  std::multiset<std::string> seen;
  int64_t last_ts = 0;
  std::string last_key;
  for (const std::string& line : Lines(o.out)) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    auto j = nlohmann::json::parse(line);
    ASSERT_EQ(j.size(), 2u) << line;
    // Checked on the raw text, because parsing the object loses the order of its members.
    EXPECT_EQ(line.rfind("{\"key\":", 0), 0u) << line;
    seen.insert(j["key"].get<std::string>());
    // Timestamps may repeat but not go back; the last pair of key and time then serves as the
    // position to continue from.
    EXPECT_GE(j["timestamp"].get<int64_t>(), last_ts);
    last_ts = j["timestamp"].get<int64_t>();
    last_key = j["key"].get<std::string>();
  }
  EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));

  // The last line's key and time continue the listing: nothing newer.
  Outcome rest = Cmd({"cache", "keys-since", addr, "ks", last_key, std::to_string(last_ts)});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(rest.out, "");

  // The time is parsed before the agent is contacted: nothing listens at this address, yet the
  // parse error is what comes out.
  Outcome bad = Cmd({"cache", "keys-since", "127.0.0.1:1", "ks", "", "yesterday"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "strconv.ParseInt: parsing \"yesterday\": invalid syntax\n");
  // 2^63, one more than the largest signed 64-bit value.
  Outcome big = Cmd({"cache", "keys-since", "127.0.0.1:1", "ks", "", "9223372036854775808"});
  EXPECT_EQ(big.err, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range\n");
}

// Checks the rule the multi commands share: a failing item gets its own line on standard error,
// the others go on and the exit status stays 0.
TEST_F(CacheCommands, MultiCommandsReportEachItem) {
  PutDirect("ns", "k1", "one");
  PutDirect("ns", "dir/k2", "two");
  PutDirect("ns", "nodir/k3", "three");
  std::filesystem::create_directories(work / "dst/dir");

  Outcome get = Cmd({"tool", "get-multi", "--dst", work / "dst", Addr(), "ns", "k1", "missing", "dir/k2"});
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err, "error with \"missing\": key not found\n");
  EXPECT_EQ(ReadText(work / "dst/k1"), "one");
  EXPECT_EQ(ReadText(work / "dst/dir/k2"), "two");
  // The failed request left its empty file.
  EXPECT_TRUE(std::filesystem::exists(work / "dst/missing"));
  EXPECT_EQ(std::filesystem::file_size(work / "dst/missing"), 0u);

  // Without the subdirectory that key fails alone.
  Outcome nodir = Cmd({"tool", "get-multi", "--dst", work / "dst", Addr(), "ns", "nodir/k3", "k1"});
  EXPECT_EQ(nodir.status, 0);
  EXPECT_EQ(nodir.err, "error with \"nodir/k3\": open " + (work / "dst/nodir/k3") + ": no such file or directory\n");

  Outcome debug = Cmd({"tool", "get-multi", "--debug", "--discard", Addr(), "ns", "k1"});
  EXPECT_EQ(debug.status, 0);
  // The worker may start its request before or after the launch loop reports it is done; the rest is ordered.
  std::vector<std::string> trace = Lines(debug.err);
  ASSERT_EQ(trace.size(), 4u) << debug.err;
  EXPECT_EQ(trace.front(), "::: launching gets...");
  EXPECT_EQ(trace.back(), "<- get \"ns\" \"k1\"");
  std::vector<std::string> middle(trace.begin() + 1, trace.end() - 1);
  // Sorting makes both possible orders equal: '-' comes before ':' in ASCII, so the request line
  // is first.
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle,
            (std::vector<std::string>{"-> get \"ns\" \"k1\"", "::: done launching gets; waiting for completion"}));

  Outcome head = Cmd({"tool", "head-multi", Addr(), "ns", "k1", "missing", "dir/k2"});
  EXPECT_EQ(head.status, 0);
  std::vector<std::string> lines = Lines(head.out);
  // Answers may arrive in any order, so the lines are sorted first. The trailing 3 is the size of
  // "one" and of "two".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ns dir/k2 3", "ns k1 3"}));
  EXPECT_EQ(head.err, "error with \"missing\": key not found\n");

  // Files keep their directory part in the key; one missing file fails alone.
  std::filesystem::create_directories(work / "up/sub");
  WriteText(work / "up/sub/f1", "file one");
  WriteText(work / "up/f2", "file two");
  // Run inside work/up, so that the relative names serve both as paths to read and as keys.
  Outcome put = Cmd({"tool", "put-multi", Addr(), "files", "sub/f1", "f2", "nosuch"}, std::nullopt, work / "up");
  EXPECT_EQ(put.status, 0);
  EXPECT_EQ(put.err, "error with \"nosuch\": stat nosuch: no such file or directory\n");
  EXPECT_EQ(Cmd({"cache", "get", Addr(), "files", "sub/f1"}).out, "file one");
  EXPECT_EQ(Cmd({"cache", "head", "--full-info", Addr(), "files", "f2"}).out,
            fmt::format("Size: 8\nBlob Hash: {:016x}\n", pb::BlobHash("file two")));
  Outcome skip = Cmd({"tool", "put-multi", "--skip-hash", Addr(), "files2", "f2"}, std::nullopt, work / "up");
  EXPECT_EQ(skip.status, 0) << skip.err;
  EXPECT_EQ(Cmd({"cache", "head", "--full-info", Addr(), "files2", "f2"}).out,
            "Size: 8\nBlob Hash: 0000000000000000\n");

  Outcome del = Cmd({"tool", "delete-multi", Addr(), "files", "sub/f1", "f2"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(Cmd({"cache", "head", Addr(), "files", "f2"}).status, 1);
}

TEST_F(CacheCommands, ManyKeysOnTheBoundedPool) {
  std::vector<std::string> args = {"tool", "head-multi", Addr(), "ns"};
  for (int i = 0; i < 300; ++i) {
    const std::string key = "m" + std::to_string(i);
    // Stores m0, m3 and so on up to m297, 100 of the 300 keys, each as many bytes long as its
    // number. m0 is therefore an empty item, which still has to count as found.
    if (i % 3 == 0) PutDirect("ns", key, std::string(static_cast<size_t>(i), 'x'));
    args.push_back(key);
  }
  Outcome o = Cmd(args);
  EXPECT_EQ(o.status, 0);
  // One output line for each stored key and one error line for each of the 200 missing ones: none
  // may be lost, doubled or run together.
  EXPECT_EQ(Lines(o.out).size(), 100u);
  EXPECT_EQ(Lines(o.err).size(), 200u);
  EXPECT_THAT(o.out, HasSubstr("ns m297 297\n"));
}

TEST_F(CacheCommands, UnreachableAgents) {
  // Nothing listens on port 1 of loopback.
  Outcome get = Cmd({"cache", "get", "127.0.0.1:1", "ns", "k"});
  EXPECT_EQ(get.status, 1);
  EXPECT_THAT(get.err, HasSubstr("connection refused"));
  // A multi command exits with 0 even when every item fails; each of the two keys has its own
  // error line.
  Outcome multi = Cmd({"tool", "head-multi", "127.0.0.1:1", "ns", "a", "b"});
  EXPECT_EQ(multi.status, 0);
  EXPECT_EQ(Lines(multi.err).size(), 2u);
  Outcome pull = Cmd({"cache", "pull", "127.0.0.1:1", "protobuf://127.0.0.1:2"});
  EXPECT_EQ(pull.status, 1);
  EXPECT_EQ(pull.out, "\n");
  EXPECT_THAT(pull.err, HasSubstr("connection refused"));
}

// A service that accepts and then never answers.
TEST_F(CacheCommands, AStalledServiceEndsTheCommandAtItsDeadline) {
  auto listener = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string addr = "127.0.0.1:" + std::to_string((*listener)->Addr()->port);
  // Keeps the accepted connections open. Were they dropped, the client would see the connection
  // close instead of waiting until its deadline.
  std::vector<mnet::ConnPtr> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*listener)->Accept();
      // Accept fails once the listener is closed at the end of the test; that is how this thread
      // stops, so the close has to come before the join.
      if (!c) return;
      held.push_back(*c);
    }
  });
  Invocation s;
  s.test_build = true;
  s.env = {{"ORVANE_SPEDRA_TEST_CLIENT_TIMEOUT", "300ms"}};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cache", "info", addr}, {"cache", "push", addr, "127.0.0.1:2"}, {"cache", "get", addr, "ns", "k"}}) {
    SCOPED_TRACE(args[1]);
    s.args = args;
    Outcome o = Exec(s);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("no answer from " + addr + " within 300ms"));
  }
  (void)(*listener)->Close();
  acceptor.join();
}

// A stand-in service that answers the preamble and then serves each
// request with `serve` on the accepting connection's own thread.
class StandIn {
 public:
  using Serve = std::function<void(mnet::Conn& conn, const Rpc::Segment& request)>;
  explicit StandIn(Serve serve) : serve_(std::move(serve)) {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    addr_ = "127.0.0.1:" + std::to_string(listener_->Addr()->port);
    // Started in the body rather than in the initialiser list: conns_ is declared after acceptor_
    // and must already exist when the thread appends to it.
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        // conn is captured by value, so the connection stays with its thread when the accept loop
        // moves on. conns_ holds these threads, not connections.
        conns_.push_back(std::thread([this, conn = *c] {
          char preamble[20];
          if (!conn->ReadFull(std::span<char>(preamble, 20))) return;
          std::string ok(20, '\0');
          // The client's 20 bytes are read but not examined. The reply has the same length: "OK"
          // followed by 18 null bytes.
          ok.replace(0, 2, "OK");
          if (!conn->Write(ok)) return;
          for (;;) {
            auto seg = pb::ReadFrame(*conn, 1 << 20);
            // A closed connection or a frame that cannot be read ends the thread; until then
            // requests are answered one after another.
            if (!seg) return;
            serve_(*conn, *seg);
          }
        }));
      }
    });
  }
  ~StandIn() {
    (void)listener_->Close();
    // The order matters: the closed listener ends the acceptor, and not before that is conns_
    // complete and free of a second user. A connection thread ends when its client hangs up, so
    // the clients must be done before this object goes.
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  const std::string& Addr() const { return addr_; }

 private:
  Serve serve_;
  mnet::ListenerPtr listener_;
  std::string addr_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // the acceptor's only
};

// Sends the frame of `seg` a few bytes at a time, `pause` apart.
void Dribble(mnet::Conn& conn, const Rpc::Segment& seg, std::chrono::milliseconds pause) {
  auto frame = pb::EncodeFrame(seg);
  ASSERT_TRUE(frame);
  // Four bytes a step; substr shortens the last one. If a write fails, the rest is dropped without
  // failing the test.
  for (size_t i = 0; i < frame->size(); i += 4) {
    if (!conn.Write(std::string_view(*frame).substr(i, 4))) return;
    std::this_thread::sleep_for(pause);
  }
}

// A transfer that keeps moving bytes, however slowly, outlasts the no-progress
// guard: a get whose one piece trickles in, a push whose service works
// silently on an item for longer than the guard before it reports.
TEST_F(CacheCommands, ASlowTransferOutlastsTheGuard) {
  const std::string piece = "a piece that trickles in";
  StandIn slow([&](mnet::Conn& conn, const Rpc::Segment& req) {
    // The type URL of the payload tells the requests apart; a request of another type gets no
    // answer.
    const std::string& url = req.payload().type_url();
    if (url == pb::TypeURL<CacheServer::GetRequest>()) {
      CacheServer::GetResponse first;
      first.set_code(CacheServer::GetResponse::OK);
      // The size is that of the whole item, 1 + 24 = 25 bytes, while value and checksum cover just
      // the "<" sent at once. The last argument of MakeSegment is true here, where a chunk
      // follows, and false for the segment that ends a reply.
      first.set_size(1 + piece.size());
      first.set_value("<");
      first.set_checksum(pb::CRC32("<"));
      auto seg = pb::MakeSegment(req.id(), first, true);
      ASSERT_TRUE(seg && pb::WriteFrame(conn, *seg));
      auto chunk = pb::MakeSegment(req.id(), pb::MakeChunk(1, piece, 1 + piece.size(), 0), false);
      ASSERT_TRUE(chunk);
      // About a second and a half for the one piece.
      Dribble(conn, *chunk, std::chrono::milliseconds(80));
    } else if (url == pb::TypeURL<CacheServer::PushRequest>()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      CacheServer::PushResponse done;
      done.set_code(CacheServer::PushResponse::OK);
      done.set_detail(R"({"msg":"push completed"})");
      auto seg = pb::MakeSegment(req.id(), done, false);
      ASSERT_TRUE(seg && pb::WriteFrame(conn, *seg));
    }
  });
  Invocation s;
  s.test_build = true;
  // The guard. Dribble pauses 80 ms between steps, well inside it, though the whole chunk takes
  // longer; the push stays silent for 1500 ms, five times as long.
  s.env = {{"ORVANE_SPEDRA_TEST_CLIENT_TIMEOUT", "300ms"}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // get must join the first byte and the late piece in order; push must print the response's
  // detail text with a newline added.
  for (const Case& c : {Case{{"cache", "get", slow.Addr(), "ns", "k"}, "<" + piece},
                        Case{{"cache", "push", slow.Addr(), "127.0.0.1:2"}, "{\"msg\":\"push completed\"}\n"}}) {
    SCOPED_TRACE(c.args[1]);
    s.args = c.args;
    Outcome o = Exec(s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
}

// Push and pull between two services: the pushed item arrives, the report
// lines are the service's, and a second pull finds nothing new.
TEST_F(CacheCommands, PushAndPullBetweenTwoServices) {
  TempDir other_store;
  ServiceProcess other(other_store.path(), {"--max-pending", "0"});
  TempDir third_store;
  ServiceProcess third(third_store.path(), {"--max-pending", "0"});
  PutDirect("ns", "pushed", "value");
  // The first address is the agent that is asked to push, so it is the source and `other` receives
  // the item.
  Outcome push = Cmd({"cache", "push", Addr(), other.Addr()});
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_THAT(push.out, HasSubstr("push completed"));
  EXPECT_EQ(Cmd({"cache", "get", other.Addr(), "ns", "pushed"}).out, "value");

  // For pull the roles turn round: the first address receives, and the URL names the source and,
  // in its path, the namespace.
  Outcome pull = Cmd({"cache", "pull", third.Addr(), "protobuf://" + Addr() + "/ns"});
  EXPECT_EQ(pull.status, 0) << pull.err;
  EXPECT_EQ(Cmd({"cache", "get", third.Addr(), "ns", "pushed"}).out, "value");
  Outcome again = Cmd({"cache", "pull", third.Addr(), "protobuf://" + Addr() + "/ns"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("pull encountered no new data"));
}

}  // namespace
}  // namespace spedra::cacheclient_test
