/*
 * Takes one small file system through its whole life: made, filled until no byte is free, emptied,
 * then destroyed along with its mount point.
 */
#include "tests/smallfs/small_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace spedra::smallfs {
namespace {

TEST(SmallFileSystemTest, FillsUpAndEmptiesAgain) {
  auto fs = SmallFileSystem::Make(64 << 20);
  if (!fs) GTEST_SKIP() << fs.error().Message();
  auto before = (*fs)->FreeBytes();
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 32 << 20);
  auto filled = (*fs)->Fill();
  ASSERT_TRUE(filled) << filled.error().Message();
  EXPECT_EQ(*(*fs)->FreeBytes(), 0);
  // Not one more block: a new file's data does not fit.
  {
    std::ofstream f((*fs)->Dir() + "/more", std::ios::binary);
    f << std::string(1 << 16, 'x');
    f.flush();
    EXPECT_FALSE(f.good());
  }
  ASSERT_TRUE((*fs)->Unfill());
  // Up to 1 MiB may stay missing, since /more is not removed.
  EXPECT_GE(*(*fs)->FreeBytes(), *before - (1 << 20));
  // A copy, because Dir() returns a reference into the object that reset() destroys.
  const std::string dir = (*fs)->Dir();
  fs->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace spedra::smallfs
