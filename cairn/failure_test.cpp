// Write failures through the file seam, strict mode, and the element-count
// limit of a page.
#include <fcntl.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "cairn/db.h"
#include "cairn/internal/file.h"
#include "cairn/testutil_test.h"

namespace spedra::cairn {
namespace {

using testing::MustOpen;
using testing::TempDir;

// Passes everything to the real file, but fails writes and syncs once armed.
class FailingFile : public File {
 public:
  // The counter is shared with the test, which can therefore arm, disarm and read it after the
  // database has taken over the file.
  FailingFile(std::unique_ptr<File> real, std::shared_ptr<std::atomic<int>> fail_after)
      : real_(std::move(real)), fail_after_(std::move(fail_after)) {}
  const std::string& Name() const override { return real_->Name(); }
  int Fd() const override { return real_->Fd(); }
  Result<size_t> ReadAt(void* b, size_t n, int64_t off) override { return real_->ReadAt(b, n, off); }
  Status WriteAt(const void* b, size_t n, int64_t off) override {
    // The step is taken before the real call, so a failing write leaves the file untouched rather
    // than partly written.
    if (Step()) return merrors::Fail(Error::Os("write", Name(), 28));
    return real_->WriteAt(b, n, off);
  }
  Result<size_t> Read(void* b, size_t n) override { return real_->Read(b, n); }
  Status Seek(int64_t off) override { return real_->Seek(off); }
  Status DataSync() override {
    if (Step()) return merrors::Fail(Error::Os("sync", Name(), 5));
    return real_->DataSync();
  }
  // Full syncs and truncations pass through without taking a step, so they never fail here and do
  // not count towards the number of operations the test measures.
  Status FullSync() override { return real_->FullSync(); }
  Status Truncate(int64_t size) override { return real_->Truncate(size); }
  Result<int64_t> Size() override { return real_->Size(); }
  Status Close() override { return real_->Close(); }

 private:
  // True when this operation fails: the counter runs down from its armed value.
  bool Step() {
    // A negative counter is disarmed and stays unchanged. Zero is sticky: armed with 2, two
    // operations pass and the third fails, as does each later one until the test stores a new
    // value.
    int v = fail_after_->load();
    if (v < 0) return false;
    if (v == 0) return true;
    fail_after_->store(v - 1);
    return false;
  }
  std::unique_ptr<File> real_;
  std::shared_ptr<std::atomic<int>> fail_after_;
};

// For both free list modes, a dry run counts the writes and data syncs of one commit. Then a fresh
// database is built for each possible failure point and the same commit is repeated with the
// failure there. The state is checked in the open database, after a further commit, and after a
// reopen.
TEST(Failure, FailedWritesLeaveThePreviousCommit) {
  for (bool no_freelist_sync : {false, true}) {
    int ops = -1;  // writes and syncs of the second commit, learnt by the first round
    // The bound is inclusive: the last round, with fail_at equal to ops, lets every operation pass
    // and covers the commit that succeeds.
    for (int fail_at = 0; ops < 0 || fail_at <= ops; ++fail_at) {
      SCOPED_TRACE(fmt::format("fail at {} nofreelistsync {}", fail_at, no_freelist_sync));
      TempDir dir;
      auto counter = std::make_shared<std::atomic<int>>(-1);
      Options o;
      o.PageSize = 4096;
      o.NoFreelistSync = no_freelist_sync;
      // The lambda captures the shared pointer by value, so the file opened first and the one from
      // the reopen obey the same counter.
      o.OpenFile = [counter](const std::string& path, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
        auto f = OsOpenFile(path, flags, mode);
        if (!f) return f;
        return std::unique_ptr<File>(new FailingFile(std::move(*f), counter));
      };
      auto db = MustOpen(dir.File("f.db"), &o);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
        Bucket* b = *tx.CreateBucket("b");
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(b->Put(fmt::format("k{:03d}", i), std::string(200, 'a')));
        return {};
      }));
      const bool dry_run = ops < 0;
      // Arming only now keeps the setup commit out of the count. The dry run starts so high that
      // it cannot reach zero, and the amount used up is the operation count.
      counter->store(dry_run ? 1000000 : fail_at);
      Status st = db->Update([](Tx& tx) -> Status {
        Bucket* b = tx.Bucket("b");
        // The commit removes k000 and adds n000, so looking up these two keys tells the old state
        // from the new one.
        for (int i = 0; i < 100; i += 2) EXPECT_TRUE(b->Delete(fmt::format("k{:03d}", i)));
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(b->Put(fmt::format("n{:03d}", i), std::string(300, 'b')));
        return {};
      });
      if (dry_run) {
        ASSERT_TRUE(st);
        ops = 1000000 - counter->load();
        ASSERT_GT(ops, 3);
        fail_at = -1;  // the loop goes on with 0
        counter->store(-1);
        continue;
      }
      // Disarmed before the checks, because zero is sticky and the follow-up commit would fail
      // too.
      counter->store(-1);
      // With ops at 6, for example, fail_at 0 to 5 make Update return an error and 6 lets it
      // succeed. Of the errors, 0 to 4 keep the old data, while 5 hits the final sync and the new
      // data is visible despite the error.
      ASSERT_EQ(!st, fail_at < ops);
      // A failed sync after the meta page leaves the commit visible.
      const bool failed = fail_at < ops - 1;
      // A fatal assertion in here leaves only this lambda, not the test. The inner callback
      // returns a Status, so it has to use the non-fatal checks.
      auto expect_state = [&](DB& d) {
        ASSERT_TRUE(d.View([&](Tx& tx) -> Status {
          Bucket* b = tx.Bucket("b");
          EXPECT_EQ(b->Get("k000").has_value(), failed);
          EXPECT_EQ(b->Get("n000").has_value(), !failed);
          for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
          return {};
        }));
      };
      expect_state(*db);
      // The free list rebuilt after the failure still hands out only free pages.
      ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
        Bucket* b = tx.Bucket("b");
        for (int i = 0; i < 60; ++i) EXPECT_TRUE(b->Put(fmt::format("z{:03d}", i), std::string(400, 'c')));
        return {};
      }));
      ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
        for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
        EXPECT_EQ(tx.Bucket("b")->Get("k000").has_value(), failed);
        return {};
      }));
      ASSERT_TRUE(db->Close());
      db = MustOpen(dir.File("f.db"), &o);
      ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
        for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
        // z059 is the last key of the follow-up commit, so finding it shows that a commit made
        // after the failure survives a reopen.
        EXPECT_EQ(tx.Bucket("b")->Get("z059").has_value(), true);
        return {};
      }));
    }
  }
}

// Fails only the second data sync of the next commit: the one after its
// meta page.
class MetaSyncFailingFile : public File {
 public:
  MetaSyncFailingFile(std::unique_ptr<File> real, std::shared_ptr<std::atomic<int>> syncs)
      : real_(std::move(real)), syncs_(std::move(syncs)) {}
  const std::string& Name() const override { return real_->Name(); }
  int Fd() const override { return real_->Fd(); }
  Result<size_t> ReadAt(void* b, size_t n, int64_t off) override { return real_->ReadAt(b, n, off); }
  Status WriteAt(const void* b, size_t n, int64_t off) override { return real_->WriteAt(b, n, off); }
  Result<size_t> Read(void* b, size_t n) override { return real_->Read(b, n); }
  Status Seek(int64_t off) override { return real_->Seek(off); }
  Status DataSync() override {
    // Armed with 0, the first sync sees 0 and passes, the second sees 1 and fails, and later ones
    // pass again. While the value is negative the short circuit skips the increment, so it stays
    // disarmed.
    if (syncs_->load() >= 0 && syncs_->fetch_add(1) == 1) return merrors::Fail(Error::Os("sync", Name(), 5));
    return real_->DataSync();
  }
  Status FullSync() override { return real_->FullSync(); }
  Status Truncate(int64_t size) override { return real_->Truncate(size); }
  Result<int64_t> Size() override { return real_->Size(); }
  Status Close() override { return real_->Close(); }

 private:
  std::unique_ptr<File> real_;
  std::shared_ptr<std::atomic<int>> syncs_;
};

// A reader is opened on the 'a' values, then a commit reports an error although its meta page was
// already written. Four more commits rewrite all the keys, and the reader must still find each 'a'
// value.
TEST(Failure, FailedSyncAfterTheMetaPageKeepsPagesOfOpenReaders) {
  TempDir dir;
  auto syncs = std::make_shared<std::atomic<int>>(-1);
  Options o;
  o.PageSize = 4096;
  o.InitialMmapSize = 8 << 20;  // no remap while this thread holds a reader
  o.OpenFile = [syncs](const std::string& path, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    auto f = OsOpenFile(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<File>(new MetaSyncFailingFile(std::move(*f), syncs));
  };
  auto db = MustOpen(dir.File("m.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(b->Put(fmt::format("k{:03d}", i), std::string(200, 'a')));
    return {};
  }));
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader);
  // Armed after the setup commit, so the count starts with the syncs of the next one.
  syncs->store(0);
  Status st = db->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(b->Put(fmt::format("k{:03d}", i), std::string(200, 'b')));
    return {};
  });
  syncs->store(-1);
  ASSERT_FALSE(st);
  // Later commits must not reuse the pages the reader still sees.
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(b->Put(fmt::format("k{:03d}", i), std::string(200, 'c' + round)));
      return {};
    }));
  }
  Bucket* rb = (*reader)->Bucket("b");
  ASSERT_NE(rb, nullptr);
  for (int i = 0; i < 100; ++i) {
    // The fallback text makes a missing key show up as a mismatch instead of reading an empty
    // optional.
    ASSERT_EQ(rb->Get(fmt::format("k{:03d}", i)).value_or("<none>"), std::string(200, 'a')) << i;
  }
  ASSERT_TRUE((*reader)->Rollback());
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
    // The rounds write 'c', 'd', 'e' and 'f', so a new reader has to see the value of the last
    // one.
    EXPECT_EQ(tx.Bucket("b")->Get("k000").value_or(""), std::string(200, 'f'));
    return {};
  }));
}

TEST(Failure, StrictModeChecksEveryCommit) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  auto db = MustOpen(dir.File("s.db"), &o);
  db->StrictMode = true;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      for (int i = 0; i < 200; ++i) EXPECT_TRUE((*b)->Put(fmt::format("k{}-{}", round, i), std::string(50, 'x')));
      // Round 0 deletes its own k0-7 and round 1 asks for that key again, so deleting an absent
      // key must succeed as well. From round 2 on, the key of the previous round is really there.
      return (*b)->Delete(fmt::format("k{}-{}", round > 0 ? round - 1 : 0, 7));
    }));
  }
}

TEST(Failure, PageElementCountLimit) {
  // This style runs the test binary again for the death check, so the child also repeats the first
  // fill before it gets to the one that must abort.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fill = [](const std::string& path, int n) {
    Options o;
    o.PageSize = 2 << 20;  // large enough that a node is never split
    auto db = MustOpen(path, &o);
    return db->Update([&](Tx& tx) -> Status {
      Bucket* b = *tx.CreateBucket("b");
      for (int i = 0; i < n; ++i) {
        // Two bytes give each i its own key: 0 becomes 01 00 and 65279 becomes FF FF. From 65280
        // the first byte wraps to 00, which no earlier key uses. Keys may contain zero bytes,
        // hence the explicit length of 2 below.
        char k[3] = {static_cast<char>(1 + (i >> 8)), static_cast<char>(i & 0xff), 0};
        if (auto st = b->Put(std::string_view(k, 2), ""); !st) return st;
      }
      return {};
    });
  };
  TempDir dir;
  // The two fills sit on either side of the limit: 65534 elements in one node commit normally, and
  // one more aborts the process with the count in its message.
  EXPECT_TRUE(fill(dir.File("ok.db"), 65534));
  EXPECT_DEATH((void)fill(dir.File("over.db"), 65535), "inode overflow: 65535");
}

}  // namespace
}  // namespace spedra::cairn
