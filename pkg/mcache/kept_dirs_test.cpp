#include "pkg/mcache/kept_dirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace spedra::mcache {
namespace {

class KeptDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kept_dirs_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    owner_ = KeptDirs::NewOwner();
  }
  void TearDown() override {
    KeptDirs::ForgetAll(owner_);
    std::filesystem::remove_all(root_);
  }
  std::string Dir(const std::string& ns) const { return (root_ / ns).string(); }
  void Write(const std::string& ns, const std::string& content) const {
    std::filesystem::create_directories(root_ / ns / "6b");
    std::ofstream(root_ / ns / "6b" / "item") << content;
  }
  // The file's content through a kept descriptor, or "errno N".
  std::string Read(const std::string& ns, uint64_t owner = 0) const {
    const int fd = KeptDirs::OpenAt(owner == 0 ? owner_ : owner, ns, "6b/item", [&] { return Dir(ns); });
    if (fd < 0) return "errno " + std::to_string(-fd);
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  std::filesystem::path root_;
  uint64_t owner_ = 0;
};

TEST_F(KeptDirsTest, ARemovedDirectoryIsNeverReadThrough) {
  Write("ns", "one");
  ASSERT_EQ(Read("ns"), "one");

  // Removed: nothing is found, neither through the kept descriptor nor
  // through the path.
  std::filesystem::remove_all(Dir("ns"));
  EXPECT_EQ(Read("ns"), "errno 2");

  // Made again under the same path (a new inode): its file is read.
  Write("ns", "two");
  EXPECT_EQ(Read("ns"), "two");
  std::filesystem::remove_all(Dir("ns"));
  Write("ns", "three");
  EXPECT_EQ(Read("ns"), "three");

  // A missing file of a directory that stays is a plain miss.
  std::filesystem::remove(root_ / "ns" / "6b" / "item");
  EXPECT_EQ(Read("ns"), "errno 2");
  Write("ns", "four");
  EXPECT_EQ(Read("ns"), "four");
}

TEST_F(KeptDirsTest, NamespacesAndStoresKeepTheirOwnDirectories) {
  // More namespaces than a thread keeps, read in turn, and another store
  // with a namespace of the same name in a directory of its own.
  const uint64_t other = KeptDirs::NewOwner();
  for (size_t i = 0; i < KeptDirs::kPerThread + 2; ++i) Write("ns" + std::to_string(i), "v" + std::to_string(i));
  Write("other", "other store");
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < KeptDirs::kPerThread + 2; ++i) {
      EXPECT_EQ(Read("ns" + std::to_string(i)), "v" + std::to_string(i));
    }
    const int fd = KeptDirs::OpenAt(other, "ns0", "6b/item", [&] { return Dir("other"); });
    ASSERT_GE(fd, 0);
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "other store");
  }
  KeptDirs::ForgetAll(other);
  // A directory that cannot be opened is reported, not kept.
  EXPECT_EQ(Read("missing"), "errno 2");
}

}  // namespace
}  // namespace spedra::mcache
