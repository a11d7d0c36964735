// The file-handle interfaces through which the cache store opens its files,
// and OsFile, the ordinary operating-system file that meets them.
//
//   ReaddirWriteCloser:   Close, Read, Readdir, Write
//   NamedReadWriteCloser: the same plus Name (the file's path)
//
// Readdir(n) with n > 0 returns at most n entries and fails with ErrEOF
// when none are left; with n <= 0 it returns all remaining entries (an
// empty list at the end) and no error. Entries exclude "." and "..".
//
// An OsFile is used by one thread at a time (as Go's *os.File is in this
// system); Fd() may be read from any thread while the file is open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/mtime/time.h"

namespace spedra::mio {

// What Readdir and Stat tell about a file (lstat of a directory entry).
struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  mtime::Time mod_time;
  mtime::Time access_time;
  bool IsDir() const;
  bool IsRegular() const;
};

class ReaddirWriteCloser : public virtual ReadWriteCloser {
 public:
  virtual merrors::Result<std::vector<FileInfo>> Readdir(int n) = 0;
};

class NamedReadWriteCloser : public virtual ReaddirWriteCloser {
 public:
  virtual std::string Name() const = 0;
};

class OsFile : public NamedReadWriteCloser {
 public:
  // Takes ownership of fd; name is the path it was opened with.
  OsFile(int fd, std::string name);
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  merrors::Result<size_t> Read(std::span<char> buf) override;
  merrors::Result<size_t> Write(std::span<const char> buf) override;
  merrors::Status Close() override;
  merrors::Result<std::vector<FileInfo>> Readdir(int n) override;
  std::string Name() const override { return name_; }

  int Fd() const { return fd_; }
  merrors::Status Sync();
  // lseek; returns the new offset.
  merrors::Result<int64_t> Seek(int64_t offset, int whence);
  merrors::Result<FileInfo> Stat();
  // The size alone, spared the conversion of the times (readers of stored
  // items need nothing else).
  merrors::Result<int64_t> Size();

 private:
  int fd_;
  std::string name_;
  void* dir_ = nullptr;  // DIR*, opened on the first Readdir
};

// open(2) with O_CLOEXEC added; errors read "open <path>: <reason>".
merrors::Result<std::unique_ptr<OsFile>> OpenFile(const std::string& path, int flags, mode_t perm = 0666);
// Go's os.CreateTemp: a new file in dir (the system temp directory when
// empty) named by pattern with its last "*" replaced by a random string
// (or the random string appended), opened read-write with mode 0600.
merrors::Result<std::unique_ptr<OsFile>> CreateTemp(const std::string& dir, std::string_view pattern);

}  // namespace spedra::mio
