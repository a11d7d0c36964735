/*
 * Checks whole-file reads on real files: content must come back byte for byte, errors must name
 * the failing step and the path, and ReadAll must respect the descriptor's offset and leave it
 * open. Each test works in a directory that the fixture creates and removes.
 */
#include "pkg/mfs/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace spedra::mfs {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("mfs_read_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(ReadFileTest, WholeContent) {
  // Empty, small, with NUL bytes, and larger than one read buffer.
  const std::string cases[] = {"", "abc\n", std::string("a\0b", 3), std::string(200000, 'x') + "end"};
  int i = 0;
  for (const auto& bytes : cases) {
    // The longest case has 200003 bytes: three full 65536-byte buffers and a rest of 3395, so the
    // appending loop is exercised.
    auto got = ReadFile(Write("f" + std::to_string(i++), bytes));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, bytes);
  }
}

TEST_F(ReadFileTest, ErrorsNameStepAndPath) {
  const std::string missing = (dir_ / "missing").string();
  auto got = ReadFile(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(merrors::Is(got.error(), merrors::ErrNotExist));

  // A directory can be opened read-only, so the failure comes from the read step and the message
  // starts with "read".
  auto dir = ReadFile(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(ReadFileTest, ReadAllStartsAtTheOffsetAndLeavesTheDescriptorOpen) {
  const std::string p = Write("t", "0123456789");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Four bytes before the end of ten is offset 6, which leaves "6789" to read.
  ASSERT_EQ(::lseek(fd, -4, SEEK_END), 6);
  auto got = ReadAll(fd, p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "6789");
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0) << "descriptor closed";
  ::close(fd);
}

}  // namespace
}  // namespace spedra::mfs
