/*
 * Drives the tracking transactions through a real store and compares the database's buckets, the
 * committed files and the pending files with what each test expects. Most tests write a file into
 * the pending layer, hand a PendingMap to cairnCommitPending, then check the result with
 * ExpectConsistent, which reads the buckets through ReadState. One test does this with random
 * batches against an in-memory model; the others fix one rule each, such as refusals, rollbacks,
 * sync order and counters. Failures are injected by replacing the store's file operations or its
 * sync function. Commits also leave their keys in the committed-keys queue and may add log lines,
 * so tests drain or clear these before a later check counts them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/store_fixture_test.h"
#include "pkg/mcache/test_util_test.h"
#include "pkg/mchan/chan.h"

namespace spedra::mcache {
namespace {

using namespace std::string_literals;

// Everything the five buckets hold, read in one transaction.
struct DbState {
  std::map<std::string, DBEntry> records;  // by cache key
  std::set<std::string> eviction;
  std::set<std::string> expiration;
  std::set<std::pair<std::string, std::string>> creation;  // (namespace, creation key)
  std::set<std::string> namespaces;
  // The counters are kept as raw text and stay unset when their key is missing, so a test can tell
  // an absent or malformed counter from a zero.
  std::optional<std::string> bytes;
  std::optional<std::string> items;
};

// Copies keys and values into strings, so the state can be used after the read transaction has
// ended. A record that does not decode fails the test and is left out of `records`.
DbState ReadState(Cache& c) {
  DbState s;
  auto st = Peer::Db(c).View([&](cairn::Tx& tx) -> merrors::Status {
    // EXPECT and not ASSERT, because ASSERT returns without a value and these lambdas must return
    // a Status.
    EXPECT_TRUE(
        tx.Bucket("cache")->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> merrors::Status {
          auto e = DecodeDbEntry(v.value_or(""));
          EXPECT_TRUE(e) << ToHex(k);
          if (e) s.records[std::string(k)] = *e;
          return {};
        }));
    EXPECT_TRUE(tx.Bucket("eviction")->ForEach([&](std::string_view k, auto) -> merrors::Status {
      s.eviction.emplace(k);
      return {};
    }));
    EXPECT_TRUE(tx.Bucket("expiration")->ForEach([&](std::string_view k, auto) -> merrors::Status {
      s.expiration.emplace(k);
      return {};
    }));
    cairn::Bucket* creation = tx.Bucket("creation");
    EXPECT_TRUE(creation->ForEach([&](std::string_view ns, auto) -> merrors::Status {
      // The namespace is noted before its nested bucket is walked, so a nested bucket left behind
      // with no keys still shows up.
      s.namespaces.emplace(ns);
      return creation->Nested(ns)->ForEach([&](std::string_view k, auto) -> merrors::Status {
        s.creation.emplace(std::string(ns), std::string(k));
        return {};
      });
    }));
    cairn::Bucket* meta = tx.Bucket("meta");
    if (auto v = meta->Get("bytes_in_cache")) s.bytes = std::string(*v);
    if (auto v = meta->Get("items_in_cache")) s.items = std::string(*v);
    return {};
  });
  EXPECT_TRUE(st);
  return s;
}

// The committed layer's item files (everything but the database).
std::set<std::string> CommittedFiles(const std::string& dir) {
  std::set<std::string> out;
  const auto root = std::filesystem::path(dir) / "cachedb";
  // The recursive iterator throws on a missing directory, so a layer that does not exist counts as
  // holding no files.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Only regular files count, so directories left empty by a delete do not matter, while a stray
    // file of any other name makes the comparison fail.
    if (e.is_regular_file() && e.path().filename() != "cairn.db") out.insert(e.path().string());
  }
  return out;
}

// Cross-bucket consistency against the expected records and contents.
void ExpectConsistent(Cache& c, const std::string& dir, const std::map<std::string, DBEntry>& model,
                      const std::map<std::string, std::string>& contents) {
  DbState s = ReadState(c);
  // The equal count, together with the lookup of every model key below, proves that both sides
  // hold the same keys. ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(s.records.size(), model.size());
  std::set<std::string> want_eviction, want_expiration, want_files;
  std::set<std::pair<std::string, std::string>> want_creation;
  int64_t bytes = 0;
  for (const auto& [ck, want] : model) {
    auto it = s.records.find(ck);
    ASSERT_NE(it, s.records.end()) << ToHex(ck);
    const DBEntry& got = it->second;
    EXPECT_EQ(got.Creation, want.Creation);
    EXPECT_EQ(got.Expiration, want.Expiration);
    EXPECT_EQ(got.Access, want.Access);
    EXPECT_EQ(got.Retention, want.Retention);
    EXPECT_EQ(got.Rank, want.Rank);
    EXPECT_EQ(got.Size, want.Size);
    EXPECT_EQ(got.BlobHash, want.BlobHash);
    auto [ns, key] = NamespaceKeyFromCairnCacheKey(ck);
    // The expected index keys come from the store's own key functions. This checks that the
    // indexes agree with the records, not how a key is laid out.
    want_eviction.insert(want.evictionKey(ns, key));
    if (want.Expires()) want_expiration.insert(want.expirationKey(ns, key));
    want_creation.emplace(ns, creationKey(want.Creation, key));
    // The sum uses the sizes in the records, not the lengths of the files, so a test must give
    // each record the size of its content.
    bytes += want.Size;
    const std::string path = Peer::PathsOf(c).committedPath(ns, key);
    want_files.insert(path);
    // `contents` needs an entry for every key of the model, since at() throws for a missing one. A
    // missing file never compares equal, not even to empty content.
    EXPECT_EQ(StoreFixture::ReadFile(path), contents.at(ck)) << path;
  }
  // Whole sets are compared, so a stale key left by a replaced or deleted record fails as surely
  // as a missing one.
  EXPECT_EQ(s.eviction, want_eviction);
  EXPECT_EQ(s.expiration, want_expiration);
  EXPECT_EQ(s.creation, want_creation);
  // An absent counter reads as 0, which is what an empty model expects of a database where no
  // entry has been counted yet.
  EXPECT_EQ(s.bytes.value_or("0"), std::to_string(bytes));
  EXPECT_EQ(s.items.value_or("0"), std::to_string(model.size()));
  EXPECT_EQ(CommittedFiles(dir), want_files);
}

class TrackingTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
  }

  // Times are seconds from a fixed base well after 1970, so small negative offsets such as T(-5)
  // are still valid times after the epoch.
  static mtime::Time T(int64_t sec) { return mtime::Time::FromUnix(1600000000 + sec, 0, mtime::Zone::kUTC); }

  // The access time is one second after the creation: Record(10, 2, 4) has creation T(10), access
  // T(11), rank 2 and size 4. The size is only declared here, so the caller must pass content of
  // that length. The expiration stays unset.
  static DBEntry Record(int64_t creation, uint8_t rank, int64_t size) {
    DBEntry e;
    e.Creation = T(creation);
    e.Access = T(creation + 1);
    e.Rank = rank;
    e.Size = size;
    return e;
  }

  // Queues a finished write the way the item operations leave it.
  void Commit(std::string_view ns, std::string_view key, const DBEntry& e, const std::string& content) {
    // The file must be in the pending layer before the batch runs, because the commit moves it
    // from there. The outcome is dropped, so a failure shows only in the log or in the state.
    WritePending(ns, key, content);
    PendingMap m;
    m[std::string(ns)][std::string(key)] = PendingEntry{PendingAction::kCommit, e};
    Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m));
  }
  // Like Commit but without a file, for accesses and deletes. The callers set only the field that
  // matters: Access for an access, Rank for a delete.
  void Apply(std::string_view ns, std::string_view key, PendingAction action, const DBEntry& e) {
    PendingMap m;
    m[std::string(ns)][std::string(key)] = PendingEntry{action, e};
    Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m));
  }

  // Takes what is queued now and stops at the first empty receive. Tests call it after their
  // set-up commits so that those keys are not counted later.
  std::vector<std::string> DrainCommitted() {
    std::vector<std::string> out;
    while (auto k = cache_->CommittedChan()->TryRecv()) out.push_back(*k);
    return out;
  }
};

// Random commits, accesses and deletes against a model of what the buckets
// must hold, with entries that must be refused whole mixed in.
TEST_F(TrackingTest, CommitPendingAgainstAModel) {
  std::mt19937_64 rng(424242);
  std::map<std::string, DBEntry> model;
  std::map<std::string, std::string> contents;
  const std::vector<std::string> namespaces = {"a", "b", "ab"};
  std::set<std::string> failing_renames;
  // The capture copies the real rename before the assignment replaces it; looking it up inside the
  // lambda would make it call itself. The set is filled while a batch is built and cleared after
  // the batch returns, so renames that run side by side only read it.
  Peer::OpsOf(*cache_).osRename = [&, real = Peer::OpsOf(*cache_).osRename](const std::string& from,
                                                                            const std::string& to) -> merrors::Status {
    if (failing_renames.count(from)) return merrors::Fail(merrors::Error::Os("rename", from + " " + to, EACCES));
    return real(from, to);
  };
  // The first two cases must give no expiration key and the last two must give one, so both
  // branches of the index are met.
  auto random_expiration = [&]() {
    switch (rng() % 4) {
      case 0:
        return mtime::Time();
      case 1:
        return mtime::Time::FromUnix(-300000000, 0, mtime::Zone::kUTC);  // before 1970
      case 2:
        return mtime::Date(2100, 1, 1, 0, 0, 0, 0, mtime::Zone::kUTC);
      default:
        return mtime::Date(2262, 4, 11, 0, 0, 0, 0, mtime::Zone::kUTC);  // near the end of 64-bit nanoseconds
    }
  };

  for (int round = 0; round < 150; ++round) {
    PendingMap batch;
    std::set<std::string> expect_committed;
    std::vector<std::string> refused_pending_files;
    // Expectations are built in copies while `model` keeps the state before the batch. Each entry
    // is judged against the stored record, and the `stored` iterators stay valid during the loop.
    std::map<std::string, DBEntry> next = model;
    std::map<std::string, std::string> next_contents = contents;
    // Every other batch is large enough for its files to move side by side.
    const bool large = round % 2 == 1;
    // A large round draws 120 to 199 entries over 150 keys for each namespace, a small one 1 to 8
    // over 12. The small key range makes later rounds hit stored items often.
    const int entries = large ? 120 + static_cast<int>(rng() % 80) : 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < entries; ++i) {
      const std::string& ns = namespaces[rng() % namespaces.size()];
      const std::string key = "k" + std::to_string(rng() % (large ? 150 : 12));
      // A batch holds one action for each key, so a second draw of a key is skipped; it would
      // overwrite the first action and make the expectation wrong.
      if (batch[ns].count(key)) continue;
      const std::string ck = cacheKey(ns, key);
      const auto stored = model.find(ck);
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 5) {
        DBEntry e;
        e.Creation = T(static_cast<int64_t>(rng() % 6));
        e.Access = T(static_cast<int64_t>(rng() % 100));
        e.Expiration = random_expiration();
        e.Retention = static_cast<uint8_t>(rng() % 3);
        e.Rank = static_cast<uint8_t>(rng() % 4);
        e.BlobHash = rng() % 3 == 0 ? 0 : rng();
        const std::string content(rng() % 40, static_cast<char>('a' + rng() % 26));
        e.Size = static_cast<int64_t>(content.size());
        WritePending(ns, key, content);
        batch[ns][key] = PendingEntry{PendingAction::kCommit, e};
        const bool refused =
            stored != model.end() && (stored->second.Creation.After(e.Creation) || stored->second.Rank > e.Rank);
        if (refused) {
          refused_pending_files.push_back(Peer::PathsOf(*cache_).pendingPath(ns, key));
        } else {
          next[ck] = e;
          next_contents[ck] = content;
          expect_committed.insert(ck);
        }
      } else if (kind < 7) {
        DBEntry e;
        e.Access = T(static_cast<int64_t>(rng() % 100));
        batch[ns][key] = PendingEntry{PendingAction::kAccess, e};
        // Guarded because operator[] would otherwise add a record to the model, while an access to
        // a missing item must create nothing.
        if (stored != model.end()) next[ck].Access = e.Access;
      } else if (kind < 9) {
        DBEntry e;
        e.Rank = static_cast<uint8_t>(rng() % 4);
        batch[ns][key] = PendingEntry{PendingAction::kDelete, e};
        // A delete needs at least the stored rank: rank 2 removes a record of rank 2, rank 1
        // leaves it. The creation is unset here, so only the rank decides.
        if (stored != model.end() && stored->second.Rank <= e.Rank) {
          next.erase(ck);
          next_contents.erase(ck);
        }
      } else {
        // Entries that must change nothing at all.
        DBEntry e = Record(3, 3, 5);
        switch (rng() % 4) {
          case 0:
            WritePending("", "bad", "xxxxx");
            batch[""]["bad"] = PendingEntry{PendingAction::kCommit, e};
            refused_pending_files.push_back(Peer::PathsOf(*cache_).pendingPath("", "bad"));
            break;
          case 1: {
            const std::string long_key(32768, 'L');
            WritePending(ns, long_key, "xxxxx");
            batch[ns][long_key] = PendingEntry{PendingAction::kCommit, e};
            refused_pending_files.push_back(Peer::PathsOf(*cache_).pendingPath(ns, long_key));
            break;
          }
          case 2:
            WritePending("n\0s"s, "k", "xxxxx");
            batch["n\0s"s]["k"] = PendingEntry{PendingAction::kCommit, e};
            refused_pending_files.push_back(Peer::PathsOf(*cache_).pendingPath("n\0s"s, "k"));
            break;
          default: {
            if (stored != model.end()) break;  // keep the model simple: a new key
            WritePending(ns, key, "xxxxx");
            // The injected rename error is EACCES, which does not count as passing. The entry is
            // therefore dropped with its pending file instead of coming back for a retry.
            failing_renames.insert(Peer::PathsOf(*cache_).pendingPath(ns, key));
            batch[ns][key] = PendingEntry{PendingAction::kCommit, e};
            refused_pending_files.push_back(Peer::PathsOf(*cache_).pendingPath(ns, key));
            break;
          }
        }
      }
    }
    Peer::TrackingOf(*cache_).cairnCommitPending(std::move(batch));
    failing_renames.clear();
    model = std::move(next);
    contents = std::move(next_contents);
    // A fatal failure in the helper only returns from the helper; this wrapper ends the test
    // there, before later rounds build on a state that is already wrong.
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(*cache_, dir_, model, contents)) << "round " << round;
    for (const auto& p : refused_pending_files) EXPECT_FALSE(Exists(p)) << p;
    auto offered = DrainCommitted();
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), expect_committed) << "round " << round;
    // The set above hides duplicates, so the plain count is what shows a key that was offered
    // twice.
    EXPECT_EQ(offered.size(), expect_committed.size());
  }
  // Shows that the run did not drift to an almost empty store, where the comparisons would prove
  // little.
  EXPECT_GT(model.size(), 5u);
  // Only failures are logged: refusals of older or lower-ranked writes are
  // silent, and so are accesses and deletes of missing items.
  for (const auto& line : LogLines()) {
    EXPECT_NE(line.find("error from cairnCommitTx in cairnCommitPending"), std::string::npos) << line;
  }

  // The same state after a restart.
  Reopen();
  ExpectConsistent(*cache_, dir_, model, contents);
}

TEST_F(TrackingTest, RefusedWriteLeavesEverythingAndIsSilent) {
  Commit("ns", "k", Record(10, 2, 4), "abcd");
  ASSERT_EQ(DrainCommitted().size(), 1u);
  const std::string pending = Peer::PathsOf(*cache_).pendingPath("ns", "k");
  struct Case {
    int64_t creation;
    uint8_t rank;
  };
  // Against the stored T(10) and rank 2, the first case is older at the same rank, the second is
  // newer but of lower rank, and the third is both. Any one reason is enough to refuse.
  for (Case c : {Case{9, 2}, Case{11, 1}, Case{5, 0}}) {
    Commit("ns", "k", Record(c.creation, c.rank, 2), "zz");
    // A refused write's file must not stay in the pending layer, even though nothing is logged and
    // no key is offered.
    EXPECT_FALSE(Exists(pending));
  }
  ExpectConsistent(*cache_, dir_, {{cacheKey("ns", "k"), Record(10, 2, 4)}}, {{cacheKey("ns", "k"), "abcd"}});
  EXPECT_TRUE(DrainCommitted().empty());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(TrackingTest, SameCreationAndRankReplaces) {
  Commit("ns", "k", Record(10, 2, 4), "abcd");
  const std::string old_eviction = Record(10, 2, 4).evictionKey("ns", "k");
  DBEntry newer = Record(10, 2, 7);
  newer.Access = T(50);
  Commit("ns", "k", newer, "abcdefg");
  DbState s = ReadState(*cache_);
  // The counter moves by the difference: 4 bytes for the first write, then 7 - 4 = 3 more, which
  // gives 7. The item count stays 1 because a record was replaced, not added.
  EXPECT_EQ(s.bytes, "7");
  EXPECT_EQ(s.items, "1");
  EXPECT_FALSE(s.eviction.count(old_eviction));
  EXPECT_TRUE(s.eviction.count(newer.evictionKey("ns", "k")));
  ExpectConsistent(*cache_, dir_, {{cacheKey("ns", "k"), newer}}, {{cacheKey("ns", "k"), "abcdefg"}});
}

TEST_F(TrackingTest, DeleteRanks) {
  Commit("ns", "k", Record(10, 1, 3), "abc");
  DBEntry del;
  // Rank 0 is below the stored rank 1, so the first delete changes nothing; 255 is the highest
  // value of the field and passes any stored rank.
  del.Rank = 0;
  Apply("ns", "k", PendingAction::kDelete, del);
  EXPECT_EQ(ReadState(*cache_).records.size(), 1u);
  del.Rank = 255;
  Apply("ns", "k", PendingAction::kDelete, del);
  ExpectConsistent(*cache_, dir_, {}, {});
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(TrackingTest, AccessReplacesTheEvictionKey) {
  DBEntry access;
  access.Access = T(99);
  Apply("ns", "missing", PendingAction::kAccess, access);
  EXPECT_TRUE(ReadState(*cache_).records.empty());
  EXPECT_TRUE(LogLines().empty());

  DBEntry e = Record(10, 1, 3);
  // With an expiration set, the consistency check also shows that an access leaves the expiration
  // key in place while it swaps the eviction key.
  e.Expiration = mtime::Date(2100, 1, 1, 0, 0, 0, 0, mtime::Zone::kUTC);
  Commit("ns", "k", e, "abc");
  // An older access time is taken as it is.
  access.Access = T(-5);
  Apply("ns", "k", PendingAction::kAccess, access);
  e.Access = access.Access;
  ExpectConsistent(*cache_, dir_, {{cacheKey("ns", "k"), e}}, {{cacheKey("ns", "k"), "abc"}});
  EXPECT_EQ(ReadState(*cache_).eviction.size(), 1u);
}

TEST_F(TrackingTest, ExpirationKeysOnlyAfterTheEpoch) {
  DBEntry before = Record(1, 0, 1);
  // Times before or exactly at the epoch are stored in the record but get no expiration key; the
  // key exists only for times strictly after it.
  before.Expiration = mtime::Time::FromUnix(-10, 0, mtime::Zone::kUTC);
  Commit("ns", "before", before, "x");
  DBEntry at_epoch = Record(1, 0, 1);
  at_epoch.Expiration = mtime::Time::FromUnix(0, 0, mtime::Zone::kUTC);
  Commit("ns", "epoch", at_epoch, "y");
  DBEntry far = Record(1, 0, 1);
  // These seconds and nanoseconds add up to 9223372036854775807, the largest signed 64-bit value,
  // so this is the last expiration that still fits.
  far.Expiration = mtime::Time::FromUnix(9223372036, 854775807, mtime::Zone::kUTC);
  Commit("ns", "far", far, "z");
  // Beyond 64-bit nanoseconds a record cannot hold the time: refused.
  DBEntry beyond = Record(1, 0, 1);
  beyond.Expiration = mtime::Date(3000, 1, 1, 0, 0, 0, 0, mtime::Zone::kUTC);
  Commit("ns", "beyond", beyond, "w");
  EXPECT_EQ(CountLogLines("out of the range a record can hold"), 1);
  // The refusal of "beyond" is expected in the log; clearing it lets the later check for an empty
  // log speak for the delete alone.
  sink_->Clear();
  DbState s = ReadState(*cache_);
  EXPECT_EQ(s.records.size(), 3u);
  ASSERT_EQ(s.expiration.size(), 1u);
  // The last instant of the range, the largest key.
  EXPECT_EQ(*s.expiration.begin(), "9223372036854775807\0ns\0far"s);
  DBEntry del;
  del.Rank = 255;
  // Deleting a record that never had an expiration key must not fail or log anything for the key
  // that is not there.
  Apply("ns", "before", PendingAction::kDelete, del);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(ReadState(*cache_).records.size(), 2u);
}

TEST_F(TrackingTest, MissingPendingFileStillCommitsTheRecord) {
  PendingMap m;
  // No pending file is written. A source that is gone counts as moved, so the record commits all
  // the same. ExpectConsistent is not used here, as it would look for the file.
  m["ns"]["k"] = PendingEntry{PendingAction::kCommit, Record(1, 0, 3)};
  Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m));
  EXPECT_EQ(ReadState(*cache_).records.size(), 1u);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(TrackingTest, WeirdCounterIsCountedAsZeroThenOverwritten) {
  // The unreadable counter counts as 0, so the 3 bytes of the next commit give "3". The old text
  // is logged once, then overwritten.
  ASSERT_TRUE(Peer::Db(*cache_).Update([](cairn::Tx& tx) { return tx.Bucket("meta")->Put("bytes_in_cache", "abc"); }));
  Commit("ns", "k", Record(1, 0, 3), "abc");
  EXPECT_EQ(ReadState(*cache_).bytes, "3");
  EXPECT_EQ(CountLogLines("weird value in meta bucket for bytes_in_cache key"), 1);
  EXPECT_EQ(CountLogLines(R"("value":"abc")"), 1);
}

TEST_F(TrackingTest, CountersOutOfRangeCountAsTheLimit) {
  // The stored number has 20 digits while INT64_MAX has 19, so the read stops at INT64_MAX instead
  // of failing or wrapping. A counter that is missing reads as 0.
  ASSERT_TRUE(Peer::Db(*cache_).Update(
      [](cairn::Tx& tx) { return tx.Bucket("meta")->Put("bytes_in_cache", "99999999999999999999"); }));
  ASSERT_TRUE(Peer::Db(*cache_).View([&](cairn::Tx& tx) -> merrors::Status {
    auto v = Peer::TrackingOf(*cache_).cairnGetMetaInt64(tx, "bytes_in_cache");
    EXPECT_EQ(*v, INT64_MAX);
    auto missing = Peer::TrackingOf(*cache_).cairnGetMetaInt64(tx, "items_in_cache");
    EXPECT_EQ(*missing, 0);
    return {};
  }));
}

TEST_F(TrackingTest, KeysReachThePutForwarderOnlyAfterCommit) {
  // A batch whose files cannot be made durable is rolled back; its files go
  // back into the pending layer, its entries come back for a retry, and no
  // peer hears of them.
  Commit("ns", "old", Record(1, 0, 3), "old");
  ASSERT_EQ(DrainCommitted().size(), 1u);
  std::vector<std::string> synced;
  Peer::SyncCommitted(*cache_) = [&](const std::vector<std::string>& files,
                                     const std::vector<std::string>&) -> merrors::Status {
    for (const auto& f : files) {
      EXPECT_TRUE(Exists(f)) << f;  // moved before the records commit
      synced.push_back(f);
    }
    // EIO counts as a passing error that may come from a full disk, so the entries return for a
    // retry and the outcome asks for space to be freed.
    return merrors::Fail(merrors::Error::Os("fdatasync", "injected sync failure", EIO));
  };
  WritePending("ns", "new", "new");
  WritePending("ns", "old", "older");
  PendingMap m;
  m["ns"]["new"] = PendingEntry{PendingAction::kCommit, Record(2, 0, 3)};
  m["ns"]["old"] = PendingEntry{PendingAction::kCommit, Record(2, 0, 5)};
  BatchOutcome out = Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m));
  // Two names mean that one sync call covered both files and that the batch did not try again by
  // itself, which would have added two more.
  EXPECT_EQ(synced.size(), 2u);
  EXPECT_TRUE(DrainCommitted().empty());
  EXPECT_EQ(CountLogLines("error in cairnCommitPending"), 1);
  EXPECT_EQ(CountLogLines("injected sync failure"), 2);
  ASSERT_EQ(out.retry["ns"].size(), 2u);
  EXPECT_GT(out.spaceWanted, 0u);
  EXPECT_EQ(ReadFile(Peer::PathsOf(*cache_).pendingPath("ns", "new")).value_or(""), "new");
  EXPECT_EQ(ReadFile(Peer::PathsOf(*cache_).pendingPath("ns", "old")).value_or(""), "older");
  // The replaced item's record is the old one, its file is the new one
  // waiting in the pending layer: the retry puts them together.
  EXPECT_FALSE(Exists(Peer::PathsOf(*cache_).committedPath("ns", "old")));
  // The sync must succeed before the retry runs. No file is written again: the retry relies on the
  // failed batch having moved both back into the pending layer.
  Peer::SyncCommitted(*cache_) = [](const auto&, const auto&) { return merrors::Status{}; };
  EXPECT_FALSE(Peer::TrackingOf(*cache_).cairnCommitPending(std::move(out.retry)).Failed());
  EXPECT_EQ(DrainCommitted().size(), 2u);
  ExpectConsistent(*cache_, dir_, {{cacheKey("ns", "new"), Record(2, 0, 3)}, {cacheKey("ns", "old"), Record(2, 0, 5)}},
                   {{cacheKey("ns", "new"), "new"}, {cacheKey("ns", "old"), "older"}});
}

TEST_F(TrackingTest, EntryFailingAfterItsFirstChangeRollsTheBatchBack) {
  // A damaged database: the cache key of ns/bad names a nested bucket, so
  // writing the record fails after the file has moved.
  ASSERT_TRUE(Peer::Db(*cache_).Update([](cairn::Tx& tx) -> merrors::Status {
    auto b = tx.Bucket("cache")->CreateBucket("ns\0bad"s);
    if (!b) return merrors::Fail(b.error());
    return {};
  }));
  // Committed beforehand, so the batch below replaces an existing record; the rollback must keep
  // that record while the newer file waits for the retry.
  Commit("ns", "kept", Record(1, 0, 4), "kept");
  ASSERT_EQ(DrainCommitted().size(), 1u);
  WritePending("ns", "good", "good");
  WritePending("ns", "bad", "bad");
  WritePending("ns", "kept", "newer");
  PendingMap m;
  m["ns"]["good"] = PendingEntry{PendingAction::kCommit, Record(2, 0, 4)};
  m["ns"]["bad"] = PendingEntry{PendingAction::kCommit, Record(2, 0, 3)};
  m["ns"]["kept"] = PendingEntry{PendingAction::kCommit, Record(2, 0, 5)};
  BatchOutcome out = Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m));
  EXPECT_TRUE(DrainCommitted().empty());
  EXPECT_EQ(CountLogLines("error from cairnCommitTx in cairnCommitPending"), 1);
  EXPECT_EQ(CountLogLines("error in cairnCommitPending"), 1);
  // The entry that poisoned the batch is dropped; the others come back,
  // their files in the pending layer.
  EXPECT_EQ(out.retry["ns"].size(), 2u);
  // If this entry came back, each retry would fail at the same point and roll the good entries
  // back with it.
  EXPECT_EQ(out.retry["ns"].count("bad"), 0u);
  EXPECT_FALSE(Exists(Peer::PathsOf(*cache_).pendingPath("ns", "bad")));
  EXPECT_FALSE(Exists(Peer::PathsOf(*cache_).committedPath("ns", "bad")));
  // The nested bucket has to go before the consistency check, because ReadState decodes every
  // entry of "cache" as a record.
  ASSERT_TRUE(Peer::Db(*cache_).Update([](cairn::Tx& tx) { return tx.Bucket("cache")->DeleteBucket("ns\0bad"s); }));
  EXPECT_FALSE(Peer::TrackingOf(*cache_).cairnCommitPending(std::move(out.retry)).Failed());
  ExpectConsistent(*cache_, dir_,
                   {{cacheKey("ns", "good"), Record(2, 0, 4)}, {cacheKey("ns", "kept"), Record(2, 0, 5)}},
                   {{cacheKey("ns", "good"), "good"}, {cacheKey("ns", "kept"), "newer"}});
}

TEST_F(TrackingTest, RecordsCommitOnlyOnceTheSyncOfTheirFilesHasReturned) {
  // The sync runs beside the engine's page writes; the commit point waits
  // for it, however long it takes.
  mchan::Event entered;
  // The first event tells the test that the sync has begun; the second holds the sync until the
  // test has looked at the database. Both outlive the callback because the batch thread is joined
  // before the test ends.
  mchan::Event release;
  Peer::SyncCommitted(*cache_) = [&](const std::vector<std::string>& files,
                                     const std::vector<std::string>&) -> merrors::Status {
    for (const auto& f : files) EXPECT_TRUE(Exists(f)) << f;
    entered.Set();
    release.Wait();
    return {};
  };
  WritePending("ns", "k", "abc");
  PendingMap m;
  m["ns"]["k"] = PendingEntry{PendingAction::kCommit, Record(1, 0, 3)};
  std::thread batch([&] { EXPECT_FALSE(Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m)).Failed()); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));
  // Gives the engine time to reach its commit point. If it did not wait for the sync, the record
  // would probably be visible by now; a correct run passes however long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This read runs beside the open write transaction and sees only committed state, so the item
  // must still be absent, and its key not yet offered.
  auto before = Peer::CairnEntry(*cache_, "ns", "k");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());
  EXPECT_TRUE(DrainCommitted().empty());
  release.Set();
  // The commit finishes on the other thread, so the record and the offered key can be expected
  // only after the join.
  batch.join();
  auto after = Peer::CairnEntry(*cache_, "ns", "k");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
  EXPECT_EQ(DrainCommitted().size(), 1u);
}

TEST_F(TrackingTest, BatchSyncsMovedFilesAndTheirDirectories) {
  std::vector<std::string> files, dirs;
  Peer::SyncCommitted(*cache_) = [&](const std::vector<std::string>& f, const std::vector<std::string>& d) {
    files = f;
    dirs = d;
    return merrors::Status{};
  };
  Commit("ns", "k", Record(1, 0, 3), "abc");
  const std::string path = Peer::PathsOf(*cache_).committedPath("ns", "k");
  // The sync is given the path in the committed layer, where the file lies after its move, and not
  // the pending path.
  EXPECT_EQ(files, std::vector<std::string>{path});
  // A new directory chain: every new level up to the layer.
  std::set<std::string> d(dirs.begin(), dirs.end());
  // The file's own directory and the layer's root must both be synced; otherwise a crash could
  // lose the new directory entries that lead to the file.
  EXPECT_TRUE(d.count(std::filesystem::path(path).parent_path().string()));
  EXPECT_TRUE(d.count(dir_ + "/cachedb"));
  // Accesses move no file and sync nothing.
  files.clear();
  DBEntry a;
  a.Access = T(9);
  Apply("ns", "k", PendingAction::kAccess, a);
  EXPECT_TRUE(files.empty());
}

TEST_F(TrackingTest, FailingFileRemovalKeepsRecordAndFile) {
  Commit("ns", "k", Record(1, 0, 3), "abc");
  // Replaced after the set-up commit. The file is removed before the record, so an error at this
  // point must leave record, index keys, counters and file as they were.
  Peer::OpsOf(*cache_).osRemove = [](const std::string& p) -> merrors::Status {
    return merrors::Fail(merrors::Error::Os("remove", p, EACCES));
  };
  DBEntry del;
  del.Rank = 255;
  Apply("ns", "k", PendingAction::kDelete, del);
  EXPECT_EQ(CountLogLines("error from cache.cairnDeleteTx in cairnCommitPending"), 1);
  ExpectConsistent(*cache_, dir_, {{cacheKey("ns", "k"), Record(1, 0, 3)}}, {{cacheKey("ns", "k"), "abc"}});
}

TEST_F(TrackingTest, MetaValues) {
  // A value stored as empty reads back just like one that was never stored: both give ErrNotExist.
  for (const char* key : {"absent", "empty"}) {
    if (std::string(key) == "empty") {
      ASSERT_TRUE(cache_->SetMeta(key, ""));
    }
    auto v = cache_->Meta(key);
    ASSERT_FALSE(v);
    EXPECT_TRUE(merrors::Is(v.error(), ErrNotExist));
  }
  // The NUL byte inside the value checks that values are kept by length and not cut at the first
  // zero byte.
  ASSERT_TRUE(cache_->SetMeta("marker", "bytes\0inside"s));
  EXPECT_EQ(*cache_->Meta("marker"), "bytes\0inside"s);

  nlohmann::json marker = {{"since", "2021-01-01T00:00:00Z"}, {"key", "k<1>"}};
  ASSERT_TRUE(cache_->SetMetaJSON("retriever", marker));
  nlohmann::json back;
  ASSERT_TRUE(cache_->MetaJSON("retriever", back));
  EXPECT_EQ(back, marker);
  ASSERT_TRUE(cache_->SetMeta("broken", "{"));
  EXPECT_FALSE(cache_->MetaJSON("broken", back));
  // The byte 0xff is not valid UTF-8, so the JSON library cannot serialize the string; this must
  // come back as a failed status, not as an exception.
  EXPECT_FALSE(cache_->SetMetaJSON("bad", nlohmann::json("\xff")));

  // Without its bucket, a read reports ErrNotExist as for any missing value, while a write fails
  // and does not create the bucket again.
  ASSERT_TRUE(Peer::Db(*cache_).Update([](cairn::Tx& tx) { return tx.DeleteBucket("meta"); }));
  auto gone = cache_->Meta("marker");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(merrors::Is(gone.error(), ErrNotExist));
  auto set = cache_->SetMeta("x", "y");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "no meta bucket");
}

TEST_F(TrackingTest, UpdateMetricsCopiesTheCounters) {
  Commit("ns", "a", Record(1, 0, 3), "abc");
  Commit("ns", "b", Record(1, 0, 2), "ab");
  Peer::TrackingOf(*cache_).cairnUpdateMetrics();
  // The gauges carry the sums from the counters: 3 + 2 = 5 bytes and 2 files.
  EXPECT_EQ(Peer::BytesStored(*cache_).Read(), 5);
  EXPECT_EQ(Peer::FilesStored(*cache_).Read(), 2);
}

TEST_F(TrackingTest, DeleteNamespaceInBatches) {
  // 2500 items of "ns" and a few of "ns1", which shares its prefix.
  PendingMap m;
  std::map<std::string, DBEntry> keep;
  std::map<std::string, std::string> keep_contents;
  for (int i = 0; i < 2500; ++i) {
    const std::string key = "k" + std::to_string(i);
    WritePending("ns", key, "v");
    m["ns"][key] = PendingEntry{PendingAction::kCommit, Record(i, 0, 1)};
  }
  for (int i = 0; i < 3; ++i) {
    // The keys k0 to k2 exist in both namespaces. Only the NUL after the namespace in a cache key
    // separates "ns" from "ns1", so a plain prefix match would delete these too.
    const std::string key = "k" + std::to_string(i);
    WritePending("ns1", key, "w");
    m["ns1"][key] = PendingEntry{PendingAction::kCommit, Record(i, 0, 1)};
    keep[cacheKey("ns1", key)] = Record(i, 0, 1);
    keep_contents[cacheKey("ns1", key)] = "w";
  }
  Peer::TrackingOf(*cache_).cairnCommitPending(std::move(m));
  ASSERT_EQ(ReadState(*cache_).records.size(), 2503u);

  // Taken after the ReadState above, which runs a read transaction of its own and would otherwise
  // be counted.
  const int64_t reads_before = Peer::Db(*cache_).Stats().TxN;
  ASSERT_TRUE(Peer::TrackingOf(*cache_).cairnDeleteNamespace("ns"));
  // Each batch takes one read transaction. The third finds 500 items, fewer than 1000, which ends
  // the loop without a fourth read.
  EXPECT_EQ(Peer::Db(*cache_).Stats().TxN - reads_before, 3);  // 1000, 1000, 500
  ExpectConsistent(*cache_, dir_, keep, keep_contents);
  EXPECT_FALSE(ReadState(*cache_).namespaces.count("ns"));

  // No items: one empty read, and a missing nested bucket is no error.
  const int64_t before_empty = Peer::Db(*cache_).Stats().TxN;
  ASSERT_TRUE(Peer::TrackingOf(*cache_).cairnDeleteNamespace("nothing"));
  EXPECT_EQ(Peer::Db(*cache_).Stats().TxN - before_empty, 1);
  ASSERT_TRUE(Peer::TrackingOf(*cache_).cairnDeleteNamespace(""));
}

TEST_F(TrackingTest, EntryLookup) {
  // An absent item is a successful result that holds no entry, which differs from the failed
  // result of a record that cannot be decoded, checked at the end.
  auto none = Peer::TrackingOf(*cache_).cairnEntry("ns", "k");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  Commit("ns", "k", Record(1, 4, 3), "abc");
  auto found = Peer::TrackingOf(*cache_).cairnEntry("ns", "k");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->Rank, 4);
  ASSERT_TRUE(Peer::Db(*cache_).Update([](cairn::Tx& tx) { return tx.Bucket("cache")->Put("ns\0bad"s, "junk"); }));
  EXPECT_FALSE(Peer::TrackingOf(*cache_).cairnEntry("ns", "bad"));
}

TEST_F(TrackingTest, UntrackableNamespacesAndKeysAreRefusedAtCreate) {
  struct Case {
    std::string ns, key, message;
  };
  // The last case counts 2 + 32768 = 32770 bytes, over the limit of 32738 for namespace and key
  // together.
  const Case cases[] = {
      {"", "k", "invalid namespace: empty"},
      {"n\0s"s, "k", "invalid namespace: contains a NUL byte"},
      {"ns", "k\0"s, "invalid key: contains a NUL byte"},
      {"ns", std::string(32768, 'k'), "invalid namespace and key: 2 and 32768 bytes long, at most 32738 together"},
  };
  for (const auto& c : cases) {
    auto f = cache_->Create(c.ns, c.key, T(1), mtime::Time(), 0, 0, 3, nullptr, nullptr, 0);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.message);
  }
  // The refusal comes before any file is made, so nothing is left in the pending layer.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/cachedbpending"));
  // The longest pair that fits is stored.
  auto ok = cache_->Create("ns", std::string(32736, 'k'), T(1), mtime::Time(), 0, 0, -1, nullptr, nullptr, 0);
  // Here 2 + 32736 = 32738 bytes, exactly the limit, so the limit itself is allowed.
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE((*ok)->Close());
  // The record is looked up only after the file is closed and the queued work has been committed.
  Peer::CommitPending(*cache_);
  auto e = Peer::TrackingOf(*cache_).cairnEntry("ns", std::string(32736, 'k'));
  ASSERT_TRUE(e && e->has_value());
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace spedra::mcache
