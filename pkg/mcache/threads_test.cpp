// The store when no thread can be started: listings end with the error,
// batch moves run on the committing thread, and the background delete of
// an item without its required blob hash runs in the caller's thread.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/parallel.h"
#include "pkg/mcache/store_fixture_test.h"
#include "pkg/msync/thread.h"

extern char** environ;

namespace spedra::mcache {
namespace {

constexpr const char* kStartFailure = "start thread: resource temporarily unavailable";

msync::ThreadStarter NoThreads() {
  return msync::FailingThreadStarter([](int64_t) { return true; });
}

class ThreadsTest : public StoreFixture {};

TEST_F(ThreadsTest, ListingWhoseFeederCannotStartEndsWithTheError) {
  OpenStore();
  ASSERT_TRUE(PutItem(*cache_, "ns", "k", "v"));
  Peer::CommitPending(*cache_);
  msync::ScopedThreadStarter no_threads(NoThreads());
  auto check = [](auto stream, const char* name) {
    EXPECT_FALSE(stream.Values().Recv()) << name;
    auto err = stream.Errors().Recv();
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->Message(), kStartFailure) << name;
    EXPECT_FALSE(stream.Errors().Recv()) << name << ": one error, then the end";
  };
  check(cache_->CairnCacheKeysByLeastEvictable(), "by eviction order");
  check(cache_->Namespaces("", 10), "namespaces");
  check(cache_->KeysSince("ns", "", mtime::Time(), 10), "keys since");
}

TEST_F(ThreadsTest, ParallelWorkWithoutHelpersRunsOnTheCallingThread) {
  struct Case {
    const char* name;
    std::function<bool(int64_t)> fail;
  };
  const Case cases[] = {
      {"no helper starts", [](int64_t) { return true; }},
      {"only the first starts", [](int64_t n) { return n >= 1; }},
  };
  for (const auto& tc : cases) {
    msync::ScopedThreadStarter starter(msync::FailingThreadStarter(tc.fail));
    std::vector<std::atomic<int>> runs(200);
    forEachParallel(runs.size(), 16, 8, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << tc.name << " item " << i;
  }
}

TEST_F(ThreadsTest, LargeBatchMovesItsFilesWithoutHelpers) {
  OpenStore();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PutItem(*cache_, "ns", "k" + std::to_string(i), std::to_string(i)));
  {
    msync::ScopedThreadStarter no_threads(NoThreads());
    Peer::CommitPending(*cache_);
  }
  EXPECT_EQ(ExpectStoreInvariants(*cache_), 100);
  EXPECT_EQ(GetItem(*cache_, "ns", "k42").value_or("<error>"), "42");
}

TEST_F(ThreadsTest, DeleteOfAnItemWithoutRequiredBlobHashRunsInTheCaller) {
  Config cfg = BaseConfig();
  cfg.BlobHashRequired = true;
  OpenStore(cfg);
  WriteFile(Peer::PathsOf(*cache_).betaPath("ns", "old"), "old");
  msync::ScopedThreadStarter no_threads(NoThreads());
  auto f = cache_->Open("ns", "old");
  ASSERT_FALSE(f);
  EXPECT_TRUE(merrors::Is(f.error(), ErrNotExist));
  // Gone before Open returned: no thread was left to do it later.
  EXPECT_FALSE(Exists(Peer::PathsOf(*cache_).betaPath("ns", "old")));
}

// The same with the system's own limit: a child that may not start another
// thread uses a store (see the helper's --thread-limit).
TEST(ThreadLimitTest, StoreReportsTheSystemsThreadLimit) {
  std::string helper = MCACHE_CRASH_HELPER;
  std::string flag = "--thread-limit";
  std::vector<char*> argv = {helper.data(), flag.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the helper's step that failed (see crash_helper_main.cpp)";
}

}  // namespace
}  // namespace spedra::mcache
