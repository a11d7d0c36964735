#include "internal/pbservice/piece_checksums.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace spedra::pbservice {
namespace {

StoredFileIdentity File(ino_t inode) {
  StoredFileIdentity f;
  f.device = 1;
  f.inode = inode;
  f.size = 3 * 65536;
  f.modifiedNs = 100;
  f.changedNs = 200;
  f.blobHash = 7;
  return f;
}

// Every part of the identity tells files apart: a file differing in any of
// them finds nothing.
TEST(PieceChecksums, FoundOnlyUnderTheWholeIdentity) {
  PieceChecksums kept(100);
  kept.Keep(File(5), {1, 2, 3});
  auto found = kept.Find(File(5));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (std::vector<uint32_t>{1, 2, 3}));

  std::vector<StoredFileIdentity> others(6, File(5));
  others[0].device = 2;
  others[1].inode = 6;
  others[2].size += 1;
  others[3].modifiedNs += 1;
  others[4].changedNs += 1;
  others[5].blobHash = 8;
  for (size_t i = 0; i < others.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept.Find(others[i]), nullptr);
  }
}

// The budget bounds the checksums kept in all; the entry used longest ago
// goes first, and an entry larger than the budget is never kept.
TEST(PieceChecksums, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  PieceChecksums kept(6);
  kept.Keep(File(1), {1, 1});
  kept.Keep(File(2), {2, 2});
  kept.Keep(File(3), {3, 3});
  ASSERT_NE(kept.Find(File(1)), nullptr);  // now the most recently used
  kept.Keep(File(4), {4, 4});
  EXPECT_NE(kept.Find(File(1)), nullptr);
  EXPECT_EQ(kept.Find(File(2)), nullptr);
  EXPECT_NE(kept.Find(File(3)), nullptr);
  EXPECT_NE(kept.Find(File(4)), nullptr);

  kept.Keep(File(9), std::vector<uint32_t>(7, 9));
  EXPECT_EQ(kept.Find(File(9)), nullptr);
  EXPECT_NE(kept.Find(File(4)), nullptr);
}

// A file's identity is its device, inode, size and times; another file
// has another.
TEST(PieceChecksums, IdentityOfAnOpenFile) {
  char a[] = "/tmp/piece_checksums.XXXXXX";
  char b[] = "/tmp/piece_checksums.XXXXXX";
  const int fa = ::mkstemp(a);
  const int fb = ::mkstemp(b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  ASSERT_EQ(::write(fa, "abc", 3), 3);
  auto ia = IdentityOf(fa, 9);
  auto ib = IdentityOf(fb, 9);
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(ia->size, 3);
  EXPECT_EQ(ia->blobHash, 9u);
  EXPECT_NE(*ia, *ib);
  EXPECT_EQ(IdentityOf(fa, 9), ia);
  EXPECT_FALSE(IdentityOf(-1, 9));
  ::close(fa);
  ::close(fb);
  ::unlink(a);
  ::unlink(b);
}

}  // namespace
}  // namespace spedra::pbservice
