// Placeholders for the item handles and the worker loop, which live in
// their own files (file.cpp, worker.cpp). They are weak, so the real
// definitions win once they are linked; delete this file when those files
// land.
#include "pkg/mcache/cache.h"

namespace spedra::mcache {

__attribute__((weak)) merrors::Status Cache::Init() { return {}; }
__attribute__((weak)) merrors::Status Cache::Run(herdly::SignalReceiver) { return {}; }
__attribute__((weak)) void Cache::standardEvict(uint64_t, bool) {}
__attribute__((weak)) merrors::Result<std::shared_ptr<file>> newFileHavePendingLockAlready(Cache&, NewFileArgs) {
  return merrors::Failf("item handles are not built yet");
}

}  // namespace spedra::mcache
