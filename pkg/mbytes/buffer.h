// Buffer: a growable byte buffer read from the front and written at the
// back (Go's bytes.Buffer). Read on an empty buffer fails with ErrEOF
// (an empty destination reads 0 bytes without error).
//
// BufferCloseWrapper: a Buffer that is also a mio::ReadWriteCloser; Close
// does nothing and always succeeds. It serves where an openable, readable,
// closable body is needed over bytes held in memory.
//
// Not thread-safe: one user at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"

namespace spedra::mbytes {

class Buffer : public virtual mio::Reader, public virtual mio::Writer {
 public:
  Buffer() = default;
  explicit Buffer(std::string initial) : data_(std::move(initial)) {}

  merrors::Result<size_t> Read(std::span<char> buf) override;
  merrors::Result<size_t> Write(std::span<const char> buf) override;
  using mio::Writer::WriteString;
  void WriteByte(char c) { data_.push_back(c); }

  // The unread bytes; valid until the next change.
  std::string_view Bytes() const { return std::string_view(data_).substr(off_); }
  std::string String() const { return std::string(Bytes()); }
  size_t Len() const { return data_.size() - off_; }
  bool Empty() const { return Len() == 0; }
  // Removes and returns the next n unread bytes (fewer if not there).
  std::string Next(size_t n);
  // Keeps the first n unread bytes.
  void Truncate(size_t n);
  void Reset();
  // Moves the unread bytes out, leaving the buffer empty.
  std::string Take();

 private:
  std::string data_;
  size_t off_ = 0;  // start of the unread bytes
};

class BufferCloseWrapper : public Buffer, public virtual mio::ReadWriteCloser {
 public:
  using Buffer::Buffer;
  merrors::Status Close() override { return {}; }
};

}  // namespace spedra::mbytes
