// Times a record cannot hold are never written, and a record that does not
// decode (an older build wrote such times; a damaged file) never keeps its
// item from being deleted, dropped with its namespace, evicted, expired or
// written again: the item goes, record, index keys, counters and file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"

namespace spedra::mcache {
namespace {

using namespace std::string_literals;

constexpr int64_t kYearOneToUnix = 62135596800;
constexpr int64_t kFar = int64_t{1} << 62;

mtime::Time UTC(int64_t sec) { return mtime::Time::FromUnix(sec, 0, mtime::Zone::kUTC); }

// The 15 bytes of a time in a record value.
std::string TimeBytes(int64_t unix_seconds) {
  std::string out = "\x01"s;
  const auto sec = static_cast<uint64_t>(unix_seconds) + static_cast<uint64_t>(kYearOneToUnix);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((sec >> (8 * i)) & 0xFF));
  out += "\x00\x00\x00\x00\xFF\xFF"s;
  return out;
}

// The value an older build wrote for `e` with one of its times (field 0
// Creation, 1 Expiration) set to `seconds`, beyond what a record can hold.
std::string OlderBuildValue(DBEntry e, int field, int64_t seconds) {
  constexpr int64_t kPlaceholder = 12345;
  (field == 0 ? e.Creation : e.Expiration) = UTC(kPlaceholder);
  std::string value = *EncodeDbEntry(e);
  const size_t at = value.find(TimeBytes(kPlaceholder));
  EXPECT_NE(at, std::string::npos);
  value.replace(at, 15, TimeBytes(seconds));
  return value;
}

struct Damage {
  const char* name;
  // The stored value, from the record the item would have.
  std::function<std::string(const DBEntry&)> value;
  // The record as its writer saw it (its index keys are built from it).
  std::function<DBEntry(DBEntry)> written;
};

const Damage kDamages[] = {
    {"ExpirationFarAhead", [](const DBEntry& e) { return OlderBuildValue(e, 1, kFar); },
     [](DBEntry e) {
       e.Expiration = UTC(kFar);
       return e;
     }},
    {"ExpirationFarBehind", [](const DBEntry& e) { return OlderBuildValue(e, 1, -kFar); },
     [](DBEntry e) {
       e.Expiration = UTC(-kFar);
       return e;
     }},
    {"CreationFarAhead", [](const DBEntry& e) { return OlderBuildValue(e, 0, kFar); },
     [](DBEntry e) {
       e.Creation = UTC(kFar);
       return e;
     }},
    {"GarbageBytes", [](const DBEntry&) { return "\x05garbage"s; }, [](DBEntry e) { return e; }},
};

class DamagedRecordTest : public StoreFixture {
 protected:
  // An item as an older build (or a damaged file) left it: the committed
  // file, the undecodable value, the index keys of its writer and its
  // share of the counters. Beside it, an intact item that outlives it.
  void Plant(Cache& c, const Damage& d) {
    PutOptions kept_longer;
    kept_longer.retention = 1;
    ASSERT_TRUE(PutItem(c, "ns", "intact", "intact", kept_longer));
    ASSERT_TRUE(Peer::CommitPending(c));
    DBEntry e;
    e.Creation = UTC(1600000000);
    e.Expiration = UTC(1000);  // long expired
    e.Access = UTC(1600000001);
    e.Size = 7;
    e.BlobHash = BlobHashOf("damaged");
    const std::string value = d.value(e);
    ASSERT_FALSE(DecodeDbEntry(value));
    const DBEntry w = d.written(e);
    WriteFile(Peer::PathsOf(c).committedPath("ns", "bad"), "damaged");
    ASSERT_TRUE(Peer::Db(c).Update([&](cairn::Tx& tx) -> merrors::Status {
      if (auto st = tx.Bucket(cacheBucketName)->Put(cacheKey("ns", "bad"), value); !st) return st;
      if (w.Expires()) {
        if (auto st = tx.Bucket(expirationBucketName)->Put(w.expirationKey("ns", "bad"), ""); !st) return st;
      }
      if (auto st = tx.Bucket(evictionBucketName)->Put(w.evictionKey("ns", "bad"), ""); !st) return st;
      if (auto st = tx.Bucket(creationBucketName)->Nested("ns")->Put(creationKey(w.Creation, "bad"), ""); !st) {
        return st;
      }
      if (auto r = Peer::TrackingOf(c).cairnAddMetaInt64(tx, metaBytesKey, 7); !r) return merrors::Fail(r.error());
      if (auto r = Peer::TrackingOf(c).cairnAddMetaInt64(tx, metaItemsKey, 1); !r) return merrors::Fail(r.error());
      return {};
    }));
    // As reported: reads of the record fail.
    auto read = Peer::TrackingOf(c).cairnEntry("ns", "bad");
    ASSERT_FALSE(read);
    EXPECT_TRUE(merrors::Is(read.error(), ErrUndecodableRecord));
  }

  // No key of any bucket names the item, unless a new record of it is
  // there; the counters are the sums over the records.
  void ExpectGone(Cache& c, bool rewritten) {
    std::vector<std::string> left;
    ASSERT_TRUE(Peer::Db(c).View([&](cairn::Tx& tx) -> merrors::Status {
      for (auto name : {cacheBucketName, expirationBucketName, evictionBucketName}) {
        cairn::Cursor cur = tx.Bucket(name)->Cursor();
        for (cairn::Pair p = cur.First(); p.key; p = cur.Next()) {
          if (p.key->ends_with("bad"s)) left.push_back(std::string(name) + ":" + std::string(*p.key));
        }
      }
      if (cairn::Bucket* nested = tx.Bucket(creationBucketName)->Nested("ns")) {
        cairn::Cursor cur = nested->Cursor();
        for (cairn::Pair p = cur.First(); p.key; p = cur.Next()) {
          if (p.key->ends_with("bad"s)) left.push_back("creation:" + std::string(*p.key));
        }
      }
      return {};
    }));
    // A rewritten item has one key in cache, eviction and creation, and no
    // expiration.
    EXPECT_EQ(left.size(), rewritten ? 3u : 0u) << ::testing::PrintToString(left);
    ExpectStoreInvariants(c);
  }
};

class DamagedRecordOpTest : public DamagedRecordTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedRecordOpTest, DeleteRemovesIt) {
  auto c = OpenStore();
  Plant(*c, GetParam());
  ASSERT_TRUE(c->Delete("ns", "bad", 0));
  ASSERT_TRUE(Peer::CommitPending(*c));
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).committedPath("ns", "bad")));
  EXPECT_EQ(CountLogLines("removed an item whose tracking record does not decode"), 1);
  ExpectGone(*c, false);
  EXPECT_TRUE(Record(*c, "ns", "intact"));
}

TEST_P(DamagedRecordOpTest, NamespaceDropRemovesIt) {
  auto c = OpenStore();
  Plant(*c, GetParam());
  ASSERT_TRUE(c->DeleteNamespace("ns"));
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).committedPath("ns", "bad")));
  ExpectGone(*c, false);
  EXPECT_EQ(ExpectStoreInvariants(*c), 0);
}

TEST_P(DamagedRecordOpTest, EvictionRemovesAndCountsIt) {
  auto c = OpenStore();
  Plant(*c, GetParam());
  auto [bytes, files] = Peer::WorkerOf(*c).cairnEvict(1);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(bytes, 7u);
  ExpectGone(*c, false);
  EXPECT_TRUE(Record(*c, "ns", "intact"));
}

TEST_P(DamagedRecordOpTest, RewriteReplacesIt) {
  auto c = OpenStore();
  Plant(*c, GetParam());
  ASSERT_TRUE(PutItem(*c, "ns", "bad", "fresh"));
  ASSERT_TRUE(Peer::CommitPending(*c));
  auto rec = Record(*c, "ns", "bad");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Size, 5);
  EXPECT_EQ(GetItem(*c, "ns", "bad").value_or(""), "fresh");
  ExpectGone(*c, true);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedRecordOpTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// Expiry walks the expiration keys: an expired item whose record does not
// decode goes with the other expired ones.
TEST_F(DamagedRecordTest, ExpiryRemovesIt) {
  for (const Damage& d : {kDamages[2], kDamages[3]}) {
    SCOPED_TRACE(d.name);
    auto c = OpenStore();
    Plant(*c, d);
    Peer::WorkerOf(*c).cairnEvictExpirations();
    ExpectGone(*c, false);
    EXPECT_TRUE(Record(*c, "ns", "intact"));
    TearDown();
    SetUp();
  }
}

// The repair at start treats a record that does not decode like one whose
// file disagrees: the item goes.
TEST_F(DamagedRecordTest, RepairAtStartRemovesIt) {
  auto c = OpenStore();
  Plant(*c, kDamages[0]);
  ASSERT_TRUE(c->Cleanup());
  cache_.reset();
  c.reset();
  WriteFile(dir_ + "/cachedb.intent",
            "6e73"
            "00"
            "626164\n");  // ns NUL bad
  c = OpenStore();
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).committedPath("ns", "bad")));
  ExpectGone(*c, false);
}

// Create refuses what a record cannot hold, before any file is made; the
// widest instants a record can hold are accepted.
TEST_F(DamagedRecordTest, CreateRefusesTimesARecordCannotHold) {
  auto c = OpenStore();
  struct Case {
    const char* name;
    mtime::Time creation;
    mtime::Time expiration;
    bool ok;
  };
  const Case cases[] = {
      {"creation 2^62 s", UTC(kFar), {}, false},
      {"creation -2^62 s", UTC(-kFar), {}, false},
      {"creation 2^40 s", UTC(int64_t{1} << 40), {}, false},
      {"expiration 2^62 s", {}, UTC(kFar), false},
      {"expiration -2^62 s", {}, UTC(-kFar), false},
      {"expiration 2^40 s", {}, UTC(int64_t{1} << 40), false},
      {"expiration in 2262", {}, UTC(9223372036), true},
      {"expiration in 1677", {}, UTC(-9223372036), true},
      {"creation in 2262", UTC(9223372036), {}, true},
      {"zero times", {}, {}, true},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string key = "k" + std::to_string(n++);
    auto f = c->Create("ns", key, tc.creation, tc.expiration, 0, 0, 2, nullptr, nullptr, 0);
    ASSERT_EQ(f.has_value(), tc.ok) << (f ? "" : f.error().Message());
    if (!f) {
      EXPECT_NE(f.error().Message().find("out of range"), std::string::npos) << f.error().Message();
      continue;
    }
    ASSERT_TRUE((*f)->Write(std::span<const char>("ab", 2)));
    ASSERT_TRUE((*f)->Close());
  }
  ASSERT_TRUE(Peer::CommitPending(*c));
  EXPECT_EQ(ExpectStoreInvariants(*c), 4);
  EXPECT_EQ(Record(*c, "ns", "k6")->Expiration.Unix(), 9223372036);
  EXPECT_EQ(CountLogLines("error from cairnCommitTx"), 0);
  // Nothing of the refused puts was left behind.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/cachedbpending", ec)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  // Behind Create, a batch never writes such a record either.
  PendingEntry bad{PendingAction::kCommit, {}};
  bad.dbEntry.Creation = UTC(1);
  bad.dbEntry.Expiration = UTC(kFar);
  WritePending("ns", "queued", "xy");
  bad.dbEntry.Size = 2;
  Peer::Queue(*c, "ns", "queued", bad);
  EXPECT_TRUE(Peer::CommitPending(*c));
  EXPECT_FALSE(Record(*c, "ns", "queued"));
  EXPECT_EQ(CountLogLines("error from cairnCommitTx"), 1);
  EXPECT_EQ(ExpectStoreInvariants(*c), 4);
}

}  // namespace
}  // namespace spedra::mcache
