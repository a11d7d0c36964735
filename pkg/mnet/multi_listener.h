// MultiListener: several listeners seen as one. One accept thread per
// listener hands each accepted connection over to whichever thread calls
// Accept (a hand-over queue without slots), so connections come out in the
// order they were accepted, from every port through one Accept. Multi-
// listeners nest (a MultiListener is a Listener).
//
// A transient accept failure (out of descriptors or memory, an aborted
// connection, an interrupted call) is logged and retried after a pause
// that grows from 5 ms to 1 s; any other failure ends that listener's
// thread. Closing a listener ends its thread quietly: a closed listener is
// told by the ErrNetClosed tag of its error, never by the error's text.
//
// Thread safety: Accept from any number of threads, each connection going
// to exactly one; Close from any thread, waking blocked Accepts.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "pkg/mchan/chan.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"

namespace spedra::mnet {

class MultiListener : public Listener {
 public:
  ~MultiListener() override;

  merrors::Result<ConnPtr> Accept() override;
  merrors::Status Close() override;
  std::optional<mnet::Addr> Addr() const override;

  // Pause bounds after transient accept failures (tests shorten them).
  static constexpr std::chrono::milliseconds kMinBackoff{5};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};

 private:
  friend merrors::Result<std::shared_ptr<MultiListener>> NewMultiListener(mlog::Logger logger,
                                                                          std::vector<ListenerPtr> listeners);
  struct State {
    mlog::Logger logger;
    std::vector<ListenerPtr> listeners;
    mchan::Chan<ConnPtr> accept_chan{0};
    std::atomic<int> running{0};  // accept threads still running (the wait group)
  };
  explicit MultiListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void AcceptLoop(const std::shared_ptr<State>& state, const ListenerPtr& listener);

  std::shared_ptr<State> state_;
};

// The listeners belong to the multi-listener from here on. When an accept
// thread cannot start, every listener is closed and the start failure is
// returned.
merrors::Result<std::shared_ptr<MultiListener>> NewMultiListener(mlog::Logger logger,
                                                                 std::vector<ListenerPtr> listeners);

}  // namespace spedra::mnet
