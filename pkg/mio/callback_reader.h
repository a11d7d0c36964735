// CallbackReader: a Reader that passes each read through to a wrapped
// Reader and reports the byte count to an optional callback (also for a
// count of 0 and when the read failed). Used to count bytes as they flow.
//
// Not thread-safe: one reader at a time, like the Reader it wraps. The
// callback runs on the reading thread.
#pragma once

#include <functional>
#include <memory>

#include "pkg/mio/io.h"

namespace spedra::mio {

class CallbackReader : public virtual Reader {
 public:
  using OnReadFunc = std::function<void(size_t)>;

  // Borrows reader, which must outlive this object.
  explicit CallbackReader(Reader& reader, OnReadFunc on_read = {}) : reader_(&reader), OnRead(std::move(on_read)) {}
  // Owns reader.
  explicit CallbackReader(std::unique_ptr<Reader> reader, OnReadFunc on_read = {})
      : owned_(std::move(reader)), reader_(owned_.get()), OnRead(std::move(on_read)) {}

  merrors::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::unique_ptr<Reader> owned_;
  Reader* reader_;

 public:
  OnReadFunc OnRead;
};

}  // namespace spedra::mio
