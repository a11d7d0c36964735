// No store-wide stalls: while a batch commit is stuck in its sync, calls
// that concern other keys complete, reads of its own keys too, and so do
// the calls that wait for the batch (a closing writer of a key the batch commits, a namespace drop
// waiting for the engine) without keeping the others waiting. Completion is
// awaited with generous deadlines; nothing here measures time.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/kept_blob_hash.h"
#include "pkg/mcache/store_fixture_test.h"
#include "pkg/mchan/chan.h"

namespace spedra::mcache {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

constexpr auto kDeadline = 60s;

class StallTest : public StoreFixture {
 protected:
  // The next batch's sync waits until Release(); Entered() tells when a
  // batch is waiting there.
  void StallNextBatch() {
    SyncCommittedFunc real = Peer::SyncCommitted(*cache_);
    Peer::SyncCommitted(*cache_) = [this, real](const std::vector<std::string>& files,
                                                const std::vector<std::string>& dirs) {
      entered_.Set();
      release_.Wait();
      return real(files, dirs);
    };
  }
  void Release() { release_.Set(); }
  bool Entered() { return entered_.WaitFor(kDeadline); }

  // Runs fn in a thread of its own; true when it returned before the
  // deadline (the thread is joined by Join, after the stall is released).
  bool CompletesWhileStalled(std::function<void()> fn) {
    auto done = std::make_shared<mchan::Event>();
    threads_.emplace_back([fn = std::move(fn), done] {
      fn();
      done->Set();
    });
    return done->WaitFor(kDeadline);
  }
  void JoinAll() {
    Release();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void TearDown() override {
    JoinAll();
    StoreFixture::TearDown();
  }

  // Waits (up to the deadline) until pred holds.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Gets, puts, deletes and misses of keys the stalled batch does not hold.
  void OtherKeysWork(const std::string& tag) {
    EXPECT_EQ(GetItem(*cache_, "ns", "stored").value_or("<error>"), "stored");
    EXPECT_TRUE(PutItem(*cache_, "ns", "put-" + tag, "fresh " + tag));
    EXPECT_EQ(GetItem(*cache_, "ns", "put-" + tag).value_or("<error>"), "fresh " + tag);
    PutOptions with_digest;
    with_digest.digest = true;
    EXPECT_TRUE(PutItem(*cache_, "other", "digest-" + tag, "followed " + tag, with_digest));
    EXPECT_TRUE(cache_->Delete("other", "victim", 0));
    EXPECT_TRUE(merrors::Is(cache_->Open("other", "victim").error(), ErrNotExist));
    EXPECT_TRUE(merrors::Is(cache_->Open("ns", "never-stored").error(), ErrNotExist));
  }

  // A committed item to read, one of another namespace to delete, and a
  // finished write that the next batch takes.
  void Prepare() {
    ASSERT_TRUE(PutItem(*cache_, "ns", "stored", "stored"));
    ASSERT_TRUE(PutItem(*cache_, "other", "victim", "victim"));
    Peer::CommitPending(*cache_);
    ASSERT_TRUE(PutItem(*cache_, "ns", "inbatch", "version 1"));
  }

  // Starts the batch that takes what is pending; it stops in its sync.
  void StartStalledBatch() {
    StallNextBatch();
    threads_.emplace_back([this] { Peer::CommitPending(*cache_); });
    ASSERT_TRUE(Entered()) << "the batch never reached its sync";
  }

  mchan::Event entered_;
  mchan::Event release_;
  std::vector<std::thread> threads_;
};

TEST_F(StallTest, OtherKeysCompleteWhileABatchIsStalled) {
  OpenStore();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(StartStalledBatch());
  EXPECT_TRUE(CompletesWhileStalled([this] { OtherKeysWork("a"); })) << "a call waited for the stalled batch";
  // A reader of the key the batch commits reads the file the batch moves,
  // which keeps its blob hash: it does not wait for the batch.
  EXPECT_TRUE(
      CompletesWhileStalled([this] { EXPECT_EQ(GetItem(*cache_, "ns", "inbatch").value_or("<error>"), "version 1"); }));
  // Without the blob hash kept with the file (written before it was kept)
  // it waits for the batch alone.
  for (const std::string& path :
       {Peer::PathsOf(*cache_).pendingPath("ns", "inbatch"), Peer::PathsOf(*cache_).committedPath("ns", "inbatch")}) {
    (void)::removexattr(path.c_str(), kBlobHashAttribute);  // at one of the two
  }
  std::string got;
  auto reader_done = std::make_shared<mchan::Event>();
  threads_.emplace_back([&, reader_done] {
    got = GetItem(*cache_, "ns", "inbatch").value_or("<error>");
    reader_done->Set();
  });
  EXPECT_TRUE(CompletesWhileStalled([this] { OtherKeysWork("b"); }));
  EXPECT_FALSE(reader_done->IsSet()) << "a read of a file without its blob hash did not wait for the batch";
  JoinAll();
  EXPECT_TRUE(reader_done->IsSet());
  EXPECT_EQ(got, "version 1");
  Peer::CommitPending(*cache_);
  // stored, inbatch, put-a, digest-a, put-b and digest-b (victim deleted).
  EXPECT_EQ(ExpectStoreInvariants(*cache_), 6);
}

TEST_F(StallTest, WriterOfAKeyInTheBatchWaitsWithoutTheLock) {
  OpenStore();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // A second version of the batch's item, written while the first is
  // committed: created before the batch starts, closed during it.
  const std::string v2 = "version 2";
  auto w = cache_->Create(
      "ns", "inbatch", mtime::Now().Add(mtime::Second), {}, 0, 0, static_cast<int64_t>(v2.size()),
      NewModifiedXXH64Hasher(), [v2] { return BlobHashText(BlobHashOf(v2)); }, BlobHashOf(v2));
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Write(std::span<const char>(v2.data(), v2.size())));
  ASSERT_FALSE(Peer::InProgressWritersEmpty(*cache_));
  ASSERT_NO_FATAL_FAILURE(StartStalledBatch());

  merrors::Status closed;
  auto close_done = std::make_shared<mchan::Event>();
  threads_.emplace_back([&, close_done] {
    closed = (*w)->Close();
    close_done->Set();
  });
  // The close has begun its completion (the write is no longer followed)
  // and waits for the batch: the lock that the look needs is free.
  bool forgotten = false;
  EXPECT_TRUE(CompletesWhileStalled([&] {
    forgotten = Eventually([&] { return Peer::InProgressWritersEmpty(*cache_); });
  })) << "the closing writer keeps the store's lock";
  ASSERT_TRUE(forgotten);
  EXPECT_TRUE(CompletesWhileStalled([this] { OtherKeysWork("a"); })) << "a call waited for the closing writer";
  EXPECT_FALSE(close_done->IsSet()) << "the close did not wait for the batch that moves its item";
  JoinAll();
  ASSERT_TRUE(close_done->IsSet());
  EXPECT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(GetItem(*cache_, "ns", "inbatch").value_or("<error>"), v2);
  Peer::CommitPending(*cache_);
  EXPECT_EQ(GetItem(*cache_, "ns", "inbatch").value_or("<error>"), v2);
  // stored, inbatch, put-a and digest-a.
  EXPECT_EQ(ExpectStoreInvariants(*cache_), 4);
}

TEST_F(StallTest, NamespaceDropWaitingForTheEngineLeavesTheRestFree) {
  OpenStore();
  // A namespace with committed items only: the batch holds none of its
  // keys, so its drop goes ahead until its records need the engine, which
  // the stalled batch holds.
  ASSERT_TRUE(PutItem(*cache_, "dropme", "a", "a"));
  ASSERT_TRUE(PutItem(*cache_, "dropme", "b", "b"));
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string dropme_dir = Peer::PathsOf(*cache_).NamespaceDir(kPendingLayer, "dropme");
  ASSERT_TRUE(Exists(dropme_dir));
  ASSERT_NO_FATAL_FAILURE(StartStalledBatch());

  merrors::Status dropped;
  auto drop_done = std::make_shared<mchan::Event>();
  threads_.emplace_back([&, drop_done] {
    dropped = cache_->DeleteNamespace("dropme");
    drop_done->Set();
  });
  // Its directories go first; its records wait for the engine.
  ASSERT_TRUE(Eventually([&] { return !Exists(dropme_dir); }));
  EXPECT_TRUE(CompletesWhileStalled([this] { OtherKeysWork("a"); })) << "a call waited for the namespace drop";
  JoinAll();
  ASSERT_TRUE(drop_done->IsSet());
  EXPECT_TRUE(dropped) << dropped.error().Message();
  for (const char* key : {"a", "b"}) EXPECT_FALSE(Record(*cache_, "dropme", key)) << key;
  Peer::CommitPending(*cache_);
  EXPECT_EQ(GetItem(*cache_, "ns", "inbatch").value_or("<error>"), "version 1");
  // stored, inbatch, put-a and digest-a.
  EXPECT_EQ(ExpectStoreInvariants(*cache_), 4);
}

}  // namespace
}  // namespace spedra::mcache
