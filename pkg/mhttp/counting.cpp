/*
 * Both wrappers forward to the wrapped object and add up the byte count it reports, not the size
 * asked for, so a short or failed transfer counts only what moved.
 */
#include "pkg/mhttp/counting.h"

#include "pkg/mhttp/uniform.h"

namespace spedra::mhttp {

IOResult Body::Read(std::span<char> buf) {
  if (!body_) return {0, merrors::Error(merrors::ErrEOF)};
  IOResult r = body_->Read(buf);
  byte_count_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  return r;
}

merrors::Status Body::Close() {
  if (!body_) return {};
  return body_->Close();
}

IOResult ResponseWriter::Write(std::string_view data) {
  IOResult r = w_.Write(data);
  byte_count_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  return r;
}

void ResponseWriter::WriteHeader(int status_code) {
  mhttp::Header& h = w_.Header();
  // Must come before the forwarding call below, so that the wrapped writer sees the settled
  // header.
  h.Set(IDHeader, h.Get(IDHeader));
  status_code_ = status_code;
  header_started_ = std::chrono::system_clock::now();
  w_.WriteHeader(status_code);
}

}  // namespace spedra::mhttp
