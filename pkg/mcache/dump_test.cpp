/*
 * Checks both output streams and the status of CairnDump against databases filled through the
 * store or directly through the engine. Since the dump needs the file's lock, a test first closes
 * its store with Cleanup, then edits the file through WithEngine if it wants damage the store
 * would not write, and dumps last. One test leaves the store open on purpose to see the lock time
 * out.
 */
#include "pkg/mcache/dump.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/store_fixture_test.h"
#include "pkg/mcache/test_util_test.h"

namespace spedra::mcache {
namespace {

using namespace std::string_literals;

class DumpTest : public StoreFixture {
 protected:
  // Index times are printed in the local zone, so the expected texts hold only with the zone
  // pinned.
  ScopedTZ tz_{"UTC0"};

  std::string DbPath() const { return dir_ + "/cachedb/cairn.db"; }

  // Runs the dump; returns (stdout, stderr, status).
  std::tuple<std::string, std::string, merrors::Status> Dump(const std::string& path) {
    // Both texts are returned on failure too, which lets tests check how far a dump got.
    std::ostringstream out, err;
    auto st = CairnDump(path, out, err);
    return {out.str(), err.str(), st};
  }

  // Call it only while the store is closed. It closes its own handle before returning, as a
  // following Dump could not get the lock otherwise. A failed ASSERT leaves only this helper, not
  // the calling test.
  void WithEngine(const std::function<merrors::Status(cairn::Tx&)>& fn) {
    auto db = cairn::Open(DbPath(), 0664);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update(fn));
    ASSERT_TRUE((*db)->Close());
  }
};

// A store without items has no rows in the meta bucket either, and no namespace heading under the
// creation buckets.
constexpr const char* kEmptyDump =
    "-=[ Meta Bucket ]=-\n"
    "\n-=[ Cache Bucket ]=-\n"
    "\n-=[ Expiration Bucket ]=-\n"
    "\n-=[ Eviction Bucket ]=-\n"
    "\n-=[ Creation Buckets ]=-\n";

TEST_F(DumpTest, GoldenDumpOfASmallDatabase) {
  auto c = OpenStore();
  // Commits a batch of one straight to the tracking layer, so that the test picks every field of
  // the record. The pending file is written first, with as many bytes as the record's Size says.
  auto commit = [&](std::string_view ns, std::string_view key, const DBEntry& e) {
    WritePending(ns, key, std::string(static_cast<size_t>(e.Size), 'x'));
    PendingMap m;
    m[std::string(ns)][std::string(key)] = PendingEntry{PendingAction::kCommit, e};
    Peer::TrackingOf(*c).cairnCommitPending(std::move(m));
  };
  DBEntry k1;
  k1.Creation = mtime::Date(2021, 1, 1, 0, 0, 0, 0, mtime::Zone::kUTC);
  // The half second is there to be cut: the dump shows 00:00:01.
  k1.Access = mtime::Date(2021, 1, 1, 0, 0, 1, 500000000, mtime::Zone::kUTC);
  k1.Rank = 1;
  k1.Size = 1000;
  // Printed in decimal, as 81985529216486895.
  k1.BlobHash = 0x0123456789ABCDEFull;
  commit("ns1", "k1", k1);
  DBEntry k2;
  // Shown in the zone stored with it.
  k2.Creation = mtime::Date(2021, 1, 2, 3, 4, 5, 0, mtime::Zone::kUTC).InFixedZone(7200);
  // The copy keeps the two-hour offset, so the cache section shows 05:04:05 for both times, while
  // the eviction and creation keys show the same instant as 03:04:05.
  k2.Access = k2.Creation;
  k2.Expiration = mtime::Date(2030, 6, 1, 0, 0, 0, 0, mtime::Zone::kUTC);
  k2.Retention = 2;
  k2.Size = 5;
  commit("ns1", "k2", k2);
  DBEntry k3;
  k3.Creation = mtime::Date(2020, 5, 5, 5, 5, 5, 0, mtime::Zone::kUTC);
  k3.Access = k3.Creation;
  k3.Rank = 3;
  k3.Size = 3;
  k3.BlobHash = 7;
  // The quote and the control byte must come out escaped. The quote also sorts before "s", which
  // puts this namespace ahead of "ns1".
  commit("n\"s2", "key\x01", k3);
  ASSERT_TRUE(c->SetMeta("retriever", R"({"a":1})"));
  ASSERT_TRUE(c->Cleanup());

  auto [out, err, st] = Dump(DbPath());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(err, "");
  // The byte counter is 1000 + 5 + 3 = 1008. Only k2 expires, so it alone has an expiration row.
  // Eviction rows follow retention, then rank, then time: k1 with rank 1 precedes the "n\"s2" item
  // with rank 3, although that one was accessed earlier.
  EXPECT_EQ(out,
            "-=[ Meta Bucket ]=-\n"
            "\"bytes_in_cache\" \"1008\"\n"
            "\"items_in_cache\" \"3\"\n"
            "\"retriever\" \"{\\\"a\\\":1}\"\n"
            "\n-=[ Cache Bucket ]=-\n"
            "\"n\\\"s2\" \"key\\x01\" {2020-05-05T05:05:05 0001-01-01T00:00:00 2020-05-05T05:05:05 0 3 3 7}\n"
            "\"ns1\" \"k1\" {2021-01-01T00:00:00 0001-01-01T00:00:00 2021-01-01T00:00:01 0 1 1000 81985529216486895}\n"
            "\"ns1\" \"k2\" {2021-01-02T05:04:05 2030-06-01T00:00:00 2021-01-02T05:04:05 2 0 5 0}\n"
            "\n-=[ Expiration Bucket ]=-\n"
            "2030-06-01T00:00:00 \"ns1\" \"k2\"\n"
            "\n-=[ Eviction Bucket ]=-\n"
            "0 1 2021-01-01T00:00:01 \"ns1\" \"k1\"\n"
            "0 3 2020-05-05T05:05:05 \"n\\\"s2\" \"key\\x01\"\n"
            "2 0 2021-01-02T03:04:05 \"ns1\" \"k2\"\n"
            "\n-=[ Creation Buckets ]=-\n"
            "\n-=[ Creation Bucket: Namespace: \"n\\\"s2\" ]=-\n"
            "2020-05-05T05:05:05 \"key\\x01\"\n"
            "\n-=[ Creation Bucket: Namespace: \"ns1\" ]=-\n"
            "2021-01-01T00:00:00 \"k1\"\n"
            "2021-01-02T03:04:05 \"k2\"\n");
}

TEST_F(DumpTest, EmptyDatabasePrintsTheHeadings) {
  ASSERT_TRUE(OpenStore()->Cleanup());
  auto [out, err, st] = Dump(DbPath());
  ASSERT_TRUE(st);
  EXPECT_EQ(out, kEmptyDump);
  EXPECT_EQ(err, "");
}

TEST_F(DumpTest, MalformedKeysGoToTheErrorStream) {
  ASSERT_TRUE(OpenStore()->Cleanup());
  DBEntry e;
  const std::string value = *EncodeDbEntry(e);
  WithEngine([&](cairn::Tx& tx) -> merrors::Status {
    // Neither key has exactly two parts, so both are reported before their values would be
    // decoded.
    auto* cache = tx.Bucket("cache");
    (void)cache->Put("noseparator", value);
    (void)cache->Put("a\0b\0c"s, value);
    // "abc" reads as 0 and the twenty nines are clamped to the largest int64, which gives the rows
    // for 1970 and 2262. "short" has one part and gets no row.
    auto* exp = tx.Bucket("expiration");
    (void)exp->Put("abc\0ns\0k"s, "");
    (void)exp->Put("99999999999999999999\0ns\0big"s, "");
    (void)exp->Put("short"s, "");
    // The first key is split into two literals because a "\0" directly followed by digits would be
    // read as one longer octal escape. Its rank "xx" is reported and printed as 0.
    auto* ev = tx.Bucket("eviction");
    (void)ev->Put(
        "000\0xx\0"
        "0000000000000000001\0ns\0k"s,
        "");
    (void)ev->Put("only\0two"s, "");
    // The plain value is skipped without a line in either stream.
    auto* cr = tx.Bucket("creation");
    (void)cr->Put("plain", "value");
    auto nested = cr->CreateBucket("ns");
    (void)(*nested)->Put("nonul", "");
    (void)(*nested)->Put("t\0k"s, "");
    return {};
  });
  auto [out, err, st] = Dump(DbPath());
  ASSERT_TRUE(st) << st.error().Message();
  // Within a bucket the lines follow key order, not the order of the puts above.
  EXPECT_EQ(err,
            "weird key in cache bucket: \"a\\x00b\\x00c\"\n"
            "weird key in cache bucket: \"noseparator\"\n"
            "weird time in expiration bucket: \"99999999999999999999\"\n"
            "weird time in expiration bucket: \"abc\"\n"
            "weird key in expiration bucket: \"short\"\n"
            "weird rank in eviction bucket: \"xx\"\n"
            "weird key in eviction bucket: \"only\\x00two\"\n"
            "weird key in creation bucket: \"nonul\"\n"
            "weird time in creation bucket: \"t\"\n");
  EXPECT_EQ(out,
            "-=[ Meta Bucket ]=-\n"
            "\n-=[ Cache Bucket ]=-\n"
            "\n-=[ Expiration Bucket ]=-\n"
            "2262-04-11T23:47:16 \"ns\" \"big\"\n"
            "1970-01-01T00:00:00 \"ns\" \"k\"\n"
            "\n-=[ Eviction Bucket ]=-\n"
            "0 0 1970-01-01T00:00:00 \"ns\" \"k\"\n"
            "\n-=[ Creation Buckets ]=-\n"
            "\n-=[ Creation Bucket: Namespace: \"ns\" ]=-\n"
            "1970-01-01T00:00:00 \"k\"\n");
}

// The damage adds up from step to step, so each new fault has to sit in an earlier section than
// the last one: expiration, then cache, then meta. In another order the older fault would end the
// dump first and hide the new one.
TEST_F(DumpTest, MissingBucketsAndBadRecordsEndTheDump) {
  ASSERT_TRUE(OpenStore()->Cleanup());
  WithEngine([](cairn::Tx& tx) { return tx.DeleteBucket("expiration"); });
  {
    auto [out, err, st] = Dump(DbPath());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no expiration bucket");
    EXPECT_EQ(out, "-=[ Meta Bucket ]=-\n\n-=[ Cache Bucket ]=-\n\n-=[ Expiration Bucket ]=-\n");
  }
  // The key has its two parts, so the dump gets as far as decoding the value.
  WithEngine([](cairn::Tx& tx) { return tx.Bucket("cache")->Put("ns\0k"s, "garbage"); });
  {
    auto [out, err, st] = Dump(DbPath());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("decoding tracking record"), std::string::npos);
  }
  WithEngine([](cairn::Tx& tx) { return tx.DeleteBucket("meta"); });
  {
    auto [out, err, st] = Dump(DbPath());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no meta bucket");
    EXPECT_EQ(out, "-=[ Meta Bucket ]=-\n");
  }
}

TEST_F(DumpTest, MissingFileIsCreatedEmptyAndLacksTheMetaBucket) {
  const std::string path = dir_ + "/nothing.db";
  auto [out, err, st] = Dump(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no meta bucket");
  EXPECT_EQ(out, "-=[ Meta Bucket ]=-\n");
  EXPECT_EQ(err, "");
  ASSERT_TRUE(Exists(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_GT(info.st_size, 0);
  // The new file is a database of its own: a second dump opens it the same way.
  auto [out2, err2, st2] = Dump(path);
  // The first dump left a database without buckets, and dumping adds none, so the result is the
  // same.
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "no meta bucket");
}

TEST_F(DumpTest, DatabaseInUseTimesOut) {
  // The fixture keeps the store open although the returned pointer is dropped here.
  OpenStore();
  auto [out, err, st] = Dump(DbPath());
  ASSERT_FALSE(st);
  EXPECT_TRUE(merrors::Is(st.error(), cairn::ErrTimeout)) << st.error().Message();
  // Opening fails before the first heading is printed.
  EXPECT_EQ(out, "");
}

TEST_F(DumpTest, FileThatIsNoDatabase) {
  WriteFile(dir_ + "/junk.db", std::string(8192, 'j'));
  auto [out, err, st] = Dump(dir_ + "/junk.db");
  EXPECT_FALSE(st);
  // No heading either, so the file is refused before any section starts.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace spedra::mcache
