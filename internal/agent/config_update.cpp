// Configuration updates while the agent runs: every save of the agent goes
// onto the file as it is now (config::UpdateFile), the saved copy is what
// the file holds, and the restart reasons are the differences between the
// file and the running configuration; and the start status event.
#include "internal/agent/agent.h"
#include "internal/config/file_update.h"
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
  (void)changeSavedConfig(logger, apply, next_version);  // logged there; the updater has no use for it
}

merrors::Status StandardAgent::changeSavedConfig(const mlog::Logger& logger,
                                                 const std::function<void(config::Config&)>& change,
                                                 const std::string& next_version) {
  bool published = false;
  auto saved = config::UpdateFile(
      persistPath_, config::DefaultFileName(),
      [&](config::Config& c) {
        change(c);
        prepConfig(c);
        return merrors::Status();
      },
      [&](const config::ConfigPtr& changed, const merrors::Status& written) {
        // Still under the file's lock, so that the copies are published in
        // the order of their saves.
        const config::ConfigPtr file = written ? changed : fileAsRestartWouldSee();
        msync::WriterLock lock(&lock_);
        publishSavedLocked(logger, changed, next_version, file.get());
        published = true;
      });
  if (saved) return {};
  logger_.Error("cfg.Save error", {mlog::String("component", "agent"), mlog::Err(saved.error())});
  if (published) return merrors::Fail(saved.error());
  // The file could not be read (a hand edit that broke it): the change
  // still takes effect in this process, and the file is left as it is.
  msync::WriterLock lock(&lock_);
  config::ConfigPtr next = savedCfg_->Clone();
  change(*next);
  prepConfig(*next);
  publishSavedLocked(logger, next, next_version, nullptr);
  return merrors::Fail(saved.error());
}

void StandardAgent::publishSavedLocked(const mlog::Logger& logger, const config::ConfigPtr& saved,
                                       const std::string& next_version, const config::Config* file) {
  savedCfg_ = saved;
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
  setRestartReasonsLocked(logger, reasonsAgainstLocked(file));
}

void StandardAgent::prepConfig(config::Config& c) const {
  if (overrides_.Debug) c.Debug = *overrides_.Debug;
  if (overrides_.HTTPPort) c.HTTPPort = *overrides_.HTTPPort;
  if (overrides_.ProtobufPort) c.ProtobufPort = *overrides_.ProtobufPort;
  if (overrides_.AutoUpdates) c.NoAutoUpdates = !*overrides_.AutoUpdates;
  if (c.CacheDir.empty()) c.CacheDir = ".";
  if (c.CacheDir[0] != '/') c.CacheDir = mfilepath::Join({persistPath_, c.CacheDir});
}

config::ConfigPtr StandardAgent::fileAsRestartWouldSee() const {
  auto file = config::GetConfigAs(persistPath_, config::DefaultFileName(), true);
  if (!file || (*file)->IsNew()) return nullptr;
  // What a restart would make of it: the same overrides, the same cache
  // directory rule.
  prepConfig(**file);
  return *file;
}

std::vector<std::string> StandardAgent::reasonsAgainstLocked(const config::Config* next) const {
  std::vector<std::string> reasons = cfg_->RestartReasons(next != nullptr ? *next : *savedCfg_);
  if (!downloadedVersion_.empty()) reasons.push_back(std::string(kNewVersionReason) + downloadedVersion_);
  return reasons;
}

void StandardAgent::setRestartReasonsLocked(const mlog::Logger& logger, std::vector<std::string> reasons) {
  if (reasons == restartReasons_) return;
  if (reasons.empty()) {
    logger.Info("restart no longer needed");
  } else {
    logger.Info(
        "restart needed; will wait for maintenance window",
        {mlog::String("MaintenanceStart", cfg_->MaintenanceStart.String()),
         mlog::String("MaintenanceDuration", cfg_->MaintenanceDuration.String()), mlog::Strings("reasons", reasons)});
  }
  restartReasons_ = std::move(reasons);
}

std::vector<std::string> StandardAgent::restartReasonsReader() {
  // Worked out from the file as it is now, so that a change another
  // process made (or took back) shows without a save of ours.
  const config::ConfigPtr file = fileAsRestartWouldSee();
  msync::WriterLock lock(&lock_);
  setRestartReasonsLocked(instrm_->Logger().With({mlog::String("component", "agent")}),
                          reasonsAgainstLocked(file.get()));
  return restartReasons_;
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
