/*
 * Drains a reader into a string or a writer, and serves reads from text in memory. Both loops end
 * well on ErrEOF; on another error they return it alone, without the partial string or count.
 */
#include "pkg/mio/io.h"

#include <algorithm>
#include <cstring>

namespace spedra::mio {

merrors::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (IsEOF(n.error())) return out;
      return merrors::Fail(n.error());
    }
    out.append(buf, *n);
  }
}

merrors::Result<int64_t> Copy(Writer& w, Reader& r) {
  int64_t total = 0;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (IsEOF(n.error())) return total;
      return merrors::Fail(n.error());
    }
    if (*n == 0) continue;
    auto written = w.Write(std::span<const char>(buf, *n));
    if (!written) return merrors::Fail(written.error());
    total += static_cast<int64_t>(*n);
  }
}

merrors::Result<size_t> StringReader::Read(std::span<char> buf) {
  // Tested before the end check, so an empty buf gives 0 even when the text is used up.
  if (buf.empty()) return size_t{0};
  const std::string_view data = Data();
  if (pos_ >= data.size()) return merrors::Fail(merrors::ErrEOF);
  const size_t n = std::min(buf.size(), data.size() - pos_);
  std::memcpy(buf.data(), data.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace spedra::mio
