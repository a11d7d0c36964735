/*
 * Supplies the content that puts send and discards the content that gets receive. Senders read
 * through their own cursor over one shared buffer. On the receiving side a watchdog slot is armed
 * around each single read, so the time limit applies to a piece and not to the whole transfer.
 */
#include "pkg/pbload/content.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/mtime/duration.h"

namespace spedra::pbload {

namespace {
// The service sends content in pieces of at most 64 KiB.
constexpr size_t kSinkSize = 64 * 1024;
}  // namespace

merrors::Result<ContentBuffer> ContentBuffer::Allocate(uint64_t size) {
  // malloc(0) may return null, which would look like a failed allocation.
  if (size == 0) return ContentBuffer(nullptr, 0);
  // Where size_t is narrower than 64 bits, the check keeps the cast from shortening the size and
  // allocating too little.
  char* p = size <= SIZE_MAX ? static_cast<char*>(std::malloc(static_cast<size_t>(size))) : nullptr;
  if (p == nullptr) return merrors::Failf("cannot allocate {} bytes of content", size);
  return ContentBuffer(std::unique_ptr<char, Free>(p), static_cast<size_t>(size));
}

merrors::Result<size_t> SharedContentReader::Read(std::span<char> p) {
  if (buf_.empty()) return merrors::Fail(merrors::ErrEOF);
  const size_t n = std::min(buf_.size(), p.size());
  std::memcpy(p.data(), buf_.data(), n);
  buf_.remove_prefix(n);
  if (handed_out_ != nullptr) handed_out_->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return n;
}

Drained DrainContent(mio::ReadCloser& content, Watchdog& dog, size_t slot, std::chrono::nanoseconds piece_limit,
                     std::string_view addr) {
  thread_local std::vector<char> sink(kSinkSize);
  Drained d;
  bool stalled = false;
  for (;;) {
    // Closing the stream from the watchdog is what gets a blocked Read to return.
    dog.Arm(slot, piece_limit, [&content] { (void)content.Close(); });
    auto n = content.Read(std::span<char>(sink.data(), sink.size()));
    // Disarm stands first so that short-circuiting can't skip it. A limit that passed just as a
    // piece arrived is remembered for the read that fails next.
    stalled = dog.Disarm(slot) || stalled;
    if (n) {
      d.bytes += *n;
      continue;
    }
    // After a stall, the read's own error merely reflects the forced close, so the time limit is
    // reported instead.
    if (stalled) {
      d.stalled = true;
      d.error =
          merrors::Error(fmt::format("no content from {} within {}", addr, mtime::Duration(piece_limit).String()));
    } else if (!mio::IsEOF(n.error())) {
      d.error = n.error();
    }
    break;
  }
  (void)content.Close();
  return d;
}

}  // namespace spedra::pbload
