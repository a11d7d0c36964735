// TLS over any Conn, with OpenSSL.
//
// TlsContext holds the settings shared by many connections (an SSL_CTX):
// a server context has a certificate chain and key, optionally a chooser
// that picks another context by the name the client asked for (SNI), and
// the application protocols it accepts (ALPN); a client context has the
// roots it trusts (the system's unless given) or skips verification.
//
// TlsConn is itself a Conn. The handshake runs on first use or through
// Handshake(); deadlines are the wrapped connection's, and Close (which
// closes the wrapped connection) wakes a blocked Read or Write.
//
// How one reader and one writer share the engine: an OpenSSL connection
// must never be used by two threads at once, so the engine (the SSL object
// and its two memory buffers) is only touched under ssl_mu_, which is held
// for one engine call and never across socket I/O. The engine reads from
// and writes to memory; the wrapped Conn carries the bytes outside the
// lock: the reader moves socket bytes into the engine's input, whoever
// holds write_mu_ moves the engine's output to the socket, in order. The
// reader never waits for write_mu_: when the engine produced output while
// reading (a key update, an alert) and a writer is busy sending (perhaps
// blocked because the peer is not reading), the reader leaves a flag and
// the writer sends that output too before it lets go. So a put streaming
// in while a get streams out on the same connection cannot deadlock.
//
// Thread safety: TlsContext is immutable after construction and shared
// freely. TlsConn: as Conn (one reader and one writer at a time; Close from
// any thread). Lock order: handshake_mu_, read_mu_, write_mu_, ssl_mu_.
#pragma once

#include <openssl/ssl.h>

#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"

namespace spedra::mnet {

class TlsContext;

struct TlsServerOptions {
  // The certificate chain (leaf first) and key, as loaded objects, from
  // PEM text, or from files (the first of these three that is set).
  std::vector<std::shared_ptr<X509>> cert_chain;
  std::shared_ptr<EVP_PKEY> private_key;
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

  // The handshake's rounds, run under handshake_mu_.
  merrors::Status RunHandshake() SPEDRA_REQUIRES(handshake_mu_);
  // Moves transport bytes into the engine; 0 at the end of the stream.
  merrors::Result<size_t> Fill() SPEDRA_EXCLUDES(ssl_mu_);
  // Sends what the engine produced, in order. With `wait` off it returns
  // at once when another thread is sending (that thread sends this output
  // too).
  merrors::Status Flush(bool wait) SPEDRA_EXCLUDES(write_mu_, ssl_mu_);
  merrors::Status DrainLocked() SPEDRA_REQUIRES(write_mu_) SPEDRA_EXCLUDES(ssl_mu_);
  merrors::Error EngineError(std::string_view op, int ssl_error) SPEDRA_REQUIRES(ssl_mu_);

  const ConnPtr inner_;
  const std::shared_ptr<TlsContext> ctx_;

  // The handshake result; handshake_done_ is set once it succeeded.
  msync::Mutex handshake_mu_ SPEDRA_ACQUIRED_BEFORE(read_mu_);
  std::optional<merrors::Error> handshake_error_ SPEDRA_GUARDED_BY(handshake_mu_);
  std::atomic<bool> handshake_done_{false};
  // One reader moves transport bytes in at a time.
  msync::Mutex read_mu_ SPEDRA_ACQUIRED_BEFORE(write_mu_);
  // Held by whoever sends engine output to the transport.
  msync::Mutex write_mu_ SPEDRA_ACQUIRED_BEFORE(ssl_mu_);
  // Output is waiting for the holder of write_mu_ to send it.
  std::atomic<bool> flush_wanted_{false};
  // The engine: held for single engine calls only. The SNI callback runs
  // inside an engine call, so it finds this lock held.
  mutable msync::Mutex ssl_mu_;
  SSL* ssl_ = nullptr;   // set at construction; its state guarded by ssl_mu_
  BIO* rbio_ = nullptr;  // transport bytes in
  BIO* wbio_ = nullptr;  // engine bytes out
  std::shared_ptr<TlsContext> selected_ctx_ SPEDRA_GUARDED_BY(ssl_mu_);  // set by the SNI callback
  std::string server_name_ SPEDRA_GUARDED_BY(ssl_mu_);
  std::atomic<bool> close_notify_sent_{false};
};

}  // namespace spedra::mnet
