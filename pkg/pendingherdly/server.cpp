#include "pkg/pendingherdly/server.h"

#include <thread>
#include <variant>

#include "pkg/mchan/chan.h"

namespace spedra::pendingherdly {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct ServeResult {
  merrors::Status status;
};

}  // namespace

merrors::Status ServerWorker::Run(herdly::SignalReceiver signals) {
  if (!server_) return merrors::Failf("no server defined");

  // One mailbox for both sources: the Serve result and the next signal.
  using Message = std::variant<ServeResult, herdly::SignalPtr>;
  auto mailbox = std::make_shared<mchan::Chan<Message>>(2);
  auto server = server_;
  auto listener = listener_;
  std::thread([server, listener, mailbox] { mailbox->TrySend(ServeResult{server->Serve(listener)}); }).detach();
  std::thread([signals, mailbox] {
    // Forwards one signal; ends when the mailbox closes (Run returned).
    while (!mailbox->Closed()) {
      std::optional<herdly::SignalPtr> sig;
      auto st = signals.RecvFor(sig, std::chrono::milliseconds(100));
      if (st == mchan::RecvStatus::kClosed) return;
      if (st == mchan::RecvStatus::kOk && *sig) {
        mailbox->TrySend(*sig);
        return;
      }
    }
  }).detach();

  std::optional<Message> msg = mailbox->Recv();
  mailbox->Close();
  if (!msg) return {};
  if (auto* sig = std::get_if<herdly::SignalPtr>(&*msg)) {
    if ((*sig)->GracefulSignal()) return server_->Shutdown(ShutdownContext{});
    return server_->Close();
  }
  merrors::Status st = std::get<ServeResult>(*msg).status;
  if (st) return {};
  const std::string& text = st.error().Message();
  if (text == "mux: listener closed" || EndsWith(text, "use of closed network connection")) return {};
  return st;
}

std::shared_ptr<ServerWorker> NewServerWorker(std::shared_ptr<Server> server, mnet::ListenerPtr listener) {
  return std::make_shared<ServerWorker>(std::move(server), std::move(listener));
}

}  // namespace spedra::pendingherdly
