// The dashboard's built-in web files, unpacked at program start into an
// in-memory tree, and the views the HTTP front end serves them through.
//
//   const mfsweb::FileSystem& builtin = dashboardembed::HTTP();
//   mfsweb::LayeredFileSystem fs(persist + "/dashboard", &builtin);
//
// FS() is the tree; HTTP() the HTTPFS view of it with an empty prefix,
// the fallback of the dashboard's layered file system. Unpacking runs
// once, during static initialisation (before main builds any service); a
// failure there ends the program, since the built-in data is broken. Each
// file keeps its stored gzip member beside the plain bytes, so answers to
// clients that take gzip are sent without compressing anything again;
// modification times are the time of unpacking.
//
// Thread safety: everything here is constant after start and may be used
// from any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dashboardembed/files.h"
#include "pkg/merrors/error.h"
#include "pkg/mfsweb/file_system.h"
#include "pkg/mfsweb/mem_fs.h"

namespace spedra::dashboardembed {

// A read-only view of a FileSystem below a prefix: Open(name) opens
// Prefix followed by the rooted name.
class HTTPFS : public mfsweb::FileSystem {
 public:
  HTTPFS(const mfsweb::FileSystem* fs, std::string prefix) : fs_(fs), Prefix(std::move(prefix)) {}
  merrors::Result<std::unique_ptr<mfsweb::File>> Open(std::string_view name) const override;

 private:
  const mfsweb::FileSystem* const fs_;

 public:
  const std::string Prefix;
};

const mfsweb::MemFS& FS();
const HTTPFS& HTTP();

// Builds a tree from packed files: the folders first, then each file
// decompressed as one gzip member. Fails at the first broken file.
merrors::Result<std::unique_ptr<mfsweb::MemFS>> Unpack(const EmbeddedFile* files, size_t count,
                                                       const char* const* folders,
                                                       std::chrono::system_clock::time_point mod_time);

// Decompresses exactly one gzip member; fails on anything else (bad
// header or checksum, cut data, bytes after the member).
merrors::Result<std::string> Gunzip(std::string_view member);

}  // namespace spedra::dashboardembed
