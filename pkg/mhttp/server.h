// HTTPServer: the HTTP/1.1 server under the agent's front ends and the
// load-test client, over the project's own connections (mnet::Conn), one
// thread per connection.
//
//   HTTPServer server([](mhttp::HTTPResponseWriter& w, mhttp::Request& r) { ... }, logger);
//   std::thread t([&] { (void)server.Serve(listener); });
//   ...
//   (void)server.Shutdown({});   // or Close()
//
// Requests are read with Boost.Beast's parser and response heads written
// with its serialiser; there is no event loop: each connection's thread
// reads, calls the handler and writes in turn, so keep-alive and
// pipelined requests are answered in order. Request bodies (length-
// delimited or chunked) stream to the handler as it reads them, and a
// pending "Expect: 100-continue" is answered at the first body read. The
// response writer follows Go's rules: the status is sent once, a first
// Write implies 200, a short answer gets a Content-Length and a longer one
// is chunked, HEAD answers carry no body. Limits against hostile clients
// are in server_limits.h.
//
// Shutdown closes the listeners and the idle connections, lets requests in
// progress finish (their connections then close) and waits for them until
// the context's deadline. Close closes listeners and connections at once
// and returns.
//
// Thread safety: Serve may run on several threads (one per listener);
// Shutdown and Close may be called from any thread at any time. The
// handler is called from many connection threads at once. The server may
// be destroyed while connection threads still finish: they share its
// state, not the object.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mhttp/server_limits.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"
#include "pkg/pendingherdly/server.h"

namespace spedra::mhttp {

using HandlerFunc = std::function<void(HTTPResponseWriter& w, Request& r)>;

// A body read after its exchange ended (or after the handler closed it).
inline constexpr merrors::Sentinel ErrBodyReadAfterClose{"http: invalid Read on closed Body"};
// A body written for HEAD-less answers that may carry none (1xx, 204, 304).
inline constexpr merrors::Sentinel ErrBodyNotAllowed{
    "http: request method or response status code does not allow body"};
// More body bytes than the declared Content-Length.
inline constexpr merrors::Sentinel ErrContentLength{"http: wrote more than the declared Content-Length"};
// A graceful stop whose context ran out first.
inline constexpr merrors::Sentinel ErrShutdownDeadline{"context deadline exceeded"};

// Settings of a server; the defaults are the limits of server_limits.h. Tests
// shorten the deadlines.
struct ServerOptions {
  std::chrono::nanoseconds head_deadline = kHeadDeadline;
};

// Abandons the exchange that `w` answers when `w` is a server's own
// writer (no effect on any other writer): nothing more reaches the client,
// not even the end of a chunked body, and the connection closes as soon
// as the handler returns, so the client sees an incomplete answer. For a
// copy that broke midway, where a clean end would pass a short body off
// as whole.
void AbortResponse(HTTPResponseWriter& w);

// Sends what `w` holds back (the head included) when it is a server's own
// writer; any other writer is left alone. Afterwards each Write goes out
// at once. Fails with the connection's write error.
merrors::Status FlushResponse(HTTPResponseWriter& w);

class HTTPServer {
 public:
  // `logger` gets the server's own lines (accept errors, handler crashes).
  HTTPServer(HandlerFunc handler, mlog::Logger logger, ServerOptions options = {});
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  // Does not stop the server; call Shutdown or Close first.
  ~HTTPServer();

  // Accepts until the listener fails or the server is stopped. A stop
  // gives success; so does a Serve called after a stop (which serves
  // nothing). Other accept failures are returned; passing ones (out of
  // descriptors) are retried.
  merrors::Status Serve(const mnet::ListenerPtr& listener);
  merrors::Status Shutdown(const pendingherdly::ShutdownContext& ctx);
  merrors::Status Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace spedra::mhttp
