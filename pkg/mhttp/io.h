// Message bodies as byte streams.
//
// ReadCloser is the body of a request or response: Read fills a buffer and
// reports how many bytes it gave and, at the same time, an error or the end
// of the stream (merrors::ErrEOF), so a reader that returns its last bytes
// together with the end is allowed, as with Go's io.Reader. A libcurl
// client, a Beast-based server and in-memory bodies all offer this one
// shape.
//
// A ReadCloser is used by one reader at a time unless an implementation
// says otherwise; Close may be called from another thread only when the
// implementation says so.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mhttp {

// The outcome of one Read or Write: bytes moved, and an error when the
// stream failed or (for reads) ended. Both may be set.
struct IOResult {
  size_t n = 0;
  std::optional<merrors::Error> err;

  bool AtEOF() const { return err && merrors::Is(*err, merrors::ErrEOF); }
};

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads at most buf.size() bytes. Returns n > 0 or an error (ErrEOF at
  // the end); an empty buffer returns 0 and no error.
  virtual IOResult Read(std::span<char> buf) = 0;
  virtual merrors::Status Close() = 0;
};

// A body over bytes held in memory; Close does nothing.
class StringBody : public ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  IOResult Read(std::span<char> buf) override;
  merrors::Status Close() override { return {}; }
  // Bytes not read yet.
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::shared_ptr<ReadCloser> NewStringBody(std::string data);

// Reads until the end of the stream or `limit` bytes, whichever comes
// first (no limit when `limit` is nullopt). The end of the stream is not
// an error; any other failure is returned with the bytes read so far in
// `partial` when it is given.
merrors::Result<std::string> ReadAll(ReadCloser& body, std::optional<size_t> limit = std::nullopt,
                                     std::string* partial = nullptr);

}  // namespace spedra::mhttp
