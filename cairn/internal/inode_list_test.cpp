// The chunked element list against a plain vector doing the same.
#include "cairn/internal/inode_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace spedra::cairn {
namespace {

class InodeListModel {
 public:
  void Insert(const std::string& k) {
    keys_.push_back(k);
    const std::string_view key = keys_.back();
    const size_t at = static_cast<size_t>(std::lower_bound(model_.begin(), model_.end(), key) - model_.begin());
    if (at < model_.size() && model_[at] == key) return;
    ASSERT_EQ(list_.LowerBound(key), at);
    model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(at), key);
    list_.InsertAt(at, key);
  }
  void EraseAt(size_t at) {
    model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(at));
    list_.EraseAt(at);
  }
  void Expect(const InodeList& got, const std::vector<std::string_view>& want) const {
    ASSERT_EQ(got.size(), want.size());
    size_t i = 0;
    for (const Inode& in : got) {
      ASSERT_EQ(in.key, want[i]) << "at " << i;
      ASSERT_EQ(got[i].key, want[i]) << "indexed at " << i;
      ++i;
    }
    ASSERT_EQ(i, want.size());
  }
  void Expect() const { Expect(list_, model_); }

  InodeList list_;
  std::vector<std::string_view> model_;
  std::deque<std::string> keys_;
};

std::string Key(uint64_t n) { return fmt::format("k{:012d}", n); }

// Where the keys of a growing node land, as the engine's workloads send
// them: appended, prepended, or anywhere.
TEST(InodeList, InsertsInAnyOrderKeepTheOrder) {
  struct Case {
    const char* name;
    uint64_t (*next)(uint64_t i, std::mt19937_64& rng);
  };
  const Case cases[] = {
      {"ascending", [](uint64_t i, std::mt19937_64&) { return i; }},
      {"descending", [](uint64_t i, std::mt19937_64&) { return 1000000 - i; }},
      {"random", [](uint64_t, std::mt19937_64& rng) { return rng() % 1000000; }},
      {"two runs", [](uint64_t i, std::mt19937_64&) { return i % 2 == 0 ? i : 999999 - i; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    InodeListModel m;
    for (uint64_t i = 0; i < 3000; ++i) {
      m.Insert(Key(c.next(i, rng)));
      if (HasFatalFailure()) return;
    }
    m.Expect();
    // Keys below, between and above all others.
    for (const std::string& probe : {std::string("a"), Key(500000) + "x", std::string("z")}) {
      const size_t want =
          static_cast<size_t>(std::lower_bound(m.model_.begin(), m.model_.end(), probe) - m.model_.begin());
      EXPECT_EQ(m.list_.LowerBound(probe), want) << probe;
    }
  }
}

TEST(InodeList, DeletesEmptyChunksAndKeepPositions) {
  InodeListModel m;
  for (uint64_t i = 0; i < 2000; ++i) m.Insert(Key(i));
  std::mt19937_64 rng(3);
  // A whole run in the middle (whole chunks go), then random ones, down to
  // nothing.
  for (int i = 0; i < 600; ++i) m.EraseAt(700);
  m.Expect();
  while (!m.model_.empty()) {
    m.EraseAt(rng() % m.model_.size());
    if (m.model_.size() % 97 == 0) m.Expect();
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(m.list_.empty());
  EXPECT_TRUE(m.list_.begin() == m.list_.end());
  m.Insert(Key(1));
  m.Expect();
}

// Searches decide by the keys' first eight bytes where those differ: short
// keys, proper prefixes, keys equal in their first eight bytes and bytes
// above 0x7f must still sort as unsigned byte strings.
TEST(InodeList, SearchesOrderKeysByTheirBytes) {
  using namespace std::string_literals;
  const std::vector<std::string> keys = {
      "a"s,
      "a\0"s,
      "a\0\0"s,
      "a\x01"s,
      "ab"s,
      "abcdefg"s,
      "abcdefg\0"s,
      "abcdefgh"s,
      "abcdefgh\0"s,
      "abcdefgha"s,
      "abcdefghb"s,
      "abcdefgi"s,
      "b"s,
      "\x7f"s,
      "\x80"s,
      "\xff"s,
      "\xff\xff\xff\xff\xff\xff\xff\xff"s,
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff"s,
  };
  // Inserted in an order unlike the sorted one, as the model checks.
  InodeListModel m;
  for (size_t i = 0; i < keys.size(); ++i) m.Insert(keys[(i * 7) % keys.size()]);
  m.Expect();
  std::vector<std::string> probes = keys;
  for (const std::string& k : keys) probes.push_back(k + "\x01");
  probes.push_back("abcdefgh\x01"s);
  for (const std::string& probe : probes) {
    const size_t want =
        static_cast<size_t>(std::lower_bound(m.model_.begin(), m.model_.end(), probe) - m.model_.begin());
    EXPECT_EQ(m.list_.LowerBound(probe), want) << testing::PrintToString(probe);
  }
}

TEST(InodeList, ResizeAndAppendCopyRanges) {
  InodeListModel m;
  for (uint64_t i = 0; i < 1500; ++i) m.Insert(Key(i * 2));
  struct Range {
    size_t from, to;
  };
  // Ranges inside one chunk, across chunks, the whole list and none.
  for (const Range r : {Range{0, 0}, Range{3, 10}, Range{200, 700}, Range{0, 1500}, Range{1499, 1500}}) {
    SCOPED_TRACE(fmt::format("[{}, {})", r.from, r.to));
    InodeList part;
    part.Append(m.list_, r.from, r.to);
    part.Append(m.list_, r.from, r.to);
    std::vector<std::string_view> want(m.model_.begin() + static_cast<std::ptrdiff_t>(r.from),
                                       m.model_.begin() + static_cast<std::ptrdiff_t>(r.to));
    std::vector<std::string_view> twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    m.Expect(part, twice);
    part.Resize(want.size());
    m.Expect(part, want);
  }
  // Growing fills with empty elements that can be set by index.
  InodeList grown;
  grown.Resize(600);
  for (size_t i = 0; i < 600; ++i) grown[i].SetKey(m.model_[i]);
  m.Expect(grown, std::vector<std::string_view>(m.model_.begin(), m.model_.begin() + 600));
  InodeList copy = grown;
  copy.Resize(0);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(grown.size(), 600u);
}

}  // namespace
}  // namespace spedra::cairn
