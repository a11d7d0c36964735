/*
 * Turns one poll of the service into a function that edits a configuration record. The agent type
 * picks the path: JSON is fetched and decoded, the values are captured in an apply function, and
 * that function goes to the callback with the announced version. No setting changes until the
 * callback invokes it, so a failed fetch of the main document leaves the record as it was.
 */
#include "internal/configupdater/config_updater.h"

#include <fmt/format.h>

#include "pkg/i15n/logger_setup.h"
#include "pkg/mhttp/client_context.h"

namespace spedra::configupdater {

namespace {

class StandardConfigUpdater : public ConfigUpdater {
 public:
  StandardConfigUpdater(std::shared_ptr<const config::Config> agent_cfg, mlog::Logger logger,
                        mhttp::ClientPtr service_client, configupdater::Callback callback, int agent_type)
      : agentCfg_(std::move(agent_cfg)),
        Logger_(std::move(logger)),
        serviceClient_(std::move(service_client)),
        callback_(std::move(callback)),
        agentType_(agent_type) {}

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver) override {
    (void)UpdateWithSpecificCallback(callback_);  // failures are logged; the repeater tries again
    return {};
  }
  bool Update() override { return UpdateWithSpecificCallback(callback_); }
  // An unknown type is noticed here, not at construction: type 7 builds an updater whose updates
  // log a warning and return false without sending a request.
  bool UpdateWithSpecificCallback(const configupdater::Callback& callback) override {
    switch (agentType_) {
      case VersaAgent:
        return UpdateVersa(callback);
      case PXMV2Agent:
        return UpdatePXMV2(callback);
      default:
        Logger_.Warn("agent type for config updater does not exist", {mlog::Int("agentType", agentType_)});
        return false;
    }
  }

 private:
  // With OrgID "org1" and AgentID "agent1", "configuration" gives
  // /api/v1/orgs/org1/spedras/agent1/configuration. The IDs are read at each call, so values set
  // after construction count.
  std::string AgentPath(std::string_view what) const {
    return fmt::format("/api/v1/orgs/{}/spedras/{}/{}", agentCfg_->OrgID, agentCfg_->AgentID, what);
  }

  // The configuration is required and the certificate is not: failing to get the first returns
  // false before the callback, failing to get the second is only logged. True therefore does not
  // mean that a certificate was stored.
  bool UpdateVersa(const configupdater::Callback& callback) {
    const mhttp::Context ctx = serviceClient_->DefaultContext();
    nlohmann::json doc;
    auto st = serviceClient_->AttemptJSON(ctx, "GET", AgentPath("configuration"), std::nullopt, doc, true, false);
    // Folds a failed request and a failed decode into one result, so a single check handles both
    // and keeps the original error.
    merrors::Result<RemoteAgentConfig> remote =
        st ? DecodeRemoteAgentConfig(doc) : merrors::Result<RemoteAgentConfig>(merrors::Fail(st.error()));
    if (!remote) {
      Logger_.Warn("could not retrieve updated config", {mlog::Err(remote.error())});
      return false;
    }
    // Stays empty when the fetch fails. The apply function then still tries to save it, which is
    // refused and logged as a second error.
    ServiceCertificate cert;
    if (!agentCfg_->IgnoreVersaGeneratedCert) {
      nlohmann::json cdoc;
      auto cst = serviceClient_->AttemptJSON(ctx, "GET", AgentPath("certificate"), std::nullopt, cdoc, true, false);
      merrors::Result<ServiceCertificate> got =
          cst ? DecodeServiceCertificate(cdoc) : merrors::Result<ServiceCertificate>(merrors::Fail(cst.error()));
      if (got) {
        cert = std::move(*got);
      } else {
        Logger_.Error("could not retrieve certificate from service", {mlog::Err(got.error())});
      }
    }
    const bool ignore_cert = agentCfg_->IgnoreVersaGeneratedCert;
    // Copied before the next statement moves the whole answer into the lambda. The lambda holds
    // its own values and no pointer to the updater, so the callback may keep it after the updater
    // is gone.
    const std::string next_version = remote->LatestVersion;
    const mlog::Logger logger = Logger_;
    // Overwrites these settings even with empty values: an answer of {} turns an HTTPPort of 8080
    // into 0.
    ApplyFunc apply = [r = std::move(*remote), cert = std::move(cert), ignore_cert, logger](config::Config& c) {
      c.VersaEnabled = r.Enabled;
      c.AgentAuth = r.OrgToken;
      c.JWTPublicKey = r.JWTPublicKey;
      c.IP = r.IPAddress;
      c.HTTPPort = r.Port;
      c.ProtobufPort = r.PortProtobuf;
      c.CacheDir = r.CacheDirectory;
      c.VersaURL = r.UpstreamVersaEndpoint;
      c.MetricReportInterval = r.MetricReportInterval;
      c.ConfigQueryInterval = r.ConfigQueryInterval;
      c.AgentHostName = r.Hostname;
      c.MaintenanceStart = r.MaintenancePeriod.UTCStartTime;
      c.MaintenanceDuration = r.MaintenancePeriod.DurationNS;
      if (!ignore_cert) {
        // The pair is checked and both files written whole before the
        // record names them; a bad hand-out leaves the working pair.
        if (auto saved = c.SaveBase64Certificate(cert.CertificateBytes, cert.CSRPrivateKey); !saved) {
          logger.Error("could not save updated certificate to disk", {mlog::Err(saved.error())});
        }
      }
      // Must follow the assignments, since it replaces missing intervals by defaults, and precede
      // the warning, which prints the resulting interval.
      c.Normalize();
      if (c.CertPEM.empty()) {
        logger.Warn(fmt::format("no certificate [yet]; will repoll service for certificate in {}",
                                c.ConfigQueryInterval.String()));
      }
    };
    // Calling an empty std::function would throw; without a callback the update still counts as
    // successful.
    if (callback) callback(apply, next_version);
    return true;
  }

  // Needs neither the agent's IDs nor an Authorization value, unlike the Versa requests. An answer
  // without the key decodes to empty text and clears the record's key.
  bool UpdatePXMV2(const configupdater::Callback& callback) {
    nlohmann::json doc;
    auto st = serviceClient_->AttemptJSON(serviceClient_->DefaultContext(), "GET", "/api/v1/spedra/jwt_public_key",
                                          std::nullopt, doc, false, false);
    merrors::Result<std::string> key =
        st ? DecodeJWTPublicKeyResponse(doc) : merrors::Result<std::string>(merrors::Fail(st.error()));
    if (!key) {
      Logger_.Warn("could not retrieve JWT public key", {mlog::Err(key.error())});
      return false;
    }
    ApplyFunc apply = [k = *key](config::Config& c) {
      c.JWTPublicKey = k;
      c.Normalize();
    };
    if (callback) callback(apply, "");
    return true;
  }

  // Shared with the owner, not copied. The updater's reads of it are over before the callback
  // runs, so the callback may edit this same record.
  const std::shared_ptr<const config::Config> agentCfg_;
  const mlog::Logger Logger_;
  const mhttp::ClientPtr serviceClient_;
  const configupdater::Callback callback_;
  const int agentType_;
};

}  // namespace

// Instrm and ServiceClient must be set, as both are dereferenced here. AgentCfg is first read by a
// Versa update, and the callback may be empty.
std::shared_ptr<ConfigUpdater> NewStandardConfigUpdater(Config cfg) {
  mlog::Logger logger = cfg.Instrm->Logger().With(
      {mlog::String("component", "standardconfigupdater"), mlog::Uint("subprocess_id", i15n::NewID())});
  // Our own default context, so the request lines carry our fields; all
  // else (base URL, Authorization, counters, retries) is the given client's.
  mhttp::Context ctx = mhttp::ContextWithLogger(cfg.ServiceClient->DefaultContext(), logger);
  mhttp::ClientPtr client = mhttp::NewContextualClient(ctx, cfg.ServiceClient);
  return std::make_shared<StandardConfigUpdater>(std::move(cfg.AgentCfg), std::move(logger), std::move(client),
                                                 std::move(cfg.Callback), cfg.AgentType);
}

}  // namespace spedra::configupdater
