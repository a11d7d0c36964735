// Bridges between message bodies (mhttp::ReadCloser) and the project's
// byte streams (mio::ReadCloser), e.g. an mbytes::BufferCloseWrapper as a
// request body or a response body handed to code that takes a mio reader.
//
// Each adapter is used by one reader at a time, like what it wraps.
#pragma once

#include <memory>
#include <optional>

#include "pkg/mhttp/io.h"
#include "pkg/mio/io.h"

namespace spedra::mhttp {

// A body reading from a mio stream.
class MioBody : public ReadCloser {
 public:
  explicit MioBody(std::shared_ptr<mio::ReadCloser> r) : r_(std::move(r)) {}
  IOResult Read(std::span<char> buf) override {
    auto n = r_->Read(buf);
    if (!n) return {0, n.error()};
    return {*n, std::nullopt};
  }
  merrors::Status Close() override { return r_->Close(); }

 private:
  std::shared_ptr<mio::ReadCloser> r_;
};

// A mio stream reading from a body; an error that came with bytes is
// reported by the next Read, as mio readers do.
class BodyReader : public mio::ReadCloser {
 public:
  explicit BodyReader(std::shared_ptr<mhttp::ReadCloser> body) : body_(std::move(body)) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (pending_) return merrors::Fail(*pending_);
    if (buf.empty()) return size_t{0};
    IOResult r = body_->Read(buf);
    if (r.err) {
      if (r.n == 0) return merrors::Fail(*r.err);
      pending_ = r.err;
    }
    return r.n;
  }
  merrors::Status Close() override { return body_->Close(); }

 private:
  std::shared_ptr<mhttp::ReadCloser> body_;
  std::optional<merrors::Error> pending_;
};

}  // namespace spedra::mhttp
