/*
 * Serves reads from the stored prefix first and from the wrapped connection afterwards.
 */
#include "pkg/mnet/prefix_conn.h"

#include <algorithm>
#include <cstring>

namespace spedra::mnet {

merrors::Result<size_t> PrefixConn::Read(std::span<char> buf) {
  if (offset_ < prefix_.size()) {
    if (buf.empty()) return size_t{0};
    // With 3 prefix bytes left, a 10-byte buffer gets 3, without waiting on the socket.
    size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      offset_ = 0;
    }
    return n;
  }
  return inner_->Read(buf);
}

}  // namespace spedra::mnet
