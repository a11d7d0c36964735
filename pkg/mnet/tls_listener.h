// TlsListener: a Listener whose connections are the server side of TLS
// over the connections of another listener. Accept does not run the
// handshake (a slow client must not hold up the accept loop): it happens
// on the connection's first use, or when its owner calls Handshake().
//
// Thread safety: as Listener. Closing it closes the wrapped listener.
#pragma once

#include <memory>

#include "pkg/mnet/conn.h"
#include "pkg/mnet/tls.h"

namespace spedra::mnet {

class TlsListener : public Listener {
 public:
  TlsListener(ListenerPtr inner, std::shared_ptr<TlsContext> ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  // A TlsConn (as ConnPtr), or the wrapped listener's error.
  merrors::Result<ConnPtr> Accept() override;
  merrors::Status Close() override { return inner_->Close(); }
  std::optional<mnet::Addr> Addr() const override { return inner_->Addr(); }

 private:
  const ListenerPtr inner_;
  const std::shared_ptr<TlsContext> ctx_;
};

}  // namespace spedra::mnet
