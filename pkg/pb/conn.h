// Conn: the client side of the Protobuf cache protocol, one remote cache
// service ("host:port") shared by any number of callers. The socket (plain
// or TLS) is opened on the first request: preamble, then an auth request
// when a token is configured. Every request is a stream of its own on that
// socket, numbered from the process-wide id counter. The callers waiting
// for answers read the socket in turns, each handing what it reads to the
// stream it belongs to, and a standby thread per socket reads what nobody
// waits for (ClientSocket, client_socket.h). After a failure the next
// request that finds the socket gone opens a new one; a closed Conn
// reconnects on demand. A standby thread that cannot start (the system's
// thread limit) fails the request that opened the socket, and the socket
// is not kept.
//
// Thread safety: every method may be called from any number of threads at
// once. Requests wait for their answers outside the connection's lock, so
// many are in flight on one socket. The content reader that Get returns
// belongs to its caller: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/conn_context.h"
#include "pkg/pb/key_timestamp.h"
#include "pkg/pb/limits.h"
#include "pkg/pb/wire.h"

namespace spedra::pb {

// The error values (ErrNamespaceNotFound, ErrKeyNotFound, ErrSuperceded,
// errUnexpectedClosedConnection) and maxSegmentValueSize live with the wire
// code in pkg/pb/wire.h.

struct ConnConfig {
  bool TLS = false;                 // wrap the TCP connection in TLS
  bool InsecureSkipVerify = false;  // with TLS: accept any server certificate
  std::string Auth;                 // sent in an auth request when not empty
  // Optional: called whenever bytes were read from (true) or written to
  // (false) the socket, from whichever thread moved them, so that a caller
  // watching for a stalled transfer sees every byte, not only whole
  // frames. Must be cheap and safe to call from several threads.
  std::function<void(bool read)> OnTraffic;
};

// One progress line of a push or pull (the detail), or the failure of the
// exchange (an empty detail and the error).
using ReportCallback = std::function<void(const std::string& detail, const std::optional<merrors::Error>& err)>;

struct HeadResult {
  uint64_t size = 0;
  uint64_t blob_hash = 0;
};

struct GetResult {
  uint64_t size = 0;
  uint64_t blob_hash = 0;
  // The item's bytes in arrival order; Close it when done (it releases the
  // stream; unread pieces are dropped).
  std::unique_ptr<mio::ReadCloser> content;
};

// Every request waits for its (first) answer at most until its context
// ends, and then fails with "context deadline exceeded" or "context
// canceled"; an answer that comes later is dropped.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual std::string Addr() const = 0;
  // Closes the socket, if one is open, and fails every exchange waiting on
  // it. Always succeeds; the Conn stays usable.
  virtual merrors::Status Close() = 0;
  virtual merrors::Status Delete(const Context& ctx, std::string_view nspace, std::string_view key) = 0;
  virtual merrors::Status DeleteNamespace(const Context& ctx, std::string_view nspace) = 0;
  // ErrNamespaceNotFound / ErrKeyNotFound for the service's answers of those.
  virtual merrors::Result<GetResult> Get(const Context& ctx, std::string_view nspace, std::string_view key) = 0;
  virtual merrors::Result<HeadResult> Head(const Context& ctx, std::string_view nspace, std::string_view key) = 0;
  virtual merrors::Result<std::string> Info(const Context& ctx, std::string_view info) = 0;
  virtual merrors::Result<std::vector<KeyTimestamp>> KeysSince(const Context& ctx, std::string_view nspace,
                                                               std::string_view marker, const mtime::Time& since,
                                                               int64_t count) = 0;
  virtual merrors::Result<std::vector<std::string>> ListNamespaces(const Context& ctx, std::string_view marker,
                                                                   int64_t count) = 0;
  // Report lines arrive on the caller's thread, in order, until the last
  // line. The wait for each line is bounded by the context; a context that
  // ends or a connection that closes before the last line ends the
  // exchange with one more call carrying that error.
  virtual void Pull(const Context& ctx, const std::vector<std::string>& endpoints, const ReportCallback& callback) = 0;
  virtual void Push(const Context& ctx, std::string_view destination, const ReportCallback& callback) = 0;
  // `value` must yield exactly `size` bytes. ErrSuperceded when the service
  // already holds the item (also when it says so before all pieces are out:
  // the rest is then not sent).
  virtual merrors::Status Put(const Context& ctx, std::string_view nspace, std::string_view key,
                              const mtime::Time& creation, uint64_t size, uint64_t blob_hash, mio::Reader& value) = 0;
};

// Builds a Conn for "host:port"; nothing is opened until the first request.
std::shared_ptr<Conn> NewStandardConn(std::string addr, ConnConfig config);

// For tests: how many streams a Conn made by NewStandardConn has registered.
size_t RegisteredStreamsForTesting(const Conn& conn);

}  // namespace spedra::pb
