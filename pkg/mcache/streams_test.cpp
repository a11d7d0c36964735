/*
 * Checks the three key listings against a real store in a temporary directory. Items go in through
 * the tracking layer's own commit, and the streams are drained and compared with an order worked
 * out in the test. Tests that span several batches set a hook, before the listing starts, that
 * runs on the feeder thread between batches and removes the very entry the feeder will resume
 * from. The last test leaves its streams mostly unread and watches the cache's reference count
 * fall.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/store_fixture_test.h"
#include "pkg/mcache/test_util_test.h"

namespace spedra::mcache {
namespace {

using namespace std::string_literals;

template <typename T>
struct Drained {
  std::vector<T> values;
  std::vector<std::string> errors;
};

// Reads a stream to its end, the way callers do: values until closed, then
// whatever the error queue holds.
template <typename T>
Drained<T> Drain(KeyStream<T>& s) {
  // Values before errors matches the feeder, which closes the error queue first, so the second
  // loop ends without waiting for more. Errors are kept as text because the tests compare
  // messages.
  Drained<T> d;
  while (auto v = s.Values().Recv()) d.values.push_back(std::move(*v));
  while (auto e = s.Errors().Recv()) d.errors.push_back(e->Message());
  return d;
}

class StreamsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    // Durability is not what these tests look at.
    Peer::SyncCommitted(*cache_) = [](const auto&, const auto&) { return merrors::Status{}; };
  }

  static mtime::Time Nanos(int64_t n) { return mtime::Time::FromUnix(0, n, mtime::Zone::kUTC); }

  // Gives every item an empty pending file, then commits them all in one direct call, so a listing
  // started afterwards finds them. A repeated namespace and key would keep only its last entry.
  void CommitAll(const std::vector<std::tuple<std::string, std::string, DBEntry>>& items) {
    PendingMap m;
    for (const auto& [ns, key, e] : items) {
      WritePending(ns, key, "");
      m[ns][key] = PendingEntry{PendingAction::kCommit, e};
    }
    Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m));
  }

  // Deletes at rank 255, the largest a uint8_t holds, and expects exactly one item gone.
  void DeleteItem(std::string_view ns, std::string_view key) {
    ASSERT_TRUE(Peer::Db(*cache_).Update([&](cairn::Tx& tx) -> merrors::Status {
      auto r = Peer::TrackingOf(*cache_).cairnDeleteTx(tx, ns, key, mtime::Time(), 255);
      if (!r) return merrors::Fail(r.error());
      EXPECT_EQ(r->second, 1);
      return {};
    }));
  }
};

TEST_F(StreamsTest, EmptyCacheGivesEmptyStreams) {
  auto a = cache_->CairnCacheKeysByLeastEvictable();
  auto da = Drain(a);
  EXPECT_TRUE(da.values.empty());
  EXPECT_TRUE(da.errors.empty());
  auto b = cache_->Namespaces("", 10);
  auto db = Drain(b);
  EXPECT_TRUE(db.values.empty());
  EXPECT_TRUE(db.errors.empty());
  auto c = cache_->KeysSince("ns", "", mtime::Time(), 10);
  auto dc = Drain(c);
  EXPECT_TRUE(dc.values.empty());
  EXPECT_TRUE(dc.errors.empty());
  EXPECT_TRUE(a.Values().Closed() && a.Errors().Closed());
}

TEST_F(StreamsTest, LeastEvictableOverBatchesWithDeletesBetween) {
  std::vector<std::tuple<std::string, std::string, DBEntry>> items;
  std::vector<std::pair<std::string, std::string>> by_eviction;  // (eviction key, cache key)
  for (int i = 0; i < 2500; ++i) {
    DBEntry e;
    e.Retention = static_cast<uint8_t>(i % 3);
    e.Rank = static_cast<uint8_t>(i % 7);
    e.Creation = Nanos(1000);
    // 7919 and 2500 share no factor, so the 2500 access times all differ: i = 1 gives 1419 ns, i =
    // 2 gives 1838.
    e.Access = Nanos(1000 + (i * 7919) % 2500);
    const std::string ns = "ns" + std::to_string(i % 4);
    const std::string key = "k" + std::to_string(i);
    items.emplace_back(ns, key, e);
    by_eviction.emplace_back(e.evictionKey(ns, key), cacheKey(ns, key));
  }
  CommitAll(items);
  std::sort(by_eviction.rbegin(), by_eviction.rend());

  // After each batch, the last key it read is evicted.
  std::atomic<int> batches{0};
  Peer::StreamBatchSent(*cache_) = [&] {
    const int n = ++batches;
    // n = 1 names index 1023 and n = 2 index 2047, keys already sent, so all 2500 are still
    // expected.
    auto [ns, key] = NamespaceKeyFromCairnCacheKey(by_eviction[static_cast<size_t>(n) * 1024 - 1].second);
    DeleteItem(ns, key);
  };
  auto s = cache_->CairnCacheKeysByLeastEvictable();
  auto d = Drain(s);
  EXPECT_EQ(batches, 2);  // 1024, 1024, 452
  EXPECT_TRUE(d.errors.empty());
  ASSERT_EQ(d.values.size(), 2500u);
  for (size_t i = 0; i < d.values.size(); ++i) ASSERT_EQ(ToHex(d.values[i]), ToHex(by_eviction[i].second)) << i;
}

TEST_F(StreamsTest, MalformedEvictionKeysAreReportedAndSkipped) {
  DBEntry e;
  e.Creation = Nanos(5);
  CommitAll({{"ns", "a", e}, {"ns", "b", e}});
  ASSERT_TRUE(Peer::Db(*cache_).Update([](cairn::Tx& tx) { return tx.Bucket("eviction")->Put("junk", ""); }));
  auto s = cache_->CairnCacheKeysByLeastEvictable();
  auto d = Drain(s);
  // The two entries differ only in key and the walk is backwards, so b comes before a. The s
  // suffix keeps the bytes after the NUL, where a plain literal would end.
  EXPECT_EQ(d.values, (std::vector<std::string>{"ns\0b"s, "ns\0a"s}));
  EXPECT_EQ(d.errors, std::vector<std::string>{"invalid eviction key"});
}

TEST_F(StreamsTest, MissingBucketEndsTheStreamWithItsError) {
  ASSERT_TRUE(Peer::Db(*cache_).Update([](cairn::Tx& tx) -> merrors::Status {
    if (auto st = tx.DeleteBucket("eviction"); !st) return st;
    return tx.DeleteBucket("creation");
  }));
  auto a = cache_->CairnCacheKeysByLeastEvictable();
  EXPECT_EQ(Drain(a).errors, std::vector<std::string>{"no eviction bucket"});
  auto b = cache_->Namespaces("", 5);
  EXPECT_EQ(Drain(b).errors, std::vector<std::string>{"no creation bucket"});
  auto c = cache_->KeysSince("ns", "", mtime::Time(), 5);
  EXPECT_EQ(Drain(c).errors, std::vector<std::string>{"no creation bucket"});
}

TEST_F(StreamsTest, NamespacesCountsAndMarkers) {
  DBEntry e;
  e.Creation = Nanos(5);
  CommitAll({{"a", "k", e}, {"b", "k", e}, {"c", "k", e}});
  struct Case {
    std::string marker;
    int64_t count;
    std::vector<std::string> want;
  };
  // Counts of 0 and -5 still give the first name; marker b is itself left out; bb is not stored,
  // and the listing goes on at c.
  const Case cases[] = {
      {"", 10, {"a", "b", "c"}}, {"b", 10, {"c"}}, {"", 0, {"a"}}, {"", -5, {"a"}},
      {"", 2, {"a", "b"}},       {"a", 1, {"b"}},  {"c", 10, {}},  {"bb", 10, {"c"}},
  };
  for (const auto& c : cases) {
    auto s = cache_->Namespaces(c.marker, c.count);
    auto d = Drain(s);
    EXPECT_EQ(d.values, c.want) << c.marker << " " << c.count;
    EXPECT_TRUE(d.errors.empty());
  }
  // A namespace whose items are all gone stays listed until it is dropped.
  DeleteItem("b", "k");
  // The listing reads the names in the creation bucket, where b remains without its only item;
  // KeysSince then finds it empty and reports no error.
  auto s = cache_->Namespaces("", 10);
  EXPECT_EQ(Drain(s).values, (std::vector<std::string>{"a", "b", "c"}));
  auto k = cache_->KeysSince("b", "", mtime::Time(), 10);
  auto dk = Drain(k);
  EXPECT_TRUE(dk.values.empty());
  EXPECT_TRUE(dk.errors.empty());
}

TEST_F(StreamsTest, NamespacesOverBatchesWithDropsBetween) {
  std::vector<std::tuple<std::string, std::string, DBEntry>> items;
  std::vector<std::string> names;
  DBEntry e;
  e.Creation = Nanos(5);
  for (int i = 0; i < 2500; ++i) {
    names.push_back("n" + std::to_string(i));
    items.emplace_back(names.back(), "k", e);
  }
  CommitAll(items);
  // Byte order, as in the bucket: n10 comes before n2.
  std::sort(names.begin(), names.end());
  std::atomic<int> batches{0};
  Peer::StreamBatchSent(*cache_) = [&] {
    const int n = ++batches;
    // Drops the namespace the feeder resumes from. Its seek then stops at the following name,
    // index 1024 after the first batch, which must not be skipped as if it were the marker.
    ASSERT_TRUE(Peer::TrackingOf(*cache_).cairnDeleteNamespace(names[static_cast<size_t>(n) * 1024 - 1]));
  };
  auto s = cache_->Namespaces("", 100000);
  auto d = Drain(s);
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(d.values, names);
}

TEST_F(StreamsTest, KeysSinceOverBatchesWithDeletesBetween) {
  // Creation times go in as UTC and come back in the local zone, here one that differs from UTC;
  // below, the instants are compared by UnixNano and the zone by itself.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  std::vector<std::tuple<std::string, std::string, DBEntry>> items;
  std::vector<std::pair<std::string, pb::KeyTimestamp>> order;  // (creation key, record)
  for (int i = 0; i < 2500; ++i) {
    DBEntry e;
    // Three items per nanosecond: ties go by key.
    e.Creation = Nanos(1609459200000000000 + i / 3);
    // 37 and 2500 share no factor, so no key repeats. Items 66, 67 and 68 share one nanosecond and
    // are key2442, key2479 and key16, expected back as key16, key2442, key2479.
    const std::string key = "key" + std::to_string((i * 37) % 2500);
    items.emplace_back("ns", key, e);
    order.emplace_back(creationKey(e.Creation, key), pb::KeyTimestamp{key, e.Creation});
  }
  items.emplace_back("other", "x", std::get<2>(items.front()));
  CommitAll(items);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::atomic<int> batches{0};
  Peer::StreamBatchSent(*cache_) = [&] {
    const int n = ++batches;
    DeleteItem("ns", order[static_cast<size_t>(n) * 1024 - 1].second.Key);
  };
  auto s = cache_->KeysSince("ns", "", mtime::Time(), 1000000);
  auto d = Drain(s);
  EXPECT_EQ(batches, 2);
  EXPECT_TRUE(d.errors.empty());
  ASSERT_EQ(d.values.size(), 2500u);
  for (size_t i = 0; i < d.values.size(); ++i) {
    ASSERT_EQ(d.values[i].Key, order[i].second.Key) << i;
    ASSERT_EQ(d.values[i].Timestamp.UnixNano(), order[i].second.Timestamp.UnixNano());
    ASSERT_EQ(d.values[i].Timestamp.GetZone(), mtime::Zone::kLocal);
  }
}

TEST_F(StreamsTest, KeysSinceMarkersAndCounts) {
  const int64_t t1 = 1609459200000000000;
  auto entry = [](int64_t nanos) {
    DBEntry e;
    e.Creation = Nanos(nanos);
    return e;
  };
  std::vector<std::tuple<std::string, std::string, DBEntry>> items = {
      {"ns", "k1", entry(t1)}, {"ns", "k0", entry(t1)}, {"ns", "k2", entry(t1)}, {"ns", "k3", entry(t1 + 1)}};
  for (int i = 0; i < 10; ++i) items.emplace_back("ten", "t" + std::to_string(i), entry(t1 + i));
  CommitAll(items);
  auto keys = [&](std::string_view ns, std::string_view marker, const mtime::Time& since, int64_t count) {
    auto s = cache_->KeysSince(ns, marker, since, count);
    auto d = Drain(s);
    EXPECT_TRUE(d.errors.empty());
    std::vector<std::string> out;
    for (const auto& kt : d.values) out.push_back(kt.Key);
    return out;
  };
  using V = std::vector<std::string>;
  // k0, k1 and k2 are all created at t1, so the marker decides among them: k0 and k1 itself are
  // left out, and the later k3 passes.
  EXPECT_EQ(keys("ns", "k1", Nanos(t1), 10), (V{"k2", "k3"}));
  EXPECT_EQ(keys("ns", "k3", Nanos(t1 + 1), 10), V{});
  // An empty marker sorts before the keys of the same instant, so items created exactly at since
  // are included.
  EXPECT_EQ(keys("ns", "", Nanos(t1), 10), (V{"k0", "k1", "k2", "k3"}));
  EXPECT_EQ(keys("ns", "", mtime::Time(), 10), (V{"k0", "k1", "k2", "k3"}));
  EXPECT_EQ(keys("ns", "zzz", mtime::Time::FromUnix(-5, 0, mtime::Zone::kUTC), 10), (V{"k0", "k1", "k2", "k3"}));
  EXPECT_EQ(keys("missing", "", mtime::Time(), 10), V{});
  EXPECT_EQ(keys("ten", "", mtime::Time(), 0), V{});
  EXPECT_EQ(keys("ten", "", mtime::Time(), -1), V{});
  EXPECT_EQ(keys("ten", "", mtime::Time(), 3), (V{"t0", "t1", "t2"}));
  // Passing the last key and time received fetches the next page.
  EXPECT_EQ(keys("ten", "t2", Nanos(t1 + 2), 3), (V{"t3", "t4", "t5"}));
}

TEST_F(StreamsTest, AConsumerThatStopsEarlyReleasesTheFeeder) {
  std::vector<std::tuple<std::string, std::string, DBEntry>> items;
  DBEntry e;
  e.Creation = Nanos(7);
  for (int i = 0; i < 3000; ++i) items.emplace_back("ns", "k" + std::to_string(i), e);
  CommitAll(items);
  // Each feeder holds a reference to the cache, so the count returns to this value only when both
  // have ended.
  const long baseline = cache_.use_count();
  {
    auto a = cache_->CairnCacheKeysByLeastEvictable();
    auto b = cache_->KeysSince("ns", "", mtime::Time(), 100000);
    // One receive proves that the feeder runs. Of 3000 keys at most 1025 can have left it by then,
    // one taken and 1024 queued, so it still has keys to send.
    ASSERT_TRUE(a.Values().Recv());
    ASSERT_TRUE(b.Values().Recv());
    // Both feeders now wait on full queues; leaving the scope stops them.
  }
  // The feeders are detached and cannot be joined, so this polls, up to 1000 times 10 ms.
  for (int i = 0; i < 1000 && cache_.use_count() != baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cache_.use_count(), baseline);
}

}  // namespace
}  // namespace spedra::mcache
