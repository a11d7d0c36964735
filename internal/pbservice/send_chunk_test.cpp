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
    pbServiceConn ca(a, 1, instrm->Counter("x", "bo1"), instrm->Counter("x", "so1"));
    pbServiceConn cb(b, 1, instrm->Counter("x", "bo2"), instrm->Counter("x", "so2"));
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

// Held answers leave in the order they were sent, together, before any
// later frame; only the holding thread's small frames are held.
TEST(HeldAnswers, LeaveInOrderWithTheNextWrite) {
  auto instrm = i15n::New("test", mlog::Logger::Nop(), "", "", {});
  const std::string a(100, 'a'), b(200, 'b'), big(kMaxHeldAnswerBytes + 1, 'B'), other(50, 'o');
  struct Case {
    std::string name;
    std::function<void(pbServiceConn&)> run;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"not holding: each frame at once",
       [&](pbServiceConn& c) {
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(b));
       },
       {a, b}},
      {"held until the release",
       [&](pbServiceConn& c) {
         c.Hold();
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(b));
         ASSERT_TRUE(c.Release());
         ASSERT_TRUE(c.Release());
         ASSERT_TRUE(c.SendFrame(a));
       },
       {a + b, a}},
      {"a large frame goes after what was held",
       [&](pbServiceConn& c) {
         c.Hold();
         ASSERT_TRUE(c.SendFrame(a));
         ASSERT_TRUE(c.SendFrame(big));
         ASSERT_TRUE(c.SendFrame(b));
         ASSERT_TRUE(c.Release());
       },
       {a, big, b}},
      {"another thread's frame takes what was held with it",
       [&](pbServiceConn& c) {
         c.Hold();
         ASSERT_TRUE(c.SendFrame(a));
         std::thread([&] { ASSERT_TRUE(c.SendFrame(other)); }).join();
         ASSERT_TRUE(c.SendFrame(b));
         ASSERT_TRUE(c.Release());
       },
       {a + other, b}},
      {"nothing held: the release writes nothing",
       [&](pbServiceConn& c) {
         c.Hold();
         ASSERT_TRUE(c.Release());
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<CaptureConn>();
    auto bytes = instrm->Counter("x", "bo_" + std::to_string(&c - cases.data()));
    auto segments = instrm->Counter("x", "so_" + std::to_string(&c - cases.data()));
    pbServiceConn pbsc(conn, 1, bytes, segments);
    c.run(pbsc);
    EXPECT_EQ(conn->writes, c.writes);
    // Each frame counts once, held or not.
    size_t sent = 0;
    for (const auto& w : c.writes) sent += w.size();
    EXPECT_EQ(bytes->Read(), static_cast<double>(sent));
  }
}

TEST(HeldAnswers, ReleaseGivesTheWriteError) {
  auto instrm = i15n::New("test", mlog::Logger::Nop(), "", "", {});
  auto conn = std::make_shared<CaptureConn>();
  pbServiceConn pbsc(conn, 1, instrm->Counter("x", "bo"), instrm->Counter("x", "so"));
  pbsc.Hold();
  ASSERT_TRUE(pbsc.SendFrame("held"));
  conn->fail = true;
  EXPECT_FALSE(pbsc.Release());
  // What failed is not written again.
  conn->fail = false;
  EXPECT_TRUE(pbsc.Release());
  EXPECT_TRUE(conn->writes.empty());
}

}  // namespace
}  // namespace spedra::pbservice
