// FileSystem: the read-only view of a tree of files that the web file
// server (file_server.h) serves from, in the shape of Go's http.FileSystem.
//
//   std::unique_ptr<File> f = *fs.Open("/static/js/main.js");
//   const FileInfo& info = f->Stat();
//
// Names are "/"-separated and rooted at "/"; RootedName turns a request's
// path into one and refuses what could leave the tree (NUL bytes, ".."
// elements). An implementation must still stay inside its own root for
// any name it is given.
//
// Open gives merrors::ErrNotExist for a missing name and ErrPermission for
// one that may not be read (the server answers 404 and 403). A File is
// used by one thread at a time; a FileSystem's Open may be called from any
// number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::mfsweb {

// A name that could leave the tree it is looked up in.
inline constexpr merrors::Sentinel ErrInvalidName{"invalid file name"};

struct FileInfo {
  std::string name;  // the last element ("/" for the root of a tree)
  int64_t size = 0;
  bool is_dir = false;
  std::chrono::system_clock::time_point mod_time;
};

class File {
 public:
  virtual ~File() = default;
  virtual const FileInfo& Stat() const = 0;
  // Reads at most buf.size() bytes; 0 at the end of the file. Fails for a
  // directory.
  virtual merrors::Result<size_t> Read(std::span<char> buf) = 0;
  // A directory's entries, sorted by name. Fails for a file.
  virtual merrors::Result<std::vector<FileInfo>> ReadDir() = 0;
  // The content as one gzip member, for files that keep it so; served as
  // is to clients that accept gzip.
  virtual std::optional<std::string_view> Gzipped() const { return std::nullopt; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual merrors::Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// `name` with a leading "/" and cleaned ("." and repeated slashes gone, no
// trailing "/" except for the root). Fails with ErrInvalidName when it
// holds a NUL byte or a ".." element: such a name is refused outright
// rather than resolved, so that no encoding of ".." can climb out.
merrors::Result<std::string> RootedName(std::string_view name);

}  // namespace spedra::mfsweb
