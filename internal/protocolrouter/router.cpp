/*
 * Builds one multiplexer on the shared listener, and with a certificate a second one behind TLS,
 * then runs each service as a worker on its sub-listener. The second multiplexer is fed by the
 * first one's catch-all, so an encrypted connection is matched twice, before and after the
 * handshake. The accept loops run in threads of their own while the director holds the calling
 * thread; once it returns, the listener and the multiplexers are closed and the threads joined.
 */
#include "internal/protocolrouter/router.h"

#include <thread>

#include "herdly/director.h"
#include "internal/protocolrouter/limits.h"
#include "internal/protocolrouter/mux.h"
#include "pkg/mnet/tls.h"
#include "pkg/mnet/tls_listener.h"
#include "pkg/msync/thread.h"
#include "signal_generator.h"

namespace spedra::protocolrouter {
namespace {

const std::vector<std::string> kPreamble = {"ORVANE_CACHE"};
const std::vector<std::string> kHTTPMethods = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};

}  // namespace

merrors::Status Router::Run(herdly::SignalReceiver shutdownCh) {
  std::shared_ptr<mnet::TlsContext> tlsContext;
  if (cert_) {
    mnet::TlsServerOptions o;
    o.cert_chain = cert_->chain;
    o.private_key = cert_->private_key;
    auto ctx = mnet::TlsContext::NewServer(o);
    if (!ctx) return merrors::Fail(ctx.error().Wrap("router tls"));
    tlsContext = *ctx;
  }

  Mux mux(listener_, "mux", logger_, MuxOptions{options_.peek_deadline, nullptr});
  std::unique_ptr<Mux> muxTLS;
  mnet::ListenerPtr protobufL, httpL, httpsL, protobufTLSL;
  // Registration order is precedence, so the catch-all must come last. Without a protobuf service
  // the preamble gets no matcher and falls through to the later ones.
  if (protobufService_) protobufL = mux.Match(PrefixMatcher(kPreamble));
  if (tlsContext) {
    httpL = mux.Match(PrefixMatcher(kHTTPMethods));
    auto tlsL = std::make_shared<mnet::TlsListener>(mux.Match(AnyMatcher()), tlsContext);
    const std::chrono::nanoseconds hs =
        options_.handshake_deadline.count() > 0 ? options_.handshake_deadline : kHandshakeDeadline;
    // Runs in the matching thread of muxTLS. The cast relies on tlsL giving out TlsConn objects,
    // and on the prepare step coming before a PrefixConn is wrapped around them.
    auto handshake = [hs](const mnet::ConnPtr& c) {
      c->SetDeadline(mnet::Conn::After(hs));
      // A failure is kept by the connection: its next read reports it.
      (void)static_cast<mnet::TlsConn&>(*c).Handshake();
      // Handle sets its own read deadline right after this, so the peek gets its full time however
      // long the handshake took.
      c->SetDeadline(mnet::kNoDeadline);
    };
    muxTLS = std::make_unique<Mux>(tlsL, "muxTLS", logger_, MuxOptions{options_.peek_deadline, handshake});
    if (protobufTLSService_) protobufTLSL = muxTLS->Match(PrefixMatcher(kPreamble));
    httpsL = muxTLS->Match(AnyMatcher());
  } else {
    httpL = mux.Match(AnyMatcher());
  }

  std::vector<std::thread> serving;
  auto serve = [this](Mux& m, const std::string& name) {
    merrors::Status st = m.Serve();
    // Both errors mean that the listener was closed, the usual end of Serve in a stop, so they are
    // not logged.
    if (!st && !merrors::Is(st.error(), mnet::ErrListenerClosed) && !merrors::Is(st.error(), mnet::ErrNetClosed)) {
      logger_.Error(name + ".Serve error", {mlog::Err(st.error())});
    }
  };
  auto stopAll = [&] {
    mux.Close();
    if (muxTLS) muxTLS->Close();
    // Joining is needed before Run returns: the threads use mux, muxTLS and this router, and
    // destroying a joinable std::thread ends the process.
    for (auto& t : serving) t.join();
  };
  for (auto [m, name] : {std::pair<Mux*, std::string>{&mux, "mux"}, {muxTLS.get(), "muxTLS"}}) {
    if (m == nullptr) continue;
    auto t = msync::StartThread([serve, m = m, name = name] { serve(*m, name); });
    if (!t) {
      stopAll();
      return merrors::Fail(t.error());
    }
    serving.push_back(std::move(*t));
  }

  auto director = herdly::NewDirector(SignalGenerator, std::move(shutdownCh));
  director->AddWorker("http", pendingherdly::NewServerWorker(httpService_, httpL));
  if (protobufService_) director->AddWorker("protobuf", pendingherdly::NewServerWorker(protobufService_, protobufL));
  if (tlsContext) {
    director->AddWorker("https", pendingherdly::NewServerWorker(httpsService_, httpsL));
    if (protobufTLSService_) {
      director->AddWorker("protobuf tls", pendingherdly::NewServerWorker(protobufTLSService_, protobufTLSL));
    }
  }
  std::vector<merrors::Error> errs = director->Execute();

  // A service that closed its sub-listener of mux has closed this listener too, so ErrNetClosed is
  // expected here.
  if (auto st = listener_->Close(); !st && !merrors::Is(st.error(), mnet::ErrNetClosed)) {
    logger_.Error("router.listener.Close error", {mlog::Err(st.error())});
  }
  stopAll();
  if (errs.empty()) return {};
  merrors::ErrSlice all;
  for (auto& e : errs) all.Add(std::move(e));
  return merrors::Fail(all.ToError());
}

std::shared_ptr<Router> New(mlog::Logger logger, mnet::ListenerPtr listener, std::optional<config::TLSCertificate> cert,
                            std::shared_ptr<pendingherdly::Server> httpService,
                            std::shared_ptr<pendingherdly::Server> httpsService,
                            std::shared_ptr<pendingherdly::Server> protobufService,
                            std::shared_ptr<pendingherdly::Server> protobufTLSService, RouterOptions options) {
  return std::make_shared<Router>(std::move(logger), std::move(listener), std::move(cert), std::move(httpService),
                                  std::move(httpsService), std::move(protobufService), std::move(protobufTLSService),
                                  options);
}

}  // namespace spedra::protocolrouter
