// The byte-stream interfaces shared by the HTTP and store code.
//
//   Reader::Read(buf)  fills up to buf.size() bytes and returns how many;
//                      at the end of the stream it returns an error tagged
//                      merrors::ErrEOF (and no bytes). A read that got some
//                      bytes returns them and leaves any error to the next
//                      call. An empty buf returns 0.
//   Writer::Write(buf) writes all of buf and returns buf.size(), or fails
//                      (some bytes may have been written).
//   Closer::Close()    releases the stream; a second Close may fail with
//                      ErrClosed.
//
// The composites inherit virtually, so one object can be handed out as any
// of the interfaces it meets (a ReadWriteCloser is a ReadCloser, a Reader…).
// Implementations say their own thread-safety; none is required here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mio {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual merrors::Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual merrors::Result<size_t> Write(std::span<const char> buf) = 0;
  merrors::Result<size_t> WriteString(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual merrors::Status Close() = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriter : public virtual Reader, public virtual Writer {};
class ReadWriteCloser : public virtual ReadCloser, public virtual WriteCloser, public virtual ReadWriter {};

// True when err marks the end of a stream.
inline bool IsEOF(const merrors::Error& err) { return merrors::Is(err, merrors::ErrEOF); }

// Reads until the end of the stream; the end itself is not an error.
merrors::Result<std::string> ReadAll(Reader& r);
// Copies until the end of r; returns the bytes copied.
merrors::Result<int64_t> Copy(Writer& w, Reader& r);

// A Reader over bytes it owns (or views, for the string_view constructor:
// the bytes must outlive it). Not thread-safe.
class StringReader : public virtual Reader {
 public:
  explicit StringReader(std::string data) : owned_(std::move(data)), owns_(true) {}
  static StringReader View(std::string_view data) {
    StringReader r{std::string()};
    r.view_ = data;
    r.owns_ = false;
    return r;
  }
  merrors::Result<size_t> Read(std::span<char> buf) override;
  size_t Remaining() const { return Data().size() - pos_; }

 private:
  std::string_view Data() const { return owns_ ? std::string_view(owned_) : view_; }
  std::string owned_;
  std::string_view view_;
  bool owns_;
  size_t pos_ = 0;
};

}  // namespace spedra::mio
