/*
 * Checks how PBServiceConn puts frames on the wire, using an in-memory connection in place of a
 * socket. One test compares SendChunk with the general encoder; the others follow queued answers.
 * Once SetReader has been called, SendFrame from that same thread queues, FlushQueued offers the
 * queue to the connection and asks the callback for a writer, and DrainQueued does that writer's
 * work. The callbacks here only count and return a verdict, so a test must call DrainQueued
 * itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pbservice/service.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mlog/logger.h"
#include "pkg/pb/wire.h"

namespace spedra::pbservice {
namespace {

// Keeps every write.
class CaptureConn : public mnet::Conn {
 public:
  merrors::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  merrors::Status Write(std::string_view data) override {
    if (fail) return merrors::Fail(merrors::Error("broken pipe"));
    writes.emplace_back(data);
    return {};
  }
  merrors::Status Shutdown() override { return {}; }
  merrors::Status Close() override { return {}; }
  mnet::Addr LocalAddr() const override { return {}; }
  mnet::Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(mnet::Deadline) override {}
  void SetWriteDeadline(mnet::Deadline) override {}
  // Takes at most `room` bytes of each write that must not wait (none
  // when unset, as a connection that cannot tell).
  merrors::Result<size_t> WriteSome(std::string_view data) override {
    if (fail) return merrors::Fail(merrors::Error("broken pipe"));
    // With room unset, a flush gets nothing out this way, so the whole queue is left to the
    // writer.
    if (!room) return size_t{0};
    const size_t n = std::min(*room, data.size());
    // A call that takes nothing leaves no empty entry behind, since tests compare the list of
    // writes exactly.
    if (n > 0) writes.emplace_back(data.substr(0, n));
    return n;
  }
  // One entry per call, so tests see how the bytes were grouped as well as what they were.
  std::vector<std::string> writes;
  bool fail = false;
  std::optional<size_t> room;
};

// The hand-built Chunk frame is byte for byte the encoder's, in one write.
TEST(SendChunk, SameBytesAsTheEncoder) {
  auto instrm = i15n::New("test", mlog::Logger::Nop(), "", "", {});
  struct Case {
    uint32_t id;
    uint64_t offset;
    std::string piece;
    uint64_t size;
    uint64_t blobHash;
  };
  // The rows cover both sides of the end of a blob. Offset 65536 plus 1 byte reaches size 65537,
  // so that piece is the last; 65536 of 200000 bytes leaves more to come. The empty blob ends at
  // once (0 >= 0), and the final row is a last piece whose hash is zero.
  const std::vector<Case> cases = {
      {1, 65536, "x", 65537, 0xfeedface12345678},
      {0, 0, "", 0, 0},
      {300, 0, std::string(65536, 'a'), 200000, 7},
      {UINT32_MAX, 131072, std::string(1000, '\0'), 500000, 9},
      {5, 1, "abc", 4, 0},
  };
  // Shared by all the cases, so a 1000-byte piece follows a 65536-byte one in the same buffer and
  // leftover bytes would show up in the comparison.
  std::string frame;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = std::make_shared<CaptureConn>();
    auto b = std::make_shared<CaptureConn>();
    PBServiceConn ca(a, 1, instrm->Counter("x", "bo1"), instrm->Counter("x", "so1"));
    PBServiceConn cb(b, 1, instrm->Counter("x", "bo2"), instrm->Counter("x", "so2"));
    const uint64_t end = c.offset + c.piece.size();
    const bool continues = pb::PieceContinues(end, c.size);
    auto seg = pb::MakeSegment(c.id, pb::MakeChunk(c.offset, c.piece, c.size, c.blobHash), continues);
    ASSERT_TRUE(seg);
    ASSERT_TRUE(ca.Send(*seg));
    // SendChunk gets the hash only with the last piece, while MakeChunk above always gets it. For
    // the row with hash 7 the frames can match only if MakeChunk leaves it out before the end.
    ASSERT_TRUE(cb.SendChunk(frame, c.id, c.offset, c.piece, end >= c.size ? c.blobHash : 0, continues));
    ASSERT_EQ(a->writes.size(), 1u);
    ASSERT_EQ(b->writes.size(), 1u);
    EXPECT_EQ(a->writes[0], b->writes[0]);
  }
}

// The read loop's answers are queued and leave together, in order, by the
// writer; other threads write at once.
TEST(QueuedAnswers, LeaveTogetherThroughTheWriter) {
  auto instrm = i15n::New("test", mlog::Logger::Nop(), "", "", {});
  const std::string a(100, 'a'), b(200, 'b'), other(50, 'o');
  struct Case {
    std::string name;
    std::function<void(PBServiceConn&, int& starts)> run;
    std::vector<std::string> writes;
    // Times the callback was asked for a writer, counting requests it turned down.
    int starts;
  };
  const std::vector<Case> cases = {
      {"not the reader: each frame at once",
       [&](PBServiceConn& c, int&) {
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(b));
       },
       {a, b},
       0},
      {"queued until the writer drains them",
       [&](PBServiceConn& c, int& starts) {
         // Always true: claims that a writer was started, though DrainQueued below is what plays
         // its part.
         c.SetReader([&starts] { return ++starts > 0; });
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(b));
         EXPECT_EQ(c.QueuedBytes(), a.size() + b.size());
         ASSERT_TRUE(c.FlushQueued());
         ASSERT_TRUE(c.FlushQueued());  // the writer runs already
         ASSERT_TRUE(c.DrainQueued());
         ASSERT_TRUE(c.FlushQueued());  // nothing queued
       },
       {a + b},
       1},
      {"another thread writes at once, after what is queued",
       [&](PBServiceConn& c, int& starts) {
         c.SetReader([&starts] { return ++starts > 0; });
         ASSERT_TRUE(c.SendFrame(a));
         // Joined before the flush, so the order is fixed: this send writes the queued frame
         // first, then its own, as two writes.
         std::thread([&] { ASSERT_TRUE(c.SendFrame(other)); }).join();
         ASSERT_TRUE(c.FlushQueued());  // nothing left
       },
       {a, other},
       0},
      {"no writer task: written by the flush",
       [&](PBServiceConn& c, int& starts) {
         // Always false, but still counted: no writer can be had, so the flush itself must write
         // both frames, 300 bytes in one write.
         c.SetReader([&starts] { return ++starts < 0; });
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(b));
         ASSERT_TRUE(c.FlushQueued());
       },
       {a + b},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<CaptureConn>();
    // The case's index makes the counter name unique, so the total read below holds no other
    // case's bytes.
    auto bytes = instrm->Counter("x", "bo_" + std::to_string(&c - cases.data()));
    PBServiceConn pbsc(conn, 1, bytes, instrm->Counter("x", "so_" + std::to_string(&c - cases.data())));
    int starts = 0;
    // A failed ASSERT inside run returns only from that lambda; the checks below still run.
    c.run(pbsc, starts);
    EXPECT_EQ(conn->writes, c.writes);
    EXPECT_EQ(starts, c.starts);
    // Each frame counts once, queued or not.
    size_t sent = 0;
    for (const auto& w : c.writes) sent += w.size();
    EXPECT_EQ(bytes->Read(), static_cast<double>(sent));
  }
}

TEST(QueuedAnswers, AWriteErrorEndsTheDrain) {
  auto instrm = i15n::New("test", mlog::Logger::Nop(), "", "", {});
  auto conn = std::make_shared<CaptureConn>();
  PBServiceConn pbsc(conn, 1, instrm->Counter("x", "bo"), instrm->Counter("x", "so"));
  int starts = 0;
  pbsc.SetReader([&starts] { return ++starts > 0; });
  ASSERT_TRUE(pbsc.SendFrame("lost"));
  ASSERT_TRUE(pbsc.FlushQueued());
  conn->fail = true;
  EXPECT_FALSE(pbsc.DrainQueued());
  // What failed is dropped; a later answer starts a writer again.
  conn->fail = false;
  EXPECT_EQ(pbsc.QueuedBytes(), 0u);
  ASSERT_TRUE(pbsc.SendFrame("next"));
  ASSERT_TRUE(pbsc.FlushQueued());
  // The second start shows that the failed drain also ended the running writer; otherwise this
  // flush would have started none.
  EXPECT_EQ(starts, 2);
  ASSERT_TRUE(pbsc.DrainQueued());
  EXPECT_EQ(conn->writes, std::vector<std::string>{"next"});
}

// Where the socket takes answers at once, the read loop writes them
// itself; what it does not take goes to the writer, and the bytes on the
// wire are the frames' in order, whatever the cut.
TEST(QueuedAnswers, WhatTheSocketTakesAtOnceSkipsTheWriter) {
  auto instrm = i15n::New("test", mlog::Logger::Nop(), "", "", {});
  const std::string a(100, 'a'), b(200, 'b'), d(30, 'd');
  const std::string all = a + b + d;
  struct Case {
    std::string name;
    size_t room;
    int starts;  // writer tasks started
  };
  const std::vector<Case> cases = {
      {"all of it", 1000, 0},
      {"exactly all of it", 300, 0},
      {"cut inside the first frame", 40, 1},
      {"cut between the frames", 100, 1},
      {"nothing", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<CaptureConn>();
    conn->room = c.room;
    PBServiceConn pbsc(conn, 1, instrm->Counter("x", "bo"), instrm->Counter("x", "so"));
    int starts = 0;
    pbsc.SetReader([&starts] { return ++starts > 0; });
    ASSERT_TRUE(pbsc.SendFrame(a));
    ASSERT_TRUE(pbsc.SendFrame(b));
    ASSERT_TRUE(pbsc.FlushQueued());
    EXPECT_EQ(starts, c.starts);
    // A flush makes one attempt with both frames joined: room 40 leaves 260 of 300 bytes queued,
    // room 100 leaves 200, and room 1000 leaves none.
    EXPECT_EQ(pbsc.QueuedBytes(), a.size() + b.size() - std::min(c.room, a.size() + b.size()));
    // Another thread's frame waits for what is queued ahead of it.
    std::thread([&] { ASSERT_TRUE(pbsc.SendFrame(d)); }).join();
    // Also called where no writer was started; draining an empty queue must succeed.
    ASSERT_TRUE(pbsc.DrainQueued());
    // Joined before comparing, because the number of writes depends on where the cut fell.
    std::string wire;
    for (const auto& w : conn->writes) wire += w;
    EXPECT_EQ(wire, all);
  }
}

TEST(QueuedAnswers, AFailedWriteAtOnceIsGivenBackAndDropsTheQueue) {
  auto instrm = i15n::New("test", mlog::Logger::Nop(), "", "", {});
  auto conn = std::make_shared<CaptureConn>();
  conn->room = 1000;
  PBServiceConn pbsc(conn, 1, instrm->Counter("x", "bo"), instrm->Counter("x", "so"));
  int starts = 0;
  pbsc.SetReader([&starts] { return ++starts > 0; });
  ASSERT_TRUE(pbsc.SendFrame("lost"));
  conn->fail = true;
  auto st = pbsc.FlushQueued();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_EQ(pbsc.QueuedBytes(), 0u);
  // The failure is returned to the caller, and no writer is asked for since nothing is left to
  // send.
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(conn->writes.empty());
}

}  // namespace
}  // namespace spedra::pbservice
