// A randomized model test: long seeded sequences of bucket and key
// operations, checked against an in-memory model after every commit,
// rollback and reopen, with the engine's own Check and (when available) the
// independent file checker.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cairn/db.h"
#include "cairn/testutil_test.h"

#ifdef CAIRN_HAVE_CHECKER
#include "tests/cairncheck/checker.h"
#endif

namespace spedra::cairn {
namespace {

using testing::MustOpen;
using testing::TempDir;

// What one bucket should hold. A name sits in at most one of the two maps, because RunModel
// mirrors a Put only where no bucket has that name and a new bucket only where no value has it.
struct MBucket {
  std::map<std::string, std::string> values;
  std::map<std::string, MBucket> buckets;
};

struct Entry {
  std::string key;
  bool bucket;
  std::string value;
};

// Merges both maps into the single key order a cursor walks. Each map is sorted on its own, but a
// value b must land between buckets a and c, hence the sort. std::string compares bytes as
// unsigned, so 0xff sorts after the letters.
std::vector<Entry> Entries(const MBucket& m) {
  std::vector<Entry> out;
  for (const auto& [k, v] : m.values) out.push_back({k, false, v});
  for (const auto& [k, b] : m.buckets) out.push_back({k, true, ""});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return out;
}

#ifdef CAIRN_HAVE_CHECKER
cairncheck::BucketData ToData(const MBucket& m) {
  cairncheck::BucketData d;
  d.values = m.values;
  for (const auto& [k, b] : m.buckets) d.buckets[k] = ToData(b);
  return d;
}

// Independent verification of the committed file; the place to call any
// further file checker after a commit.
void CheckFileIndependently(const std::string& path, const MBucket& model) {
  cairncheck::Report r = cairncheck::InspectFile(path);
  for (const auto& p : r.problems) ADD_FAILURE() << "file checker: " << p;
  EXPECT_TRUE(r.has_meta) << "file checker found no valid meta page";
  if (!r.has_meta) return;
  // Sequence and root page ids are not modelled: compare contents only.
  std::function<void(const cairncheck::BucketData&, const cairncheck::BucketData&, const std::string&)> cmp =
      [&](const cairncheck::BucketData& got, const cairncheck::BucketData& want, const std::string& at) {
        EXPECT_EQ(got.values, want.values) << "values differ in " << at;
        // Equal counts plus every wanted name found rule out an extra bucket, so got needs no walk
        // of its own. A failed ASSERT leaves only this call of cmp; the calls above it go on with
        // their other buckets.
        ASSERT_EQ(got.buckets.size(), want.buckets.size()) << "buckets differ in " << at;
        for (const auto& [k, b] : want.buckets) {
          auto it = got.buckets.find(k);
          ASSERT_NE(it, got.buckets.end()) << "missing bucket " << at << "/" << k;
          cmp(it->second, b, fmt::format("{}/{}", at, k));
        }
      };
  cmp(r.root, ToData(model), "");
}
#else
// The independent file checker (tests/cairncheck) is not built here: this
// is where it is called after every commit once it is.
void CheckFileIndependently(const std::string&, const MBucket&) {}
#endif

// The seeded source of keys, values and choices. Each draw advances the one generator, so adding,
// dropping or reordering a draw changes the whole sequence that follows for a seed.
class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  // About 70 draws in 100 give a short key of 1 to 4 bytes, so that names collide and operations
  // hit existing entries; 25 give 5 to 44 bytes and 5 give 100 to 3099. The key is never empty.
  std::string Key() {
    int r = Rand(100);
    size_t len;
    if (r < 70) {
      len = 1 + Rand(4);
    } else if (r < 95) {
      len = 5 + Rand(40);
    } else {
      len = 100 + Rand(3000);
    }
    std::string k(len, 'a');
    for (auto& c : k) {
      int x = Rand(20);
      // An alphabet of eight bytes: NUL and 0xff at 1 in 20 each, otherwise a to f. The two
      // extremes show whether keys are compared as unsigned bytes and over their full length, past
      // a NUL.
      c = x == 0 ? '\0' : x == 1 ? '\xff' : static_cast<char>('a' + Rand(6));
    }
    return k;
  }

  std::string Value() {
    int r = Rand(100);
    size_t len;
    if (r < 60) {
      len = Rand(20);
    } else if (r < 85) {
      len = 200 + Rand(1200);  // around the inline limit of a 4 KiB page
    } else if (r < 97) {
      len = 3000 + Rand(6000);  // overflow pages
    } else {
      len = 20000 + Rand(20000);
    }
    std::string v(len, '\0');
    char fill = static_cast<char>(Rand(256));
    // Neighbouring bytes differ by 7 and the start varies, so shifted or mixed-up contents show in
    // a comparison. From a fill of 250 the bytes run 250, 1, 8, wrapping at 256.
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<char>(fill + i * 7);
    return v;
  }

  // Uniform over 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap round to the
  // largest size_t.
  size_t Rand(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

// Collects the path of every bucket of the model (root excluded).
void Paths(const MBucket& m, std::vector<std::string>& prefix, std::vector<std::vector<std::string>>& out) {
  for (const auto& [k, b] : m.buckets) {
    prefix.push_back(k);
    out.push_back(prefix);
    Paths(b, prefix, out);
    prefix.pop_back();
  }
}

MBucket* At(MBucket& root, const std::vector<std::string>& path) {
  MBucket* m = &root;
  for (const auto& p : path) m = &m->buckets.at(p);
  return m;
}

// The path needs at least one name, since path[0] is read at once. A missing step ends the loop
// and gives null, where the model's At would throw.
Bucket* At(Tx& tx, const std::vector<std::string>& path) {
  Bucket* b = tx.Bucket(path[0]);
  for (size_t i = 1; b && i < path.size(); ++i) b = b->Nested(path[i]);
  return b;
}

// Compares one bucket with the model through each read path: walks in both directions, seeks, Get,
// then recursion into nested buckets. A failed ASSERT leaves only the current call, so a caller
// that must stop asks HasFatalFailure, as RunModel does.
void Verify(Bucket* b, const MBucket& m, Model& rnd, const std::string& at) {
  ASSERT_NE(b, nullptr) << at;
  std::vector<Entry> want = Entries(m);
  // Forwards.
  Cursor c = b->Cursor();
  size_t i = 0;
  for (Pair p = c.First(); p.key; p = c.Next(), ++i) {
    ASSERT_LT(i, want.size()) << "extra key in " << at;
    ASSERT_EQ(*p.key, want[i].key) << at;
    ASSERT_EQ(!p.value, want[i].bucket) << at;
    if (!want[i].bucket) {
      ASSERT_EQ(*p.value, want[i].value) << at << " key size " << want[i].key.size();
    }
  }
  ASSERT_EQ(i, want.size()) << "missing keys in " << at;
  ASSERT_FALSE(c.Err());
  // Backwards.
  i = want.size();
  for (Pair p = c.Last(); p.key; p = c.Prev()) {
    // i counts the entries still expected. Testing it before the decrement keeps the unsigned
    // index from wrapping when the walk yields too many keys.
    ASSERT_GT(i, 0u) << at;
    --i;
    ASSERT_EQ(*p.key, want[i].key) << at;
  }
  ASSERT_EQ(i, 0u) << "backwards walk stopped early in " << at;
  // Seeks, and Prev from a seek position.
  for (int s = 0; s < 5; ++s) {
    std::string k = rnd.Key();
    auto it =
        std::lower_bound(want.begin(), want.end(), k, [](const Entry& e, const std::string& x) { return e.key < x; });
    // Seek must land on the first key not below k, as lower_bound does, and Prev on the one before
    // it. With keys b and d, seeking c gives d and then b; seeking e gives no key, yet Prev still
    // returns d.
    Pair p = c.Seek(k);
    if (it == want.end()) {
      ASSERT_FALSE(p.key) << at;
    } else {
      ASSERT_TRUE(p.key) << at;
      ASSERT_EQ(*p.key, it->key) << at;
    }
    Pair q = c.Prev();
    if (it == want.begin()) {
      ASSERT_FALSE(q.key) << at;
    } else {
      ASSERT_TRUE(q.key) << at;
      ASSERT_EQ(*q.key, std::prev(it)->key) << at;
    }
  }
  for (const auto& [k, v] : m.values) {
    auto got = b->Get(k);
    ASSERT_TRUE(got) << at;
    ASSERT_EQ(*got, v) << at;
  }
  for (const auto& [k, sub] : m.buckets) {
    ASSERT_FALSE(b->Get(k)) << at;
    Verify(b->Nested(k), sub, rnd, fmt::format("{}/{}", at, k));
  }
}

// The model's root has no values, so each top-level key must open as a bucket. Check runs in the
// same View, on the snapshot just compared.
void VerifyDB(DB& db, const MBucket& model, Model& rnd) {
  ASSERT_TRUE(db.View([&](Tx& tx) -> Status {
    std::vector<Entry> want = Entries(model);
    size_t n = 0;
    Status st = tx.ForEach([&](std::string_view name, Bucket* b) -> Status {
      EXPECT_LT(n, want.size());
      if (n < want.size()) {
        EXPECT_EQ(name, want[n].key);
      }
      EXPECT_NE(b, nullptr);
      ++n;
      return {};
    });
    EXPECT_TRUE(st);
    EXPECT_EQ(n, want.size());
    for (const auto& [k, b] : model.buckets) Verify(tx.Bucket(k), b, rnd, k);
    for (const auto& e : tx.Check()) ADD_FAILURE() << "Check: " << e.Message();
    return {};
  }));
}

// Each round applies random operations both to the database and to work, a copy of the model; a
// commit makes work the new model, a rollback drops it. dir is declared before db, so the handle
// is destroyed before the directory is removed.
void RunModel(uint32_t seed, int txs, const Options& opts) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempDir dir;
  const std::string path = dir.File("model.db");
  auto db = MustOpen(path, &opts);
  ASSERT_TRUE(db);
  Model rnd(seed);
  MBucket model;

  for (int t = 0; t < txs; ++t) {
    MBucket work = model;
    const bool rollback = rnd.Rand(10) == 0;
    const int ops = 1 + static_cast<int>(rnd.Rand(40));
    Status st = db->Update([&](Tx& tx) -> Status {
      for (int o = 0; o < ops; ++o) {
        std::vector<std::vector<std::string>> paths;
        std::vector<std::string> prefix;
        Paths(work, prefix, paths);
        int op = static_cast<int>(rnd.Rand(100));
        // op picks the operation by thresholds: 0-7 create a bucket, 8-10 delete one, 11-59 put,
        // 60-79 delete a key, 80-84 delete at a cursor, 85-94 get, 95-96 delete during a walk,
        // 97-99 verify. While no bucket exists creation is forced, since the others need one.
        if (paths.empty() || op < 8) {
          // A new top-level or nested bucket.
          std::string name = rnd.Key();
          if (paths.empty() || rnd.Rand(3) == 0) {
            auto b = tx.CreateBucket(name);
            if (work.buckets.count(name)) {
              EXPECT_TRUE(!b && merrors::Is(b.error(), ErrBucketExists));
            } else {
              EXPECT_TRUE(b) << (b ? "" : b.error().Message());
              work.buckets[name];
            }
          } else {
            auto& p = paths[rnd.Rand(paths.size())];
            MBucket* m = At(work, p);
            Bucket* parent = At(tx, p);
            auto b = parent->CreateBucketIfNotExists(name);
            if (m->values.count(name)) {
              EXPECT_TRUE(!b && merrors::Is(b.error(), ErrIncompatibleValue));
            } else {
              EXPECT_TRUE(b) << (b ? "" : b.error().Message());
              m->buckets[name];
            }
          }
          continue;
        }
        auto& p = paths[rnd.Rand(paths.size())];
        MBucket* m = At(work, p);
        Bucket* b = At(tx, p);
        EXPECT_NE(b, nullptr);
        if (!b) return merrors::Fail(Error("bucket missing"));
        if (op < 11) {
          // Delete a bucket (top-level or nested).
          if (p.size() == 1) {
            EXPECT_TRUE(tx.DeleteBucket(p[0]));
            work.buckets.erase(p[0]);
          } else {
            std::vector<std::string> pp(p.begin(), p.end() - 1);
            EXPECT_TRUE(At(tx, pp)->DeleteBucket(p.back()));
            At(work, pp)->buckets.erase(p.back());
          }
        } else if (op < 60) {
          std::string k = rnd.Key(), v = rnd.Value();
          Status ps = b->Put(k, v);
          if (m->buckets.count(k)) {
            EXPECT_TRUE(!ps && merrors::Is(ps.error(), ErrIncompatibleValue));
          } else {
            EXPECT_TRUE(ps) << (ps ? "" : ps.error().Message());
            m->values[k] = v;
          }
        } else if (op < 80) {
          std::string k;
          // Three times in four this picks a key that exists; otherwise a random one, whose delete
          // must succeed even when the key is absent.
          if (!m->values.empty() && rnd.Rand(4) != 0) {
            auto it = m->values.begin();
            std::advance(it, static_cast<long>(rnd.Rand(m->values.size())));
            k = it->first;
          } else {
            k = rnd.Key();
          }
          Status ds = b->Delete(k);
          if (m->buckets.count(k)) {
            EXPECT_TRUE(!ds && merrors::Is(ds.error(), ErrIncompatibleValue));
          } else {
            EXPECT_TRUE(ds);
            m->values.erase(k);
          }
        } else if (op < 85) {
          // Delete through a cursor.
          Cursor c = b->Cursor();
          Pair pr = c.Seek(rnd.Key());
          if (pr.key && pr.value) {
            // Copied before the delete, so that the model's erase does not rest on a view of an
            // entry that is being removed.
            std::string k(*pr.key);
            EXPECT_TRUE(c.Delete());
            m->values.erase(k);
          }
        } else if (op < 95) {
          std::string k = rnd.Key();
          auto got = b->Get(k);
          auto it = m->values.find(k);
          if (it == m->values.end()) {
            EXPECT_FALSE(got);
          } else {
            EXPECT_TRUE(got && *got == it->second);
          }
        } else if (op < 97) {
          // Delete while walking, through the bucket or the cursor; the
          // walk must end cleanly whatever it skips.
          Cursor c = b->Cursor();
          const bool via_cursor = rnd.Rand(2) == 0;
          const bool backwards = rnd.Rand(2) == 0;
          int n = 0;
          for (Pair pr = backwards ? c.Last() : c.First(); pr.key; pr = backwards ? c.Prev() : c.Next()) {
            // Nested buckets do not advance n, so the first, fourth, seventh and so on of the
            // values met are deleted.
            if (!pr.value || n++ % 3 != 0) continue;
            std::string k(*pr.key);
            EXPECT_TRUE(via_cursor ? c.Delete() : b->Delete(k));
            m->values.erase(k);
          }
          EXPECT_FALSE(c.Err()) << c.Err()->Message();
        } else {
          // The transaction sees its own changes, in both directions.
          Verify(b, *m, rnd, "in-tx");
        }
      }
      if (rollback) return merrors::Fail(Error("roll back"));
      return {};
    });
    if (rollback) {
      EXPECT_FALSE(st);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      model = std::move(work);
      CheckFileIndependently(path, model);
    }
    VerifyDB(*db, model, rnd);
    if (::testing::Test::HasFatalFailure()) return;
    // After transactions 25, 50 and so on the file is reopened, so that the next comparison rests
    // on what was stored and not on the old handle's memory.
    if (t % 25 == 24) {
      ASSERT_TRUE(db->Close());
      db = MustOpen(path, &opts);
      ASSERT_TRUE(db);
      VerifyDB(*db, model, rnd);
    }
  }
  // A run that never left a single leaf would prove little.
  BucketStats total;
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    return tx.ForEach([&](std::string_view, Bucket* b) -> Status {
      total.Add(b->Stats());
      return {};
    });
  }));
  std::printf(
      "model seed %u: %lld keys, %lld buckets (%lld inline), depth %lld, %lld branch and %lld leaf pages, "
      "%lld overflow\n",
      seed, static_cast<long long>(total.KeyN), static_cast<long long>(total.BucketN),
      static_cast<long long>(total.InlineBucketN), static_cast<long long>(total.Depth),
      static_cast<long long>(total.BranchPageN), static_cast<long long>(total.LeafPageN),
      static_cast<long long>(total.LeafOverflowN));
  EXPECT_GT(total.BranchPageN, 0);
  EXPECT_GT(total.LeafOverflowN, 0);
  EXPECT_GT(total.InlineBucketN, 0);
}

// CAIRN_MODEL_SEED shifts every test's seed, for longer hunts.
uint32_t Seed(uint32_t base) {
  if (const char* e = std::getenv("CAIRN_MODEL_SEED")) {  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    // The factor keeps the tests' seeds apart: with the variable at 2, the bases 1, 2 and 3 become
    // 2001, 2002 and 2003.
    return base + static_cast<uint32_t>(std::atoi(e)) * 1000;
  }
  return base;
}

int Iterations(int base) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  if (const char* e = std::getenv("CAIRN_MODEL_ITERATIONS")) return std::atoi(e);
  return base;
}

TEST(Model, RandomOperationsArrayFreelist) {
  Options o;
  o.PageSize = 4096;
  RunModel(Seed(1), Iterations(70), o);
}

TEST(Model, RandomOperationsHashmapFreelist) {
  Options o;
  o.PageSize = 4096;
  o.FreelistType = "hashmap";
  RunModel(Seed(2), Iterations(50), o);
}

// Smaller pages give deeper trees and more overflow pages for the same data, and with no stored
// free list a reopened database has to work out its free pages again.
TEST(Model, RandomOperationsSmallPagesNoFreelistSync) {
  Options o;
  o.PageSize = 1024;
  o.NoFreelistSync = true;
  RunModel(Seed(3), Iterations(50), o);
}

}  // namespace
}  // namespace spedra::cairn
