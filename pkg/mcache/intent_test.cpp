#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"

namespace spedra::mcache {
namespace {

class IntentTest : public StoreFixture {};

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A crash in the middle of a batch leaves the keys it touched in the log;
// the next start keeps exactly the items whose record and file agree.
TEST_F(IntentTest, StartRepairsTheItemsOfAnInterruptedBatch) {
  auto c = OpenStore();
  for (const char* k : {"replaced", "fine", "unlisted"}) ASSERT_TRUE(PutItem(*c, "ns", k, "twelve bytes"));
  ASSERT_TRUE(PutItem(*c, "ns", "gone", "x"));
  Peer::CommitPending(*c);
  const std::string replaced = Peer::PathsOf(*c).committedPath("ns", "replaced");
  const std::string gone = Peer::PathsOf(*c).committedPath("ns", "gone");
  const std::string orphan = Peer::PathsOf(*c).committedPath("ns", "orphan");
  const std::string unlisted = Peer::PathsOf(*c).committedPath("ns", "unlisted");
  ASSERT_TRUE(c->Cleanup());
  cache_.reset();
  c.reset();

  WriteFile(replaced, "other bytes!");  // same size, other content
  std::filesystem::remove(gone);
  WriteFile(orphan, "no record");
  {
    std::ofstream log(dir_ + "/cachedb.intent", std::ios::binary);
    for (const char* k : {"replaced", "fine", "gone", "orphan"}) log << Hex(cacheKey("ns", k)) << "\n";
  }
  c = OpenStore();
  EXPECT_FALSE(Record(*c, "ns", "replaced"));
  EXPECT_FALSE(Exists(replaced));
  EXPECT_FALSE(Record(*c, "ns", "gone"));
  EXPECT_FALSE(Exists(orphan));
  EXPECT_TRUE(Record(*c, "ns", "fine"));
  EXPECT_TRUE(Record(*c, "ns", "unlisted"));
  EXPECT_TRUE(Exists(unlisted));
  EXPECT_EQ(CountLogLines("dropped items that an interrupted batch left inconsistent"), 1);
  EXPECT_EQ(ExpectStoreInvariants(*c), 2);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/cachedb.intent"), 0u);
}

// A logged write names the record it was about to give its item: the
// start rolls the item forward when the committed file, or the file left in
// the pending layer, is that version, keeps the old record when the file
// is still the old version, and drops the item only when it is neither.
TEST_F(IntentTest, StartRollsLoggedWritesForwardOrKeepsTheOldVersion) {
  auto c = OpenStore();
  const char* keys[] = {"moved", "pending", "kept", "neither"};
  for (const char* k : keys) ASSERT_TRUE(PutItem(*c, "ns", k, "old version"));
  ASSERT_TRUE(Peer::CommitPending(*c));
  std::map<std::string, DBEntry> next;
  for (const char* k : keys) {
    DBEntry e = *Record(*c, "ns", k);
    e.Creation = e.Creation.Add(mtime::Second);
    e.Size = 11;
    e.BlobHash = BlobHashOf("new version");
    next[k] = e;
  }
  auto committed = [&](const char* k) { return Peer::PathsOf(*c).committedPath("ns", k); };
  const std::string moved = committed("moved");
  const std::string neither = committed("neither");
  const std::string pending = Peer::PathsOf(*c).pendingPath("ns", "pending");
  ASSERT_TRUE(c->Cleanup());
  cache_.reset();
  c.reset();

  // Where the crash left each item's files.
  WriteFile(moved, "new version");
  WriteFile(pending, "new version");
  WriteFile(neither, "bad version");
  {
    std::ofstream log(dir_ + "/cachedb.intent", std::ios::binary);
    for (const char* k : keys) log << Hex(cacheKey("ns", k)) << " " << Hex(*EncodeDbEntry(next[k])) << "\n";
  }
  c = OpenStore();
  for (const char* k : {"moved", "pending"}) {
    SCOPED_TRACE(k);
    auto rec = Record(*c, "ns", k);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->BlobHash, BlobHashOf("new version"));
    EXPECT_EQ(GetItem(*c, "ns", k).value_or(""), "new version");
  }
  EXPECT_EQ(Record(*c, "ns", "kept")->BlobHash, BlobHashOf("old version"));
  EXPECT_EQ(GetItem(*c, "ns", "kept").value_or(""), "old version");
  EXPECT_FALSE(Record(*c, "ns", "neither"));
  EXPECT_FALSE(Exists(neither));
  EXPECT_EQ(CountLogLines("completed the writes of an interrupted batch"), 1);
  EXPECT_EQ(CountLogLines("dropped items that an interrupted batch left inconsistent"), 1);
  EXPECT_EQ(ExpectStoreInvariants(*c), 3);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/cachedb.intent"), 0u);
}

TEST_F(IntentTest, LogIsEmptyBetweenBatches) {
  auto c = OpenStore();
  ASSERT_TRUE(PutItem(*c, "ns", "k", "v"));
  Peer::CommitPending(*c);
  ASSERT_TRUE(c->Delete("ns", "k", 0));
  Peer::CommitPending(*c);
  ASSERT_TRUE(c->DeleteNamespace("ns"));
  Peer::WorkerOf(*c).standardEvict(100, true);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/cachedb.intent"), 0u);
}

}  // namespace
}  // namespace spedra::mcache
