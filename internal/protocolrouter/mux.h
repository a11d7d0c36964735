// Mux: a connection multiplexer. It accepts from one listener and hands
// each connection to the first registered matcher that takes it, through
// that matcher's sub-listener; the bytes read to decide are replayed
// (mnet::PrefixConn), so the service reads the connection from its first
// byte.
//
//   Mux mux(listener, "mux", logger, {});
//   auto pb = mux.Match(PrefixMatcher({"ORVANE_CACHE"}));
//   auto rest = mux.Match(AnyMatcher());
//   std::thread t([&] { (void)mux.Serve(); });
//
// Matching happens in a thread per connection: an optional prepare step
// (the TLS handshake), then reads of at most the longest prefix any
// matcher needs (and never more than kMaxPeekBytes), under a deadline. A connection silent until the deadline
// is closed; one that ends or fails early is judged on the bytes it sent
// (so the catch-all takes it). Matchers are consulted in the order
// registered; an earlier matcher that cannot decide yet holds the decision
// until more bytes come.
//
// Sub-listeners: Accept waits for the next connection matched to it.
// Closing a sub-listener makes its own Accept fail with mnet::ErrNetClosed
// and closes the shared listener (no service takes new connections from
// then on), while the other sub-listeners keep what they were handed until
// they are closed in turn, so that each service stops on its own terms.
// When the shared listener fails by itself, or Close is called, every
// sub-listener fails with "mux: listener closed" (mnet::ErrListenerClosed).
//
// Thread safety: Match before Serve, from one thread; Serve once; Close
// and the sub-listeners' methods from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocolrouter/matchers.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"

namespace spedra::protocolrouter {

// The error text of a sub-listener whose multiplexer stopped; the error
// carries mnet::ErrListenerClosed.
inline constexpr std::string_view kMuxClosed = "mux: listener closed";

struct MuxOptions {
  std::chrono::nanoseconds peek_deadline{0};  // 0: the router's kPeekDeadline
  // Run on each connection, in its matching thread, before the first read.
  std::function<void(const mnet::ConnPtr&)> prepare;
};

class Mux {
 public:
  Mux(mnet::ListenerPtr root, std::string name, mlog::Logger logger, MuxOptions options);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  mnet::ListenerPtr Match(MatcherPtr matcher);
  // Accepts until the shared listener fails; gives that error.
  merrors::Status Serve();
  // Closes the shared listener, every sub-listener and the connections
  // still being matched.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace spedra::protocolrouter
