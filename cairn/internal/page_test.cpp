// Page format, meta records, id-list merging and the free-page list.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cairn/internal/db_impl.h"
#include "cairn/internal/freelist.h"
#include "cairn/internal/page.h"
#include "cairn/testutil_test.h"

namespace spedra::cairn {
namespace {

using testing::TempDir;

// Stores the low width bytes of v, lowest first, by shifting. It avoids the Put accessors so that
// the expected image doesn't depend on the code under test.
void LE(std::vector<uint8_t>& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A file that can't be opened gives an empty string, which the caller's size check then catches.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PageFormat, NewFileIsByteForByteTheDocumentedLayout) {
  // Built by hand: four 4096-byte pages, everything zero except the fields
  // listed below.
  std::vector<uint8_t> want(16384, 0);
  // The two records differ only in their txid, 0 and 1, which is enough to give unrelated sums.
  const uint64_t sums[2] = {0x07516E114689FDEEull, 0x264C351A5179480Full};
  for (int m = 0; m < 2; ++m) {
    // Offsets below are from the page start, so a record field sits 16 bytes further than in
    // Meta::Encode: root is at 16 + 16 = 32. The record's flags (p + 28) and the bucket sequence
    // (p + 40) are expected to be zero.
    size_t p = 4096 * m;
    LE(want, p + 0, m, 8);            // id
    LE(want, p + 8, 0x04, 2);         // meta flag
    LE(want, p + 16, 0xED0CDAED, 4);  // magic
    LE(want, p + 20, 2, 4);           // version
    LE(want, p + 24, 4096, 4);        // page size
    LE(want, p + 32, 3, 8);           // root
    LE(want, p + 48, 2, 8);           // free list
    LE(want, p + 56, 4, 8);           // high-water mark
    LE(want, p + 64, m, 8);           // txid
    LE(want, p + 72, sums[m], 8);     // checksum
  }
  // Page 2 starts at 2 × 4096 = 8192 and page 3 at 12288. Each gets just an id and, 8 bytes on,
  // its flags; a zero count makes the free list and the root leaf empty.
  LE(want, 8192, 2, 8);
  LE(want, 8200, 0x10, 2);
  LE(want, 12288, 3, 8);
  LE(want, 12296, 0x02, 2);
  // Checks the LE helper itself: the magic 0xED0CDAED must come out lowest byte first.
  EXPECT_EQ(want[16], 0xed);
  EXPECT_EQ(want[17], 0xda);
  EXPECT_EQ(want[18], 0x0c);
  EXPECT_EQ(want[19], 0xed);

  TempDir dir;
  Options o;
  o.PageSize = 4096;
  auto db = testing::MustOpen(dir.File("new.db"), &o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    EXPECT_EQ(tx.ID(), 1);  // meta 1 is current
    EXPECT_EQ(tx.Size(), 16384);
    return {};
  }));
  ASSERT_TRUE(db->Close());
  std::string got = ReadFile(dir.File("new.db"));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(got[i]), want[i]) << "byte " << i;
  }
}

TEST(PageFormat, ChecksumOfTheDocumentedRecord) {
  // The first 56 bytes of meta page 0's record, without its checksum. Bytes 8 to 11 (0, 0x10, 0,
  // 0) are the page size 4096.
  const uint8_t rec[56] = {0xed, 0xda, 0x0c, 0xed, 2, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 3, 0, 0,
                           0,    0,    0,    0,    0, 0, 0, 0, 0, 0,    0, 0, 0, 2, 0, 0, 0, 0, 0,
                           0,    0,    4,    0,    0, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Fnv1a64(rec, sizeof rec), 0x07516E114689FDEEull);
  // The image is a temporary that dies at the end of this statement; that is fine because Decode
  // returns plain values, not views. The + 16 skips the page header.
  Meta m = Meta::Decode(NewFileImage(4096).data() + 16);
  EXPECT_EQ(m.Sum64(), 0x07516E114689FDEEull);
  EXPECT_EQ(m.checksum, m.Sum64());
}

TEST(PageFormat, ValidateChecksInOrder) {
  Meta good = Meta::Decode(NewFileImage(4096).data() + 16);
  EXPECT_TRUE(good.Validate());

  // Each of the first two cases breaks two checks at once, so the error returned shows which check
  // runs first.
  Meta m = good;
  m.magic = 1;
  m.version = 9;
  EXPECT_TRUE(merrors::Is(m.Validate().error(), ErrInvalid));
  m = good;
  m.version = 3;
  m.checksum = 1;
  EXPECT_TRUE(merrors::Is(m.Validate().error(), ErrVersionMismatch));
  m = good;
  // Changing a summed field while keeping the stored checksum makes the two disagree.
  m.pgid = 99;
  EXPECT_EQ(m.Validate().error().Message(), "checksum error");
  // A stored zero passes whatever the rest holds.
  m.checksum = 0;
  EXPECT_TRUE(m.Validate());
}

TEST(PageFormat, KindNames) {
  // 0x03 sets two kind bits and shows that branch is tested before leaf. 0x0100 shows that two hex
  // digits are a minimum, not a limit.
  struct Case {
    uint16_t flags;
    const char* name;
  } cases[] = {{0x01, "branch"},   {0x03, "branch"},      {0x02, "leaf"},           {0x04, "meta"},
               {0x10, "freelist"}, {0x20, "unknown<20>"}, {0x0100, "unknown<100>"}, {0x00, "unknown<00>"}};
  for (const auto& c : cases) EXPECT_EQ(PageTypeName(c.flags), c.name) << c.flags;
}

TEST(PageFormat, MergeKeepsEqualIds) {
  EXPECT_EQ(Merge({3, 5}, {4, 5}), (std::vector<Pgid>{3, 4, 5, 5}));
  EXPECT_EQ(Merge({}, {1, 2}), (std::vector<Pgid>{1, 2}));
  EXPECT_EQ(Merge({7}, {}), (std::vector<Pgid>{7}));
  EXPECT_EQ(Merge({1, 2, 9, 10}, {3, 4, 11}), (std::vector<Pgid>{1, 2, 3, 4, 9, 10, 11}));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Room for two ids where three are needed; the length check must abort before anything is
  // copied.
  std::vector<Pgid> dst(2);
  const Pgid a[] = {1, 2}, b[] = {3};
  EXPECT_DEATH(MergePgids(dst.data(), dst.size(), a, 2, b, 1), "mergepgids bad len 2 < 2 \\+ 1");
}

TEST(PageFormat, ElementsOutsideThePageAreRefused) {
  std::vector<uint8_t> p(4096, 0);
  SetPageId(p.data(), 7);
  SetPageFlags(p.data(), leafPageFlag);
  SetPageCount(p.data(), 1);
  // pos counts from the element's own header at byte 16, so 16 puts the key at byte 32, right
  // behind this single header.
  Put32(p.data() + 16 + 4, 16);     // pos
  Put32(p.data() + 16 + 8, 3);      // ksize
  Put32(p.data() + 16 + 12, 5000);  // vsize: past the page
  PageRef ref(p.data(), p.size());
  // The data would end at 16 + 16 + 3 + 5000 = 5035, past the 4096-byte span.
  EXPECT_THROW(ref.Leaf(0), internal::CorruptError);
  // Here the header itself is outside: element 400 would start at 16 + 400 × 16 = 6416.
  EXPECT_THROW(ref.Leaf(400), internal::CorruptError);
  Put32(p.data() + 16 + 12, 2);
  std::memcpy(p.data() + 32, "abcde", 5);
  LeafElement e = ref.Leaf(0);
  EXPECT_EQ(e.key, "abc");
  EXPECT_EQ(e.value, "de");
}

// A free-list page buffer of the given size.
std::vector<uint8_t> FreelistPage(Freelist& f, Pgid id) {
  // Rounds the size up to whole 4096-byte pages: 3 ids need 16 + 24 = 40 bytes and get one page,
  // 70000 ids need 560024 and get 137.
  std::vector<uint8_t> p(((f.size() + 4095) / 4096) * 4096, 0);
  SetPageId(p.data(), id);
  f.write(p.data());
  return p;
}

TEST(Freelist, ArrayAllocatesTheLowestRun) {
  Freelist f("array");
  f.readIDs({3, 5, 6, 7});
  // Page 3 is lower but stands alone, so a run of two starts at 5.
  EXPECT_EQ(f.allocate(1, 2), 5u);
  EXPECT_EQ(f.ids(), (std::vector<Pgid>{3, 7}));
  EXPECT_EQ(f.allocate(1, 1), 3u);
  // 0 means that no run is long enough. It can't be mistaken for a page, since pages 0 and 1 hold
  // the metas.
  EXPECT_EQ(f.allocate(1, 3), 0u);
  EXPECT_FALSE(f.freed(3));
  EXPECT_TRUE(f.freed(7));
}

// Allocations from the front of the list, from its middle, merges and a
// reload, mixed: the list, its count and the written page agree.
TEST(Freelist, ArrayFrontAllocationsMixWithMergesAndReloads) {
  Freelist f("array");
  f.readIDs({3, 4, 5, 9, 10, 11, 12, 20});
  EXPECT_EQ(f.allocate(1, 1), 3u);
  EXPECT_EQ(f.allocate(1, 2), 4u);  // 4, 5: the leading run
  EXPECT_EQ(f.free_count(), 5u);
  EXPECT_EQ(f.ids(), (std::vector<Pgid>{9, 10, 11, 12, 20}));
  EXPECT_EQ(f.allocate(1, 1), 9u);
  EXPECT_EQ(f.allocate(1, 3), 10u);
  EXPECT_EQ(f.ids(), (std::vector<Pgid>{20}));
  // The ids are passed out of order and below the remaining 20; the list must still come out
  // ascending.
  f.mergeSpans({7, 2});
  EXPECT_EQ(f.ids(), (std::vector<Pgid>{2, 7, 20}));
  EXPECT_EQ(f.count(), 3u);
  EXPECT_EQ(f.allocate(2, 1), 2u);
  std::vector<uint8_t> page = FreelistPage(f, 30);
  EXPECT_EQ(Get16(page.data() + 10), 2u);
  EXPECT_EQ(Get64(page.data() + 16), 7u);
  EXPECT_EQ(Get64(page.data() + 24), 20u);
  // Two pages are free, 7 and 20, but they aren't adjacent, so a run of two fails while single
  // pages still succeed.
  EXPECT_EQ(f.allocate(2, 2), 0u);
  EXPECT_EQ(f.allocate(2, 1), 7u);
  EXPECT_EQ(f.allocate(2, 1), 20u);
  EXPECT_EQ(f.allocate(2, 1), 0u);
  EXPECT_EQ(f.free_count(), 0u);
  // Reloading after the list has been used up must also reset whatever the earlier front
  // allocations left behind.
  f.readIDs({40, 41});
  EXPECT_EQ(f.ids(), (std::vector<Pgid>{40, 41}));
  EXPECT_EQ(f.allocate(3, 2), 40u);
}

TEST(Freelist, HashmapJoinsAndSplitsRuns) {
  Freelist f("hashmap");
  f.readIDs({3, 4, 6, 7});
  // Page 5 closes the gap between the runs 3-4 and 6-7. The forward map, keyed by a run's first
  // page with its length as the value, must then hold the single entry 3 → 5.
  f.mergeSpans({5});
  EXPECT_EQ(f.forwardMap().size(), 1u);
  EXPECT_EQ(f.forwardMap().at(3), 5u);
  EXPECT_EQ(f.free_count(), 5u);

  Freelist g("hashmap");
  g.readIDs({10, 11, 12, 13, 14});
  // Taking two pages from a run of five uses its front and leaves 12 to 14 as a shorter run.
  EXPECT_EQ(g.allocate(1, 2), 10u);
  EXPECT_EQ(g.getFreePageIDs(), (std::vector<Pgid>{12, 13, 14}));
  EXPECT_EQ(g.allocate(1, 0), 0u);
}

TEST(Freelist, FreeRecordsPendingAndAllocator) {
  Freelist f("array");
  // The third argument is the overflow count, so page 20 with overflow 2 records three ids. Their
  // allocating transaction is 0 because this list never handed them out.
  f.free(8, 20, 2, leafPageFlag);
  ASSERT_EQ(f.pending().at(8).ids, (std::vector<Pgid>{20, 21, 22}));
  EXPECT_EQ(f.pending().at(8).alloctx, (std::vector<Txid>{0, 0, 0}));
  // The previous free-list page was written by the transaction before.
  f.free(8, 30, 0, freelistPageFlag);
  EXPECT_EQ(f.pending().at(8).alloctx.back(), 7u);
  EXPECT_EQ(f.pending_count(), 4u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Page 21 is pending only as an overflow page of 20, yet freeing it again under another
  // transaction must abort.
  EXPECT_DEATH(f.free(9, 21, 0, leafPageFlag), "page 21 already freed");
  EXPECT_DEATH(f.free(9, 1, 0, leafPageFlag), "cannot free page 0 or 1: 1");
}

TEST(Freelist, RollbackRestoresAllocationsAndFreesOwnPages) {
  for (const char* kind : {"array", "hashmap"}) {
    Freelist f(kind);
    f.readIDs({12, 20});
    // The hashmap kind may hand out either run first.
    const Pgid a = f.allocate(5, 1);
    const Pgid b = f.allocate(8, 1);
    // 12 + 20 = 32 confirms that both pages were handed out, in whichever order.
    ASSERT_EQ(a + b, 32u);
    f.free(8, a, 0, leafPageFlag);
    f.free(8, b, 0, leafPageFlag);
    // Transaction 8 allocated b itself, so undoing it makes b free again. Page a came from
    // transaction 5 and is still in use: only its pending free is dropped, and its allocation
    // record returns to 5.
    f.rollback(8);
    EXPECT_EQ(f.getFreePageIDs(), (std::vector<Pgid>{b})) << kind;
    EXPECT_EQ(f.allocs().at(a), 5u) << kind;
    EXPECT_FALSE(f.freed(a)) << kind;
    EXPECT_TRUE(f.pending().empty()) << kind;
  }
}

TEST(Freelist, ReleaseAndReleaseRange) {
  Freelist f("array");
  f.free(0, 10, 0, leafPageFlag);
  f.free(1, 11, 0, leafPageFlag);
  // Releases what transaction 0 freed; the page freed by transaction 1 stays pending.
  f.release(0);
  EXPECT_EQ(f.getFreePageIDs(), (std::vector<Pgid>{10}));
  EXPECT_EQ(f.pending().count(1), 1u);

  // Pages allocated and freed between two readers become free.
  Freelist g("array");
  g.readIDs({40, 41});
  ASSERT_EQ(g.allocate(6, 1), 40u);
  ASSERT_EQ(g.allocate(10, 1), 41u);
  g.free(7, 40, 0, leafPageFlag);
  g.free(11, 41, 0, leafPageFlag);
  // The range starts after it ends, so nothing may be released.
  g.releaseRange(9, 8);
  EXPECT_TRUE(g.getFreePageIDs().empty());
  // Page 40 was allocated by 6 and freed by 7, both within 6 to 8, so it is released. Page 41,
  // allocated by 10 and freed by 11, stays pending.
  g.releaseRange(6, 8);
  EXPECT_EQ(g.getFreePageIDs(), (std::vector<Pgid>{40}));
  g.releaseRange(6, 10);  // 41 was freed by 11: outside
  EXPECT_EQ(g.getFreePageIDs(), (std::vector<Pgid>{40}));
}

TEST(Freelist, WriteAndReadLargeCounts) {
  // The sizes straddle the limit of the 16-bit count: 65534 is the largest stored directly. From
  // 65535 on, the count field holds 0xFFFF, the real count takes the first 8 bytes after the
  // header, and the ids start at byte 24 instead of 16.
  for (size_t n : {size_t{0}, size_t{3}, size_t{65534}, size_t{65535}, size_t{70000}}) {
    Freelist f("array");
    std::vector<Pgid> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(2 + i);
    f.readIDs(ids);
    std::vector<uint8_t> p = FreelistPage(f, 1000000);
    PageRef ref(p.data(), p.size());
    if (n < 0xFFFF) {
      EXPECT_EQ(ref.count(), n);
    } else {
      EXPECT_EQ(ref.count(), 0xFFFF);
      EXPECT_EQ(Get64(p.data() + 16), n);
      EXPECT_EQ(Get64(p.data() + 24), 2u);
    }
    EXPECT_EQ(f.size(), 16 + 8 * n + (n >= 0xFFFF ? 8 : 0));
    for (const char* kind : {"array", "hashmap"}) {
      Freelist g(kind);
      // Gives g an unrelated id first, so the comparison below also proves that read replaces the
      // old contents instead of adding to them.
      g.readIDs({5000000});
      ASSERT_TRUE(g.read(ref, 1000000));
      EXPECT_EQ(g.getFreePageIDs(), ids) << n << kind;
    }
  }
}

TEST(Freelist, DamagedPagesAreErrors) {
  Freelist f("array");
  f.readIDs({2, 3, 9});
  std::vector<uint8_t> p = FreelistPage(f, 10);
  PageRef ref(p.data(), p.size());
  Freelist g("array");
  // The second argument is the high-water mark, and ids must lie below it: the highest id here, 9,
  // passes with mark 10 and fails with mark 9.
  EXPECT_TRUE(g.read(ref, 10));
  auto st = g.read(ref, 9);  // id 9 at the high-water mark
  ASSERT_FALSE(st);
  EXPECT_TRUE(merrors::Is(st.error(), ErrCorrupt));
  // One 4096-byte page has room for (4096 - 16) / 8 = 510 ids.
  SetPageCount(p.data(), 600);  // more ids than the page holds
  EXPECT_FALSE(g.read(ref, 10));
  // The count is still 600 here, but the error must name the page type, so the type has to be
  // checked before the count.
  SetPageFlags(p.data(), leafPageFlag);
  auto st2 = g.read(ref, 10);
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().Message().find("invalid freelist page: 10, page type is leaf"), std::string::npos);
}

}  // namespace
}  // namespace spedra::cairn
