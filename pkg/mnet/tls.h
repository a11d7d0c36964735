// TLS over any Conn, with OpenSSL.
//
// TlsContext holds the settings shared by many connections (an SSL_CTX):
// a server context has a certificate chain and key, optionally a chooser
// that picks another context by the name the client asked for (SNI), and
// the application protocols it accepts (ALPN); a client context has the
// roots it trusts (the system's unless given) or skips verification.
//
// TlsConn is itself a Conn. The TLS engine works on memory buffers and the
// wrapped Conn carries the bytes, so one thread may read while another
// writes, deadlines are the wrapped connection's, and Close (which closes
// the wrapped connection) wakes a blocked Read or Write. The handshake runs
// on first use or through Handshake().
//
// Thread safety: TlsContext is immutable after construction and shared
// freely. TlsConn: as Conn (one reader and one writer at a time; Close from
// any thread).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/mnet/conn.h"

namespace spedra::mnet {

class TlsContext;

struct TlsServerOptions {
  // The certificate chain and key, from files or from PEM text.
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
  // Application protocols accepted, in order of preference ("h2", ...).
  std::vector<std::string> alpn;
  // Chooses the context for the name a client asked for; a null result
  // keeps this context.
  std::function<std::shared_ptr<TlsContext>(std::string_view server_name)> select_by_name;
};

struct TlsClientOptions {
  // Server certificates are not verified at all.
  bool insecure_skip_verify = false;
  // Trusted roots from a file or PEM text; the system's when both empty.
  std::string ca_file;
  std::string ca_pem;
  // Application protocols offered, in order of preference.
  std::vector<std::string> alpn;
};

class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  static merrors::Result<std::shared_ptr<TlsContext>> NewServer(const TlsServerOptions& options);
  static merrors::Result<std::shared_ptr<TlsContext>> NewClient(const TlsClientOptions& options);

  bool is_server() const { return server_; }
  bool insecure_skip_verify() const { return insecure_; }
  SSL_CTX* native() const { return ctx_; }

 private:
  TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  friend class TlsConn;

  SSL_CTX* ctx_;
  bool server_;
  bool insecure_ = false;
  std::string alpn_wire_;  // length-prefixed protocol list
  std::function<std::shared_ptr<TlsContext>(std::string_view)> select_by_name_;
};

class TlsConn : public Conn {
 public:
  ~TlsConn() override;

  // The server side of a connection a listener accepted.
  static merrors::Result<std::shared_ptr<TlsConn>> Server(ConnPtr inner, std::shared_ptr<TlsContext> ctx);
  // The client side; `server_name` is sent as SNI (unless it is an IP
  // address) and is what the certificate must match.
  static merrors::Result<std::shared_ptr<TlsConn>> Client(ConnPtr inner, std::shared_ptr<TlsContext> ctx,
                                                          const std::string& server_name);

  // Runs the handshake once; later calls give the first result.
  merrors::Status Handshake();
  // Server: the name the client asked for; client: the name sent.
  std::string ServerName() const;
  // The protocol agreed by ALPN, "" when none.
  std::string NegotiatedProtocol() const;

  merrors::Result<size_t> Read(std::span<char> buf) override;
  merrors::Status Write(std::string_view data) override;
  merrors::Status Shutdown() override;
  merrors::Status Close() override;
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }

  const ConnPtr& inner() const { return inner_; }

  // The engine's SNI hook (installed on server contexts).
  static int ServerNameCallback(SSL* ssl, int* alert, void* arg);

 private:
  TlsConn(ConnPtr inner, std::shared_ptr<TlsContext> ctx);

  // Moves transport bytes into the engine; 0 at the end of the stream.
  merrors::Result<size_t> Fill();
  // Writes out whatever the engine produced, in order.
  merrors::Status Flush();
  merrors::Error EngineError(std::string_view op, int ssl_error);

  ConnPtr inner_;
  std::shared_ptr<TlsContext> ctx_;
  std::shared_ptr<TlsContext> selected_ctx_;  // set by the SNI callback
  std::string server_name_;

  mutable std::mutex ssl_mu_;  // guards ssl_ and its buffers
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;      // transport bytes in
  BIO* wbio_ = nullptr;      // engine bytes out
  std::mutex read_mu_;       // one reader pulls transport bytes at a time
  std::mutex write_mu_;      // engine output reaches the transport in order
  std::mutex handshake_mu_;  // guards the handshake result
  std::atomic<bool> handshake_done_{false};
  std::optional<merrors::Error> handshake_error_;  // guarded by handshake_mu_
  std::atomic<bool> close_notify_sent_{false};
};

}  // namespace spedra::mnet
