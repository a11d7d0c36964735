// Uploader: reports the agent's version, address and ports upstream.
//
// Each Run finds the local IP address this machine uses towards the
// product service (the client's base URL) and, when it differs from the
// address last reported, hands it to `callback` (the agent stores it as
// LastUsedIP) and PUTs {"current_version","ip_address","port",
// "port_protobuf"} to /api/v1/orgs/<OrgID>/spedras/<AgentID>. An address
// counts as reported only once the PUT succeeded, so a failed report is
// tried again at the next Run. With Versa disabled nothing is sent. Run
// fails when the address cannot be found or the PUT fails; the agent's
// worker set then stops the agent, as an unreachable service means the
// agent cannot be found by its users either.
//
// The agent fills the fields in (there is no constructor), calls Run once
// at start-up when no TLS certificate is configured, and runs it as the
// worker "agent info uploader" under a fuzzy repeater of
// InfoUpdateInterval. A stopping signal ends Run at once, even during the
// PUT. Hold it in a shared_ptr: a PUT cut short by a stop finishes in the
// background.
//
// Thread safety: Run is called by one thread at a time (the start-up call
// ends before the workers start).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "herdly/worker.h"
#include "internal/cloudupload/upload_pass.h"
#include "internal/config/running.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"

namespace spedra::agentinfo {

class Uploader : public herdly::Worker, public std::enable_shared_from_this<Uploader> {
 public:
  // Filled in by the agent before the first Run.
  mlog::Logger logger;                                  // component "agent_info_uploader"
  mhttp::ClientPtr client;                              // the product service's, used as it is
  std::string version;                                  // the agent's Version
  std::function<void(const std::string& ip)> callback;  // may be empty
  config::RunningConfigPtr cfg;

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver signals) override;

 private:
  merrors::Status Check();

  cloudupload::PassRunner runner_;
  // Touched by Check only, which never runs twice at once.
  std::string sent_ip_;      // the address last given to the callback
  std::string reported_ip_;  // the address the service last accepted
};

// {"current_version":...,"ip_address":...,"port":...,"port_protobuf":...}
std::string AgentInfoBody(std::string_view version, std::string_view ip, int64_t port, int64_t port_protobuf);

}  // namespace spedra::agentinfo
