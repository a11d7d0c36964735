#include <gtest/gtest.h>

#include <functional>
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
  std::vector<std::string> writes;
  bool fail = false;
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
  const std::vector<Case> cases = {
      {1, 65536, "x", 65537, 0xfeedface12345678},
      {0, 0, "", 0, 0},
      {300, 0, std::string(65536, 'a'), 200000, 7},
      {UINT32_MAX, 131072, std::string(1000, '\0'), 500000, 9},
      {5, 1, "abc", 4, 0},
  };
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
         c.SetReader([&starts] { return ++starts > 0; });
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(b));
         EXPECT_EQ(c.QueuedBytes(), a.size() + b.size());
         c.FlushQueued();
         c.FlushQueued();  // the writer runs already
         ASSERT_TRUE(c.DrainQueued());
         c.FlushQueued();  // nothing queued
       },
       {a + b},
       1},
      {"another thread writes at once, after what is queued",
       [&](PBServiceConn& c, int& starts) {
         c.SetReader([&starts] { return ++starts > 0; });
         ASSERT_TRUE(c.SendFrame(a));
         std::thread([&] { ASSERT_TRUE(c.SendFrame(other)); }).join();
         c.FlushQueued();  // nothing left
       },
       {a, other},
       0},
      {"no writer task: written by the flush",
       [&](PBServiceConn& c, int& starts) {
         c.SetReader([&starts] { return ++starts < 0; });
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(b));
         c.FlushQueued();
       },
       {a + b},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<CaptureConn>();
    auto bytes = instrm->Counter("x", "bo_" + std::to_string(&c - cases.data()));
    PBServiceConn pbsc(conn, 1, bytes, instrm->Counter("x", "so_" + std::to_string(&c - cases.data())));
    int starts = 0;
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
  pbsc.FlushQueued();
  conn->fail = true;
  EXPECT_FALSE(pbsc.DrainQueued());
  // What failed is dropped; a later answer starts a writer again.
  conn->fail = false;
  EXPECT_EQ(pbsc.QueuedBytes(), 0u);
  ASSERT_TRUE(pbsc.SendFrame("next"));
  pbsc.FlushQueued();
  EXPECT_EQ(starts, 2);
  ASSERT_TRUE(pbsc.DrainQueued());
  EXPECT_EQ(conn->writes, std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace spedra::pbservice
