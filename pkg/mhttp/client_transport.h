// The transport under the HTTP client: libcurl easy transfers that share
// one connection cache, DNS cache and TLS session cache per transport.
//
// RoundTrip performs one exchange and returns as soon as the final answer's
// status and headers are in; the answer body is a stream over the still
// running transfer, driven by its reader, and buffers at most a few
// hundred KiB however large the body is (the transfer pauses while the
// buffer is full). Closing the body early aborts the transfer, and so does
// a stop requested on the request's cancel token (from any thread): the
// waiting call returns ErrCanceled at once.
//
// Thread safety: a transport is shared by any number of threads; each
// RoundTrip runs on its caller's thread. A returned body belongs to one
// reader.
#pragma once

#include <memory>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/client_proxy.h"
#include "pkg/mhttp/message.h"
#include "pkg/mtime/duration.h"

namespace spedra::mhttp {

// An in-memory request body that the transport can send again when a
// redirect (307, 308) asks for the same request once more. Request bodies
// of other kinds are sent once: their 307 and 308 answers come back to the
// caller as they are, and other redirects are not followed for them.
class ReplayableBody : public ReadCloser {
 public:
  explicit ReplayableBody(std::string data) : data_(std::move(data)) {}
  IOResult Read(std::span<char> buf) override;
  merrors::Status Close() override { return {}; }
  void Rewind() { pos_ = 0; }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The replayable body under `body` (directly or inside a counting Body), or
// null.
ReplayableBody* FindReplayable(const std::shared_ptr<ReadCloser>& body);

// Carried by the error of an exchange that failed in a network operation
// of its own: name resolution (of the host or the proxy), connecting, or a
// send or receive on the connection. Connect timeouts carry
// merrors::ErrDeadlineExceeded instead.
inline constexpr merrors::Sentinel ErrNetworkOp{"network operation failed"};
// Carried by the error of an exchange whose answer head did not come
// within the time-out (which also carries merrors::ErrDeadlineExceeded).
inline constexpr merrors::Sentinel ErrResponseHeaderTimeout{"net/http: timeout awaiting response headers"};
// Carried by the error of an https exchange whose server certificate was
// refused: untrusted, expired, or not for the host asked for.
inline constexpr merrors::Sentinel ErrCertificate{"certificate refused"};

struct TransportOptions {
  mtime::Duration timeout;     // connect + TLS, answer headers, 100-continue; 0: none
  mtime::Duration keep_alive;  // TCP keep-alive period; 0: off
  bool insecure_skip_verify = false;
  bool http2 = false;  // allow HTTP/2 over TLS
  int max_redirects = 10;
  // Where proxies come from; null: the environment (read once).
  const ProxySettings* proxies = nullptr;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  merrors::Result<Response> RoundTrip(Request request);

  // Most bytes an answer body holds in memory ahead of its reader.
  static constexpr size_t kMaxBuffered = 256 * 1024;

  struct Shared;

 private:
  TransportOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace spedra::mhttp
