// Counting wrappers of a body and of a server's response writer.
//
// Body counts the bytes read through it; ResponseWriter counts the bytes
// written and records the status and the time WriteHeader was called. The
// exchange logger reads the counts afterwards. ByteCount() may be read
// from any thread while another reads or writes (atomic counters); the
// rest follows the wrapped object's contract (one user at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/mhttp/io.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::mhttp {

class Body : public ReadCloser {
 public:
  // `body` may be absent: then Read gives the end of the stream at once.
  explicit Body(std::shared_ptr<ReadCloser> body) : body_(std::move(body)) {}

  // Forwards and counts what the wrapped body returned, also when an
  // error came with it.
  IOResult Read(std::span<char> buf) override;
  // Forwards; succeeds without a wrapped body.
  merrors::Status Close() override;

  int64_t ByteCount() const { return byte_count_.load(std::memory_order_relaxed); }
  const std::shared_ptr<ReadCloser>& Wrapped() const { return body_; }

 private:
  std::shared_ptr<ReadCloser> body_;
  std::atomic<int64_t> byte_count_{0};
};

class ResponseWriter : public HTTPResponseWriter {
 public:
  // `w` must outlive this wrapper (it lives for the request being served).
  explicit ResponseWriter(HTTPResponseWriter& w) : w_(w) {}

  // The wrapped writer's header set.
  mhttp::Header& Header() override { return w_.Header(); }
  // Forwards and counts the bytes written.
  IOResult Write(std::string_view data) override;
  // Leaves exactly one "X-Request-Id" value (its first, or "" when the
  // header was removed), records the status and the time, and forwards.
  void WriteHeader(int status_code) override;

  // 0 until WriteHeader; a body written without WriteHeader keeps 0.
  int StatusCode() const { return status_code_; }
  // The time of WriteHeader; the epoch until then.
  std::chrono::system_clock::time_point HeaderStarted() const { return header_started_; }
  int64_t ByteCount() const { return byte_count_.load(std::memory_order_relaxed); }
  HTTPResponseWriter& Wrapped() const { return w_; }

 private:
  HTTPResponseWriter& w_;
  int status_code_ = 0;
  std::chrono::system_clock::time_point header_started_{};
  std::atomic<int64_t> byte_count_{0};
};

}  // namespace spedra::mhttp
