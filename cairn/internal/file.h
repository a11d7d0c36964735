// File: the seam through which the engine reaches its data file.
//
// Every write, sync, truncate and size query of the database file goes
// through this interface, so a test can put a recording or fault-injecting
// file in place of the real one (Options::OpenFile, OpenFileFunc in
// cairn/db.h). The memory map and the
// advisory lock need a real descriptor: Fd() must return an open descriptor
// of the same file (a wrapper returns the wrapped file's descriptor). Reads
// of pages go through the map, which shows what WriteAt wrote; ReadAt,
// Seek and Read serve the open-time probe and snapshot copies.
//
// Errors carry Go-style texts such as "write /x/cairn.db: no space left on
// device" (merrors::Error::Os).
//
// WriteAtv writes several buffers that follow one another in the file; a
// wrapper that records or fails single writes need not override it, since
// the default passes each buffer to WriteAt in order.
//
// Thread-safety: the engine calls a File from one thread at a time for
// writes (the writer); Read/Seek only on a File it opened for a copy.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cairn/db.h"
#include "pkg/merrors/error.h"

namespace spedra::cairn {

class File {
 public:
  virtual ~File() = default;

  // The file name as opened.
  virtual const std::string& Name() const = 0;
  // A descriptor of the file for flock and mmap.
  virtual int Fd() const = 0;
  // Reads up to n bytes at off; fewer only at the end of the file.
  virtual merrors::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) = 0;
  // Writes all n bytes at off.
  virtual merrors::Status WriteAt(const void* buf, size_t n, int64_t off) = 0;
  // Writes the n buffers of iov back to back from off, each in full; the
  // first failure ends the call.
  virtual merrors::Status WriteAtv(const struct iovec* iov, int n, int64_t off) {
    for (int i = 0; i < n; ++i) {
      if (auto st = WriteAt(iov[i].iov_base, iov[i].iov_len, off); !st) return st;
      off += static_cast<int64_t>(iov[i].iov_len);
    }
    return {};
  }
  // Sequential read from the current offset; 0 at the end of the file.
  virtual merrors::Result<size_t> Read(void* buf, size_t n) = 0;
  virtual merrors::Status Seek(int64_t off) = 0;
  // fdatasync.
  virtual merrors::Status DataSync() = 0;
  // fsync.
  virtual merrors::Status FullSync() = 0;
  virtual merrors::Status Truncate(int64_t size) = 0;
  virtual merrors::Result<int64_t> Size() = 0;
  virtual merrors::Status Close() = 0;
};

// The operating system's file.
merrors::Result<std::unique_ptr<File>> OsOpenFile(const std::string& path, int flags, uint32_t mode);

}  // namespace spedra::cairn
