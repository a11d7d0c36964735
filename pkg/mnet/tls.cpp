/*
 * Runs TLS over another connection by letting OpenSSL work on two memory buffers while the code
 * here moves the bytes. Fill puts ciphertext from the transport into the engine's input; Flush
 * takes the engine's output to the transport. A context holds certificates, roots and ALPN names
 * and is shared by connections; each connection runs its handshake on first use. ssl_mu_ covers
 * engine calls and is not held during transport calls, so a blocked read does not stop a writer.
 * Locks nest as handshake_mu_ or read_mu_ first, then write_mu_, then ssl_mu_.
 */
#include "pkg/mnet/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace spedra::mnet {
namespace {

// Equals the largest plaintext one TLS record may carry, so each piece Write cuts fits in a single
// record. Fill uses it as the size of its stack buffer.
constexpr size_t kRecordChunk = 16 * 1024;

// The reason text of the oldest queued OpenSSL error ("" when none); the
// queue is cleared.
std::string TakeOpenSSLError() {
  // The queue belongs to the calling thread, so this must run on the thread whose OpenSSL call
  // failed, before other OpenSSL calls add to it.
  unsigned long code = ERR_get_error();
  std::string out;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    out = reason != nullptr ? reason : fmt::format("error {:08X}", code);
  }
  ERR_clear_error();
  return out;
}

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Builds the ALPN wire form, each name after a one-byte length: {"h2", "http/1.1"} gives 12 bytes,
// 2 "h2" 8 "http/1.1". Names that are empty or longer than 255 bytes cannot be written that way
// and are left out.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Our list goes in as the server's, so the first of our names that the client also offers wins,
// whatever the client's order. `arg` is the context's alpn_wire_, read at handshake time, so the
// TlsContext must outlive the handshake.
int AlpnSelect(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // Without a common name the handshake goes on with no protocol chosen; it does not fail.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Takes the first source that is set: parsed objects, then PEM text, then files. Setting only half
// of a pair still selects that source, so a missing half is an error and does not fall through to
// the next one.
merrors::Status UseCertAndKey(SSL_CTX* ctx, const TlsServerOptions& o) {
  if (!o.cert_chain.empty() || o.private_key) {
    if (o.cert_chain.empty() || !o.cert_chain.front() || !o.private_key) {
      return merrors::Failf("tls: a certificate chain and a key are both needed");
    }
    if (SSL_CTX_use_certificate(ctx, o.cert_chain.front().get()) != 1) {
      return merrors::Failf("tls: {}", TakeOpenSSLError());
    }
    for (size_t i = 1; i < o.cert_chain.size(); ++i) {
      // The context keeps its own reference to each extra certificate.
      if (!o.cert_chain[i] || SSL_CTX_add1_chain_cert(ctx, o.cert_chain[i].get()) != 1) {
        return merrors::Failf("tls: {}", TakeOpenSSLError());
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, o.private_key.get()) != 1) return merrors::Failf("tls: {}", TakeOpenSSLError());
  } else if (!o.cert_pem.empty() || !o.key_pem.empty()) {
    BIO* cb = BIO_new_mem_buf(o.cert_pem.data(), static_cast<int>(o.cert_pem.size()));
    X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    // The context takes its own reference to the leaf, so ours is freed on both paths; X509_free
    // accepts null.
    if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
      X509_free(leaf);
      BIO_free(cb);
      return merrors::Failf("tls: failed to find any PEM data in certificate input");
    }
    X509_free(leaf);
    // Certificates after the leaf become the chain, in the order of the text. The loop ends when
    // no further PEM block parses, which leaves an error queued; it is cleared so that a later
    // failure does not report it.
    while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(ctx, extra);  // takes ownership
    }
    ERR_clear_error();
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      EVP_PKEY_free(key);
      return merrors::Failf("tls: failed to find any PEM data in key input");
    }
    EVP_PKEY_free(key);
  } else {
    if (SSL_CTX_use_certificate_chain_file(ctx, o.cert_file.c_str()) != 1) {
      return merrors::Failf("open {}: tls: {}", o.cert_file, TakeOpenSSLError());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return merrors::Failf("open {}: tls: {}", o.key_file, TakeOpenSSLError());
    }
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return merrors::Failf("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

// Drops one reference only: each SSL made from the context holds its own.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

merrors::Result<std::shared_ptr<TlsContext>> TlsContext::NewServer(const TlsServerOptions& options) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return merrors::Failf("tls: {}", TakeOpenSSLError());
  // The wrapper owns `raw` from here, so the early returns below free it.
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw, true));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (auto st = UseCertAndKey(raw, options); !st) return merrors::Fail(st.error());
  ctx->alpn_wire_ = AlpnWire(options.alpn);
  // OpenSSL keeps the address of alpn_wire_, not a copy, so the string must not be replaced once
  // connections use this context.
  if (!ctx->alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(raw, AlpnSelect, &ctx->alpn_wire_);
  ctx->select_by_name_ = options.select_by_name;
  // Installed even without select_by_name, because the callback also records the name that
  // ServerName returns.
  SSL_CTX_set_tlsext_servername_callback(raw, &TlsConn::ServerNameCallback);
  return ctx;
}

// Given roots replace the system's: ca_pem is used first, else ca_file, and only when both are
// empty are the default paths loaded. With insecure_skip_verify none of them is read.
merrors::Result<std::shared_ptr<TlsContext>> TlsContext::NewClient(const TlsClientOptions& options) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return merrors::Failf("tls: {}", TakeOpenSSLError());
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw, false));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  ctx->insecure_ = options.insecure_skip_verify;
  if (options.insecure_skip_verify) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (!options.ca_pem.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(raw);
      BIO* b = BIO_new_mem_buf(options.ca_pem.data(), static_cast<int>(options.ca_pem.size()));
      int added = 0;
      while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so `c` is freed whether or not it was added.
        if (X509_STORE_add_cert(store, c) == 1) ++added;
        X509_free(c);
      }
      BIO_free(b);
      ERR_clear_error();
      // Text without one usable certificate fails here; otherwise every later handshake would fail
      // to verify for no visible reason.
      if (added == 0) return merrors::Failf("tls: no certificates in the given roots");
    } else if (!options.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(raw, options.ca_file.c_str(), nullptr) != 1) {
        return merrors::Failf("open {}: tls: {}", options.ca_file, TakeOpenSSLError());
      }
    } else {
      SSL_CTX_set_default_verify_paths(raw);
    }
  }
  ctx->alpn_wire_ = AlpnWire(options.alpn);
  if (!ctx->alpn_wire_.empty()) {
    // OpenSSL copies this list, unlike the server side, where the callback reads alpn_wire_
    // itself.
    SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(ctx->alpn_wire_.data()),
                            static_cast<unsigned int>(ctx->alpn_wire_.size()));
  }
  return ctx;
}

TlsConn::TlsConn(ConnPtr inner, std::shared_ptr<TlsContext> ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees both buffers too
}

namespace {
// Fills the connection's own pointers through the references. SSL_set_bio gives both buffers to
// the SSL, so rbio and wbio are borrowed from then on and must not be freed apart. `app` is the
// connection, which ServerNameCallback gets back.
merrors::Status SetUp(SSL*& ssl, BIO*& rbio, BIO*& wbio, SSL_CTX* ctx, void* app) {
  ssl = SSL_new(ctx);
  if (ssl == nullptr) return merrors::Failf("tls: {}", TakeOpenSSLError());
  rbio = BIO_new(BIO_s_mem());
  wbio = BIO_new(BIO_s_mem());
  // An empty input buffer then means "try again", which the engine reports as SSL_ERROR_WANT_READ,
  // and not the end of the stream. Fill changes this to 0 when the transport has really ended.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_app_data(ssl, app);
  return {};
}
}  // namespace

merrors::Result<std::shared_ptr<TlsConn>> TlsConn::Server(ConnPtr inner, std::shared_ptr<TlsContext> ctx) {
  std::shared_ptr<TlsConn> c(new TlsConn(std::move(inner), std::move(ctx)));
  if (auto st = SetUp(c->ssl_, c->rbio_, c->wbio_, c->ctx_->native(), c.get()); !st) return merrors::Fail(st.error());
  // Only sets the role; no bytes move until the first Handshake, Read or Write.
  SSL_set_accept_state(c->ssl_);
  return c;
}

merrors::Result<std::shared_ptr<TlsConn>> TlsConn::Client(ConnPtr inner, std::shared_ptr<TlsContext> ctx,
                                                          const std::string& server_name) {
  std::shared_ptr<TlsConn> c(new TlsConn(std::move(inner), std::move(ctx)));
  if (auto st = SetUp(c->ssl_, c->rbio_, c->wbio_, c->ctx_->native(), c.get()); !st) return merrors::Fail(st.error());
  msync::MutexLock lock(&c->ssl_mu_);
  c->server_name_ = server_name;
  const bool ip = IsIPAddress(server_name);
  if (!server_name.empty() && !ip) SSL_set_tlsext_host_name(c->ssl_, server_name.c_str());
  if (!c->ctx_->insecure_skip_verify()) {
    if (server_name.empty()) {
      return merrors::Failf("tls: either ServerName or InsecureSkipVerify must be specified");
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
      // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
    }
  }
  SSL_set_connect_state(c->ssl_);
  return c;
}

// Runs inside SSL_do_handshake, whose caller holds ssl_mu_; the analysis
// cannot follow the engine's call back.
int TlsConn::ServerNameCallback(SSL* ssl, int* /*alert*/, void* /*arg*/) SPEDRA_NO_THREAD_SAFETY_ANALYSIS {
  auto* self = static_cast<TlsConn*>(SSL_get_app_data(ssl));
  if (self == nullptr) return SSL_TLSEXT_ERR_OK;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  self->server_name_ = name != nullptr ? name : "";
  if (self->ctx_->select_by_name_ && name != nullptr) {
    auto other = self->ctx_->select_by_name_(self->server_name_);
    // A null answer or the current context leaves the handshake as it is.
    if (other && other.get() != self->ctx_.get()) {
      // Keeps the chosen TlsContext alive with the connection: the engine now uses its
      // certificate, and its ALPN callback points into that object.
      self->selected_ctx_ = other;
      SSL_set_SSL_CTX(ssl, other->native());
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

// On a client this is the name given to Client; on a server it is the name the peer sent, empty
// until its hello has been processed.
std::string TlsConn::ServerName() const {
  msync::MutexLock lock(&ssl_mu_);
  return server_name_;
}

std::string TlsConn::NegotiatedProtocol() const {
  msync::MutexLock lock(&ssl_mu_);
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // The name is not NUL-terminated and belongs to the engine, so it is copied by length while the
  // lock is held.
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

// Call with ssl_mu_ held. On a verifying client a failed certificate check takes precedence over
// the queued reason, since it says more. With nothing queued the text falls back to the code, as
// in "tls: write: engine error 5". The error queue is left empty in either case.
merrors::Error TlsConn::EngineError(std::string_view op, int ssl_error) {
  long verify = SSL_get_verify_result(ssl_);
  std::string reason = TakeOpenSSLError();
  if (verify != X509_V_OK && !ctx_->insecure_skip_verify() && !ctx_->is_server()) {
    return merrors::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
  }
  if (reason.empty()) reason = fmt::format("engine error {}", ssl_error);
  return merrors::Errorf("tls: {}: {}", op, reason);
}

// Waits on the transport without ssl_mu_, so writers can use the engine meanwhile. It never has
// two callers at once: the handshake calls it under handshake_mu_, and Read, which starts only
// after the handshake, under read_mu_.
merrors::Result<size_t> TlsConn::Fill() {
  char buf[kRecordChunk];
  auto n = inner_->Read(std::span<char>(buf, sizeof buf));
  if (!n) return n;
  msync::MutexLock lock(&ssl_mu_);
  if (*n == 0) {
    BIO_set_mem_eof_return(rbio_, 0);
    return size_t{0};
  }
  BIO_write(rbio_, buf, static_cast<int>(*n));
  return *n;
}

// Call with write_mu_ held: two threads taking output at once could put records on the wire out of
// order, which the peer would reject. It looks again after each write, because other threads may
// have added output meanwhile.
merrors::Status TlsConn::DrainLocked() {
  for (;;) {
    std::string out;
    {
      msync::MutexLock lock(&ssl_mu_);
      size_t pending = BIO_ctrl_pending(wbio_);
      if (pending == 0) return {};
      out.resize(pending);
      int got = BIO_read(wbio_, out.data(), static_cast<int>(pending));
      out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    // The transport write happens without the engine lock: the reader
    // goes on meanwhile.
    if (auto st = inner_->Write(out); !st) return st;
  }
}

merrors::Status TlsConn::Flush(bool wait) {
  for (;;) {
    // Raised before trying the lock: a holder that is about to let go
    // looks at it afterwards and sends this output itself.
    flush_wanted_.store(true);
    if (wait) {
      write_mu_.Lock();
    } else if (!write_mu_.TryLock()) {
      // The holder of the lock checks flush_wanted_ after unlocking, so this output is not
      // forgotten.
      return {};
    }
    flush_wanted_.store(false);
    merrors::Status st = DrainLocked();
    write_mu_.Unlock();
    if (!st) return st;
    // Closes a gap: A finds the buffer empty, B queues output, raises the flag and fails TryLock,
    // then A unlocks. A sees the flag here and goes round again to send B's bytes.
    if (!flush_wanted_.load()) return {};
    wait = false;  // output came while we held the lock; its owner did not wait
  }
}

merrors::Status TlsConn::Handshake() {
  if (handshake_done_.load()) return {};
  msync::MutexLock hs(&handshake_mu_);
  if (handshake_done_.load()) return {};
  // A failure is final: later calls get the same error without touching the engine again.
  if (handshake_error_) return merrors::Fail(*handshake_error_);
  merrors::Status st = RunHandshake();
  if (!st) handshake_error_ = st.error();
  return st;
}

merrors::Status TlsConn::RunHandshake() {
  for (;;) {
    int rc;
    int err;
    {
      msync::MutexLock lock(&ssl_mu_);
      // SSL_get_error also looks at this thread's error queue, so a leftover entry would make a
      // plain "want read" look like a failure.
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    // Comes before the result is looked at: the peer needs our flight before it answers, so
    // waiting in Fill first would deadlock, and after a failure this sends the alert.
    if (auto st = Flush(true); !st) return st;
    if (rc == 1) {
      handshake_done_ = true;
      return {};
    }
    if (err != SSL_ERROR_WANT_READ) {
      msync::MutexLock lock(&ssl_mu_);
      return merrors::Fail(EngineError("handshake", err));
    }
    auto n = Fill();
    if (!n) return merrors::Fail(n.error());
    if (*n == 0) {
      // The engine sees the end now; if it wanted more, the next round
      // reports the failure.
      msync::MutexLock lock(&ssl_mu_);
      if (SSL_do_handshake(ssl_) != 1) {
        ERR_clear_error();
        return merrors::Fail(merrors::Error::Tagged("tls: handshake: " + std::string(merrors::ErrUnexpectedEOF.text),
                                                    merrors::ErrUnexpectedEOF));
      }
      handshake_done_ = true;
      return {};
    }
  }
}

merrors::Result<size_t> TlsConn::Read(std::span<char> buf) {
  if (auto st = Handshake(); !st) return merrors::Fail(st.error());
  // Leaves before the engine is asked; note that 0 for a non-empty buffer means the end of the
  // stream.
  if (buf.empty()) return size_t{0};
  msync::MutexLock rlock(&read_mu_);
  for (;;) {
    int rc;
    int err;
    {
      msync::MutexLock lock(&ssl_mu_);
      ERR_clear_error();
      // SSL_read takes an int, so larger buffers are cut to INT_MAX.
      rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)));
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    // Reading may have produced answers (key updates, alerts); a busy
    // writer sends them, the reader never waits for it.
    if (auto st = Flush(false); !st && rc <= 0) return merrors::Fail(st.error());
    // Decrypted bytes are handed over even when the flush failed, since the engine will not give
    // them out again.
    if (rc > 0) return static_cast<size_t>(rc);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_WANT_READ) {
      auto n = Fill();
      if (!n) return merrors::Fail(n.error());
      continue;
    }
    msync::MutexLock lock(&ssl_mu_);
    if (err == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      return size_t{0};
    }
    return merrors::Fail(EngineError("read", err));
  }
}

merrors::Status TlsConn::Write(std::string_view data) {
  if (auto st = Handshake(); !st) return st;
  while (!data.empty()) {
    // 40000 bytes go out as 16384, 16384 and 7232.
    size_t piece = std::min(data.size(), kRecordChunk);
    {
      msync::MutexLock lock(&ssl_mu_);
      ERR_clear_error();
      // Memory buffers never refuse output, so a write never has to wait
      // for the engine.
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(piece));
      if (rc <= 0) return merrors::Fail(EngineError("write", SSL_get_error(ssl_, rc)));
    }
    // Partial writes are not enabled, so success means the whole piece was taken.
    data.remove_prefix(piece);
    if (auto st = Flush(true); !st) return st;
  }
  return {};
}

merrors::Status TlsConn::Shutdown() {
  if (!handshake_done_.load()) return merrors::Failf("tls: Shutdown called before handshake complete");
  // The flag is shared with Close, so close_notify is queued once; a repeated call still flushes
  // and shuts the transport down.
  if (!close_notify_sent_.exchange(true)) {
    msync::MutexLock lock(&ssl_mu_);
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (auto st = Flush(true); !st) return st;
  return inner_->Shutdown();
}

merrors::Status TlsConn::Close() {
  // A close_notify, best effort, and only when no writer is busy (a stuck
  // writer must not hold up the close).
  if (handshake_done_.load() && !close_notify_sent_.exchange(true)) {
    if (write_mu_.TryLock()) {
      std::string out;
      {
        msync::MutexLock lock(&ssl_mu_);
        SSL_shutdown(ssl_);
        ERR_clear_error();
        // Takes the output once instead of looping as DrainLocked does, so data from other threads
        // cannot prolong the close.
        size_t pending = BIO_ctrl_pending(wbio_);
        out.resize(pending);
        int got = pending > 0 ? BIO_read(wbio_, out.data(), static_cast<int>(pending)) : 0;
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
      }
      if (!out.empty()) {
        // Replaces the caller's write deadline, so a peer that has stopped reading cannot hold up
        // the close for long.
        inner_->SetWriteDeadline(Conn::After(std::chrono::seconds(2)));
        (void)inner_->Write(out);  // a courtesy to the peer; the close below is what counts
      }
      write_mu_.Unlock();
    }
  }
  // Reached on every path, whether or not the close_notify went out. Over a TCPConn this also
  // wakes a reader blocked in Fill.
  return inner_->Close();
}

}  // namespace spedra::mnet
