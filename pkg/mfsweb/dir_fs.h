// DirFS: a folder of the local disk as a FileSystem, for web files an
// administrator puts beside the built-in ones.
//
//   DirFS fs("/var/lib/agent/dashboard");
//   auto f = fs.Open("/index.html");   // the folder's index.html
//
// Only what lies inside the folder is ever given out: names are rooted
// and cleaned first (RootedName), and a name that reaches outside through
// a symbolic link (to a file or a folder) is refused with ErrPermission
// after the open, by the path the kernel reports for the open descriptor,
// so a link swapped in between cannot slip through. Links that stay inside
// are followed. Only regular files and folders are opened (a FIFO or a
// device is refused without blocking). The folder itself may be a link.
// An empty root serves nothing (every name is ErrNotExist).
//
// Thread safety: Open may be called from any number of threads at once;
// each File is used by one thread at a time.
#pragma once

#include <string>

#include "pkg/mfsweb/file_system.h"

namespace spedra::mfsweb {

class DirFS : public FileSystem {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}

  merrors::Result<std::unique_ptr<File>> Open(std::string_view name) const override;

  const std::string& root() const { return root_; }

 private:
  const std::string root_;
};

}  // namespace spedra::mfsweb
