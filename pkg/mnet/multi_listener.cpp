#include "pkg/mnet/multi_listener.h"

#include <string>
#include <thread>

#include "pkg/msync/thread.h"

#include "pkg/mnet/tcp.h"

namespace spedra::mnet {

merrors::Result<std::shared_ptr<MultiListener>> NewMultiListener(mlog::Logger logger,
                                                                 std::vector<ListenerPtr> listeners) {
  auto state = std::make_shared<MultiListener::State>();
  state->logger = std::move(logger);
  state->listeners = std::move(listeners);
  std::shared_ptr<MultiListener> ml(new MultiListener(state));
  state->running = static_cast<int>(state->listeners.size());
  for (const auto& l : state->listeners) {
    auto started = msync::StartDetachedThread([state, l] { MultiListener::AcceptLoop(state, l); });
    if (!started) {
      // The threads already running end at the closing of their listener.
      (void)ml->Close();  // its failures would hide the one that matters
      return merrors::Fail(started.error());
    }
  }
  return ml;
}

void MultiListener::AcceptLoop(const std::shared_ptr<State>& state, const ListenerPtr& listener) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto conn = listener->Accept();
    if (conn) {
      backoff = std::chrono::milliseconds(0);
      ConnPtr c = std::move(*conn);
      if (!state->accept_chan.Send(c)) {
        // Closed while nobody took it: nobody ever will.
        (void)c->Close();  // never handed out: nothing to report to
        break;
      }
      continue;
    }
    const merrors::Error& err = conn.error();
    if (merrors::Is(err, ErrNetClosed)) break;
    auto addr = listener->Addr();
    state->logger.Error("listener accept error", {mlog::String("addr", addr ? addr->String() : ""), mlog::Err(err)});
    if (!IsTransientAcceptError(err) || state->accept_chan.Closed()) break;
    backoff = backoff.count() == 0 ? kMinBackoff : std::min(backoff * 2, kMaxBackoff);
    std::this_thread::sleep_for(backoff);
    if (state->accept_chan.Closed()) break;
  }
  if (--state->running == 0) state->accept_chan.Close();
}

MultiListener::~MultiListener() { (void)Close(); }  // a second close fails harmlessly

merrors::Result<ConnPtr> MultiListener::Accept() {
  if (state_->listeners.empty()) return merrors::Fail(merrors::Error("no listeners"));
  auto conn = state_->accept_chan.Recv();
  if (!conn) return merrors::Fail(ClosedError());
  return std::move(*conn);
}

merrors::Status MultiListener::Close() {
  merrors::ErrSlice errs;
  for (const auto& l : state_->listeners) {
    // Closing a listener twice is no failure.
    if (auto st = l->Close(); !st && !merrors::Is(st.error(), ErrNetClosed)) errs.Add(st.error());
  }
  // Accept threads blocked in a hand-over would otherwise wait for a
  // taker that never comes; their connections are closed.
  state_->accept_chan.Close();
  if (!errs.Empty()) return merrors::Fail(errs.ToError());
  return {};
}

std::optional<mnet::Addr> MultiListener::Addr() const {
  if (state_->listeners.empty()) return std::nullopt;
  return state_->listeners.front()->Addr();
}

}  // namespace spedra::mnet
