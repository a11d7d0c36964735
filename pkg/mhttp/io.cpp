/*
 * Implements the in-memory body, which advances a position through its string, and the loop that
 * drains any body into a string.
 */
#include "pkg/mhttp/io.h"

#include <algorithm>
#include <cstring>

namespace spedra::mhttp {

IOResult StringBody::Read(std::span<char> buf) {
  // Tested before the end of the data, so an empty buffer gets no error even on an exhausted body.
  if (buf.empty()) return {};
  if (pos_ >= data_.size()) return {0, merrors::Error(merrors::ErrEOF)};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

std::shared_ptr<ReadCloser> NewStringBody(std::string data) { return std::make_shared<StringBody>(std::move(data)); }

merrors::Result<std::string> ReadAll(ReadCloser& body, std::optional<size_t> limit, std::string* partial) {
  std::string out;
  char buf[32 * 1024];
  while (!limit || out.size() < *limit) {
    size_t want = sizeof(buf);
    // Asks for no more than is still allowed, so bytes beyond the limit stay in the body.
    if (limit) want = std::min(want, *limit - out.size());
    IOResult r = body.Read(std::span<char>(buf, want));
    // Appended before the error is looked at, because the last bytes may arrive together with it.
    out.append(buf, r.n);
    if (r.err) {
      if (r.AtEOF()) break;
      if (partial) *partial = std::move(out);
      return merrors::Fail(*r.err);
    }
  }
  return out;
}

}  // namespace spedra::mhttp
