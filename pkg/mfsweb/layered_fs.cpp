/*
 * Roots the name once, so that the local folder and the fallback are asked for the same path.
 */
#include "pkg/mfsweb/layered_fs.h"

namespace spedra::mfsweb {

merrors::Result<std::unique_ptr<File>> LayeredFileSystem::Open(std::string_view name) const {
  auto rooted = RootedName(name);
  if (!rooted) return merrors::Fail(rooted.error());
  if (auto local = local_.Open(*rooted)) return local;
  return fallback_->Open(*rooted);
}

}  // namespace spedra::mfsweb
