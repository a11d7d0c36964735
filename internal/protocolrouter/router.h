// Router: the worker that makes every port the agent binds serve every
// protocol. It accepts from the shared listener and hands each connection,
// by its first bytes, to one of the agent's services, each run as a
// pendingherdly::ServerWorker under a director of its own:
//
//   "ORVANE_CACHE"...                  -> "protobuf"     (when present)
//   with a certificate:
//     "OPTIONS", "GET", "HEAD", "POST",
//     "PUT", "DELETE", "TRACE", "CONNECT" -> "http"
//     anything else                     -> TLS, then
//         "ORVANE_CACHE"...             -> "protobuf tls" (when present)
//         anything else                 -> "https"
//   without one: anything else          -> "http"
//
// Prefixes are compared byte for byte (no "PATCH", no lower case). The
// services are any pendingherdly::Server; the router does not care how
// they are built. TLS: the configured certificate alone, TLS 1.2 at least,
// no client certificate asked for; the handshake runs in the connection's
// matching thread under a deadline (limits.h).
//
// Stopping: a graceful signal reaches every service's Shutdown, an
// immediate one its Close; Run returns once every service has returned,
// after closing the shared listener. The time a stop may take is bounded
// by the workers above the router.
//
// Thread safety: Init, Run and Cleanup are called by one director thread.
#pragma once

#include <memory>
#include <optional>

#include "herdly/worker.h"
#include "internal/config/config.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"
#include "pkg/pendingherdly/server.h"

namespace spedra::protocolrouter {

// Seams for tests; zero values take the limits of limits.h.
struct RouterOptions {
  std::chrono::nanoseconds peek_deadline{0};
  std::chrono::nanoseconds handshake_deadline{0};
};

class Router : public herdly::Worker {
 public:
  Router(mlog::Logger logger, mnet::ListenerPtr listener, std::optional<config::TLSCertificate> cert,
         std::shared_ptr<pendingherdly::Server> httpService, std::shared_ptr<pendingherdly::Server> httpsService,
         std::shared_ptr<pendingherdly::Server> protobufService,
         std::shared_ptr<pendingherdly::Server> protobufTLSService, RouterOptions options = {})
      : logger_(std::move(logger)),
        listener_(std::move(listener)),
        cert_(std::move(cert)),
        httpService_(std::move(httpService)),
        httpsService_(std::move(httpsService)),
        protobufService_(std::move(protobufService)),
        protobufTLSService_(std::move(protobufTLSService)),
        options_(options) {}

  merrors::Status Init() override { return {}; }
  merrors::Status Cleanup() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver shutdownCh) override;

 private:
  const mlog::Logger logger_;
  const mnet::ListenerPtr listener_;
  const std::optional<config::TLSCertificate> cert_;
  const std::shared_ptr<pendingherdly::Server> httpService_;
  const std::shared_ptr<pendingherdly::Server> httpsService_;
  const std::shared_ptr<pendingherdly::Server> protobufService_;     // optional
  const std::shared_ptr<pendingherdly::Server> protobufTLSService_;  // optional
  const RouterOptions options_;
};

std::shared_ptr<Router> New(mlog::Logger logger, mnet::ListenerPtr listener, std::optional<config::TLSCertificate> cert,
                            std::shared_ptr<pendingherdly::Server> httpService,
                            std::shared_ptr<pendingherdly::Server> httpsService,
                            std::shared_ptr<pendingherdly::Server> protobufService,
                            std::shared_ptr<pendingherdly::Server> protobufTLSService, RouterOptions options = {});

}  // namespace spedra::protocolrouter
