#include "pkg/mnet/tls_listener.h"

namespace spedra::mnet {

merrors::Result<ConnPtr> TlsListener::Accept() {
  for (;;) {
    auto conn = inner_->Accept();
    if (!conn) return conn;
    auto tls = TlsConn::Server(*conn, ctx_);
    if (tls) return ConnPtr(*tls);
    // The engine could not make a connection object (out of memory): this
    // one connection is dropped, accepting goes on.
    (void)(*conn)->Close();
  }
}

}  // namespace spedra::mnet
