#include "pkg/mbytes/buffer.h"

#include <algorithm>
#include <cstring>

namespace spedra::mbytes {

merrors::Result<size_t> Buffer::Read(std::span<char> buf) {
  if (Empty()) {
    Reset();
    if (buf.empty()) return size_t{0};
    return merrors::Fail(merrors::ErrEOF);
  }
  const size_t n = std::min(buf.size(), Len());
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  return n;
}

merrors::Result<size_t> Buffer::Write(std::span<const char> buf) {
  // Reclaim the read prefix once it dominates, so a long-lived buffer that
  // is written and read in turns does not grow without bound.
  if (off_ > 0 && off_ >= data_.size() / 2) {
    data_.erase(0, off_);
    off_ = 0;
  }
  data_.append(buf.data(), buf.size());
  return buf.size();
}

std::string Buffer::Next(size_t n) {
  n = std::min(n, Len());
  std::string out = data_.substr(off_, n);
  off_ += n;
  return out;
}

void Buffer::Truncate(size_t n) {
  if (n == 0) {
    Reset();
    return;
  }
  if (n < Len()) data_.resize(off_ + n);
}

void Buffer::Reset() {
  data_.clear();
  off_ = 0;
}

std::string Buffer::Take() {
  std::string out = off_ == 0 ? std::move(data_) : data_.substr(off_);
  Reset();
  return out;
}

}  // namespace spedra::mbytes
