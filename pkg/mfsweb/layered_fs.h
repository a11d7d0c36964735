// LayeredFileSystem: a local folder laid over another FileSystem, so that
// an administrator can replace any built-in web file, or all of them,
// without a new executable.
//
//   LayeredFileSystem fs("/var/lib/agent/dashboard", &builtin);
//   auto f = fs.Open("/index.html");   // the local one when it opens
//
// Open tries the local folder first (through DirFS, so nothing outside it
// is ever given out) and, on any failure of that open (missing file or
// folder, no permission, a link that leaves the folder), returns what the
// fallback gives for the same name, its error included. The disk is looked
// at on every call: a file put into or removed from the folder counts at
// the next Open. A local folder shadows the fallback's folder of the same
// name for listings, not for the files inside it.
//
// Thread safety: Open may be called from any number of threads at once, as
// long as the fallback's Open may; the fallback must outlive this object.
#pragma once

#include <string>

#include "pkg/mfsweb/dir_fs.h"
#include "pkg/mfsweb/file_system.h"

namespace spedra::mfsweb {

class LayeredFileSystem : public FileSystem {
 public:
  LayeredFileSystem(std::string local_path, const FileSystem* fallback)
      : local_(std::move(local_path)), fallback_(fallback) {}

  merrors::Result<std::unique_ptr<File>> Open(std::string_view name) const override;

  const std::string& LocalPath() const { return local_.root(); }

 private:
  const DirFS local_;
  const FileSystem* const fallback_;
};

}  // namespace spedra::mfsweb
