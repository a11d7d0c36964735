/*
 * Forwards a read, then runs the callback before returning the untouched result.
 */
#include "pkg/mio/callback_reader.h"

namespace spedra::mio {

merrors::Result<size_t> CallbackReader::Read(std::span<char> buf) {
  auto n = reader_->Read(buf);
  if (OnRead) OnRead(n ? *n : 0);
  return n;
}

}  // namespace spedra::mio
