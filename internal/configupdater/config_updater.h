// ConfigUpdater: asks the upstream product service for the agent's current
// settings and hands a function that applies them, with the newest version
// the service announces, to its owner's callback.
//
//   auto u = configupdater::NewStandardConfigUpdater({instrm, cfg, client, callback, configupdater::VersaAgent});
//   u->Update();   // true when the answer came and the callback ran
//
// A Versa agent fetches its configuration and (unless IgnoreVersaGeneratedCert)
// its TLS certificate; a PXMV2 agent fetches only the token public key.
// Failures are logged and give false; the updater never returns an error.
// The apply function changes only the record it is given (and writes the
// certificate files next to it); the callback chooses that record and
// serialises the changes.
//
// As a worker, Run makes one update with the configured callback; the
// repeater around it repeats it and handles the stop.
//
// Thread safety: the updater holds no state of its own after construction;
// Update and UpdateWithSpecificCallback may run in several threads at once
// (the repeater, refresh hooks after a 401, the agent's start-up). The
// configuration record given to it must not change while it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "herdly/worker.h"
#include "internal/config/config.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mhttp/client.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time_only.h"

namespace spedra::configupdater {

enum AgentType : int {
  VersaAgent = 1,
  PXMV2Agent = 2,
};

// Changes one configuration record.
using ApplyFunc = std::function<void(config::Config&)>;
// Receives the apply function and the next version text ("" for none).
using Callback = std::function<void(const ApplyFunc& apply, const std::string& next_version)>;

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;
  // Whose identity the requests use; only read.
  std::shared_ptr<const config::Config> AgentCfg;
  mhttp::ClientPtr ServiceClient;
  configupdater::Callback Callback;
  int AgentType = 0;
};

class ConfigUpdater : public herdly::Worker {
 public:
  virtual bool Update() = 0;
  virtual bool UpdateWithSpecificCallback(const configupdater::Callback& callback) = 0;
};

std::shared_ptr<ConfigUpdater> NewStandardConfigUpdater(Config cfg);

// The configuration endpoint's answer.
struct RemoteAgentConfig {
  bool Enabled = false;
  std::string OrgToken;
  std::string JWTPublicKey;
  std::string CacheDirectory;
  std::string UpstreamVersaEndpoint;
  mtime::Duration MetricReportInterval;
  mtime::Duration ConfigQueryInterval;
  std::string Hostname;
  std::string Certificate;
  std::string CSRPrivateKey;
  std::string LatestVersion;
  std::string IPAddress;
  int64_t Port = 0;
  int64_t PortProtobuf = 0;
  struct {
    mtime::TimeOnly UTCStartTime;
    mtime::Duration DurationNS;
  } MaintenancePeriod;
};

// The certificate endpoint's answer: the chain as Base64 DER texts, leaf
// first, and the private key as Base64 DER.
struct ServiceCertificate {
  std::vector<std::string> CertificateBytes;
  std::string CSRPrivateKey;
};

// Decoders in the manner of the service's other clients: member names match
// regardless of case, unknown members are ignored, missing ones stay empty,
// a member of the wrong type fails.
merrors::Result<RemoteAgentConfig> DecodeRemoteAgentConfig(const nlohmann::json& doc);
merrors::Result<ServiceCertificate> DecodeServiceCertificate(const nlohmann::json& doc);
merrors::Result<std::string> DecodeJWTPublicKeyResponse(const nlohmann::json& doc);

// A member of `doc` by name, matched exactly or else regardless of case
// (the last such member wins); null when absent.
const nlohmann::json* Member(const nlohmann::json& doc, std::string_view name);

}  // namespace spedra::configupdater
