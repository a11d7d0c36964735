// The database handle, transactions, buckets and cursors: documented edge
// cases, every error value, and damaged files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "cairn/internal/db_impl.h"
#include "cairn/testutil_test.h"
#include "pkg/msync/thread.h"

namespace spedra::cairn {

// Reaches the engine's state behind a public handle.
class DBTestPeer {
 public:
  // Forwards to the private sizing step, which turns a wanted byte count into the map length to
  // use, or an error when the request is too large.
  static Result<int64_t> MmapSize(DB& db, int64_t size) { return Impl(db).mmapSize(size); }
  // Takes no lock, so call it only while no other thread can be growing the map.
  static int64_t MapSize(DB& db) { return Impl(db).datasz_; }

 private:
  // The downcast is unchecked. It holds because a DB comes only from Open, which makes a DBImpl.
  static DBImpl& Impl(DB& db) { return static_cast<DBImpl&>(db); }
};

namespace {

using testing::MustOpen;
using testing::S;
using testing::TempDir;

// Returns the whole file as raw bytes, read through the file system and not through the database's
// map, so the tests see what a commit really wrote. A file that can't be opened gives an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream is flushed and closed when it goes out of scope, so the
// bytes are in the file before the caller opens it as a database. Callers close their own handle
// on the path first.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Pins the page size so that byte offsets such as page * 4096 + 16 hold on machines whose own page
// size differs.
Options Opts4k() {
  Options o;
  o.PageSize = 4096;
  return o;
}

// Works for a Result as well as a Status. Success gives false, and error() is read only once the
// value is known to be a failure.
template <typename T>
bool IsErr(const T& r, const merrors::Sentinel& s) {
  return !r && merrors::Is(r.error(), s);
}

TEST(Open, EmptyFileGetsTheNewLayoutAndSmallestMap) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db);
  // The smallest map is 2^15 bytes, which is eight pages of 4096.
  EXPECT_EQ(DBTestPeer::MapSize(*db), 32768);
  EXPECT_EQ(db->Info().PageSize, 4096);
  EXPECT_NE(db->Info().Data, 0u);
  EXPECT_EQ(db->Path(), dir.File("a.db"));
  EXPECT_EQ(db->String(), "DB<\"" + dir.File("a.db") + "\">");
  EXPECT_EQ(db->GoString(), "cairn.DB{path:\"" + dir.File("a.db") + "\"}");
  EXPECT_FALSE(db->IsReadOnly());
}

TEST(Open, MmapSizes) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db);
  struct Case {
    // Both sizes are in bytes. One byte goes up to the 32768 floor, 32769 to the next power of
    // two, an exact 1 GiB stays as it is, and one byte more goes to 2 GiB.
    int64_t in, out;
  } cases[] = {
      {1, 32768}, {32769, 65536}, {1ll << 30, 1ll << 30}, {(1ll << 30) + 1, 2ll << 30}, {(3ll << 30) + 5, 4ll << 30}};
  for (const auto& c : cases) {
    auto r = DBTestPeer::MmapSize(*db, c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // The sum is 2^48, a request that must be refused and not rounded up.
  auto big = DBTestPeer::MmapSize(*db, 0xFFFFFFFFFFFFll + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "mmap too large");
}

TEST(Open, ShortFilesAreRefused) {
  TempDir dir;
  // All three lengths are below one 4096-byte page, so not even the first meta page is complete.
  for (size_t n : {size_t{1}, size_t{100}, size_t{4095}}) {
    WriteFile(dir.File("short.db"), std::string(n, 'x'));
    Options o = Opts4k();
    auto db = Open(dir.File("short.db"), 0600, &o);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), "invalid database") << n;
  }
  // One valid meta page and nothing else.
  std::vector<uint8_t> img = NewFileImage(4096);
  // Only the first page of the image is written. Its meta is valid, so Open gets further than with
  // the short files above and fails with a different message, because the second meta page is
  // absent.
  WriteFile(dir.File("one.db"), std::string(reinterpret_cast<char*>(img.data()), 4096));
  Options o = Opts4k();
  auto db = Open(dir.File("one.db"), 0600, &o);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "file size too small");
}

// Both opens happen in one process, so the test relies on a lock that belongs to the open file and
// not to the process; a per-process lock would let the second Open through.
TEST(Open, LockTimeout) {
  TempDir dir;
  Options o = Opts4k();
  auto first = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(first);

  o.Timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto second = Open(dir.File("a.db"), 0600, &o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(IsErr(second, ErrTimeout));
  EXPECT_EQ(second.error().Message(), "timeout");
  // The bound sits 100 ms under the one-second time-out, so a wait that ends slightly early still
  // passes.
  EXPECT_GE(took, std::chrono::milliseconds(900));

  // A short time-out gives up long before the one-second wait above; the
  // bound is loose because a busy machine may delay any thread by far more
  // than 10 ms.
  o.Timeout = std::chrono::milliseconds(10);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(IsErr(Open(dir.File("a.db"), 0600, &o), ErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));

  // Timeout 0 waits until the holder closes.
  o.Timeout = std::chrono::nanoseconds(0);
  // Written by the opening thread and read here before the join, hence atomic.
  std::atomic<bool> opened{false};
  std::thread t([&] {
    // This handle is local to the lambda, so it is closed and its lock released before the join
    // returns.
    auto db = Open(dir.File("a.db"), 0600, &o);
    opened = db.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // A thread that has not been scheduled yet also leaves this false, so a slow machine can't make
  // the check fail.
  EXPECT_FALSE(opened);
  // Must come before the join: with a time-out of 0 the thread waits until this lock is released,
  // and joining first would never return.
  ASSERT_TRUE(first->Close());
  t.join();
  EXPECT_TRUE(opened);
}

TEST(Open, ReadOnly) {
  TempDir dir;
  Options o = Opts4k();
  {
    // The inner scope closes the writable handle. If it stayed open, the read-only Open below
    // would wait for ever on its lock, as Timeout is 0.
    auto db = MustOpen(dir.File("a.db"), &o);
    // The empty map drops the Bucket* and turns the Result into the Status that Update expects.
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  }
  o.ReadOnly = true;
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->IsReadOnly());
  EXPECT_TRUE(IsErr(db->Begin(true), ErrDatabaseReadOnly));
  EXPECT_EQ(db->Begin(true).error().Message(), "database is in read-only mode");
  EXPECT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_NE(tx.Bucket("b"), nullptr);
    EXPECT_TRUE(tx.Check().empty());
    return {};
  }));
  // A second reader may share the lock.
  auto db2 = MustOpen(dir.File("a.db"), &o);
  EXPECT_TRUE(db2);

  // A missing file opened read-only is created and fails to initialise.
  auto missing = Open(dir.File("missing.db"), 0600, &o);
  ASSERT_FALSE(missing);
  // A descriptor opened for reading only refuses write(2) with EBADF. The message is made of the
  // operation, the path and the system's text.
  EXPECT_EQ(missing.error().Message(), "write " + dir.File("missing.db") + ": bad file descriptor");
}

TEST(Open, ClosedDatabase) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(IsErr(db->Begin(false), ErrDatabaseNotOpen));
  EXPECT_TRUE(IsErr(db->Begin(true), ErrDatabaseNotOpen));
  EXPECT_EQ(db->Begin(false).error().Message(), "database not open");
  // A second Close is a success and does nothing, so closing by hand and then destroying the
  // handle is fine.
  EXPECT_TRUE(db->Close());
}

// Each commit writes its meta into page txid % 2, so the meta of the commit before it stays
// untouched. The test reads the file after each commit to see this.
TEST(Tx, CommitsAlternateMetaPagesAndAdvanceTheTxid) {
  TempDir dir;
  Options o = Opts4k();
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path, &o);
  for (int i = 0; i < 4; ++i) {
    // An empty transaction still commits and uses up a txid.
    ASSERT_TRUE(db->Update([](Tx&) -> Status { return {}; }));
    std::string f = ReadFile(path);
    const int page = i % 2;  // txid 2 goes to page 0, 3 to page 1 ...
    // The meta record starts after the 16-byte page header. For i = 1 the offset is 4096 + 16, and
    // the txid found there is 3.
    Meta m = Meta::Decode(reinterpret_cast<const uint8_t*>(f.data()) + page * 4096 + 16);
    EXPECT_EQ(m.txid, static_cast<Txid>(2 + i));
    EXPECT_TRUE(m.Validate());
  }
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // A reader takes the id of the last commit, 5 after four commits that began at 2, while the
    // writer below gets the next one, 6.
    EXPECT_EQ(tx.ID(), 5);
    return {};
  }));
  auto w = db->Begin(true);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->ID(), 6);
  EXPECT_TRUE((*w)->Rollback());
}

TEST(Tx, FailedUpdateChangesNothing) {
  TempDir dir;
  Options o = Opts4k();
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path, &o);
  // Kept whole, so the comparison after the failed update covers the meta pages, the free list and
  // the file length as well as the data.
  const std::string before = ReadFile(path);
  Status st = db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("x");
    EXPECT_TRUE(b);
    EXPECT_TRUE((*b)->Put("k", "v"));
    return merrors::Fail(Error("no thanks"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no thanks");
  EXPECT_EQ(ReadFile(path), before);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("x"), nullptr);
    return {};
  }));
}

TEST(Bucket, CreateBucketIfNotExistsFollowsDeletesInOneTransaction) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* top = *tx.CreateBucket("top");
    Bucket* n = *top->CreateBucketIfNotExists("n");
    EXPECT_TRUE(n->Put("k", "v"));
    auto again = top->CreateBucketIfNotExists("n");
    // One transaction hands out the same Bucket object for the same name, so the pointers can be
    // compared. After DeleteBucket below, n is not used again.
    EXPECT_TRUE(again && *again == n);
    // Deleted, then made again: a new, empty bucket.
    EXPECT_TRUE(top->DeleteBucket("n"));
    auto fresh = top->CreateBucketIfNotExists("n");
    EXPECT_TRUE(fresh);
    // EXPECT_TRUE doesn't stop the test, so the Result is tested again before it is dereferenced.
    if (fresh) {
      EXPECT_FALSE((*fresh)->Get("k").has_value());
    }
    return {};
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    Bucket* top = tx.Bucket("top");
    EXPECT_NE(top->Nested("n"), nullptr);
    // Opened, but a read transaction still may not create.
    EXPECT_TRUE(IsErr(top->CreateBucketIfNotExists("n"), ErrTxNotWritable));
    EXPECT_FALSE(top->Nested("n")->Get("k").has_value());
    return {};
  }));
}

// The first half works inside a write transaction and tests names, sizes and mixed key kinds. The
// second half runs the same calls on a read transaction, then on transactions that have ended,
// where ErrTxClosed takes the place of ErrTxNotWritable.
TEST(Tx, ErrorValuesOfEveryLimit) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    EXPECT_TRUE(IsErr(tx.CreateBucket(""), ErrBucketNameRequired));
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(b);
    EXPECT_TRUE(IsErr(tx.CreateBucket("b"), ErrBucketExists));
    EXPECT_EQ(tx.CreateBucket("b").error().Message(), "bucket already exists");
    auto again = tx.CreateBucketIfNotExists("b");
    EXPECT_TRUE(again && *again == *b);
    Bucket* bk = *b;
    EXPECT_TRUE(IsErr(bk->Put("", "v"), ErrKeyRequired));
    // The limit itself is allowed: 32769 bytes are refused and 32768 accepted. The accepted key
    // alone is as long as eight pages, so this commit also has to write a leaf that spans several
    // pages.
    EXPECT_TRUE(IsErr(bk->Put(std::string(32769, 'k'), "v"), ErrKeyTooLarge));
    EXPECT_TRUE(bk->Put(std::string(32768, 'k'), "v"));
    static const char tiny[1] = {0};
    // Only the length is looked at before the refusal.
    // NOLINTNEXTLINE(bugprone-string-constructor): only the length is read
    EXPECT_TRUE(IsErr(bk->Put("k", std::string_view(tiny, 0x7FFFFFFF)), ErrValueTooLarge));
    EXPECT_EQ(bk->Put("", "").error().Message(), "key required");
    EXPECT_EQ(bk->Put(std::string(40000, 'k'), "").error().Message(), "key too large");
    // NOLINTNEXTLINE(bugprone-string-constructor): as above
    EXPECT_EQ(bk->Put("k", std::string_view(tiny, 0x7FFFFFFF)).error().Message(), "value too large");

    EXPECT_TRUE(bk->Put("plain", "v"));
    // Plain keys and nested buckets share one key space inside a bucket. An operation of one kind
    // on a name held by the other kind must fail and not overwrite it, in both directions.
    EXPECT_TRUE(bk->CreateBucket("nested"));
    EXPECT_TRUE(IsErr(bk->CreateBucket("plain"), ErrIncompatibleValue));
    EXPECT_TRUE(IsErr(bk->CreateBucketIfNotExists("plain"), ErrIncompatibleValue));
    EXPECT_TRUE(IsErr(bk->Put("nested", "v"), ErrIncompatibleValue));
    EXPECT_TRUE(IsErr(bk->Delete("nested"), ErrIncompatibleValue));
    EXPECT_TRUE(IsErr(bk->DeleteBucket("plain"), ErrIncompatibleValue));
    EXPECT_TRUE(IsErr(bk->DeleteBucket("missing"), ErrBucketNotFound));
    EXPECT_EQ(bk->DeleteBucket("missing").error().Message(), "bucket not found");
    EXPECT_EQ(bk->Put("nested", "v").error().Message(), "incompatible value");
    // Deleting a key that isn't there is a success, unlike deleting a missing bucket.
    EXPECT_TRUE(bk->Delete("absent"));
    // Get gives no value for a nested bucket's name, the same answer as for an absent key. A
    // cursor can tell the two apart, since it returns the key without a value.
    EXPECT_FALSE(bk->Get("nested"));
    EXPECT_TRUE(IsErr(tx.DeleteBucket("missing"), ErrBucketNotFound));

    Cursor c = bk->Cursor();
    Pair p = c.Seek("nested");
    EXPECT_EQ(S(p.key), "nested");
    EXPECT_FALSE(p.value);
    EXPECT_TRUE(IsErr(c.Delete(), ErrIncompatibleValue));
    return {};
  }));

  // Begun by hand because the test calls Commit and Rollback itself, which a transaction run by
  // View or Update doesn't allow.
  auto r = db->Begin(false);
  ASSERT_TRUE(r);
  // The reference stays valid after Rollback, since r still owns the ended Tx object. The calls
  // below that expect ErrTxClosed depend on that.
  Tx& tx = **r;
  Bucket* b = tx.Bucket("b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(IsErr(b->Put("k", "v"), ErrTxNotWritable));
  EXPECT_TRUE(IsErr(b->Delete("k"), ErrTxNotWritable));
  EXPECT_TRUE(IsErr(b->CreateBucket("z"), ErrTxNotWritable));
  EXPECT_TRUE(IsErr(b->DeleteBucket("nested"), ErrTxNotWritable));
  EXPECT_TRUE(IsErr(b->NextSequence(), ErrTxNotWritable));
  EXPECT_TRUE(IsErr(tx.CreateBucket("z"), ErrTxNotWritable));
  Cursor c = b->Cursor();
  // Puts the cursor on a real pair, so the refusal comes from the read-only transaction and not
  // from a missing position.
  c.First();
  EXPECT_TRUE(IsErr(c.Delete(), ErrTxNotWritable));
  // A refused Commit leaves the read transaction open, which is why the Rollback two lines down
  // still succeeds.
  EXPECT_TRUE(IsErr(tx.Commit(), ErrTxNotWritable));
  EXPECT_EQ(tx.Commit().error().Message(), "tx not writable");
  EXPECT_TRUE(tx.Rollback());
  EXPECT_TRUE(IsErr(tx.Rollback(), ErrTxClosed));
  // On an ended read transaction the closed state is reported ahead of the missing write
  // permission.
  EXPECT_TRUE(IsErr(tx.Commit(), ErrTxClosed));
  EXPECT_EQ(tx.Rollback().error().Message(), "tx closed");
  EXPECT_TRUE(IsErr(b->Put("k", "v"), ErrTxClosed));
  EXPECT_TRUE(
      IsErr(b->ForEach([](std::string_view, std::optional<std::string_view>) -> Status { return {}; }), ErrTxClosed));
  EXPECT_TRUE(IsErr(tx.Page(2), ErrTxClosed));
  EXPECT_EQ(tx.DB(), nullptr);

  // The read transaction has already ended, though r still exists, so this thread doesn't hold a
  // reader open while it writes.
  auto w = db->Begin(true);
  ASSERT_TRUE(w);
  Bucket* wb = (*w)->Bucket("b");
  ASSERT_TRUE((*w)->Commit());
  EXPECT_TRUE(IsErr(wb->Put("k", "v"), ErrTxClosed));
  EXPECT_TRUE(IsErr((*w)->Commit(), ErrTxClosed));
}

TEST(Tx, ManagedTransactionsRefuseCommitAndRollback) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  EXPECT_DEATH((void)db->Update([](Tx& tx) -> Status { return tx.Commit(); }),
               "assertion failed: managed tx commit not allowed");
  EXPECT_DEATH((void)db->Update([](Tx& tx) -> Status { return tx.Rollback(); }),
               "assertion failed: managed tx rollback not allowed");
  EXPECT_DEATH((void)db->View([](Tx& tx) -> Status { return tx.Commit(); }),
               "assertion failed: managed tx commit not allowed");
}

TEST(Tx, CallbackExceptionRollsBackAndContinues) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  EXPECT_THROW((void)db->Update([](Tx& tx) -> Status {
    (void)tx.CreateBucket("x");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // The writer lock was released and nothing was committed.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    // Had the exception left the writer lock held, this Update would wait for ever and not merely
    // fail.
    EXPECT_EQ(tx.Bucket("x"), nullptr);
    return {};
  }));
}

TEST(Tx, OnCommitHandlersRunInOrderAfterCommitOnly) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  std::vector<int> ran;
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    tx.OnCommit([&] { ran.push_back(1); });
    tx.OnCommit([&] {
      ran.push_back(2);
      // The writer lock is free again: a handler may write.
      EXPECT_TRUE(db->Update([](Tx&) -> Status { return {}; }));
    });
    // Handlers are only stored while the function runs; the commit comes after it returns.
    EXPECT_TRUE(ran.empty());
    return {};
  }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  (void)db->Update([&](Tx& tx) -> Status {
    tx.OnCommit([&] { ran.push_back(3); });
    return merrors::Fail(Error("rollback"));
  });
  // The third handler was dropped together with its transaction, so the list still holds just 1
  // and 2.
  EXPECT_EQ(ran.size(), 2u);
}

// Hooks set with BeforeCommitPoint run in order between the page writes and the meta write, and
// can still make the commit fail. OnCommit handlers run only after the meta is written, too late
// to change the outcome.
TEST(Tx, BeforeCommitPointRunsAfterThePagesAndBeforeTheMetaPage) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    if (auto b = tx.CreateBucket("b"); !b) return merrors::Fail(b.error());
    return {};
  }));
  std::vector<int> ran;
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    if (auto st = tx.Bucket("b")->Put("k", "v"); !st) return st;
    tx.BeforeCommitPoint([&]() -> Status {
      ran.push_back(1);
      // The pages are out, the commit is not: readers see the old state.
      EXPECT_GT(tx.Stats().Write, 0);
      // A read transaction needs the meta lock and a share of the map lock to begin, so this View
      // also shows that the writer keeps neither of them to itself while a hook runs.
      EXPECT_TRUE(db->View([](Tx& r) -> Status {
        EXPECT_FALSE(r.Bucket("b")->Get("k").has_value());
        return {};
      }));
      return {};
    });
    tx.BeforeCommitPoint([&]() -> Status {
      ran.push_back(2);
      return {};
    });
    tx.OnCommit([&] { ran.push_back(3); });
    EXPECT_TRUE(ran.empty());
    return {};
  }));
  // Both hooks come first, in the order they were added, and the OnCommit handler last.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  // A failure is the commit's: rolled back, later steps skipped.
  ran.clear();
  auto st = db->Update([&](Tx& tx) -> Status {
    if (auto p = tx.Bucket("b")->Put("k2", "v2"); !p) return p;
    tx.BeforeCommitPoint([&]() -> Status {
      ran.push_back(1);
      return merrors::Fail(Error("sync failed"));
    });
    tx.BeforeCommitPoint([&]() -> Status {
      ran.push_back(2);
      return {};
    });
    tx.OnCommit([&] { ran.push_back(3); });
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync failed");
  // The first hook's failure stops the second hook and the OnCommit handler, and its error is
  // returned by Update unchanged.
  EXPECT_EQ(ran, (std::vector<int>{1}));
  // Not run when the transaction never gets there.
  (void)db->Update([&](Tx& tx) -> Status {
    tx.BeforeCommitPoint([&]() -> Status {
      ran.push_back(9);
      return {};
    });
    // The function itself fails, so no commit starts and the stored hook is discarded.
    return merrors::Fail(Error("rollback"));
  });
  EXPECT_EQ(ran, (std::vector<int>{1}));

  // The file and its free list are as after the first commit, and take
  // further commits.
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.Bucket("b")->Put("k3", "v3"); }));
  // Close has to precede the assignment below. The right-hand side opens the file before the old
  // handle is destroyed, so a handle still open would keep the lock and the new Open would never
  // return.
  ASSERT_TRUE(db->Close());
  db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(S(tx.Bucket("b")->Get("k")), "v");
    EXPECT_FALSE(tx.Bucket("b")->Get("k2").has_value());
    EXPECT_EQ(S(tx.Bucket("b")->Get("k3")), "v3");
    // An empty result shows that the pages written by the failed commit were neither lost nor
    // counted twice.
    EXPECT_TRUE(tx.Check().empty());
    return {};
  }));
}

TEST(Cursor, EmptyBucket) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    Cursor c = b->Cursor();
    // Next and Prev on a cursor that was never positioned give no pair.
    EXPECT_FALSE(c.Next().key);
    EXPECT_FALSE(c.Prev().key);
    EXPECT_FALSE(c.First().key);
    EXPECT_FALSE(c.Last().key);
    EXPECT_FALSE(c.Seek("a").key);
    // With no pair under the cursor, Delete succeeds and changes nothing.
    EXPECT_TRUE(c.Delete());
    BucketStats s = b->Stats();
    // The bucket counts itself. With no keys it is still inline and one level deep, and the 16
    // bytes in use are its page header alone.
    EXPECT_EQ(s.BucketN, 1);
    EXPECT_EQ(s.InlineBucketN, 1);
    EXPECT_EQ(s.KeyN, 0);
    EXPECT_EQ(s.Depth, 1);
    EXPECT_EQ(s.InlineBucketInuse, 16);
    return {};
  }));
}

TEST(Cursor, SeekNextPrevAtTheEdges) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    EXPECT_TRUE(b->Put("k1", "v1"));
    EXPECT_TRUE(b->Put("k3", "v3"));
    EXPECT_TRUE(b->Put("k5", "v5"));
    EXPECT_TRUE(b->CreateBucket("k7"));
    return {};
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    Cursor c = tx.Bucket("b")->Cursor();
    // Seek lands on the first key that is not below the target, so k2 leads to k3 and an exact
    // match stays where it is.
    EXPECT_EQ(S(c.Seek("k2").key), "k3");
    EXPECT_EQ(S(c.Seek("k3").value), "v3");
    Pair nested = c.Seek("k6");
    EXPECT_EQ(S(nested.key), "k7");
    EXPECT_FALSE(nested.value);
    // No key is at or above k8, so no pair comes back, yet the cursor keeps a position at the end
    // from which Prev can go on.
    EXPECT_FALSE(c.Seek("k8").key);
    // Past the end, Prev gives the last pair.
    EXPECT_EQ(S(c.Prev().key), "k7");
    EXPECT_EQ(S(c.Seek("k4").key), "k5");
    EXPECT_EQ(S(c.Prev().key), "k3");
    EXPECT_EQ(S(c.Last().key), "k7");
    EXPECT_FALSE(c.Next().key);
    // Calling again at the end gives the same empty answer and doesn't wrap round to the first
    // key. The two Prev calls below check the same at the front.
    EXPECT_FALSE(c.Next().key);
    EXPECT_EQ(S(c.First().key), "k1");
    EXPECT_FALSE(c.Prev().key);
    EXPECT_FALSE(c.Prev().key);
    return {};
  }));
  // After Next ran past the end, Delete removes the last pair.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Cursor c = tx.Bucket("b")->Cursor();
    EXPECT_EQ(S(c.Seek("k5").key), "k5");
    // Seek found k5 exactly, so Delete acts on that pair, a plain key with others on both sides.
    EXPECT_TRUE(c.Delete());
    EXPECT_FALSE(tx.Bucket("b")->Get("k5"));
    return {};
  }));
}

TEST(Cursor, SeekBetweenLeavesAndEmptyLeavesInAWriteTx) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  // Each pair takes 16 bytes of element, 4 of key and 500 of value, 520 in all. At most seven fit
  // in a 4096-byte page, so the 50 keys spread over at least eight leaves.
  const std::string big(500, 'v');
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    for (int i = 0; i < 100; i += 2) EXPECT_TRUE(b->Put(fmt::format("k{:03d}", i), big));
    return {};
  }));
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    EXPECT_GT(b->Stats().LeafPageN, 2);
    // Every odd key lies between two stored keys, some between two leaves.
    Cursor c = b->Cursor();
    for (int i = 1; i < 99; i += 2) EXPECT_EQ(S(c.Seek(fmt::format("k{:03d}", i)).key), fmt::format("k{:03d}", i + 1));
    return {};
  }));
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    // Empty the leaves holding k010 .. k040.
    for (int i = 10; i <= 40; i += 2) EXPECT_TRUE(b->Delete(fmt::format("k{:03d}", i)));
    // The cursor starts after the deletes, inside the same transaction, so it walks leaves that
    // have been emptied but not yet merged by a commit.
    Cursor c = b->Cursor();
    std::vector<std::string> keys;
    for (Pair p = c.First(); p.key; p = c.Next()) keys.emplace_back(*p.key);
    // The loop from 10 to 40 in steps of 2 deletes 16 keys. The keys k000 to k008 fill places 0 to
    // 4, so k042 follows at place 5.
    EXPECT_EQ(keys.size(), 50u - 16u);
    EXPECT_EQ(keys[4], "k008");
    EXPECT_EQ(keys[5], "k042");
    EXPECT_EQ(S(c.Seek("k011").key), "k042");
    // Backwards the emptied leaves are skipped too.
    EXPECT_EQ(S(c.Prev().key), "k008");
    std::vector<std::string> back;
    for (Pair p = c.Last(); p.key; p = c.Prev()) back.emplace_back(*p.key);
    EXPECT_EQ(back.size(), keys.size());
    return {};
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // The commit had to remove the emptied leaves, and Check confirms that the remaining tree and
    // the free list agree.
    EXPECT_TRUE(tx.Check().empty());
    return {};
  }));
}

TEST(Bucket, InlineGrowsToPagesAndShrinksBack) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  // Reads the bucket's root page id from the last commit. Zero means the bucket is stored inline,
  // inside its record in the parent, and any other id is a page of its own.
  auto root_of = [&](const char* name) {
    // Starts at a value other than 0, so a lookup that never ran can't pass for an inline bucket.
    Pgid r = 99;
    EXPECT_TRUE(db->View([&](Tx& tx) -> Status {
      r = tx.Bucket("p")->Nested(name)->Root();
      return {};
    }));
    return r;
  };
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* p = *tx.CreateBucket("p");
    Bucket* c = *p->CreateBucket("c");
    EXPECT_TRUE(c->Put("a", "1"));
    return {};
  }));
  EXPECT_EQ(root_of("c"), 0u);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    Cursor cur = tx.Bucket("p")->Cursor();
    EXPECT_EQ(S(cur.First().key), "c");
    // Record, page header, one element and its key and value.
    EXPECT_EQ(tx.Bucket("p")->Nested("c")->Get("a").value_or(""), "1");
    EXPECT_EQ(tx.Bucket("p")->Stats().InlineBucketN, 1);
    return {};
  }));
  // The 1100-byte value makes the bucket too large for its parent's record, so this commit gives
  // it a page. Deleting the value afterwards brings the bucket back inline.
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return tx.Bucket("p")->Nested("c")->Put("big", std::string(1100, 'x')); }));
  EXPECT_NE(root_of("c"), 0u);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.Bucket("p")->Nested("c")->Delete("big"); }));
  EXPECT_EQ(root_of("c"), 0u);
  // A nested bucket inside an inline bucket moves it to pages of its own.
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return tx.Bucket("p")->Nested("c")->CreateBucket("g").map([](Bucket*) {}); }));
  EXPECT_NE(root_of("c"), 0u);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Check().empty());
    return {};
  }));
  // Deleting the parent frees every page below it.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.DeleteBucket("p"); }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // Reports every message and not just a count, so a failure names the pages involved. A page
    // missed by DeleteBucket would show up here.
    for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
    return {};
  }));
}

TEST(Bucket, Sequences) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    // The counter starts at 0 and is raised before it is returned, so the first value is 1.
    EXPECT_EQ(*b->NextSequence(), 1u);
    EXPECT_EQ(*b->NextSequence(), 2u);
    return {};
  }));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.Bucket("b")->SetSequence(41); }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // Read in a later transaction, so the number must have been stored by the commit.
    EXPECT_EQ(tx.Bucket("b")->Sequence(), 41u);
    return {};
  }));
}

TEST(Tx, WriteToAndCopyFile) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    // The values alone come to 20000 bytes, so the copy has to carry several data pages and not
    // only the metas.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(b->Put(fmt::format("key{}", i), std::string(100, 'v')));
    return {};
  }));
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    std::string out;
    auto n = tx.WriteTo([&](std::string_view chunk) -> Status {
      out.append(chunk);
      return {};
    });
    EXPECT_TRUE(n);
    // The returned count, the bytes received and the transaction's size must agree; a short copy
    // would otherwise go unnoticed.
    EXPECT_EQ(*n, tx.Size());
    EXPECT_EQ(static_cast<int64_t>(out.size()), tx.Size());
    Meta m0 = Meta::Decode(reinterpret_cast<const uint8_t*>(out.data()) + 16);
    Meta m1 = Meta::Decode(reinterpret_cast<const uint8_t*>(out.data()) + 4096 + 16);
    EXPECT_TRUE(m0.Validate());
    EXPECT_TRUE(m1.Validate());
    // The copy gets two valid metas, and meta 0 carries the higher txid, here 2 against 1. Opening
    // the copy therefore picks meta 0.
    EXPECT_EQ(static_cast<int64_t>(m0.txid), tx.ID());
    EXPECT_EQ(static_cast<int64_t>(m1.txid), tx.ID() - 1);
    // A failing writer names the step.
    auto bad = tx.WriteTo([](std::string_view) -> Status { return merrors::Fail(Error("disk full")); });
    // The prefix shows that the writer's first chunk was meta page 0, and the writer's own text
    // follows it.
    EXPECT_EQ(bad.error().Message(), "meta 0 copy: disk full");
    EXPECT_TRUE(tx.CopyFile(dir.File("copy.db"), 0600));
    return {};
  }));
  auto copy = MustOpen(dir.File("copy.db"), &o);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b")->Get("key77").value_or(""), std::string(100, 'v'));
    EXPECT_TRUE(tx.Check().empty());
    return {};
  }));
}

TEST(Tx, PageInfo) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  // This commit writes the free list to a new place, which releases page 2 for the last check.
  ASSERT_TRUE(db->Update([](Tx&) -> Status { return {}; }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // Two layers to test: the outer Result carries an error such as a closed transaction, and the
    // inner value is empty when no such page exists.
    auto p0 = tx.Page(0);
    EXPECT_TRUE(p0 && *p0);
    EXPECT_EQ((*p0)->Type, "meta");
    // The size divided by the page size is the page count, hence the first id past the end. It
    // gives an empty answer and no error.
    auto far = tx.Page(tx.Size() / 4096);
    EXPECT_TRUE(far && !*far);
    auto neg = tx.Page(-1);
    EXPECT_TRUE(neg && !*neg);
    // The new file's free list (page 2) was replaced and freed by the commit.
    auto p2 = tx.Page(2);
    EXPECT_TRUE(p2 && *p2);
    EXPECT_EQ((*p2)->Type, "free");
    return {};
  }));
}

TEST(DB, NoFreelistSyncStoresNoFreelistPage) {
  TempDir dir;
  Options o = Opts4k();
  o.NoFreelistSync = true;
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  std::string f = ReadFile(path);
  Meta m = Meta::Decode(reinterpret_cast<const uint8_t*>(f.data()) + 16);  // txid 2: page 0
  EXPECT_EQ(m.txid, 2u);
  EXPECT_EQ(m.freelist, pgidNoFreelist);
  ASSERT_TRUE(db->Close());
  // With no stored free list, this Open has to find the free pages by scanning the file.
  db = MustOpen(path, &o);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_NE(tx.Bucket("b"), nullptr);
    for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
    return {};
  }));
  // Opened again with the free list synced, a free-list page is written.
  ASSERT_TRUE(db->Close());
  Options synced = Opts4k();
  db = MustOpen(path, &synced);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // The bucket was committed as txid 2. Opening with the free list synced ran a commit of its
    // own to store the list, so the reader sees 3.
    EXPECT_EQ(tx.ID(), 3);
    for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
    return {};
  }));
}

TEST(DB, BatchCommitsTogetherAndRerunsAFailingCallerAlone) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  // Set before any thread starts, as the settings may change only while no transaction runs. The
  // long delay gives the eight callers time to gather in one batch.
  db->MaxBatchDelay = std::chrono::milliseconds(50);
  std::atomic<int> bad_runs{0};
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes only its own slot, the vector never moves, and the
  // joins make the results visible here.
  std::vector<Status> results(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      results[i] = db->Batch([&, i](Tx& tx) -> Status {
        if (i == 3) {
          // Atomic because the batch may run the function on a thread other than its caller's.
          bad_runs++;
          return merrors::Fail(Error("caller 3 fails"));
        }
        return tx.Bucket("b")->Put(fmt::format("k{}", i), "v");
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    if (i == 3) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().Message(), "caller 3 fails");
    } else {
      EXPECT_TRUE(results[i]) << i;
    }
  }
  EXPECT_GE(bad_runs.load(), 2);  // once in the batch, once alone
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // The failing caller must not take the others' writes down with it: seven keys exist and only
    // k3 is absent.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tx.Bucket("b")->Get(fmt::format("k{}", i)).has_value(), i != 3);
    return {};
  }));
}

TEST(DB, BatchWithoutATimerThreadRunsTheCallAlone) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  // The predicate answers true for each start, so thread starts made through msync fail until this
  // object goes out of scope at the end of the test.
  msync::ScopedThreadStarter fail(msync::FailingThreadStarter([](int64_t) { return true; }));
  // Two calls in a row, so that whatever the first one leaves behind must not block the second.
  for (const char* key : {"k1", "k2"}) {
    EXPECT_TRUE(db->Batch([key](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return merrors::Fail(b.error());
      return (*b)->Put(key, "v");
    }));
  }
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Bucket("b")->Get("k1").has_value());
    EXPECT_TRUE(tx.Bucket("b")->Get("k2").has_value());
    return {};
  }));
}

TEST(DB, BatchFunctionThatAbortsReachesItsCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  EXPECT_DEATH((void)db->Batch([](Tx& tx) -> Status { return tx.Commit(); }), "managed tx commit not allowed");
}

TEST(DB, StatsCountTransactions) {
  TempDir dir;
  Options o = Opts4k();
  auto db = MustOpen(dir.File("a.db"), &o);
  // Taken after Open, so anything Open itself counted drops out of the difference.
  cairn::Stats before = db->Stats();
  ASSERT_TRUE(db->View([](Tx&) -> Status { return {}; }));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  cairn::Stats after = db->Stats();
  cairn::Stats d = after.Sub(&before);
  // TxN counts read transactions only: the View adds one and the Update none.
  EXPECT_EQ(d.TxN, 1);
  EXPECT_EQ(d.OpenTxN, 0);
  EXPECT_GT(d.TxStats.Write, 0);
  EXPECT_GT(d.TxStats.PageCount, 0);
  cairn::Stats zero = after.Sub(&after);
  EXPECT_EQ(zero.TxN, 0);
  EXPECT_EQ(zero.TxStats.Write, 0);
}

// --- damaged files ---------------------------------------------------------

// A database whose top-level bucket "b" has a branch root.
std::string MakeBranchyDB(TempDir& dir) {
  std::string path = dir.File("branchy.db");
  Options o = Opts4k();
  auto db = MustOpen(path, &o);
  EXPECT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    // Each pair takes 16 + 7 + 100 = 123 bytes, 36900 in all. That is more than nine pages, so the
    // leaves need a branch page above them.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(b->Put(fmt::format("key{:04d}", i), std::string(100, 'v')));
    return {};
  }));
  // Writes are finished and the lock is released before callers edit the file.
  EXPECT_TRUE(db->Close());
  return path;
}

// The place of a meta (page 0 or 1) and its decoded copy. Editing the copy doesn't touch the file
// bytes until it is encoded back at index * 4096 + 16.
struct FileMeta {
  int index;
  Meta meta;
};

// Picks the meta with the higher txid, as opening does, but without checking checksums, so use it
// only on bytes whose metas are both intact. After a single commit the txids are 2 and 1, which
// gives index 0.
FileMeta CurrentMeta(const std::string& bytes) {
  Meta m0 = Meta::Decode(reinterpret_cast<const uint8_t*>(bytes.data()) + 16);
  Meta m1 = Meta::Decode(reinterpret_cast<const uint8_t*>(bytes.data()) + 4096 + 16);
  return m1.txid > m0.txid ? FileMeta{1, m1} : FileMeta{0, m0};
}

// The root page id of top-level bucket "b" (its record in the root leaf).
Pgid BucketRoot(const std::string& bytes, Pgid root_leaf) {
  PageRef p(reinterpret_cast<const uint8_t*>(bytes.data()) + root_leaf * 4096, 4096);
  // "b" is the only top-level bucket, so its record is element 0. The record starts with the
  // 8-byte root page id.
  LeafElement e = p.Leaf(0);
  EXPECT_EQ(e.key, "b");
  return Get64(reinterpret_cast<const uint8_t*>(e.value.data()));
}

// Shared check for a file whose metas and free list are sound but whose bucket "b" is damaged. It
// must open, walks over it must end, the damage must show as ErrCorrupt in the transaction and in
// Check, and no write to the bucket may commit.
void ExpectCleanFailure(const std::string& path, const std::string& what) {
  SCOPED_TRACE(what);
  Options o = Opts4k();
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    Cursor c = b->Cursor();
    int n = 0;
    // Both walks have to end, even where a branch leads back to itself.
    for (Pair p = c.First(); p.key; p = c.Next()) ++n;
    for (Pair p = c.Last(); p.key; p = c.Prev()) ++n;
    for (int i = 0; i < 300; i += 7) (void)b->Get(fmt::format("key{:04d}", i));
    // Cursors and Get have no error result of their own. Damage met while reading is kept in the
    // transaction, and this is the only place a reader learns of it.
    EXPECT_TRUE(tx.Err().has_value());
    if (tx.Err()) {
      EXPECT_TRUE(merrors::Is(*tx.Err(), ErrCorrupt)) << tx.Err()->Message();
    }
    EXPECT_FALSE(tx.Check().empty());
    (void)b->Stats();
    return {};
  }));
  // A write on top of a damaged read refuses to commit.
  Status st = db->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    // The results are dropped on purpose and the function reports success, so the refusal has to
    // come from the commit.
    for (int i = 0; i < 300; i += 3) (void)b->Put(fmt::format("key{:04d}", i), "x");
    return {};
  });
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_TRUE(merrors::Is(st.error(), ErrCorrupt)) << st.error().Message();
  }
  // Deleting must visit every page of the bucket to free it, so it can't avoid the damaged one.
  Status del = db->Update([](Tx& tx) -> Status { return tx.DeleteBucket("b"); });
  EXPECT_FALSE(del);
}

TEST(Damaged, BranchPointingPastTheHighWaterMark) {
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  std::string bytes = ReadFile(path);
  FileMeta m = CurrentMeta(bytes);
  Pgid root = BucketRoot(bytes, m.meta.root.root);
  PageRef p(reinterpret_cast<const uint8_t*>(bytes.data()) + root * 4096, 4096);
  // The offset used next is right only for a branch page: 16 bytes of page header, 16 for element
  // 0, then 8 into element 1, where its child id lies.
  ASSERT_TRUE(p.IsBranch());
  // Element 1's child id.
  Put64(reinterpret_cast<uint8_t*>(bytes.data()) + root * 4096 + 16 + 16 + 8, 1ull << 40);
  WriteFile(path, bytes);
  ExpectCleanFailure(path, "branch past the end");
  Options o = Opts4k();
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    bool found = false;
    for (const auto& e : tx.Check()) {
      if (e.Message().find("out of bounds") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found);
    return {};
  }));
}

TEST(Damaged, CycleBackToTheRoot) {
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  std::string bytes = ReadFile(path);
  FileMeta m = CurrentMeta(bytes);
  Pgid root = BucketRoot(bytes, m.meta.root.root);
  // The same field as in the test above, now holding the root's own id, so going down through
  // element 1 comes back to where it began.
  Put64(reinterpret_cast<uint8_t*>(bytes.data()) + root * 4096 + 16 + 16 + 8, root);
  WriteFile(path, bytes);
  ExpectCleanFailure(path, "cycle");
  Options o = Opts4k();
  {
    // The inner scope closes this handle before the file is edited and opened again.
    auto db = MustOpen(path, &o);
    ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
      bool found = false;
      for (const auto& e : tx.Check()) {
        if (e.Message() == fmt::format("page {}: multiple references", root)) found = true;
      }
      EXPECT_TRUE(found);
      return {};
    }));
  }
  // The scan for free pages at open meets the cycle too.
  o.NoFreelistSync = true;
  bytes = ReadFile(path);
  m = CurrentMeta(bytes);
  // Marks the file as having no stored free list, which forces Open to scan the tree and so to
  // meet the cycle.
  m.meta.freelist = pgidNoFreelist;
  // Has to follow the change and precede Encode. With the old checksum this meta would be
  // rejected, and Open would turn to the other one.
  m.meta.checksum = m.meta.Sum64();
  m.meta.Encode(reinterpret_cast<uint8_t*>(bytes.data()) + m.index * 4096 + 16);
  WriteFile(path, bytes);
  auto db = Open(path, 0600, &o);
  ASSERT_FALSE(db);
  EXPECT_TRUE(merrors::Is(db.error(), ErrCorrupt)) << db.error().Message();
}

TEST(Damaged, TwoReferencesToOnePage) {
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  std::string bytes = ReadFile(path);
  FileMeta m = CurrentMeta(bytes);
  Pgid root = BucketRoot(bytes, m.meta.root.root);
  PageRef p(reinterpret_cast<const uint8_t*>(bytes.data()) + root * 4096, 4096);
  ASSERT_GE(p.count(), 3);
  // Elements 1 and 2 lead to element 0's child.
  for (int e = 1; e <= 2; ++e) {
    // The child id of element 1 is at byte 40 of the page and that of element 2 at byte 56.
    // Element 0 stays as it was, so all three name one page.
    Put64(reinterpret_cast<uint8_t*>(bytes.data()) + root * 4096 + 16 + 16 * e + 8, p.Branch(0).pgid);
  }
  WriteFile(path, bytes);
  // Every page is well formed taken alone; only following the references shows that one is used
  // more than once.
  ExpectCleanFailure(path, "two references");
}

TEST(Damaged, ElementOutsideItsPage) {
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  std::string bytes = ReadFile(path);
  FileMeta m = CurrentMeta(bytes);
  Pgid root = BucketRoot(bytes, m.meta.root.root);
  PageRef p(reinterpret_cast<const uint8_t*>(bytes.data()) + root * 4096, 4096);
  // The first leaf. The value size lies 12 bytes into its first element, and the size written
  // there makes the value reach almost 2 GiB past a 4096-byte page, so it must be caught before
  // the value is touched.
  Pgid leaf = p.Branch(0).pgid;
  // The first leaf element's vsize.
  Put32(reinterpret_cast<uint8_t*>(bytes.data()) + leaf * 4096 + 16 + 12, 0x7FFFFFFF);
  WriteFile(path, bytes);
  ExpectCleanFailure(path, "element outside");
}

TEST(Damaged, RootBucketWithoutARootPage) {
  // A meta record (checksum intact) whose root bucket names page 0: the
  // root bucket is never inline, so it has no page to read.
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  std::string bytes = ReadFile(path);
  FileMeta m = CurrentMeta(bytes);
  // For an ordinary bucket, root 0 means inline. The checksum is computed anew so that the meta is
  // accepted and the bad id itself gets tested.
  m.meta.root.root = 0;
  m.meta.checksum = m.meta.Sum64();
  m.meta.Encode(reinterpret_cast<uint8_t*>(bytes.data()) + m.index * 4096 + 16);
  WriteFile(path, bytes);
  Options o = Opts4k();
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b"), nullptr);
    int buckets = 0;
    (void)tx.ForEach([&](std::string_view, Bucket*) -> Status {
      ++buckets;
      return {};
    });
    EXPECT_EQ(buckets, 0);
    Cursor c = tx.Cursor();
    EXPECT_FALSE(c.First().key);
    EXPECT_FALSE(c.Last().key);
    // The lookups above answer just as they would for an empty database, so only the transaction's
    // error tells the two cases apart.
    EXPECT_TRUE(tx.Err().has_value());
    if (tx.Err()) {
      EXPECT_TRUE(merrors::Is(*tx.Err(), ErrCorrupt)) << tx.Err()->Message();
    }
    EXPECT_FALSE(tx.Check().empty());
    return {};
  }));
  // Creating a bucket must not start a fresh tree in place of the one that can't be read.
  Status st = db->Update([](Tx& tx) -> Status { return tx.CreateBucket("c").map([](Bucket*) {}); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(merrors::Is(st.error(), ErrCorrupt)) << st.error().Message();
}

TEST(Damaged, TruncatedFile) {
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  std::string bytes = ReadFile(path);
  FileMeta m = CurrentMeta(bytes);
  // pgid is the high-water mark, one past the last page in use. Cutting three pages below it keeps
  // both metas but loses pages they count on.
  bytes.resize((m.meta.pgid - 3) * 4096);
  WriteFile(path, bytes);
  Options o = Opts4k();
  auto db = Open(path, 0600, &o);
  ASSERT_FALSE(db);
  EXPECT_TRUE(merrors::Is(db.error(), ErrCorrupt)) << db.error().Message();
}

TEST(Damaged, BadMagicOnBothMetas) {
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  std::string bytes = ReadFile(path);
  // Offset 16 is the first byte of the meta record, where the magic number begins. The next line
  // does the same for the second meta, so neither is left to fall back on.
  bytes[16] = 0;
  bytes[4096 + 16] = 0;
  WriteFile(path, bytes);
  Options o = Opts4k();
  auto db = Open(path, 0600, &o);
  ASSERT_FALSE(db);
  EXPECT_TRUE(merrors::Is(db.error(), ErrInvalid));
}

TEST(Damaged, BadChecksumOnTheCurrentMetaFallsBackToTheOther) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Options o = Opts4k();
  {
    auto db = MustOpen(path, &o);
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("first").map([](Bucket*) {}); }));
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("second").map([](Bucket*) {}); }));
  }
  std::string bytes = ReadFile(path);
  FileMeta m = CurrentMeta(bytes);
  // txid 3 lies in page 1, so the damage below leaves meta 0, with txid 2, intact.
  ASSERT_EQ(m.meta.txid, 3u);
  bytes[m.index * 4096 + 16 + 40] ^= 0x01;  // high-water mark, under the checksum
  WriteFile(path, bytes);
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.ID(), 2);
    EXPECT_NE(tx.Bucket("first"), nullptr);
    // Falling back loses exactly the last commit: "first" came with txid 2 and "second" with txid
    // 3.
    EXPECT_EQ(tx.Bucket("second"), nullptr);
    // The older state is still whole because the later commit wrote to other pages and not over
    // the ones in use.
    for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
    return {};
  }));
  // Meta 0 damaged and meta 1 sound: opens with the configured page size.
  ASSERT_TRUE(db->Update([](Tx&) -> Status { return {}; }));
}

TEST(Damaged, DamagedMetaZeroWithTheConfiguredPageSize) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Options o = Opts4k();
  {
    auto db = MustOpen(path, &o);
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  }
  std::string bytes = ReadFile(path);
  // The bucket's commit went to meta 0, so damaging that page leaves meta 1 from the file's
  // creation, with txid 1 and no bucket.
  ASSERT_EQ(CurrentMeta(bytes).index, 0);  // txid 2
  bytes[16 + 48] ^= 0x40;                  // txid, under the checksum
  WriteFile(path, bytes);
  // Meta 0 can't be relied on for the page size, so the second meta is looked for at the
  // configured 4096. Flipping the bit turned txid 2 into 66, so without the checksum test meta 0
  // would even have looked newer.
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.ID(), 1);
    EXPECT_EQ(tx.Bucket("b"), nullptr);
    return {};
  }));
  // Both damaged: meta 0's error.
  ASSERT_TRUE(db->Close());
  db.reset();
  bytes = ReadFile(path);
  bytes[4096 + 20] = 7;  // meta 1's version
  // Another bit than before: flipping 0x40 again would undo the first change and make meta 0
  // valid.
  bytes[16 + 48] ^= 0x01;
  WriteFile(path, bytes);
  auto bad = Open(path, 0600, &o);
  ASSERT_FALSE(bad);
  // Meta 1 fails on its version, yet the error returned is the one for meta 0.
  EXPECT_EQ(bad.error().Message(), "checksum error");
}

// Damages random bytes and then runs the reading and writing paths over them. Any result is
// accepted, an error included, as long as every call returns.
TEST(Damaged, RandomBytesNeverCrash) {
  TempDir dir;
  const std::string path = MakeBranchyDB(dir);
  const std::string good = ReadFile(path);
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Each round starts from the good copy, so damage doesn't pile up and a round doesn't depend
    // on what the one before wrote.
    std::string bytes = good;
    for (int k = 0; k < 20; ++k) {
      // Starts at page 2 to spare both metas. With them damaged, most of the engine would never be
      // reached.
      size_t at = 2 * 4096 + rng() % (bytes.size() - 2 * 4096);
      bytes[at] = static_cast<char>(rng());
    }
    WriteFile(path, bytes);
    Options o = Opts4k();
    auto db = Open(path, 0600, &o);
    // Refusing the file is a valid outcome, for instance when the free list was hit.
    if (!db) continue;
    (void)(*db)->View([](Tx& tx) -> Status {
      (void)tx.ForEach([](std::string_view, Bucket* b) -> Status {
        if (b == nullptr) return {};
        Cursor c = b->Cursor();
        for (Pair p = c.First(); p.key; p = c.Next()) {
        }
        for (Pair p = c.Last(); p.key; p = c.Prev()) {
        }
        (void)b->Stats();
        return {};
      });
      (void)tx.Check();
      return {};
    });
    (void)(*db)->Update([](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      if (b == nullptr) return {};
      // Deleting half the keys and then adding 50 values of 300 bytes makes the commit both merge
      // and split nodes on top of damaged pages.
      for (int i = 0; i < 300; i += 2) (void)b->Delete(fmt::format("key{:04d}", i));
      for (int i = 0; i < 50; ++i) (void)b->Put(fmt::format("new{:04d}", i), std::string(300, 'n'));
      return {};
    });
  }
}

}  // namespace
}  // namespace spedra::cairn
