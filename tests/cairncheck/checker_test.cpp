/*
 * Builds database images page by page with Image, damages them in known ways and checks what the
 * checker reports. Most tests start from RichFile, whose decoded content RichContent spells out
 * separately, so a misreading in the checker can't hide in its own output. EditMeta and the raw
 * Put calls then change one image, and Inspect or CheckBytes is run on its bytes. The damage table
 * looks for one expected message per case, while the remaining tests cover the choice of meta
 * page, page sizes, free-list count forms, unreadable paths and random bytes.
 */
#include "tests/cairncheck/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/cairncheck/image.h"

namespace spedra::cairncheck {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Ends each problem with a newline, so a substring match can't succeed across two neighbouring
// problems. An empty list gives an empty string.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Zero-padding makes byte order match numeric order, which the leaves need: b009 sorts before
// b010. This holds up to 999, since b1000 would sort before b999.
std::string Key(int i) {
  char b[8];
  snprintf(b, sizeof b, "b%03d", i);
  return b;
}

// The range is half-open, so Items(0, 50) ends at b049 and Items(50, 100) carries on without
// overlap. Values aren't padded, so element sizes differ slightly: 16 + 4 + 2 bytes for b009 and
// 16 + 4 + 3 for b010.
std::vector<LeafItem> Items(int from, int to) {
  std::vector<LeafItem> items;
  for (int i = from; i < to; ++i) items.push_back({Key(i), "v" + std::to_string(i)});
  return items;
}

// A sound file of 11 pages:
//   0, 1  metas (txid 4 and 5, same state)
//   2     free list {9, 10}
//   3     root leaf: "alpha" inline bucket, "beta" -> 4, "gamma" -> 7
//   4     branch of beta: "b000" -> 5, "b050" -> 6
//   5, 6  leaves b000..b049 and b050..b099
//   7, 8  leaf of gamma with one overflow page (a 6000-byte value)
Image RichFile() {
  Image img(4096, 11);
  // Page 1 gets the higher txid, so meta 1 describes the current state. Damage meant for that
  // state must therefore edit index 1, while index 0 holds the preceding transaction.
  img.PutMeta(0, img.NewMeta(3, 2, 11, 4));
  img.PutMeta(1, img.NewMeta(3, 2, 11, 5));
  img.PutFreelist(2, {9, 10});
  // The names are already in key order, as a leaf requires. The inline bucket carries its elements
  // inside the value and owns no page. The other two records hold a root page and a sequence, so
  // beta is root 4 with sequence 7.
  img.PutLeaf(3, {{"alpha", Image::InlineBucket(2, {{"k1", "v1"}, {"k2", ""}}), kBucketLeafFlag},
                  {"beta", Image::BucketRecord(4, 7), kBucketLeafFlag},
                  {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
  // Each branch key must equal the first key of the child it points to, so these two calls and the
  // leaf ranges below have to change together.
  img.PutBranch(4, {{Key(0), 5}, {Key(50), 6}});
  img.PutLeaf(5, Items(0, 50));
  img.PutLeaf(6, Items(50, 100));
  // The data takes 16 + 2 * 16 + 3 + 6000 + 5 + 1 = 6057 bytes, more than one 4096-byte page but
  // less than two, hence one overflow page.
  img.PutLeaf(7, {{"big", std::string(6000, 'x')}, {"small", "y"}}, 1);
  return img;
}

// Must be kept in step with RichFile by hand. The root page ids stay 0 here although beta is read
// back with root 4, so the tests rely on BucketData equality leaving the root field out.
BucketData RichContent() {
  BucketData root;
  // This reference stays valid while beta and gamma are added, because inserting into a std::map
  // doesn't move existing nodes.
  BucketData& alpha = root.buckets["alpha"];
  alpha.sequence = 2;
  alpha.values = {{"k1", "v1"}, {"k2", ""}};
  BucketData& beta = root.buckets["beta"];
  beta.sequence = 7;
  for (const auto& it : Items(0, 100)) beta.values[it.key] = it.value;
  root.buckets["gamma"].values = {{"big", std::string(6000, 'x')}, {"small", "y"}};
  return root;
}

// Goes through PutMeta without keep_checksum, so the record gets a checksum that matches the edit.
// The checker then gets past the checksum and reaches the rule under test, unlike after a raw
// Put32 or Put64 into the record.
void EditMeta(Image& img, int index, const std::function<void(Meta&)>& fn) {
  Meta m = img.GetMeta(index);
  fn(m);
  img.PutMeta(index, m);
}

TEST(CheckerTest, NewFileHasTheFormatsBytesAndIsSound) {
  Image img = Image::NewFile();
  // Four pages of 4096 bytes: two metas, the free list and an empty root leaf.
  ASSERT_EQ(img.bytes().size(), 16384u);
  EXPECT_EQ(img.GetMeta(0).checksum, 0x07516E114689FDEEull);
  EXPECT_EQ(img.GetMeta(1).checksum, 0x264C351A5179480Full);
  const unsigned char meta0[56] = {0xed, 0xda, 0x0c, 0xed, 2, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 3, 0, 0,
                                   0,    0,    0,    0,    0, 0, 0, 0, 0, 0,    0, 0, 0, 2, 0, 0, 0, 0, 0,
                                   0,    0,    4,    0,    0, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0};
  // Compares the 56 record bytes under the checksum, which start after the 16-byte page header;
  // the checksum itself is checked above. The explicit length matters because the bytes contain
  // zeros, where a C string would end.
  EXPECT_EQ(img.bytes().substr(16, 56), std::string(reinterpret_cast<const char*>(meta0), 56));

  Report r = Inspect(img.bytes());
  EXPECT_THAT(r.problems, IsEmpty()) << Joined(r.problems);
  EXPECT_TRUE(r.has_meta);
  EXPECT_EQ(r.current_meta, 1);
  EXPECT_EQ(r.txid, 1u);
  EXPECT_EQ(r.high_water, 4u);
  EXPECT_EQ(r.freelist, 2u);
  EXPECT_EQ(r.free_ids, 0u);
  EXPECT_EQ(r.root, BucketData{});
}

TEST(CheckerTest, Sum64IsFnv1a) {
  EXPECT_EQ(Sum64(""), 0xCBF29CE484222325ull);
  // A one-byte input is enough to tell FNV-1a, which xors before it multiplies, from FNV-1, which
  // multiplies first.
  EXPECT_EQ(Sum64("a"), 0xAF63DC4C8601EC8Cull);
}

TEST(CheckerTest, RichFileIsSoundAndReadsBack) {
  Image img = RichFile();
  Report r = Inspect(img.bytes());
  EXPECT_THAT(r.problems, IsEmpty()) << Joined(r.problems);
  EXPECT_EQ(r.current_meta, 1);
  EXPECT_EQ(r.txid, 5u);
  EXPECT_EQ(r.free_list, (std::vector<uint64_t>{9, 10}));
  EXPECT_EQ(r.root, RichContent()) << Describe(r.root);
  EXPECT_EQ(r.root.buckets["beta"].root, 4u);
  EXPECT_EQ(r.root.buckets["alpha"].root, 0u);
}

TEST(CheckerTest, FileWithoutFreelistPageTreatsUnreachablePagesAsFree) {
  Image img = RichFile();
  // With no list page named, page 2 loses its only reference as well, so pages 2, 9 and 10 are all
  // unreachable and must still count as free.
  EditMeta(img, 0, [](Meta& m) { m.freelist = kNoFreelist; });
  EditMeta(img, 1, [](Meta& m) { m.freelist = kNoFreelist; });
  EXPECT_THAT(CheckBytes(img.bytes()), IsEmpty());
}

// The damage function gets a fresh RichFile. The expected text only has to occur somewhere in the
// joined problems, because one change often breaks several rules at once.
struct DamageCase {
  const char* name;
  std::function<void(Image&)> damage;
  const char* expect;
};

TEST(CheckerTest, FindsEveryKindOfDamage) {
  const std::vector<DamageCase> cases = {
      {"meta 0 magic", [](Image& i) { i.Put32(i.Offset(0, 16), 1); }, "meta 0: invalid database"},
      {"meta 1 version", [](Image& i) { EditMeta(i, 1, [](Meta& m) { m.version = 3; }); }, "meta 1: version mismatch"},
      {"meta 1 checksum", [](Image& i) { i.Put64(i.Offset(1, 72), 12345); }, "meta 1: checksum error"},
      {"both metas",
       [](Image& i) {
         // The stored checksum sits at page offset 16 + 56 = 72. The value must not be 0, since a
         // stored 0 passes validation.
         i.Put64(i.Offset(0, 72), 1);
         i.Put64(i.Offset(1, 72), 1);
       },
       "no valid meta page"},
      {"short file", [](Image& i) { i.bytes().resize(4000); }, "shorter than the 4096-byte probe"},
      {"one page", [](Image& i) { i.bytes().resize(4096); }, "file size too small"},
      {"root above high water", [](Image& i) { EditMeta(i, 1, [](Meta& m) { m.root = 20; }); },
       "root bucket pgid (20) above high water mark (11)"},
      {"root is a meta page", [](Image& i) { EditMeta(i, 1, [](Meta& m) { m.root = 1; }); },
       "root bucket page 1 is a meta page"},
      {"free list above high water", [](Image& i) { EditMeta(i, 1, [](Meta& m) { m.freelist = 30; }); },
       "free-list page 30 out of bounds: 11"},
      {"high water past the file", [](Image& i) { EditMeta(i, 1, [](Meta& m) { m.pgid = 12; }); },
       "high-water mark 12 is beyond the end of the file"},
      {"txids not adjacent", [](Image& i) { EditMeta(i, 0, [](Meta& m) { m.txid = 2; }); },
       "meta 0: txid 2 does not directly precede the current meta's txid 5"},
      {"meta page size differs", [](Image& i) { EditMeta(i, 1, [](Meta& m) { m.page_size = 8192; }); },
       "meta 1: page size 8192 differs"},
      {"meta page trailing byte", [](Image& i) { i.Put32(i.Offset(1, 100), 1); },
       "meta 1: non-zero byte at page offset 100"},
      {"meta page header", [](Image& i) { i.Put16(i.Offset(1, 8), 0x14); }, "meta 1: page flags 0x14"},
      {"unreachable page", [](Image& i) { i.PutFreelist(2, {9}); }, "page 10: unreachable unfreed"},
      {"reachable and free",
       [](Image& i) {
         // Pages 9 and 10 stay listed, so the only new conflict is page 5, a leaf of beta that is
         // in use.
         i.PutFreelist(2, {5, 9, 10});
       },
       "page 5: reachable freed"},
      {"free list holds itself",
       [](Image& i) {
         // The free-list page counts as reachable through the meta, so it may not list itself.
         i.PutFreelist(2, {2, 9, 10});
       },
       "page 2: reachable freed"},
      {"overflow page freed",
       [](Image& i) {
         // Page 8 is the overflow part of page 7 and is referenced only through that page's
         // overflow count.
         i.PutFreelist(2, {8, 9, 10});
       },
       "page 8: reachable freed"},
      {"freed twice",
       [](Image& i) {
         i.PutFreelist(2, {9, 9, 10});
       },
       "page 9: already freed"},
      {"free ids not ascending",
       [](Image& i) {
         i.PutFreelist(2, {10, 9});
       },
       "page 2: free ids not ascending at index 1"},
      {"free id out of bounds",
       [](Image& i) {
         // The high-water mark 11 is exclusive: 10 is the last valid id and 11 the first one
         // outside.
         i.PutFreelist(2, {9, 10, 11});
       },
       "page 2: free id 11 out of bounds: 11"},
      {"free id is a meta page",
       [](Image& i) {
         i.PutFreelist(2, {1, 9, 10});
       },
       "page 2: free id 1 out of bounds"},
      {"long count form for few ids",
       [](Image& i) {
         // A header count of 0xFFFF moves the real count into the first 8 bytes after the header,
         // at offset 16, and the ids start at 24. Two ids fit the 16-bit field, so the long form
         // is not allowed here.
         i.PutHeader(2, 2, kFreelistFlag, 0xFFFF, 0);
         i.Put64(i.Offset(2, 16), 2);
         i.Put64(i.Offset(2, 24), 9);
         i.Put64(i.Offset(2, 32), 10);
       },
       "2 free ids written with the 0xFFFF count form"},
      {"free ids past the page",
       [](Image& i) {
         i.PutHeader(2, 2, kFreelistFlag, 0xFFFF, 0);
         // The count is chosen to overflow: 2^62 ids of 8 bytes are 2^65 bytes, which wraps to 0
         // in 64 bits. A size check that simply multiplied would accept it.
         i.Put64(i.Offset(2, 16), 1ull << 62);
       },
       "free ids do not fit in 4096 bytes"},
      {"free list page type", [](Image& i) { i.PutHeader(2, 2, kLeafFlag, 0, 0); },
       "page 2: free-list page has type leaf"},
      {"keys out of order",
       [](Image& i) {
         // After the swap b004 is at index 3 and b003 at index 4, so the problem is reported at
         // element 4. The first key stays b000 and still matches the branch.
         auto items = Items(0, 50);
         std::swap(items[3], items[4]);
         i.PutLeaf(5, items);
       },
       "element 4: key \"b003\" does not follow key \"b004\""},
      {"duplicate key",
       [](Image& i) {
         auto items = Items(0, 50);
         // Keys must strictly ascend, so an equal neighbour breaks the same rule as a smaller one.
         items[4] = items[3];
         i.PutLeaf(5, items);
       },
       "element 4: key \"b003\" does not follow key \"b003\""},
      {"zero-length key",
       [](Image& i) {
         // The empty key sorts first, so key order still holds and only its length is at fault.
         // Without the bucket flag, its value is plain data and isn't read as a bucket record.
         i.PutLeaf(3, {{"", "x"},
                       {"beta", Image::BucketRecord(4, 7), kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "element 0: zero-length key"},
      {"element data past the page", [](Image& i) { i.Put32(i.Offset(5, 16 + 4), 5000); },
       "runs past the end of the page"},
      {"element data not packed", [](Image& i) { i.Put32(i.Offset(5, 16 + 4), 16 * 50 + 1); },
       "(packed after the previous element)"},
      {"element flags", [](Image& i) { i.Put32(i.Offset(5, 16), 4); }, "element 0: flags 0x4"},
      {"too many elements", [](Image& i) { i.PutHeader(5, 5, kLeafFlag, 0xFFFF, 0); },
       "65535 elements, more than 65534"},
      {"shared child",
       [](Image& i) {
         i.PutBranch(4, {{Key(0), 5}, {Key(50), 5}});
       },
       "page 5: multiple references"},
      {"cycle",
       [](Image& i) {
         // The second entry points back at the branch itself, so the walk has to stop at a page it
         // has already visited instead of descending again.
         i.PutBranch(4, {{Key(0), 5}, {Key(50), 4}});
       },
       "page 4: multiple references"},
      {"branch key is not the child's first key",
       [](Image& i) {
         i.PutBranch(4, {{Key(0), 5}, {Key(49), 6}});
       },
       "element 1 key \"b049\" differs from the first key \"b050\" of its child page 6"},
      {"key outside the parent's range",
       [](Image& i) {
         auto items = Items(0, 50);
         // Key b060 follows b049, so the leaf is in order when seen alone. Only the parent's next
         // key, b050, shows that it lies outside the range.
         items.push_back({Key(60), "late"});
         i.PutLeaf(5, items);
       },
       "last key \"b060\" does not sort before the next sibling's key \"b050\""},
      {"branch without elements", [](Image& i) { i.PutBranch(4, {}); }, "branch page without elements"},
      {"leaves at different depths",
       [](Image& i) {
         // Leaf 5 hangs directly under the branch, at depth 1, while leaf 6 is now reached through
         // page 9, at depth 2. Page 9 comes off the free list below so that it isn't also reported
         // as reachable and freed.
         i.PutBranch(4, {{Key(0), 5}, {Key(50), 9}});
         i.PutBranch(9, {{Key(50), 6}});
         i.PutFreelist(2, {10});
       },
       "leaf at depth 2, other leaves of the bucket at depth 1"},
      {"free-list flags on a tree page", [](Image& i) { i.PutHeader(6, 6, kFreelistFlag, 0, 0); },
       "page 6: invalid type: freelist"},
      {"meta flags on a tree page", [](Image& i) { i.PutHeader(6, 6, kMetaFlag, 0, 0); }, "page 6: invalid type: meta"},
      {"unknown kind 0x20", [](Image& i) { i.PutHeader(6, 6, 0x20, 0, 0); }, "page 6: invalid type: unknown<20>"},
      {"unknown kind 0x100", [](Image& i) { i.PutHeader(6, 6, 0x100, 0, 0); }, "page 6: invalid type: unknown<100>"},
      {"flags 0x03 read as a branch", [](Image& i) { i.PutHeader(6, 6, 0x03, 50, 0); }, "page 6: flags 0x03"},
      {"page header id", [](Image& i) { i.PutHeader(6, 99, kLeafFlag, 50, 0); }, "page 6: header id 99"},
      {"overflow past high water", [](Image& i) { i.PutHeader(7, 7, kLeafFlag, 2, 10); },
       "page 7: overflow 10 runs past the high-water mark 11"},
      {"overflow page reached twice",
       [](Image& i) {
         // Page 8 already belongs to gamma as the overflow of page 7, so using it as the root of
         // zeta claims it a second time.
         i.PutLeaf(3, {{"alpha", Image::InlineBucket(2, {{"k1", "v1"}, {"k2", ""}}), kBucketLeafFlag},
                       {"beta", Image::BucketRecord(4, 7), kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag},
                       {"zeta", Image::BucketRecord(8, 0), kBucketLeafFlag}});
       },
       "page 8: multiple references"},
      {"inline bucket longer than its elements",
       [](Image& i) {
         // The sound value is 16 bytes of bucket record, 16 of page header, 16 of element and 4 of
         // key and value, 52 in all; the added byte makes 53.
         i.PutLeaf(3, {{"alpha", Image::InlineBucket(2, {{"k1", "v1"}}) + "x", kBucketLeafFlag},
                       {"beta", Image::BucketRecord(4, 7), kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "inline bucket /\"alpha\": value of 53 bytes, expected 52"},
      {"inline bucket too large",
       [](Image& i) {
         // The value is 16 + 16 + 16 + 1 + 1000 = 1049 bytes. That fits easily in a 4096-byte
         // page, so what it breaks is the tighter limit for inline buckets.
         i.PutLeaf(3, {{"alpha", Image::InlineBucket(0, {{"k", std::string(1000, 'z')}}), kBucketLeafFlag},
                       {"beta", Image::BucketRecord(4, 7), kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "too large to be inline"},
      {"inline bucket with a nested bucket",
       [](Image& i) {
         i.PutLeaf(
             3, {{"alpha",
                  Image::InlineBucket(0, {{"sub", Image::BucketRecord(0, 0) + Image::LeafPage({}), kBucketLeafFlag}}),
                  kBucketLeafFlag},
                 {"beta", Image::BucketRecord(4, 7), kBucketLeafFlag},
                 {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "inline bucket holds the nested bucket /\"alpha\"/\"sub\""},
      {"inline bucket page flags",
       [](Image& i) {
         std::string v = Image::InlineBucket(2, {});
         // The 16-byte bucket record comes first and the page flags lie 8 bytes into the page
         // header, so index 24 is their low byte. This turns the leaf flag 0x02 into the branch
         // flag 0x01.
         v[24] = 0x01;
         i.PutLeaf(3, {{"alpha", v, kBucketLeafFlag},
                       {"beta", Image::BucketRecord(4, 7), kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "page flags 0x01, expected a leaf"},
      {"bucket record too short",
       [](Image& i) {
         // Leaving out alpha does no harm by itself, because an inline bucket owns no pages. Half
         // of a 16-byte record remains for beta.
         i.PutLeaf(3, {{"beta", std::string(8, '\0'), kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "bucket /\"beta\": value of 8 bytes is shorter than a bucket record"},
      {"bucket record too long",
       [](Image& i) {
         // A record with a non-zero root must be exactly 16 bytes; more bytes may follow only when
         // the bucket is inline.
         i.PutLeaf(3, {{"beta", Image::BucketRecord(4, 7) + "x", kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "bucket /\"beta\": record of 17 bytes, expected 16"},
      {"nested bucket root out of bounds",
       [](Image& i) {
         i.PutLeaf(3, {{"beta", Image::BucketRecord(40, 7), kBucketLeafFlag},
                       {"gamma", Image::BucketRecord(7, 0), kBucketLeafFlag}});
       },
       "page 40: out of bounds: 11"},
  };
  for (const auto& c : cases) {
    Image img = RichFile();
    c.damage(img);
    auto problems = CheckBytes(img.bytes());
    EXPECT_THAT(Joined(problems), HasSubstr(c.expect)) << c.name;
  }
}

TEST(CheckerTest, TornMetaIsToleratedOnlyWhenAsked) {
  // Tries both slots. With meta 1 torn, the older meta 0 takes over, and the content is the same
  // because both metas name the same pages.
  for (int bad : {0, 1}) {
    Image img = RichFile();
    img.Put64(img.Offset(bad, 72), 1);  // a torn checksum
    EXPECT_THAT(Joined(CheckBytes(img.bytes())), HasSubstr("checksum error"));
    CheckOptions lenient;
    lenient.tolerate_bad_meta = true;
    // Needed when meta 0 is the torn one: the page size can't be taken from it, and the default
    // would be that of the operating system.
    lenient.page_size = 4096;
    Report r = Inspect(img.bytes(), lenient);
    EXPECT_THAT(r.problems, IsEmpty()) << Joined(r.problems);
    EXPECT_EQ(r.current_meta, 1 - bad);
    EXPECT_EQ(r.root, RichContent());
  }
}

TEST(CheckerTest, DamagedMetaZeroFallsBackOnlyWithTheRightPageSize) {
  Image img(8192, 5);
  // Here meta 0 has the higher txid, so damaging it makes the checker fall back to the older meta
  // 1.
  img.PutMeta(0, img.NewMeta(3, 2, 5, 2));
  img.PutMeta(1, img.NewMeta(3, 2, 5, 1));
  img.PutFreelist(2, {4});
  img.PutLeaf(3, {{"b", Image::InlineBucket(0, {}), kBucketLeafFlag}});
  ASSERT_THAT(CheckBytes(img.bytes()), IsEmpty());
  img.Put32(img.Offset(0, 16), 0);  // meta 0 unreadable: the page size must come from outside
  CheckOptions o;
  o.tolerate_bad_meta = true;
  o.page_size = 8192;
  Report r = Inspect(img.bytes(), o);
  EXPECT_THAT(r.problems, IsEmpty()) << Joined(r.problems);
  EXPECT_EQ(r.current_meta, 1);
  // With this size page 1 would start at byte 4096, still inside the real page 0, while meta 1
  // lies at 8192.
  o.page_size = 4096;
  EXPECT_THAT(CheckBytes(img.bytes(), o), testing::Not(IsEmpty()));
}

TEST(CheckerTest, MetaChoiceFollowsTheTxidRule) {
  {
    Image img = RichFile();
    EditMeta(img, 0, [](Meta& m) { m.txid = 5; });  // equal txids: meta 0 is current
    Report r = Inspect(img.bytes());
    EXPECT_EQ(r.current_meta, 0);
    EXPECT_THAT(Joined(r.problems), HasSubstr("does not directly precede"));
  }
  {
    Image img = RichFile();
    // Now meta 0 leads, and txid 5 in the other meta directly precedes it.
    EditMeta(img, 0, [](Meta& m) { m.txid = 6; });
    EXPECT_EQ(Inspect(img.bytes()).current_meta, 0);
  }
  {
    // A stored checksum of 0 passes whatever the record holds.
    Image img = RichFile();
    Meta m = img.GetMeta(1);
    m.checksum = 0;
    // Keeping the checksum is essential, as PutMeta would otherwise store a computed one in place
    // of the 0.
    img.PutMeta(1, m, /*keep_checksum=*/true);
    EXPECT_THAT(CheckBytes(img.bytes()), IsEmpty());
  }
}

TEST(CheckerTest, FreeListCountForms) {
  // 65534 ids fit the short count; 65535 need the 0xFFFF form. Page size 512
  // keeps the image small.
  for (uint64_t n : {65534ull, 65535ull}) {
    // The long form needs 8 more bytes for the count. That gives 16 + 8 * 65534 = 524288 bytes for
    // the first size and 16 + 8 * 65535 + 8 = 524304 for the second.
    uint64_t list_bytes = 16 + 8 * n + (n >= 0xFFFF ? 8 : 0);
    // Counts the pages after the first. 524304 / 512 is 1024 with 16 bytes left over, so the list
    // takes 1025 pages. 524288 divides evenly, so there the last overflow page carries no ids.
    uint32_t overflow = static_cast<uint32_t>(list_bytes / 512);
    uint64_t first_free = 4 + overflow;
    uint64_t pages = first_free + n;
    Image img(512, pages);
    // Root leaf on page 2, the free list from page 3 with its overflow pages.
    img.PutMeta(0, img.NewMeta(2, 3, pages, 2));
    img.PutMeta(1, img.NewMeta(2, 3, pages, 1));
    img.PutLeaf(2, {});
    std::vector<uint64_t> ids;
    // Lists each page from first_free up to the high-water mark, so that no page is left both
    // unreachable and unfreed.
    for (uint64_t i = 0; i < n; ++i) ids.push_back(first_free + i);
    img.PutFreelist(3, ids, overflow);
    Report r = Inspect(img.bytes());
    EXPECT_THAT(r.problems, IsEmpty()) << n << "\n" << Joined(r.problems);
    EXPECT_EQ(r.free_ids, n);
    const std::string& b = img.bytes();
    // The count is a little-endian 16-bit field at offset 10 of the page header. The casts to
    // uint8_t keep a byte such as 0xFF from being sign-extended where char is signed.
    uint16_t count =
        static_cast<uint16_t>(static_cast<uint8_t>(b[3 * 512 + 10]) | static_cast<uint8_t>(b[3 * 512 + 11]) << 8);
    // 65535 is itself 0xFFFF, the marker value, so the short form can't express it; 65534 is the
    // largest count stored directly.
    EXPECT_EQ(count, n >= 0xFFFF ? 0xFFFF : n);
  }
}

TEST(CheckerTest, UnreadableFileIsAProblem) {
  // A failed read comes back as a problem line naming the path, so callers need no separate error
  // handling.
  EXPECT_THAT(Joined(CheckFile("/nonexistent/cairn.db")), HasSubstr("read /nonexistent/cairn.db"));
}

TEST(CheckerTest, ArbitraryBytesNeverCrashIt) {
  // The fixed seed makes a given build produce the same 3000 inputs on each run, so a failing
  // round can be repeated.
  std::mt19937_64 rng(7);
  const std::string good = RichFile().bytes();
  for (int round = 0; round < 3000; ++round) {
    std::string b = good;
    int kind = round % 4;
    if (kind == 0) {
      // Flip a few bytes anywhere in the used pages.
      int n = 1 + rng() % 8;
      // The xor mask is between 1 and 255, never 0, so each step really changes the byte it hits.
      for (int j = 0; j < n; ++j) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
    } else if (kind == 1) {
      // Overwrite a header or element word with a wild value.
      uint64_t page = rng() % 11;
      // Offsets reach 39 * 4 = 156, so the 8 bytes written stay within the first 164 of a page,
      // where the page header and the first elements lie. They may straddle two fields.
      uint64_t off = page * 4096 + (rng() % 40) * 4;
      uint64_t v = rng();
      // Half of the values are kept small, so that they can pass for plausible counts, offsets or
      // page ids and aren't rejected at the first bounds check.
      if (rng() % 2) v &= 0xFFFF;
      memcpy(&b[off], &v, 8);
    } else if (kind == 2) {
      // The new size is always smaller and may be 0, which also covers files shorter than the
      // probe.
      b.resize(rng() % b.size());
    } else {
      b.assign(rng() % 20000, '\0');
      // About three bytes in four are zero, which leaves many fields small enough to get past the
      // first checks.
      for (auto& c : b) c = static_cast<char>(rng() % 4 == 0 ? rng() : 0);
      // Give some of them valid metas so the walk goes deep.
      if (b.size() >= 8192 && rng() % 2) {
        Image img(4096, b.size() / 4096);
        // Keeps only whole pages, so the data matches the size the Image was created with; a
        // partial last page is dropped.
        img.bytes() = b.substr(0, img.bytes().size());
        // Root and free-list ids run from 0 to 5 while the file has at most 4 whole pages, so they
        // may name a meta page, each other or a page past the end.
        img.PutMeta(0, img.NewMeta(rng() % 6, rng() % 6, b.size() / 4096, 0));
        img.PutMeta(1, img.NewMeta(rng() % 6, rng() % 6, b.size() / 4096, 1));
        b = img.bytes();
      }
    }
    Report r = Inspect(b);  // must return, whatever the bytes
    (void)r;
  }
}

}  // namespace
}  // namespace spedra::cairncheck
