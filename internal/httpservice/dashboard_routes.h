// DashboardRoutes: the dashboard's web files and its REST API with the
// login. GET /dashboard/*filepath serves the persist directory's
// "dashboard" folder over the built-in files; GET and POST /api/config,
// GET /api/logs and GET and POST /restart need the dashboard login (HTTP
// Basic against the dashboard account file, or the legacy
// DashboardPassword while there are no accounts); GET /api/accounts lists
// the accounts without one.
//
// Every route reads the configuration file as it is at the request;
// changes go through the agent's update callback, which saves them onto
// the file as it is then.
//
// Thread safety: the handlers may run on any number of request threads at
// once; the group is fixed after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "herdly/signal.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/httpservice/request_state.h"
#include "internal/httpservice/service_config.h"
#include "internal/httpservice/service_url.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"
#include "pkg/queue/ring_queue.h"

namespace spedra::httpservice {

// The notice line that opens the log route's answer when the agent logs
// to standard output only.
extern const char memOnlyInfoLogLine[];

class DashboardRoutes {
 public:
  // Takes the persist directory, the configuration callbacks, the restart
  // queue, the log ring and the running configuration from `cfg`.
  DashboardRoutes(const Config& cfg, mlog::Logger logger, std::shared_ptr<const ServiceURL> url);

  void routeDashboardFiles(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeConfig(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeLog(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeAccounts(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeRestart(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeIsRestartNeeded(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

 private:
  friend class StandardTestPeer;

  void handleGetConfig(config::Config& cfg, mhttp::HTTPResponseWriter& w, RequestState& st);
  void handleUpdateConfig(config::Config& cfg, mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  // The configuration of this request, or none after answering 500.
  config::ConfigPtr loadConfig(mhttp::HTTPResponseWriter& w);
  bool isAuthenticated(mhttp::HTTPResponseWriter& w, mhttp::Request& r);
  bool isAuthenticatedWith(config::Config& cfg, mhttp::HTTPResponseWriter& w, mhttp::Request& r);
  bool handleUnauthorized(mhttp::HTTPResponseWriter& w);
  void sendResponseBody(std::string_view message, const std::vector<std::string>& reasons, int code,
                        mhttp::HTTPResponseWriter& w, RequestState& st);
  std::vector<std::string> currentRestartReasons() const;
  merrors::Status canAgentRestartAtPort(int64_t port) const;
  static merrors::Status isPortFree(int64_t port);

  const mlog::Logger logger_;
  const std::string persistPath_;
  const std::function<merrors::Status(ConfigChange)> configUpdate_;
  const std::function<std::vector<std::string>()> restartReasons_;
  const std::shared_ptr<herdly::SignalQueue> masterShutdownChan_;
  const std::shared_ptr<queue::RingQueue> memLogQueue_;
  const config::RunningConfigPtr agentCfg_;
  // The ports this agent listens on: a new HTTP port must be free unless
  // it is one of them.
  const std::shared_ptr<const ServiceURL> url_;
};

}  // namespace spedra::httpservice
