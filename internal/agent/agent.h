// StandardAgent: every component of the caching agent joined into one
// worker. The host process builds it, runs it as its only worker and
// relays the operating-system signals to it.
//
//   auto agent = agent::StandardAgent::New(master, persist, "", register_::Handle, 3, 10, overrides);
//   (*agent)->Init();      // binds the ports, opens the store, builds the services
//   (*agent)->Run(sigs);   // the worker set under one director, until a stop
//   (*agent)->Cleanup();   // closes the listener and the store
//
// New loads the configuration with the command-line overrides, builds the
// logger and the instrumentation, registers with an invite token when one
// is given, and builds the three HTTP clients and the configuration
// updater. Init binds the HTTP port and (with pxmv2) the Protobuf port,
// each falling back through a fixed list, merges the listeners, opens the
// cache store and builds every component. Run hands the named workers to a
// director; Cleanup closes what the agent owns in reverse order.
//
// The running configuration (`cfg_`) is changed only during New and Init;
// afterwards every change goes to the saved copy and its file, and the
// differences between the two are the restart reasons (config_update.cpp).
//
// Thread safety: New, Init, Run and Cleanup are called once each, in that
// order, from the host's threads. The callbacks handed to the components
// (configuration update, restart reasons, token key, address callback,
// download callback) may be called from any thread at any time until
// Cleanup returns; they take `lock_`. Threads the agent starts itself (the
// start-up key fetch, version downloads, the legacy server's pipe readers)
// are joined before Cleanup (or Run, for the readers) returns.
//
// Lock order: the configuration file's lock (config::UpdateFile, held while
// a save publishes its saved copy), then `lock_`, then `background_mu_`
// (a version download is started while the saved copy is published).
// `download_mu_` is taken alone. Nothing is saved under `lock_`: the saved
// copy and the restart reasons are worked out from a file read before it is
// taken (only a configured token key file is read under it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "herdly/director.h"
#include "herdly/signal.h"
#include "herdly/worker.h"
#include "internal/agentinfo/uploader.h"
#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/configupdater/config_updater.h"
#include "internal/httpservice/service.h"
#include "internal/prefetcher/prefetcher.h"
#include "internal/pubnub/spn_config.h"
#include "internal/register/register.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "internal/usersuploader/users_uploader.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"
#include "pkg/pendingherdly/server.h"
#include "pkg/queue/ring_queue.h"

namespace spedra::agent {

// The command-line overrides. An absent optional leaves the configuration
// alone; a present one wins over every saved or received value, at New and
// at every later save.
struct Overrides {
  std::optional<bool> Debug;
  std::optional<int64_t> HTTPPort;
  std::optional<int64_t> ProtobufPort;
  std::optional<bool> AutoUpdates;
  // Receives the log lines; null: standard output.
  std::shared_ptr<mlog::Sink> LoggerOut;
  // Above 0: the size of the dashboard's in-memory log ring.
  int MemLogLines = 0;
};

// What the replication workers are built from.
struct ReplicationArgs {
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<mcache::Store> Cache;
  std::vector<std::string> Endpoints;
  config::RunningConfigPtr AgentCfg;
};
using ReplicationFactory = std::function<std::shared_ptr<herdly::Worker>(const ReplicationArgs&)>;

using ListenFunc = std::function<merrors::Result<mnet::ListenerPtr>(const std::string& address)>;
using OurIPFunc = std::function<merrors::Result<std::string>(std::string_view url, mtime::Duration timeout)>;

// The seams of the agent: where tests and components that land later plug
// in. Every member has a working default.
struct Options {
  // The TCP listen operation of the port selection; unset: mnet::ListenTCP.
  ListenFunc Listen;
  // The local address towards a URL; unset: mnet::OurIPToReachURL.
  OurIPFunc OurIPToReachURL;
  // Unset: the program-wide signal generator.
  std::shared_ptr<const herdly::SignalGenerator> SignalGenerator;
  // The PubNub service of the notification workers (tests: a fake); an
  // empty origin keeps the built-in one.
  std::string PubNubOrigin;
  pubnub::PubNubFactory NewPubNubClient;

  // The put forwarder and the item retriever of pxmv2 replication; unset:
  // internal/replication's (tests put stand-ins here).
  ReplicationFactory NewPutForwarder;
  ReplicationFactory NewItemRetriever;
};

// The name of one worker of the set and the worker.
using NamedWorker = std::pair<std::string, std::shared_ptr<herdly::Worker>>;

class StandardAgentTestPeer;

class StandardAgent : public herdly::Worker, public std::enable_shared_from_this<StandardAgent> {
 public:
  // `master_shutdown_chan` may be null (the installer has none); an empty
  // `persist_path` means "."; `reg` is needed only with a "versa:" token;
  // `overrides` absent means none.
  static merrors::Result<std::shared_ptr<StandardAgent>> New(std::shared_ptr<herdly::SignalQueue> master_shutdown_chan,
                                                             std::string persist_path, std::string registration_token,
                                                             const register_::Func& reg, int reg_attempts,
                                                             int reg_seconds_between_attempts,
                                                             const std::optional<Overrides>& overrides,
                                                             Options options = {});
  ~StandardAgent() override;
  StandardAgent(const StandardAgent&) = delete;
  StandardAgent& operator=(const StandardAgent&) = delete;

  merrors::Status Init() override;
  merrors::Status Run(herdly::SignalReceiver signals) override;
  merrors::Status Cleanup() override;

  std::string ID() const { return cfg_->AgentID; }
  std::string Name() const { return cfg_->AgentName; }
  auth::PublicKey JWTPublicKey() const SPEDRA_EXCLUDES(lock_);

 private:
  friend class StandardAgentTestPeer;
  StandardAgent() = default;

  // --- Start-up (agent.cpp, ports.cpp). ---
  mhttp::Context initContextFn(std::string_view traffic_type);
  void setupServiceClient();
  void setupDefaultClient();
  void setupVersaClient();
  void setupConfigUpdater();
  merrors::Status initPorts(const ListenFunc& listen, const OurIPFunc& our_ip);
  // Binds the first port of `ports` that binds and logs what failed.
  void bindList(const ListenFunc& listen, std::string_view name, std::string_view setting,
                const std::vector<int64_t>& ports, int64_t configured, int64_t& last_used);
  merrors::Status setupCache();
  merrors::Status buildComponents(const std::optional<config::TLSCertificate>& cert);
  void startKeyFetch();
  // jwtPublicKey_ from savedCfg_; a failure is logged and leaves none.
  void resolveJWTPublicKeyLocked(const mlog::Logger& logger) SPEDRA_REQUIRES(lock_);
  mhttp::Header authHeaderFn() const SPEDRA_EXCLUDES(lock_);
  mhttp::AttemptHeaderFn authHeaderFnWeak();
  // The reasons from the file as it is now; logs when they changed.
  std::vector<std::string> restartReasonsReader() SPEDRA_EXCLUDES(lock_);
  void addressCallback(const std::string& ip) SPEDRA_EXCLUDES(lock_);
  std::function<bool()> updateHook() const;

  // --- Worker set and stop (run.cpp). ---
  std::vector<NamedWorker> workerSet(std::shared_ptr<herdly::Worker> legacy);

  // --- Configuration updates (config_update.cpp). ---
  void configUpdate(const configupdater::ApplyFunc& apply, const std::string& next_version) SPEDRA_EXCLUDES(lock_);
  // The agent's one way to change its configuration file once it runs:
  // `change` and the command-line overrides go onto the file as it is now,
  // the result is saved and published as the saved copy (which also takes
  // the log level, the credential and the token key from it).
  // Gives the save's failure (logged already).
  merrors::Status changeSavedConfig(const mlog::Logger& logger, const std::function<void(config::Config&)>& change,
                                    const std::string& next_version = "") SPEDRA_EXCLUDES(lock_);
  void publishSavedLocked(const mlog::Logger& logger, const config::ConfigPtr& saved, const std::string& next_version,
                          const config::Config* file) SPEDRA_REQUIRES(lock_);
  // Re-applies the command-line overrides and makes CacheDir absolute, as
  // every save does and as the next start would.
  void prepConfig(config::Config& c) const;
  // Saves what the agent's start changed in `cfg_` since `before`.
  merrors::Status saveStartChanges(const config::Config& before) SPEDRA_EXCLUDES(lock_);
  // The same during the start, where a failure (a full disk) is logged and
  // does not fail it: the start's last save, or the next start's, writes
  // what this one could not.
  void saveStartChangesOrLog(const config::Config& before) SPEDRA_EXCLUDES(lock_);
  // The file with the overrides applied; null when there is no readable
  // file.
  config::ConfigPtr fileAsRestartWouldSee() const;
  // The running configuration against `next` (the saved copy when null),
  // and the downloaded version.
  std::vector<std::string> reasonsAgainstLocked(const config::Config* next) const SPEDRA_REQUIRES(lock_);
  void setRestartReasonsLocked(const mlog::Logger& logger, std::vector<std::string> reasons) SPEDRA_REQUIRES(lock_);
  void zdxSendAgentStatus(std::string_view status) const;

  // --- Version download (download.cpp). ---
  void downloadVersion(const std::string& version, double sample, const std::map<std::string, std::string>& urls);
  void downloadVersionExecutable(const mlog::Logger& logger, const std::string& version, const mhttp::ClientPtr& client,
                                 const std::string& url) SPEDRA_EXCLUDES(lock_, download_mu_);
  // Starts `fn` on a thread that Cleanup joins; false once Cleanup began or
  // when no thread could start.
  bool startBackground(std::function<void()> fn) SPEDRA_EXCLUDES(background_mu_);
  void joinBackground() SPEDRA_EXCLUDES(background_mu_);

  // --- Set during New and Init, constant afterwards. ---
  std::unique_ptr<herdly::Director> director_;  // set at the start of Run
  std::shared_ptr<herdly::SignalQueue> masterShutdownChan_;
  std::string persistPath_;
  config::ConfigPtr cfg_;
  config::RunningConfigPtr running_;  // the snapshots the components read
  Overrides overrides_;
  Options options_;
  std::shared_ptr<i15n::I15N> instrm_;
  mnet::ListenerPtr listener_;  // closed and cleared by Cleanup
  std::vector<int64_t> listenerPorts_;
  std::shared_ptr<herdly::Worker> protocolRouter_;
  auth::PublicKey localJWTPublicKey_;
  auth::PrivateKey localJWTPrivateKey_;
  std::shared_ptr<resourcemonitor::CPUMonitor> cpuMonitor_;
  mhttp::ClientPtr defaultClient_;
  mhttp::ClientPtr serviceClient_;
  mhttp::ClientPtr versaClient_;
  std::shared_ptr<configupdater::ConfigUpdater> configUpdater_;  // null without Versa and pxmv2
  mlog::Logger logger_;
  std::shared_ptr<mlog::AtomicLevel> loggerLevel_;
  std::shared_ptr<queue::RingQueue> logQueue_;
  std::shared_ptr<queue::RingQueue> memLogQueue_;
  std::shared_ptr<herdly::Worker> logUploader_;
  std::shared_ptr<herdly::Worker> metricsUpdater_;
  std::shared_ptr<herdly::Worker> metricsUploader_;
  std::shared_ptr<usersuploader::UsersUploader> usersUploader_;
  std::shared_ptr<mcache::Cache> cache_;
  std::shared_ptr<prefetcher::Prefetcher> prefetcher_;
  std::shared_ptr<herdly::Worker> pubnubVersa_;
  std::shared_ptr<herdly::Worker> pubnubVersaSpedra_;
  std::shared_ptr<herdly::Worker> pubnubVersionOnly_;
  std::shared_ptr<pendingherdly::Server> httpService_;
  std::shared_ptr<pendingherdly::Server> httpsService_;
  std::shared_ptr<pendingherdly::Server> pbService_;
  std::shared_ptr<pendingherdly::Server> pbTLSService_;
  std::shared_ptr<herdly::Worker> putForwarder_;
  std::shared_ptr<herdly::Worker> itemRetriever_;
  std::shared_ptr<agentinfo::Uploader> agentInfoUploader_;
  bool keyFetchArmed_ = false;

  // --- Guarded by lock_. ---
  mutable msync::SharedMutex lock_;
  config::ConfigPtr savedCfg_ SPEDRA_GUARDED_BY(lock_);
  std::string agentAuth_ SPEDRA_GUARDED_BY(lock_);
  std::vector<std::string> restartReasons_ SPEDRA_GUARDED_BY(lock_);
  std::string downloadedVersion_ SPEDRA_GUARDED_BY(lock_);
  auth::PublicKey jwtPublicKey_ SPEDRA_GUARDED_BY(lock_);

  // --- Threads the agent started itself. ---
  // One download at a time: the version being downloaded, empty when none.
  msync::Mutex download_mu_;
  std::string downloadInFlight_ SPEDRA_GUARDED_BY(download_mu_);

  msync::Mutex background_mu_;
  std::vector<std::thread> background_ SPEDRA_GUARDED_BY(background_mu_);
  bool background_closed_ SPEDRA_GUARDED_BY(background_mu_) = false;
};

// The number of processors this process may run on.
int MaxProcs();

// The words of a target list (runs of characters between white space).
std::vector<std::string> Words(std::string_view text);

}  // namespace spedra::agent
