/*
 * Turns a requested name into a clean rooted path, checking for NUL and ".." first, because
 * cleaning would resolve ".." and hide it.
 */
#include "pkg/mfsweb/file_system.h"

#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mfsweb {

merrors::Result<std::string> RootedName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return merrors::Fail(ErrInvalidName);
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    // Compares whole elements, so "a..b" passes.
    if (name.substr(start, slash - start) == "..") return merrors::Fail(ErrInvalidName);
    start = slash + 1;
  }
  std::string rooted = "/";
  rooted += name;
  return mfilepath::Clean(rooted);
}

}  // namespace spedra::mfsweb
