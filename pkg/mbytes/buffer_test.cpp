/*
 * Exercises Buffer's read position through mixed reads, writes and cuts, then BufferCloseWrapper
 * through the mio interfaces. Each test owns its buffer, and its later steps depend on what the
 * earlier ones consumed.
 */
#include "pkg/mbytes/buffer.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/mio/io.h"

namespace spedra::mbytes {
namespace {

TEST(BufferTest, WriteThenReadInOrder) {
  Buffer b;
  ASSERT_EQ(*b.WriteString("hello "), 6u);
  b.WriteByte('w');
  ASSERT_TRUE(b.WriteString("orld"));
  EXPECT_EQ(b.Len(), 11u);
  char buf[5];
  ASSERT_EQ(*b.Read(buf), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  EXPECT_EQ(b.String(), " world");
  EXPECT_EQ(b.Next(3), " wo");
  EXPECT_EQ(*mio::ReadAll(b), "rld");
  // Empty: zero-length reads succeed, others hit the end.
  EXPECT_EQ(*b.Read(std::span<char>()), 0u);
  auto end = b.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(mio::IsEOF(end.error()));
}

TEST(BufferTest, TruncateResetTake) {
  Buffer b(std::string("abcdef"));
  // Moves the start to "b"; Truncate counts from there, so it keeps "bcd" and not "abc".
  b.Next(1);
  b.Truncate(3);
  EXPECT_EQ(b.String(), "bcd");
  EXPECT_EQ(b.Take(), "bcd");
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(b.WriteString("xy"));
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
}

TEST(BufferTest, InterleavedUseKeepsContent) {
  Buffer b;
  std::string expect;
  std::string got;
  // Pieces are 2 to 4 bytes long ("0," to "999,"), so each read empties the buffer and the next
  // write first drops the consumed prefix.
  char buf[7];
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i) + ",";
    EXPECT_TRUE(b.WriteString(piece));
    expect += piece;
    auto n = b.Read(buf);
    ASSERT_TRUE(n.has_value());
    got.append(buf, *n);
  }
  got += *mio::ReadAll(b);
  EXPECT_EQ(got, expect);
}

TEST(BufferCloseWrapperTest, IsAReadWriteCloserWhoseCloseAlwaysSucceeds) {
  auto body = std::make_unique<BufferCloseWrapper>(std::string("payload"));
  mio::ReadCloser& rc = *body;
  EXPECT_EQ(*mio::ReadAll(rc), "payload");
  EXPECT_TRUE(rc.Close().has_value());
  EXPECT_TRUE(rc.Close().has_value());
  mio::WriteCloser& wc = *body;
  // Writing still works after two Close calls, and only "more" is left because ReadAll consumed
  // the payload.
  ASSERT_TRUE(wc.WriteString("more"));
  EXPECT_EQ(body->String(), "more");
}

}  // namespace
}  // namespace spedra::mbytes
