// Readers and one writer at once: readers check a snapshot invariant while
// the writer grows the file through several remaps from the smallest map.
// Meant to be run under ThreadSanitizer too.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cairn/db.h"
#include "cairn/testutil_test.h"

namespace spedra::cairn {

namespace {

using testing::MustOpen;
using testing::TempDir;

// The key and transaction id go in front and the filler depends on position, so a reader can
// rebuild the whole value and compare it. "k000001@7:" has 10 characters, so its filler starts at
// 'k' and runs to 300.
std::string ValueFor(std::string_view key, int64_t gen) {
  std::string v = fmt::format("{}@{}:", key, gen);
  while (v.size() < 300) v += static_cast<char>('a' + (v.size() % 26));
  return v;
}

// Reads the number between '@' and ':', such as 7 from "k000001@7:", and gives -1 when either mark
// is missing.
int64_t GenOf(std::string_view v) {
  auto at = v.find('@');
  auto colon = v.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return -1;
  return std::stoll(std::string(v.substr(at + 1, colon - at - 1)));
}

TEST(Concurrency, ReadersSeeWholeCommitsWhileTheMapGrows) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  o.InitialMmapSize = 0;
  auto db = MustOpen(dir.File("c.db"), &o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("data");
    if (!b) return merrors::Fail(b.error());
    // Starting at "0" lets a reader that runs before the first write commit match an empty bucket.
    return (*b)->Put("count", "0");
  }));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      int64_t last_id = 0;
      while (!stop.load()) {
        Status st = db->View([&](Tx& tx) -> Status {
          // Within one thread, a later view must not show an older state than the one before it.
          if (tx.ID() < last_id) failures++;
          last_id = tx.ID();
          Bucket* b = tx.Bucket("data");
          if (b == nullptr) return merrors::Fail(Error("no bucket"));
          auto count = b->Get("count");
          if (!count) return merrors::Fail(Error("no count"));
          const int64_t want = std::stoll(std::string(*count));
          const int64_t gen = tx.ID();
          // Every key of the snapshot, all written by commits up to its own.
          int64_t n = 0;
          Cursor c = b->Cursor();
          for (Pair p = c.First(); p.key; p = c.Next()) {
            // This entry holds a plain number, not the form ValueFor makes, and is not part of its
            // own count.
            if (*p.key == "count") continue;
            ++n;
            int64_t g = GenOf(*p.value);
            // A number above gen would come from a commit later than this snapshot; the comparison
            // catches bytes mixed from two writes.
            if (g < 0 || g > gen || *p.value != ValueFor(*p.key, g)) {
              return merrors::Fail(Error(fmt::format("torn value for {}", *p.key)));
            }
          }
          if (n != want) return merrors::Fail(Error(fmt::format("{} keys, count says {}", n, want)));
          reads++;
          return {};
        });
        if (!st) {
          ADD_FAILURE() << st.error().Message();
          // Also ends the writer's loop, which runs only while failures is 0.
          failures++;
          return;
        }
      }
    });
  }

  int64_t total = 0;
  int remaps = 0;
  uintptr_t map = db->Info().Data;
  for (int commit = 0; commit < 120 && failures.load() == 0; ++commit) {
    Status st = db->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("data");
      const int64_t gen = tx.ID();
      for (int i = 0; i < 40; ++i) {
        std::string k = fmt::format("k{:06d}", total + i);
        if (auto s = b->Put(k, ValueFor(k, gen)); !s) return s;
      }
      // Rewrite and delete some older keys so pages are freed and reused
      // while readers still hold them.
      for (int64_t i = commit; i < total; i += 37) {
        std::string k = fmt::format("k{:06d}", i);
        if (b->Get(k)) {
          if (auto s = b->Put(k, ValueFor(k, gen)); !s) return s;
        }
      }
      int64_t deleted = 0;
      if (commit % 5 == 4) {
        Cursor c = b->Cursor();
        for (Pair p = c.First(); p.key && deleted < 15; p = c.Next()) {
          if (*p.key == "count") continue;
          // A copy, because the view may point into the leaf that Delete changes, and Seek still
          // needs the key.
          std::string k(*p.key);
          if (auto s = b->Delete(k); !s) return s;
          ++deleted;
          // Finds a position again after the change. The loop's Next then steps past the key found
          // here, so deletions skip keys in between.
          p = c.Seek(k);
          if (!p.key) break;
        }
      }
      // Counted after the edits and stored in the same transaction, so any snapshot must hold
      // exactly as many keys as it says.
      int64_t n = 0;
      Cursor c = b->Cursor();
      for (Pair p = c.First(); p.key; p = c.Next()) n += (*p.key != "count");
      return b->Put("count", std::to_string(n));
    });
    ASSERT_TRUE(st) << st.error().Message();
    total += 40;
    // A new address shows that the file was mapped anew.
    if (db->Info().Data != map) {
      ++remaps;
      map = db->Info().Data;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards the test itself: without several remaps it would not exercise readers during growth.
  EXPECT_GE(remaps, 3);
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
    return {};
  }));
}

TEST(Concurrency, ReadersAndBatchedWriters) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  auto db = MustOpen(dir.File("c.db"), &o);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  db->MaxBatchDelay = std::chrono::milliseconds(2);
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        Status st = db->Batch([&, w, i](Tx& tx) -> Status {
          // Key and value depend on w and i alone, so running the function again would store the
          // same pair.
          return tx.Bucket("b")->Put(fmt::format("w{}-{:03d}", w, i), std::string(100 + i, 'x'));
        });
        if (!st) errors++;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        (void)db->View([&](Tx& tx) -> Status {
          Cursor c = tx.Bucket("b")->Cursor();
          std::string prev;
          for (Pair p = c.First(); p.key; p = c.Next()) {
            // Keys must rise strictly, so a repeated key counts as an error too.
            if (!prev.empty() && std::string(*p.key) <= prev) errors++;
            prev = std::string(*p.key);
          }
          return {};
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    int n = 0;
    Cursor c = tx.Bucket("b")->Cursor();
    for (Pair p = c.First(); p.key; p = c.Next()) ++n;
    // 6 writers with 30 distinct keys each make 180.
    EXPECT_EQ(n, 180);
    EXPECT_TRUE(tx.Check().empty());
    return {};
  }));
}

}  // namespace
}  // namespace spedra::cairn
