// Write failures through the file seam, strict mode, and the element-count
// limit of a page.
#include <fcntl.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "cairn/db.h"
#include "cairn/testutil_test.h"

namespace spedra::cairn {
namespace {

using testing::MustOpen;
using testing::TempDir;

// Passes everything to the real file, but fails writes and syncs once armed.
class FailingFile : public File {
 public:
  FailingFile(std::unique_ptr<File> real, std::shared_ptr<std::atomic<int>> fail_after)
      : real_(std::move(real)), fail_after_(std::move(fail_after)) {}
  const std::string& Name() const override { return real_->Name(); }
  int Fd() const override { return real_->Fd(); }
  Result<size_t> ReadAt(void* b, size_t n, int64_t off) override { return real_->ReadAt(b, n, off); }
  Status WriteAt(const void* b, size_t n, int64_t off) override {
    if (Step()) return merrors::Fail(Error::Os("write", Name(), 28));
    return real_->WriteAt(b, n, off);
  }
  Result<size_t> Read(void* b, size_t n) override { return real_->Read(b, n); }
  Status Seek(int64_t off) override { return real_->Seek(off); }
  Status DataSync() override {
    if (Step()) return merrors::Fail(Error::Os("sync", Name(), 5));
    return real_->DataSync();
  }
  Status FullSync() override { return real_->FullSync(); }
  Status Truncate(int64_t size) override { return real_->Truncate(size); }
  Result<int64_t> Size() override { return real_->Size(); }
  Status Close() override { return real_->Close(); }

 private:
  // True when this operation fails: the counter runs down from its armed value.
  bool Step() {
    int v = fail_after_->load();
    if (v < 0) return false;
    if (v == 0) return true;
    fail_after_->store(v - 1);
    return false;
  }
  std::unique_ptr<File> real_;
  std::shared_ptr<std::atomic<int>> fail_after_;
};

TEST(Failure, FailedWritesLeaveThePreviousCommit) {
  for (bool no_freelist_sync : {false, true}) {
    for (int fail_at = 0; fail_at < 8; ++fail_at) {
      SCOPED_TRACE(fmt::format("fail at {} nofreelistsync {}", fail_at, no_freelist_sync));
      TempDir dir;
      auto counter = std::make_shared<std::atomic<int>>(-1);
      Options o;
      o.PageSize = 4096;
      o.NoFreelistSync = no_freelist_sync;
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
      counter->store(fail_at);
      Status st = db->Update([](Tx& tx) -> Status {
        Bucket* b = tx.Bucket("b");
        for (int i = 0; i < 100; i += 2) EXPECT_TRUE(b->Delete(fmt::format("k{:03d}", i)));
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(b->Put(fmt::format("n{:03d}", i), std::string(300, 'b')));
        return {};
      });
      const bool failed = !st;
      counter->store(-1);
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
        EXPECT_EQ(tx.Bucket("b")->Get("z059").has_value(), true);
        return {};
      }));
    }
  }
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
      return (*b)->Delete(fmt::format("k{}-{}", round > 0 ? round - 1 : 0, 7));
    }));
  }
}

TEST(Failure, PageElementCountLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fill = [](const std::string& path, int n) {
    Options o;
    o.PageSize = 2 << 20;  // large enough that a node is never split
    auto db = MustOpen(path, &o);
    return db->Update([&](Tx& tx) -> Status {
      Bucket* b = *tx.CreateBucket("b");
      for (int i = 0; i < n; ++i) {
        char k[3] = {static_cast<char>(1 + (i >> 8)), static_cast<char>(i & 0xff), 0};
        if (auto st = b->Put(std::string_view(k, 2), ""); !st) return st;
      }
      return {};
    });
  };
  TempDir dir;
  EXPECT_TRUE(fill(dir.File("ok.db"), 65534));
  EXPECT_DEATH((void)fill(dir.File("over.db"), 65535), "inode overflow: 65535");
}

}  // namespace
}  // namespace spedra::cairn
