// Config: the construction record of the HTTP front end (service.h). The
// agent fills one and builds the http and the https front end from it; the
// route groups take the parts they work with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "herdly/signal.h"
#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/httpservice/components.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"
#include "pkg/queue/ring_queue.h"

namespace spedra::httpservice {

using ConfigChange = std::function<void(config::Config&)>;

struct Config {
  // The restart route sends the graceful signal here.
  std::shared_ptr<herdly::SignalQueue> MasterShutdownChan;
  // The agent process's CPU load in whole percent (0 to 100).
  std::function<int64_t()> CPUMetrics;
  std::string PersistPath;
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<mcache::Store> Cache;
  std::shared_ptr<httpservice::Prefetcher> Prefetcher;
  mhttp::ClientPtr DefaultClient;
  mhttp::ClientPtr VersaClient;
  // The current public key for token verification; unset: none.
  std::function<auth::PublicKey()> JWTPublicKey;
  std::shared_ptr<httpservice::UsersUploader> UsersUploader;  // optional
  // Signs the tokens of the test-build routes (RSA or EC).
  auth::PrivateKey LocalJWTPrivateKey;
  bool TestBuild = false;
  // Runs a change on the configuration file as it is now and saves it;
  // gives the save's failure.
  std::function<merrors::Status(ConfigChange)> ConfigUpdate;
  std::function<std::vector<std::string>()> RestartReasons;
  std::string Scheme;          // "http" or "https"
  std::vector<int64_t> Ports;  // the first is the HTTP port
  bool RedirectHTTPToHTTPS = false;
  std::shared_ptr<queue::RingQueue> MemLogQueue;  // optional
  config::RunningConfigPtr AgentCfg;
};

}  // namespace spedra::httpservice
