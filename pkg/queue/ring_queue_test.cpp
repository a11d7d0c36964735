/*
 * Checks the string ring and the averaging ring through their public calls, with in-memory or
 * failing writers as sinks. A typical case fills a ring, may resize or drain it, then compares
 * what a readout delivers, oldest line first. A readout with clear set removes what it writes, so
 * the order of reads within a test matters. One test runs adders and a clearing reader at the same
 * time.
 */
#include "pkg/queue/ring_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/queue/float64_ring_queue.h"

namespace spedra::queue {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Collects each line handed over.
class Collect : public RingWriter {
 public:
  // Copies the text, because a clearing readout resets the slot right after the write.
  merrors::Result<size_t> WriteString(std::string_view text) override {
    lines.emplace_back(text);
    return text.size();
  }
  std::vector<std::string> lines;
};

// Collect never fails, so the count must equal the lines collected with or without clear; with
// clear the ring is left empty.
std::vector<std::string> Read(RingQueue& ring, bool clear, int* count = nullptr) {
  Collect c;
  int n = ring.Messages(c, clear);
  EXPECT_EQ(n, static_cast<int>(c.lines.size()));
  if (count) *count = n;
  return c.lines;
}

std::shared_ptr<StringRingQueue> Ring(int size, std::initializer_list<const char*> lines) {
  auto ring = NewStringRingQueue(size);
  for (const char* l : lines) ring->Add(l);
  return ring;
}

TEST(StringRingQueueTest, LineSizeLimit) {
  auto ring = NewStringRingQueue(5);
  // 65535 characters plus the newline make exactly 65536 bytes, which is kept; with one more byte
  // Add drops the line.
  std::string fits(kMaxRingLineSize - 1, 'x');
  fits += '\n';
  std::string too_long = fits + "y";
  ring->Add(fits);
  ring->Add(too_long);
  std::vector<std::string> got = Read(*ring, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 65536u);
}

TEST(StringRingQueueTest, FullRingKeepsNewestAndReadsRepeatably) {
  auto ring = Ring(3, {"a", "b", "c", "d"});
  int n = 0;
  EXPECT_THAT(Read(*ring, false, &n), ElementsAre("b", "c", "d"));
  EXPECT_EQ(n, 3);
  EXPECT_THAT(Read(*ring, false), ElementsAre("b", "c", "d"));
}

TEST(StringRingQueueTest, ClearEmptiesAndNextAddFollowsNewest) {
  auto ring = Ring(3, {"a", "b", "c", "d"});
  int n = 0;
  EXPECT_THAT(Read(*ring, true, &n), ElementsAre("b", "c", "d"));
  EXPECT_EQ(n, 3);
  EXPECT_THAT(Read(*ring, true, &n), IsEmpty());
  EXPECT_EQ(n, 0);
  // Clearing leaves the position at slot 1, so e, f, g and h go to slots 1, 2, 0 and 1.
  ring->Add("e");
  ring->Add("f");
  ring->Add("g");
  ring->Add("h");
  // e went into the slot after d (the oldest, b's), so h replaced e.
  EXPECT_THAT(Read(*ring, false), ElementsAre("f", "g", "h"));
}

TEST(StringRingQueueTest, PartlyFilledRing) {
  // The position is 2, so a readout skips the empty slots 2 to 4 before it reaches a and b in
  // slots 0 and 1.
  auto ring = Ring(5, {"a", "b"});
  int n = 0;
  EXPECT_THAT(Read(*ring, false, &n), ElementsAre("a", "b"));
  EXPECT_EQ(n, 2);
  EXPECT_THAT(Read(*NewStringRingQueue(4), false), IsEmpty());
}

TEST(StringRingQueueTest, LimitBelowOneIsDefault) {
  EXPECT_EQ(NewStringRingQueue(0)->Size(), 100);
  EXPECT_EQ(NewStringRingQueue(-3)->Size(), 100);
  auto ring = Ring(3, {"a"});
  ring->SetSize(0);
  EXPECT_EQ(ring->Size(), 100);
  EXPECT_THAT(Read(*ring, false), ElementsAre("a"));
}

// Growing from 3 to 5 turns b c d into two empty slots followed by b c d, with the position at 0:
// e and f fill the gap and g replaces b. Shrinking from 5 to 2 with a and b stored drops the three
// empty slots, which come first in ring order.
TEST(StringRingQueueTest, SetSize) {
  struct Case {
    const char* name;
    int size;
    std::vector<const char*> before;
    int new_size;
    std::vector<const char*> after;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"grow full", 3, {"a", "b", "c", "d"}, 5, {"e"}, {"b", "c", "d", "e"}},
      {"grow full then fill past", 3, {"a", "b", "c", "d"}, 5, {"e", "f", "g"}, {"c", "d", "e", "f", "g"}},
      {"shrink full", 3, {"a", "b", "c", "d"}, 2, {}, {"c", "d"}},
      {"shrink full then add", 3, {"a", "b", "c", "d"}, 2, {"e"}, {"d", "e"}},
      {"shrink drops empty slots first", 5, {"a", "b"}, 2, {}, {"a", "b"}},
      {"shrink part-filled then add", 5, {"a", "b", "c"}, 2, {"d"}, {"c", "d"}},
      {"grow part-filled", 3, {"a", "b"}, 4, {"c", "d"}, {"a", "b", "c", "d"}},
      {"same size", 3, {"a", "b", "c", "d"}, 3, {}, {"b", "c", "d"}},
  };
  for (const Case& c : cases) {
    auto ring = NewStringRingQueue(c.size);
    for (const char* l : c.before) ring->Add(l);
    ring->SetSize(c.new_size);
    EXPECT_EQ(ring->Size(), c.new_size) << c.name;
    for (const char* l : c.after) ring->Add(l);
    EXPECT_EQ(Read(*ring, false), c.want) << c.name;
  }
}

TEST(StringRingQueueTest, ReadoutWithoutClearIgnoresWriterFailures) {
  auto ring = Ring(3, {"a", "b", "c"});
  int calls = 0;
  RingWriterFunc failing([&](std::string_view) -> merrors::Result<size_t> {
    ++calls;
    return merrors::Fail(merrors::Error("closed"));
  });
  EXPECT_EQ(ring->Messages(failing, false), 3);
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(Read(*ring, false), ElementsAre("a", "b", "c"));
}

TEST(StringRingQueueTest, ClearStopsAtFailingWriteAndKeepsTheRestInOrder) {
  auto ring = Ring(4, {"a", "b", "c", "d", "e"});  // holds b c d e
  std::vector<std::string> written;
  RingWriterFunc fail_on_d([&](std::string_view s) -> merrors::Result<size_t> {
    if (s == "d") return merrors::Fail(merrors::Error("short write"));
    written.emplace_back(s);
    return s.size();
  });
  // The slots hold e b c d with the position at 1. Writing b and c frees slots 1 and 2, then d
  // fails, so d and e move to slots 1 and 2 and the position becomes 3. Next f and g take slots 3
  // and 0, and h replaces d, the oldest.
  EXPECT_EQ(ring->Messages(fail_on_d, true), 2);
  EXPECT_THAT(written, ElementsAre("b", "c"));
  // New lines fill the freed slots and come after the kept ones.
  ring->Add("f");
  ring->Add("g");
  EXPECT_THAT(Read(*ring, false), ElementsAre("d", "e", "f", "g"));
  ring->Add("h");
  EXPECT_THAT(Read(*ring, true), ElementsAre("e", "f", "g", "h"));
  EXPECT_THAT(Read(*ring, false), IsEmpty());
}

TEST(StringRingQueueTest, BufferWriterCollectsWholeLines) {
  auto ring = Ring(3, {"x\n", "y\n"});
  BufferRingWriter buf;
  EXPECT_EQ(ring->Messages(buf, true), 2);
  EXPECT_EQ(buf.str(), "x\ny\n");
}

TEST(StringRingQueueTest, ConcurrentAddsAndReads) {
  auto ring = NewStringRingQueue(50);
  std::atomic<int> read{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) ring->Add(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 100; ++i) {
      BufferRingWriter buf;
      read += ring->Messages(buf, true);
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  int rest = static_cast<int>(Read(*ring, true).size());
  // A clearing read removes the lines it counts under the ring's lock, so none of the 4 x 500
  // lines is counted twice. The sum can fall below 2000, because adders overwrite unread lines
  // once the 50 slots are full.
  EXPECT_LE(read + rest, 2000);
  EXPECT_GE(rest, 0);
}

TEST(Float64RingQueueTest, Average) {
  auto empty = NewFloat64RingQueue(3);
  EXPECT_EQ(empty->Average(), 0);

  auto ring = NewFloat64RingQueue(3);
  // The 4 overwrites the 1, leaving (4 + 2 + 3) / 3 = 3.
  for (double v : {1, 2, 3, 4}) ring->Add(v);
  EXPECT_DOUBLE_EQ(ring->Average(), 3);

  // Just the two filled slots count: (1 + 2) / 2 = 1.5, not 3 / 4.
  auto part = NewFloat64RingQueue(4);
  part->Add(1);
  part->Add(2);
  EXPECT_DOUBLE_EQ(part->Average(), 1.5);
  EXPECT_DOUBLE_EQ(part->Average(), 1.5);  // reading does not move it

  auto defaulted = NewFloat64RingQueue(0);
  for (int i = 0; i < 150; ++i) defaulted->Add(i);
  // The last 100 values: 50..149.
  EXPECT_DOUBLE_EQ(defaulted->Average(), 99.5);
}

}  // namespace
}  // namespace spedra::queue
