// The content side of a load test: ContentBuffer holds what the puts send,
// SharedContentReader serves one put's content from that buffer, which
// every worker shares (no per-request copy), and counts what it hands out;
// DrainContent reads a get's content into a discarding sink, each piece
// bounded by a time limit.
//
// Thread safety: a ContentBuffer is read-only once filled; a
// SharedContentReader belongs to one request (the shared
// buffer is read-only and the counter atomic); DrainContent runs on the
// worker that owns `slot` of the watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/pbload/watchdog.h"

namespace spedra::pbload {

// The content of a load test's puts, allocated without throwing: a size
// that cannot be had is an error for the command to report, not an abort.
class ContentBuffer {
 public:
  // Fails with "cannot allocate <size> bytes of content".
  static merrors::Result<ContentBuffer> Allocate(uint64_t size);

  std::span<char> span() { return {data_.get(), size_}; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  ContentBuffer(std::unique_ptr<char, Free> data, size_t size) : data_(std::move(data)), size_(size) {}

  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

class SharedContentReader : public mio::Reader {
 public:
  // `handed_out` (may be null) rises by every byte a Read returns.
  SharedContentReader(std::string_view content, std::atomic<int64_t>* handed_out)
      : buf_(content), handed_out_(handed_out) {}
  merrors::Result<size_t> Read(std::span<char> p) override;

 private:
  std::string_view buf_;  // what is still to be served
  std::atomic<int64_t>* handed_out_;
};

struct Drained {
  uint64_t bytes = 0;  // read before the end or the failure
  std::optional<merrors::Error> error;
  bool stalled = false;  // the error is a piece that did not come in time
};

// Reads `content` to its end. A piece that does not come within
// `piece_limit` closes the stream and fails with "no content from <addr>
// within <limit>". The stream is closed in every case.
Drained DrainContent(mio::ReadCloser& content, Watchdog& dog, size_t slot, std::chrono::nanoseconds piece_limit,
                     std::string_view addr);

}  // namespace spedra::pbload
