#include "pkg/pendingherdly/server.h"

#include <chrono>
#include <optional>

#include "pkg/mchan/chan.h"
#include "pkg/msync/thread.h"

namespace spedra::pendingherdly {

namespace {

// How often Run looks for the end of Serve while it waits for a signal.
constexpr std::chrono::milliseconds kServePoll{100};

}  // namespace

merrors::Status ServerWorker::Run(herdly::SignalReceiver signals) {
  if (!server_) return merrors::Failf("no server defined");

  // Room for the one result, so that Serve's thread can end even when
  // nobody reads it any more.
  auto served = std::make_shared<mchan::Chan<merrors::Status>>(1);
  auto server = server_;
  auto listener = listener_;
  if (auto st = msync::StartDetachedThread([server, listener, served] { served->TrySend(server->Serve(listener)); });
      !st) {
    return st;
  }

  // Waits on this thread for whichever comes first: a signal, or the end of
  // Serve (looked at between waits for a signal).
  bool signalsOpen = true;
  std::optional<merrors::Status> result;
  for (;;) {
    result = served->TryRecv();
    if (result) break;
    if (!signalsOpen) {
      result = served->Recv();
      break;
    }
    std::optional<herdly::SignalPtr> sig;
    const auto st = signals.RecvFor(sig, kServePoll);
    if (st == mchan::RecvStatus::kClosed) signalsOpen = false;
    if (st == mchan::RecvStatus::kOk && *sig) {
      if ((*sig)->GracefulSignal()) return server_->Shutdown(ShutdownContext{});
      return server_->Close();
    }
  }
  if (!result || *result) return {};
  const merrors::Error& err = result->error();
  // The router's listeners end with ErrListenerClosed; ours with ErrNetClosed.
  if (merrors::Is(err, mnet::ErrListenerClosed) || merrors::Is(err, mnet::ErrNetClosed)) return {};
  return *result;
}

std::shared_ptr<ServerWorker> NewServerWorker(std::shared_ptr<Server> server, mnet::ListenerPtr listener) {
  return std::make_shared<ServerWorker>(std::move(server), std::move(listener));
}

}  // namespace spedra::pendingherdly
