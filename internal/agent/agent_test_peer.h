// StandardAgentTestPeer: reaches the agent's internals from its tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "herdly/workercmd/worker_command.h"
#include "internal/agent/agent.h"

namespace spedra::agent {

// Holds a shared agent and forwards to its internal fields and methods, so that tests can inspect
// state and trigger single steps directly. The saved configuration and the agent auth are copied
// under the agent's reader lock, because a configuration save replaces both while holding the
// writer lock. The peer keeps no state besides the pointer, so its answers come from the agent at
// the time of the call.
class StandardAgentTestPeer {
 public:
  explicit StandardAgentTestPeer(std::shared_ptr<StandardAgent> a) : a_(std::move(a)) {}

  const config::Config& Cfg() const { return *a_->cfg_; }
  config::ConfigPtr SavedCfg() const {
    msync::ReaderLock lock(&a_->lock_);
    return a_->savedCfg_->Clone();
  }
  std::vector<int64_t> ListenerPorts() const { return a_->listenerPorts_; }
  bool HasListener() const { return a_->listener_ != nullptr; }
  // More than a plain read: the agent rereads its configuration file here and may replace the
  // stored reasons.
  std::vector<std::string> RestartReasons() const { return a_->restartReasonsReader(); }
  std::string AgentAuth() const {
    msync::ReaderLock lock(&a_->lock_);
    return a_->agentAuth_;
  }
  bool HasUpdater() const { return a_->configUpdater_ != nullptr; }
  bool UpdateHook() const { return a_->updateHook()(); }
  mlog::Level LoggerLevel() const { return a_->loggerLevel_->Get(); }
  std::vector<std::string> WorkerNames(bool with_legacy) const {
    std::vector<std::string> names;
    // Without the legacy worker a null pointer goes to workerSet.
    auto legacy =
        with_legacy ? std::make_shared<herdly::workercmd::WorkerCommand>("legacy cache server", std::nullopt) : nullptr;
    for (const auto& [name, w] : a_->workerSet(legacy)) names.push_back(name);
    return names;
  }
  void ConfigUpdate(const configupdater::ApplyFunc& apply, const std::string& version) {
    a_->configUpdate(apply, version);
  }
  bool Update() const { return a_->configUpdater_->Update(); }
  void AddressCallback(const std::string& ip) { a_->addressCallback(ip); }
  void DownloadVersion(const std::string& version, double sample, const std::map<std::string, std::string>& urls) {
    a_->downloadVersion(version, sample, urls);
  }
  void JoinBackground() { a_->joinBackground(); }
  void ZdxSendAgentStatus(std::string_view status) { a_->zdxSendAgentStatus(status); }

 private:
  std::shared_ptr<StandardAgent> a_;
};

}  // namespace spedra::agent
