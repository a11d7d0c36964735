// SendItem: one local item to a peer through Conn::Put, with the item's
// own creation time, size and blob hash, counting the bytes read from it.
// Shared by the put forwarder and the push request.
//
// Thread safety: as Conn::Put; the file belongs to the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "pkg/mcache/store.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/mlog/logger.h"
#include "pkg/pb/conn.h"

namespace spedra::replication {

// A reader that reports the size of every read it passes on.
class CountingReader : public mio::Reader {
 public:
  CountingReader(mio::Reader& inner, std::function<void(size_t)> counted)
      : inner_(inner), counted_(std::move(counted)) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_.Read(buf);
    if (n && *n > 0) counted_(*n);
    return n;
  }

 private:
  mio::Reader& inner_;
  std::function<void(size_t)> counted_;
};

// Puts `file` (opened from the local store) as (ns, key) on `conn`, with no
// time-out. A blob hash that cannot be read is logged as the warning
// "could not obtain blob hash" (with `fields`) and sent as 0 (none).
merrors::Status SendItem(pb::Conn& conn, std::string_view ns, std::string_view key, mcache::File& file,
                         const mlog::Logger& logger, const std::vector<mlog::Field>& fields,
                         const std::function<void(size_t)>& bytesRead);

}  // namespace spedra::replication
