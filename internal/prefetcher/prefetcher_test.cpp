/*
 * Drives the prefetcher against an in-process fake of the Versa service and a real cache store in
 * a temporary directory, then checks three kinds of evidence: requests the fake saw, items in the
 * store, and counters and log lines. The fixture tests share one order: script the fake's answer,
 * build with Make, run with Start, queue paths, wait for a counter, log line or request, then
 * check. Run works on its own thread, so a check made without such a wait could come too early.
 * Three plain tests at the start cover path parsing, URL joining and the MD5 hasher without the
 * fixture.
 */
#include "internal/prefetcher/prefetcher.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/prefetcher/md5_hasher.h"
#include "pkg/mcache/file.h"
#include "pkg/mio/md5.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"

namespace spedra::prefetcher {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// With a hash appended this splits at "/" into seven segments: an empty one, api, projects, p1,
// cache, source and the hash. Index 3 is therefore p1, and the tests look their items up under
// that name. The fake is scripted with the bare prefix, so one script answers for whatever hash
// follows.
constexpr char kFilePrefix[] = "/api/projects/p1/cache/source/";

// The fake answers some requests after the prefetcher gave up on them; its
// write must fail, not end the test process (the agent ignores SIGPIPE
// too).
const bool kPipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Reads the sink from its beginning on every call, so counts grow over a test and callers wait for
// running totals. The message must match exactly. Empty lines are skipped because the JSON parser
// throws on them.
std::vector<nlohmann::json> LogLines(const mlog::MemorySink& sink, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (const auto& l : sink.Lines()) {
    if (l.empty()) continue;
    auto j = nlohmann::json::parse(l);
    if (j["msg"] == msg) out.push_back(j);
  }
  return out;
}

// Holds one store, one fake and one log sink per test. SetUp leaves the prefetcher unbuilt, since
// tests differ in attempts, delay, queue room and workers.
class PrefetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/prefetcher_test.XXXXXX";
    // mkdtemp writes the chosen name into its argument, which is why tmpl is a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    instrm_ = i15n::New("zoq_agent", mlog::NewTestLogger(sink_), "production", "", {});
    mcache::Config c;
    c.Instrm = instrm_;
    c.OrgID = "org";
    c.Dir = dir_;
    c.MaxPending = 0;  // every write committed as it closes
    c.MinFreeBytes = -1;
    c.EvictUntilFreeBytes = -1;
    c.MonitorInterval = mtime::Minute;
    // Fixed disk figures (2^40, and 2^39 for its two halves) keep the store's behaviour
    // independent of how full the test machine's disk is.
    c.diskUsage = [](const std::string&) -> merrors::Result<mcache::DiskUsage> {
      return mcache::DiskUsage{1ull << 40, 1ull << 39, 1ull << 39, 50};
    };
    auto store = mcache::Cache::New(std::move(c));
    ASSERT_TRUE(store) << store.error().Message();
    cache_ = *store;
  }

  void TearDown() override {
    // Run must end before the store is cleaned up and its directory removed, because the workers
    // write into both. cache_ is still null when SetUp failed early.
    Stop();
    if (cache_) (void)cache_->Cleanup();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds the prefetcher but starts nothing, so a test can fill the queue before a worker exists.
  // The room is fixed here, at construction.
  std::shared_ptr<Prefetcher> Make(int64_t attempts = 5, mtime::Duration delay = mtime::Duration(1ms),
                                   int64_t max_pending = 100, int64_t concurrency = 2) {
    config::Config c;
    c.PrefetchMaxPending = max_pending;
    c.PrefetchConcurrency = concurrency;
    Config cfg;
    cfg.Instrm = instrm_;
    cfg.Cache = cache_;
    cfg.VersaClient = cloudfake::NewServiceClient(
        versa_.URL(), [] { return std::string("Bearer versa-token"); }, attempts, delay);
    cfg.AgentCfg = std::make_shared<config::RunningConfig>(c);
    prefetcher_ = NewStandardPrefetcher(std::move(cfg));
    return prefetcher_;
  }

  void Start() {
    signals_ = herdly::NewSignalQueue(1);
    // The lambda holds its own references to the prefetcher and the signal queue, so both outlive
    // Run whatever the fixture does. Make must have been called before.
    run_ =
        std::async(std::launch::async, [p = prefetcher_, q = signals_] { return p->Run(herdly::SignalReceiver(q)); });
  }
  // Sends a stop and returns how long Run took to end after it.
  std::chrono::milliseconds Stop() {
    // The future is invalid before Start and again after get(), so a second Stop returns 0 ms.
    // TearDown relies on this when a test has already stopped Run or never started it.
    if (!run_.valid()) return 0ms;
    const auto start = std::chrono::steady_clock::now();
    // The clock starts before the signal is sent, so the result covers delivery as well as the
    // workers' shutdown.
    EXPECT_TRUE(signals_->Send(herdly::NewDefaultSignal(SIGINT)));
    EXPECT_TRUE(run_.get());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  std::optional<std::string> ReadItem(const std::string& ns, const std::string& key) {
    // A key that cannot be opened gives nullopt, which is how the tests see that an item was not
    // kept. An empty item would give an empty string instead.
    auto f = cache_->OpenWithoutUpdatingAccessTime(ns, key);
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_TRUE((*f)->Close());
    return out;
  }

  double Count(const std::string& component, const std::string& name) {
    return instrm_->Counter(component, name)->Read();
  }
  // Polls 2500 times at 2 ms, so it gives up after at least 5 s. The comparison is "at least n",
  // as a counter may pass n between two polls.
  bool WaitForCount(const std::string& name, double n) {
    for (int i = 0; i < 2500; ++i) {
      if (Count("prefetcher", name) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Waits until n lines with this message were logged.
  bool WaitForLines(const std::string& msg, size_t n) {
    for (int i = 0; i < 2500; ++i) {
      if (LogLines(*sink_, msg).size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Waits until the exchange of a fetch was logged (its line ends the fetch).
  bool WaitForExchanges(size_t n) { return WaitForLines("upstream out request", n); }

  // Members are destroyed in reverse order: run_ goes first, and its destructor waits for an
  // unfinished Run, while the fake service goes last.
  cloudfake::FakeService versa_;
  std::string dir_;
  std::shared_ptr<mlog::MemorySink> sink_ = std::make_shared<mlog::MemorySink>();
  std::shared_ptr<i15n::I15N> instrm_;
  std::shared_ptr<mcache::Cache> cache_;
  std::shared_ptr<Prefetcher> prefetcher_;
  std::shared_ptr<herdly::SignalQueue> signals_;
  std::future<merrors::Status> run_;
};

// The literal segments are not checked, so "/any/thing/p2/at/all/abc" parses. Without the hash
// segment the path has six parts, with "/more" eight, and both are kSegments. A trailing "/" still
// makes seven, the last one empty, hence kHash. On a problem both outputs stay empty, even a
// project id that was readable.
TEST(ParsePathTest, Table) {
  struct Case {
    std::string path;
    PathProblem problem;
    std::string project;
    std::string hash;
  };
  const std::vector<Case> cases = {
      {"/api/projects/p1/cache/source/abc", PathProblem::kNone, "p1", "abc"},
      {"/api/projects/p1/cache/source/abc?x=1&y=2", PathProblem::kNone, "p1", "abc"},
      {"/any/thing/p2/at/all/abc?q", PathProblem::kNone, "p2", "abc"},
      {"/api/projects/p1/cache/source", PathProblem::kSegments, "", ""},
      {"/api/projects/p1/cache/source/abc/more", PathProblem::kSegments, "", ""},
      {"", PathProblem::kSegments, "", ""},
      {"/api/projects//cache/source/abc", PathProblem::kProjectID, "", ""},
      {"/api/projects/p1/cache/source/?x=1", PathProblem::kHash, "", ""},
      {"/api/projects/p1/cache/source/", PathProblem::kHash, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh value for each case, so that fields filled by an earlier case cannot pass for this
    // one's.
    ParsedPath got;
    EXPECT_EQ(ParsePath(c.path, got), c.problem) << c.path;
    EXPECT_EQ(got.ProjectID, c.project) << c.path;
    EXPECT_EQ(got.Hash, c.hash) << c.path;
  }
}

// Plain joining lets a path without a leading "/" change the host part: "@evil.invalid/api" would
// turn the base host into user information, and ":8443/api" would add a port.
// "//other.invalid/api" is accepted because, placed after the host, it is just path text.
TEST(JoinVersaURLTest, TheJoinedURLKeepsTheVersaHost) {
  struct Case {
    std::string base;
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://versa.example.invalid", "/api/x", "https://versa.example.invalid/api/x"},
      {"https://versa.example.invalid/base", "/api/x?y=1", "https://versa.example.invalid/base/api/x?y=1"},
      {"https://versa.example.invalid", "//other.invalid/api", "https://versa.example.invalid//other.invalid/api"},
      // The path must start the path part of the URL.
      {"https://versa.example.invalid", "@evil.invalid/api", std::nullopt},
      {"https://versa.example.invalid", ".evil.invalid/api", std::nullopt},
      {"https://versa.example.invalid", ":8443/api", std::nullopt},
      {"https://versa.example.invalid", "api/x", std::nullopt},
      {"https://versa.example.invalid", "", std::nullopt},
      // No base URL, or a target that is no URL.
      {"", "/api/x", std::nullopt},
      {"https://versa.example.invalid", "/api/x\r\nHost: evil", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinVersaURL(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(MD5HasherTest, DigestsWhatWasWritten) {
  auto h = NewMD5Hasher();
  ASSERT_TRUE(h->Write(std::string_view("hello ")));
  ASSERT_TRUE(h->Write(std::string_view("world")));
  std::string sum = h->Sum("");
  std::string hex;
  // Sum gives 16 raw bytes while MD5String gives hex text, so the bytes are spelled out here. They
  // are read as unsigned because a negative char would format with a minus sign.
  for (unsigned char c : sum) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, mio::MD5String("hello world"));
  // Summing does not end the digest.
  ASSERT_TRUE(h->Write(std::string_view("!")));
  hex.clear();
  for (unsigned char c : h->Sum("")) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, mio::MD5String("hello world!"));
  EXPECT_EQ(h->Size(), 16);
}

// The query travels with the request but is no part of the item's key, so the item is read back
// under the bare MD5.
TEST_F(PrefetcherTest, AFileIsFetchedOnceWithTheMarkerAndKeptWhenItsMD5Matches) {
  const std::string body = "the bytes of an imported asset";
  const std::string md5 = mio::MD5String(body);
  versa_.Script("GET", kFilePrefix, {{200, body, "application/octet-stream"}});
  Make();
  Start();
  prefetcher_->Prefetch(kFilePrefix + md5 + "?revision=7");
  ASSERT_TRUE(WaitForExchanges(1));
  EXPECT_EQ(ReadItem("p1", md5), body);

  auto reqs = versa_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kFilePrefix + md5);
  EXPECT_EQ(reqs[0].query, "revision=7");
  EXPECT_EQ(reqs[0].Header("X-Prefetch"), "yes");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer versa-token");
  EXPECT_FALSE(reqs[0].Header("X-Request-Id").empty());

  EXPECT_EQ(Count("prefetcher", "fetches"), 1);
  // The body has 30 bytes, and the prefetcher's and the upstream counter must both show them,
  // since one download feeds both.
  EXPECT_EQ(Count("prefetcher", "bytes_in"), static_cast<double>(body.size()));
  EXPECT_EQ(Count("upstream", "bytes_in"), static_cast<double>(body.size()));
  EXPECT_EQ(Count("prefetcher", "failures"), 0);
  EXPECT_EQ(instrm_->Throughput("upstream", "bytes_in_persec")->Read().count, body.size());
  // The fetch's own line follows its exchange's.
  ASSERT_TRUE(WaitForLines("prefetched", 1));
  auto prefetched = LogLines(*sink_, "prefetched");
  ASSERT_EQ(prefetched.size(), 1u);
  EXPECT_EQ(prefetched[0]["component"], "prefetcher");
  EXPECT_EQ(prefetched[0]["project_id"], "p1");
  EXPECT_EQ(prefetched[0]["hash"], md5);
  EXPECT_EQ(prefetched[0]["target"], versa_.URL() + kFilePrefix + md5 + "?revision=7");
}

// The answer is a 200, so the mismatch shows in the exchange's error text and in the absent item,
// not in the status. "fetches" still goes up: it does not tell whether anything was kept.
TEST_F(PrefetcherTest, ABodyWhoseMD5DiffersLeavesNoItem) {
  const std::string md5 = mio::MD5String("what the path promises");
  versa_.Script("GET", kFilePrefix, {{200, "something else entirely", "application/octet-stream"}});
  Make();
  Start();
  prefetcher_->Prefetch(kFilePrefix + md5);
  ASSERT_TRUE(WaitForExchanges(1));
  EXPECT_EQ(ReadItem("p1", md5), std::nullopt);
  auto exchange = LogLines(*sink_, "upstream out request");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_THAT(exchange[0]["error"].get<std::string>(), HasSubstr("hash mismatch"));
  EXPECT_TRUE(LogLines(*sink_, "prefetched").empty());
  EXPECT_EQ(Count("prefetcher", "fetches"), 1);
}

TEST_F(PrefetcherTest, AServerErrorOnEveryTryUsesTheClientsAttemptsThenKeepsNothing) {
  const std::string md5 = mio::MD5String("never served");
  // One scripted answer serves all five tries; the fake repeats it until a new script replaces it.
  versa_.Script("GET", kFilePrefix, {{503, "busy"}});
  Make(/*attempts=*/5, mtime::Duration(2ms));
  Start();
  prefetcher_->Prefetch(kFilePrefix + md5);
  ASSERT_TRUE(WaitForExchanges(5));
  // Nothing further comes for this path.
  std::this_thread::sleep_for(100ms);
  auto reqs = versa_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The waits between the tries double (about 2, 4, 8, 16 ms).
  for (size_t i = 2; i < reqs.size(); ++i) {
    // The loop starts at 2 because the gap before request 1 is the first wait of about 2 ms, below
    // this bound. The next is about 4 ms, and 3 ms leaves room for jitter.
    EXPECT_GE(reqs[i].at - reqs[i - 1].at, 3ms) << i;
  }
  EXPECT_EQ(ReadItem("p1", md5), std::nullopt);
  auto warnings = LogLines(*sink_, "received server error status");
  ASSERT_EQ(warnings.size(), 5u);
  // The logged wait is the nominal one without jitter, so it can be compared exactly: 2 ms doubled
  // three times is 16 ms. The fifth line has no such field, as no try follows it.
  EXPECT_EQ(warnings[0]["will retry after"], "2ms");
  EXPECT_EQ(warnings[3]["will retry after"], "16ms");
  EXPECT_FALSE(warnings[4].contains("will retry after"));

  // The item was discarded, so the same path is fetched again later.
  versa_.Script("GET", kFilePrefix, {{200, "never served", "application/octet-stream"}});
  prefetcher_->Prefetch(kFilePrefix + md5);
  ASSERT_TRUE(WaitForExchanges(6));
  EXPECT_EQ(ReadItem("p1", md5), "never served");
}

// Five attempts are configured, so a retry would push the request count past n.
TEST_F(PrefetcherTest, OtherStatusesAreNotRetried) {
  struct Case {
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {404, "server responded with 'not found'"},
      {403, "server gave unexpected response status"},
      {304, "server gave unexpected response status"},
  };
  Make();
  Start();
  size_t n = 0;
  for (const auto& c : cases) {
    const std::string md5 = mio::MD5String("status " + std::to_string(c.status));
    versa_.Script("GET", kFilePrefix, {{c.status, ""}});
    prefetcher_->Prefetch(kFilePrefix + md5);
    ASSERT_TRUE(WaitForExchanges(++n));
    EXPECT_EQ(versa_.RequestCount(), n) << c.status;
    EXPECT_EQ(ReadItem("p1", md5), std::nullopt) << c.status;
    auto lines = LogLines(*sink_, c.msg);
    ASSERT_FALSE(lines.empty()) << c.status;
    // 403 and 304 log the same message, so the newest line is the one that belongs to this case.
    EXPECT_EQ(lines.back()["status"], c.status);
  }
}

TEST_F(PrefetcherTest, PathsThatCannotBeFetchedCountAsFailuresAndMakeNoRequest) {
  struct Case {
    std::string path;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"/api/projects/p1/cache/source", "skip due to path parse failure"},
      {"/api/projects/p1/cache/source/abc/def", "skip due to path parse failure"},
      {"/api/projects//cache/source/abc", "skip due to project_id parse failure"},
      {"/api/projects/p1/cache/source/?abc", "skip due to hash parse failure"},
      // Seven segments, but no leading "/": it would be glued onto the host.
      {".evil.invalid/api/projects/p1/cache/source/abc", "skip due to path outside the Versa service"},
  };
  Make();
  Start();
  for (size_t i = 0; i < cases.size(); ++i) {
    prefetcher_->Prefetch(cases[i].path);
    // These paths produce no exchange line, so the failure counter is the thing to wait for. The
    // log line is looked up right after, which needs the worker to log before it counts.
    ASSERT_TRUE(WaitForCount("failures", static_cast<double>(i + 1))) << cases[i].path;
    auto lines = LogLines(*sink_, cases[i].msg);
    ASSERT_FALSE(lines.empty()) << cases[i].path;
    EXPECT_EQ(lines.back()["path"], cases[i].path);
  }
  EXPECT_EQ(versa_.RequestCount(), 0u);
  EXPECT_EQ(Count("prefetcher", "fetches"), 0);
}

TEST_F(PrefetcherTest, AStoredOrBusyItemIsSkippedWithoutARequest) {
  const std::string stored = "already here";
  // Stored under the same pair that the queued path parses to, project p1 and the MD5, so the
  // worker finds it in place.
  auto w = cache_->Create("p1", mio::MD5String(stored), mtime::Now(), mtime::Time(), 0, 0, -1, nullptr, nullptr, 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(std::string_view(stored)));
  ASSERT_TRUE((*w)->Close());
  // A write still in progress, with a digest as every front end's write has.
  const std::string busy_md5 = mio::MD5String("busy");
  // This writer stays open until the end of the test, which keeps the key busy while the workers
  // try to create it.
  auto busy = cache_->Create(
      "p1", busy_md5, mtime::Now(), mtime::Time(), 0, 0, -1, NewMD5Hasher(),
      [busy_md5] { return std::string(busy_md5); }, 0);
  ASSERT_TRUE(busy);

  Make();
  Start();
  prefetcher_->Prefetch(kFilePrefix + mio::MD5String(stored));
  prefetcher_->Prefetch(kFilePrefix + mio::MD5String("busy"));
  ASSERT_TRUE(WaitForCount("skips", 2));
  EXPECT_EQ(versa_.RequestCount(), 0u);
  EXPECT_EQ(Count("prefetcher", "fetches"), 0);
  (void)(*busy)->Close();  // its digest cannot match; the write is dropped
}

TEST_F(PrefetcherTest, AStopDuringABackOffWaitEndsRunAtOnceAndDiscardsTheItem) {
  const std::string md5 = mio::MD5String("slow");
  versa_.Script("GET", kFilePrefix, {{503, ""}});
  // Unjittered, the four waits would add up to 10 + 20 + 40 + 80 = 150 s, so an end within 100 ms
  // shows that the wait itself was interrupted.
  Make(/*attempts=*/5, mtime::Duration(10s));
  Start();
  prefetcher_->Prefetch(kFilePrefix + md5);
  ASSERT_TRUE(WaitForExchanges(1));
  std::this_thread::sleep_for(20ms);  // well inside the first wait of about 10 s
  EXPECT_LT(Stop(), 100ms);
  EXPECT_EQ(versa_.RequestCount(), 1u);
  // The item's writer was closed: the key can be written again.
  auto again = cache_->Create("p1", md5, mtime::Now(), mtime::Time(), 0, 0, -1, nullptr, nullptr, 0);
  ASSERT_TRUE(again) << again.error().Message();
  (void)(*again)->Close();  // an empty write that no test reads
  auto down = LogLines(*sink_, "worker shutdown");
  // One shutdown line per worker, and Make's default concurrency is 2.
  EXPECT_EQ(down.size(), 2u);
}

TEST_F(PrefetcherTest, AStopDuringADownloadEndsRunAtOnce) {
  const std::string md5 = mio::MD5String("held");
  versa_.Script("GET", kFilePrefix, {{200, "held", "application/octet-stream", 2s}});
  Make();
  Start();
  prefetcher_->Prefetch(kFilePrefix + md5);
  // Waits for the request to arrive and not for the exchange line, which would come after the
  // download had ended. The fake holds its answer for 2 s, so the stop falls inside the download.
  // The body matches the MD5, so a completed download would have left an item.
  ASSERT_TRUE(versa_.WaitForRequests(1, 5s));
  EXPECT_LT(Stop(), 1s);
  EXPECT_EQ(ReadItem("p1", md5), std::nullopt);
}

TEST_F(PrefetcherTest, AStopWinsOverQueuedPaths) {
  versa_.Script("GET", kFilePrefix, {{200, "x", "application/octet-stream", 300ms}});
  Make(5, mtime::Duration(1ms), 100, /*concurrency=*/1);
  Start();
  // Twenty paths fit the room of 100, so this loop does not block. The single worker is held 300
  // ms by the first answer while the rest stay queued.
  for (int i = 0; i < 20; ++i) prefetcher_->Prefetch(kFilePrefix + mio::MD5String(std::to_string(i)));
  ASSERT_TRUE(versa_.WaitForRequests(1, 5s));
  Stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(versa_.RequestCount(), 1u);
}

TEST_F(PrefetcherTest, PrefetchWaitsForRoomAndGivesUpOnceRunHasEnded) {
  versa_.Script("GET", kFilePrefix, {{404, ""}});
  Make(1, mtime::Duration(1ms), /*max_pending=*/1, /*concurrency=*/1);
  // "first" is no MD5, but the parser accepts any text that is not empty, and the 404 means no
  // bytes are ever compared.
  prefetcher_->Prefetch(kFilePrefix + std::string("first"));  // fills the queue before Run
  std::atomic<bool> returned{false};
  std::thread second([&] {
    prefetcher_->Prefetch(kFilePrefix + std::string("second"));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  Start();  // a worker takes "first", which makes room
  second.join();
  EXPECT_TRUE(returned.load());
  // Both paths must be finished before the stop, which would otherwise leave "second" unstarted
  // and the final request count at 1.
  ASSERT_TRUE(WaitForExchanges(2));
  Stop();

  // After Run: dropped and counted, not waited for.
  prefetcher_->Prefetch(kFilePrefix + std::string("third"));
  // No polling is needed: the drop is counted on the calling thread before Prefetch returns.
  EXPECT_EQ(Count("prefetcher", "dropped"), 1);
  EXPECT_EQ(versa_.RequestCount(), 2u);
}

TEST_F(PrefetcherTest, CleanupReleasesProducersEvenWithoutRun) {
  Make(1, mtime::Duration(1ms), /*max_pending=*/1, /*concurrency=*/1);
  prefetcher_->Prefetch(kFilePrefix + std::string("first"));
  auto second = std::async(std::launch::async, [p = prefetcher_] { p->Prefetch(kFilePrefix + std::string("second")); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(prefetcher_->Cleanup());
  // Returns only if Cleanup released the waiting producer. The count of 1 is for "second"; "first"
  // was already in the queue and is not counted as dropped.
  second.get();
  EXPECT_EQ(Count("prefetcher", "dropped"), 1);
}

TEST_F(PrefetcherTest, AHangUpSignalDoesNotStopTheWorkers) {
  const std::string body = "after the hang-up";
  versa_.Script("GET", kFilePrefix, {{200, body, "application/octet-stream"}});
  Make();
  Start();
  ASSERT_TRUE(signals_->Send(herdly::NewDefaultSignal(SIGHUP)));
  // Gives Run time to handle the hang-up first. Had it ended Run, the queue would be closed, the
  // path dropped, and the wait for an exchange would fail.
  std::this_thread::sleep_for(50ms);
  prefetcher_->Prefetch(kFilePrefix + mio::MD5String(body));
  ASSERT_TRUE(WaitForExchanges(1));
  EXPECT_EQ(ReadItem("p1", mio::MD5String(body)), body);
}

}  // namespace
}  // namespace spedra::prefetcher
