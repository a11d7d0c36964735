// FileOps: the cache store's replaceable file-system operations. Every
// opening, query, move and removal of an item file or directory, and every
// temporary file, goes through them, so that tests can make any one of them
// fail. StandardFileOps gives the platform's.
//
// Also here: the sync that makes a batch's moved files durable and the
// space reservation of a new item's file.
//
// Thread-safety: the store installs its FileOps in New and tests replace
// single operations only before the store is shared; afterwards they are
// only read. Every standard operation may run in several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/mcache/settings.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/file.h"

namespace spedra::mcache {

struct FileOps {
  // Opens a file (or a directory, for Readdir) for reading only.
  std::function<merrors::Result<std::unique_ptr<mio::ReaddirWriteCloser>>(const std::string& path)> osOpen;
  // Removes one file or an empty directory.
  std::function<merrors::Status(const std::string& path)> osRemove;
  // Removes a directory tree; a missing path is success.
  std::function<merrors::Status(const std::string& path)> osRemoveAll;
  std::function<merrors::Result<mio::FileInfo>(const std::string& path)> osStat;
  std::function<merrors::Status(const std::string& from, const std::string& to)> osRename;
  // Creates a directory and its missing parents.
  std::function<merrors::Status(const std::string& path, uint32_t mode)> osMkdirAll;
  // A new file in dir named prefix + a random numeric suffix, mode 0600,
  // open for reading and writing.
  std::function<merrors::Result<std::unique_ptr<mio::NamedReadWriteCloser>>(const std::string& dir,
                                                                            const std::string& prefix)>
      osTempFile;
};

// The platform's operations.
FileOps StandardFileOps();
// Whether `ops` opens files with the platform's open (not a replacement),
// so that an open may take another road to the same file.
bool OpensWithPlatform(const FileOps& ops);

// Makes the files a batch moved into the committed layer durable before the
// batch's records are committed: fdatasync of each file and fsync of each
// directory, several at once. The first error (files first) is returned.
using SyncCommittedFunc =
    std::function<merrors::Status(const std::vector<std::string>& files, const std::vector<std::string>& dirs)>;
merrors::Status StandardSyncCommitted(const std::vector<std::string>& files, const std::vector<std::string>& dirs);

// Reserves size bytes at the start of an open file, with `fallocate` when
// given, else the platform's call.
merrors::Status Fallocate(mio::OsFile& f, int64_t size, const FallocateFunc& fallocate);

}  // namespace spedra::mcache
