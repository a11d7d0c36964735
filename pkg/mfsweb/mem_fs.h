// MemFS: a tree of files held in memory, for web files built into the
// executable. It is filled once (MkdirAll, WriteFile) and then only read.
//
//   MemFS fs;
//   (void)fs.MkdirAll("/static", now);
//   (void)fs.WriteFile("/static/app.js", std::move(bytes), now, gzipped);
//   auto f = fs.Open("/static/app.js");
//
// A file may also keep its content as one gzip member, which the file
// server sends as is to clients that accept gzip.
//
// Thread safety: every method may be called from any number of threads at
// once (one lock guards the tree). An open File shares its bytes with the
// tree and stays valid when the tree changes or goes away.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/mfsweb/file_system.h"
#include "pkg/msync/mutex.h"

namespace spedra::mfsweb {

class MemFS : public FileSystem {
 public:
  MemFS();

  // Creates the folder and any missing parents. Fails when an element is
  // a file.
  merrors::Status MkdirAll(std::string_view name, std::chrono::system_clock::time_point mod_time);
  // Creates the file, or replaces its content when it exists. Its folder
  // must exist. `gzipped`, when not empty, is the same content as one
  // gzip member.
  merrors::Status WriteFile(std::string_view name, std::string content, std::chrono::system_clock::time_point mod_time,
                            std::string gzipped = "");

  merrors::Result<std::unique_ptr<File>> Open(std::string_view name) const override;

 private:
  struct Node {
    FileInfo info;
    std::shared_ptr<const std::string> content;  // files only
    std::shared_ptr<const std::string> gzipped;  // files only; may be empty
  };

  mutable msync::Mutex mu_;
  // By rooted name ("/", "/static", "/static/app.js").
  std::map<std::string, Node, std::less<>> nodes_ SPEDRA_GUARDED_BY(mu_);
};

}  // namespace spedra::mfsweb
