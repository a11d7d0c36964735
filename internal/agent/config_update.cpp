// Configuration updates while the agent runs: the saved copy, the restart
// reasons and the start status event.
#include "internal/agent/agent.h"
#include "internal/zdxcli/senders.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/mpath/mfilepath/path.h"
#include "product.h"

namespace spedra::agent {

namespace {

constexpr std::string_view kNewVersionReason = "New version ready for next restart: ";
// The time the local address towards the analytics service may take.
constexpr mtime::Duration kZDXResolveTimeout{60'000'000'000};

}  // namespace

void StandardAgent::configUpdate(const configupdater::ApplyFunc& apply, const std::string& next_version) {
  const mlog::Logger logger = instrm_->Logger().With({mlog::String("component", "agent")});
  // One writer at a time, from the apply function to the new reasons, so
  // that updates from the updater's callers and the dashboard never mix.
  msync::WriterLock lock(&lock_);
  apply(*savedCfg_);
  prepAndSaveConfig(*savedCfg_);
  loggerLevel_->Set(savedCfg_->Debug ? mlog::Level::kDebug : mlog::Level::kInfo);
  agentAuth_ = savedCfg_->AgentAuth;
  resolveJWTPublicKeyLocked(logger);

  if (!next_version.empty() && next_version != Version && next_version != downloadedVersion_) {
    if (cfg_->NoAutoUpdates) {
      logger.Info("auto updates are disabled by --no-auto-updates",
                  {mlog::String("new version available", next_version), mlog::String("current version", Version)});
    } else {
      logger.Debug("downloading next version",
                   {mlog::String("Version", Version), mlog::String("nextVersion", next_version),
                    mlog::String("downloadedVersion", downloadedVersion_)});
      const std::string url = mhttp::URLFromContext(serviceClient_->DefaultContext()) + "/api/v1/orgs/" + cfg_->OrgID +
                              "/spedras/" + cfg_->AgentID + "/download?target_os=linux";
      // The download takes the lock for its record, after we let it go.
      (void)startBackground(
          [this, logger, next_version, url] { downloadVersionExecutable(logger, next_version, serviceClient_, url); });
    }
  }

  std::vector<std::string> reasons = cfg_->RestartReasons(*savedCfg_);
  if (!downloadedVersion_.empty()) reasons.push_back(std::string(kNewVersionReason) + downloadedVersion_);
  if (reasons != restartReasons_) {
    if (reasons.empty()) {
      logger.Info("restart no longer needed");
    } else {
      logger.Info(
          "restart needed; will wait for maintenance window",
          {mlog::String("MaintenanceStart", cfg_->MaintenanceStart.String()),
           mlog::String("MaintenanceDuration", cfg_->MaintenanceDuration.String()), mlog::Strings("reasons", reasons)});
    }
  }
  restartReasons_ = std::move(reasons);
}

void StandardAgent::prepAndSaveConfig(config::Config& c) const {
  if (overrides_.Debug) c.Debug = *overrides_.Debug;
  if (overrides_.HTTPPort) c.HTTPPort = *overrides_.HTTPPort;
  if (overrides_.ProtobufPort) c.ProtobufPort = *overrides_.ProtobufPort;
  if (overrides_.AutoUpdates) c.NoAutoUpdates = !*overrides_.AutoUpdates;
  if (c.CacheDir.empty()) c.CacheDir = ".";
  if (c.CacheDir[0] != '/') c.CacheDir = mfilepath::Join({cfg_->PersistPath(), c.CacheDir});
  if (auto st = c.SaveAs(c.Path()); !st) {
    logger_.Error("cfg.Save error", {mlog::String("component", "agent"), mlog::Err(st.error())});
  }
}

void StandardAgent::zdxSendAgentStatus(std::string_view status) const {
  if (zdxcli::IsEnvZDXDisable()) return;
  const config::Config& c = *cfg_;
  std::vector<std::string> types;
  if (c.VersaEnabled) types.emplace_back("versa");
  if (c.PXMV2Enabled) types.emplace_back("pxmv2");
  if (c.LegacyEnabled) types.emplace_back("legacy");
  if (!c.ProtobufForwardPuts.empty()) types.emplace_back("push");
  if (!c.ProtobufRetrieveItems.empty()) types.emplace_back("pull");
  if (!c.ZDXOptIn) return;
  const mlog::Logger logger = instrm_->Logger();
  std::string ip;
  if (auto resolved = options_.OurIPToReachURL(zdxcli::BaseURL(), kZDXResolveTimeout); resolved) {
    ip = *resolved;
  } else {
    logger.Error("Failed to Resolve IP for ZDX events.", {mlog::Err(resolved.error())});
  }
  if (auto st = zdxcli::PostAgentStatus(types, status, c.OrgID, c.EnvironmentType, Version, ip, c.ZDXAgentUUID,
                                        c.NoAutoUpdates);
      !st) {
    logger.Error("Failed to Post Agent Status to ZDX.", {mlog::Err(st.error())});
  } else {
    logger.Debug("Posted Agent Status [" + std::string(status) + "] to ZDX.");
  }
}

}  // namespace spedra::agent
