// SmallFileSystem: a small ext4 file system of its own, for tests that
// must see a real disk fill up (no space for a directory, a database page
// or a reservation) without touching the machine's disks.
//
//   auto fs = smallfs::SmallFileSystem::Make(200 << 20);
//   if (!fs) GTEST_SKIP() << fs.error().Message();   // not root, no loop
//   ... store in (*fs)->Dir() ...
//   (*fs)->Fill();    // takes every free block
//   (*fs)->Unfill();  // gives them back
//
// Made from a sparse image file under /tmp, formatted with mkfs.ext4 (no
// blocks reserved for root, so every user sees the same free space) and
// loop-mounted; the destructor unmounts it and removes image and mount
// point. Making one needs root and working mount/loop devices; where they
// are missing Make fails with a message saying so.
//
// Thread-safety: a SmallFileSystem is used by one test thread; what is
// stored in its directory may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/merrors/error.h"

namespace spedra::smallfs {

class SmallFileSystem {
 public:
  static merrors::Result<std::unique_ptr<SmallFileSystem>> Make(int64_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // The mounted file system's root directory.
  const std::string& Dir() const { return mount_; }
  // Takes every free block with a filler file; returns its size.
  merrors::Result<int64_t> Fill();
  // Removes the filler.
  merrors::Status Unfill();
  // Free bytes as an unprivileged writer sees them.
  merrors::Result<int64_t> FreeBytes() const;

 private:
  SmallFileSystem(std::string base, std::string image, std::string mount)
      : base_(std::move(base)), image_(std::move(image)), mount_(std::move(mount)) {}

  std::string base_;
  std::string image_;
  std::string mount_;
  bool mounted_ = false;
};

}  // namespace spedra::smallfs
