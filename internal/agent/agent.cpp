#include "internal/agent/agent.h"

#include <sched.h>
#include <stdlib.h>
#include <uuid/uuid.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/auth/resolve.h"
#include "internal/config/file_update.h"
#include "internal/config/http_client_config.h"
#include "internal/config/mcache_config.h"
#include "internal/metrics/help_map.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/instrumented.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/thread.h"
#include "pkg/queue/float64_ring_queue.h"
#include "product.h"
#include "signal_generator.h"

namespace spedra::agent {

// The number of processors this process may run on.
int MaxProcs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// A time-based (version 1) UUID, or "" when none can be made.
std::string NewTimeUUID() {
  uuid_t id;
  if (uuid_generate_time_safe(id) != 0) {
    // Without the clock daemon the UUID is still unique enough for an
    // analytics identity.
    uuid_generate_time(id);
  }
  char text[37] = {};
  uuid_unparse_lower(id, text);
  return text;
}

std::string EnvironmentVariableName() {
  std::string name(ProductSlug);
  for (char& ch : name) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return name + "_ENVIRONMENT_TYPE";
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

merrors::Result<std::shared_ptr<StandardAgent>> StandardAgent::New(
    std::shared_ptr<herdly::SignalQueue> master_shutdown_chan, std::string persist_path, std::string registration_token,
    const register_::Func& reg, int reg_attempts, int reg_seconds_between_attempts,
    const std::optional<Overrides>& overrides, Options options) {
  std::shared_ptr<StandardAgent> a(new StandardAgent());
  if (persist_path.empty()) persist_path = ".";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(persist_path, ec);
  if (ec) return merrors::Fail(merrors::Error::Os("abs", persist_path, ec.value()));
  const std::string persist = mfilepath::Clean(abs.string());
  const bool overridden = overrides.has_value();
  Overrides ov = overrides.value_or(Overrides{});

  auto loaded = config::GetConfigAs(persist, config::DefaultFileName(), false);
  if (!loaded) return merrors::Failf("config.GetConfig error: {}", loaded.error().Message());
  config::ConfigPtr cfg = *loaded;
  const config::ConfigPtr as_loaded = cfg->Clone();
  if (ov.Debug) cfg->Debug = *ov.Debug;
  if (ov.HTTPPort) cfg->HTTPPort = *ov.HTTPPort;
  if (ov.ProtobufPort) cfg->ProtobufPort = *ov.ProtobufPort;
  if (ov.AutoUpdates) cfg->NoAutoUpdates = !*ov.AutoUpdates;
  if (cfg->CacheDir.empty() || cfg->CacheDir[0] != '/') cfg->CacheDir = mfilepath::Join({persist, cfg->CacheDir});

  const int64_t upload_lines = cfg->LogUploadEventsBuffer < 1 ? 100 : cfg->LogUploadEventsBuffer;
  a->logQueue_ = queue::NewStringRingQueue(static_cast<int>(upload_lines));
  std::vector<std::shared_ptr<queue::RingQueue>> rings{a->logQueue_};
  if (ov.MemLogLines > 0) {
    a->memLogQueue_ = queue::NewStringRingQueue(ov.MemLogLines);
    rings.push_back(a->memLogQueue_);
  }
  i15n::LoggerSetup setup = i15n::NewLoggerSetup(cfg->Debug, rings, ov.LoggerOut ? ov.LoggerOut : mlog::StdoutSink());
  a->loggerLevel_ = setup.level;
  a->logger_ = setup.logger.With({mlog::String("agent_id", cfg->AgentID), mlog::String("agent_name", cfg->AgentName)});

  // All outgoing HTTP of the process follows these variables. The process
  // has started no thread of ours that reads the environment yet.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  if (!cfg->HTTPProxy.empty() && setenv("HTTP_PROXY", cfg->HTTPProxy.c_str(), 1) != 0) {
    a->logger_.Error(
        "unable to set HTTP_PROXY environment variable",
        {mlog::String("HTTPProxy", config::RedactProxyURL(cfg->HTTPProxy)), mlog::Err(merrors::Error::Errno(errno))});
  }
  if (!cfg->HTTPSProxy.empty() && setenv("HTTPS_PROXY", cfg->HTTPSProxy.c_str(), 1) != 0) {
    a->logger_.Error(
        "unable to set HTTPS_PROXY environment variable",
        {mlog::String("HTTPSProxy", config::RedactProxyURL(cfg->HTTPSProxy)), mlog::Err(merrors::Error::Errno(errno))});
  }
  // NOLINTEND(concurrency-mt-unsafe)

  a->instrm_ = i15n::New("zoq_agent", a->logger_, cfg->EnvironmentType,
                         mfilepath::Join({persist, cfg->RuntimeDir, "orvane-spedra.metrics"}), metrics::HelpMap());

  bool registered = false;
  if (registration_token.rfind("versa:", 0) == 0) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 2) {
      const size_t colon = registration_token.find(':', start);
      if (colon == std::string::npos) break;
      parts.push_back(registration_token.substr(start, colon - start));
      start = colon + 1;
    }
    parts.push_back(registration_token.substr(start));
    if (parts.size() == 3) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): start-up, before our threads
      if (setenv(EnvironmentVariableName().c_str(), parts[1].c_str(), 1) != 0) {
        return merrors::Fail(merrors::Error::Os("setenv", EnvironmentVariableName(), errno));
      }
      registration_token = parts[0] + ":" + parts[2];
    }
    if (auto st = cfg->UpdateEnvironment(); !st) return merrors::Fail(st.error());
    if (!reg) return merrors::Failf("Undefined registration callback");
    auto got = reg(*cfg, registration_token, a->instrm_, reg_attempts, reg_seconds_between_attempts);
    if (!got) return merrors::Failf("register error: {}", got.error().Message());
    cfg = *got;
    registered = true;
  }

  if (overridden || registered) {
    if (cfg->CacheDir.empty()) cfg->CacheDir = ".";
    // Only what the overrides and the registration changed: the file may
    // have been changed since we loaded it.
    auto saved = config::UpdateFile(persist, config::DefaultFileName(), [&](config::Config& file) {
      config::ApplyChangedFields(*as_loaded, *cfg, file);
      return merrors::Status();
    });
    if (!saved) {
      // A registration must reach the file: its identity exists nowhere
      // else. The overrides of a start are saved again by the start's own
      // saves (Init).
      if (registered) {
        return merrors::Fail(
            merrors::Error::WithCause("unable to save config: " + saved.error().Message(), saved.error()));
      }
      a->logger_.Error("unable to save config", {mlog::Err(saved.error())});
    }
  }

  a->cpuMonitor_ =
      resourcemonitor::NewCPUMonitor(a->logger_, static_cast<double>(MaxProcs()), queue::NewFloat64RingQueue(100),
                                     std::make_shared<sys::Command>(), mtime::Duration(0));
  {
    msync::WriterLock lock(&a->lock_);
    a->agentAuth_ = cfg->AgentAuth;
    a->savedCfg_ = cfg->Clone();
  }
  a->cfg_ = cfg;
  a->masterShutdownChan_ = std::move(master_shutdown_chan);
  a->persistPath_ = persist;
  a->overrides_ = std::move(ov);
  a->options_ = std::move(options);
  if (!a->options_.Listen) {
    a->options_.Listen = [](const std::string& address) -> merrors::Result<mnet::ListenerPtr> {
      auto l = mnet::ListenTCP(address);
      if (!l) return merrors::Fail(l.error());
      return mnet::ListenerPtr(*l);
    };
  }
  if (!a->options_.OurIPToReachURL) a->options_.OurIPToReachURL = mnet::OurIPToReachURL;
  if (!a->options_.SignalGenerator) a->options_.SignalGenerator = spedra::SignalGenerator;

  a->setupServiceClient();
  a->setupDefaultClient();
  a->setupVersaClient();
  a->setupConfigUpdater();
  return a;
}

StandardAgent::~StandardAgent() { joinBackground(); }

auth::PublicKey StandardAgent::JWTPublicKey() const {
  msync::ReaderLock lock(&lock_);
  return jwtPublicKey_;
}

mhttp::Header StandardAgent::authHeaderFn() const {
  mhttp::Header h;
  msync::ReaderLock lock(&lock_);
  h.Set("Authorization", agentAuth_);
  return h;
}

void StandardAgent::addressCallback(const std::string& ip) {
  (void)changeSavedConfig(logger_, [&ip](config::Config& c) { c.LastUsedIP = ip; });  // logged there
}

std::function<bool()> StandardAgent::updateHook() const {
  if (!configUpdater_) return [] { return false; };
  std::shared_ptr<configupdater::ConfigUpdater> updater = configUpdater_;
  return [updater] { return updater->Update(); };
}

mhttp::Context StandardAgent::initContextFn(std::string_view traffic_type) {
  auto out = instrm_->Counter(traffic_type, "bytes_out");
  auto in = instrm_->Counter(traffic_type, "bytes_in");
  mhttp::Context ctx;
  ctx = mhttp::ContextWithAddBytesOutFn(ctx, [out](double n) { out->Add(n); });
  ctx = mhttp::ContextWithAddBytesInFn(ctx, [in](double n) { in->Add(n); });
  ctx = mhttp::ContextWithUniform(ctx, mhttp::AgentUniform());
  ctx = mhttp::ContextWithHTTPLogger(ctx, mhttp::HTTPLogger(*instrm_, traffic_type, "out"));
  ctx = mhttp::ContextWithLogger(ctx, instrm_->Logger().With({mlog::String("component", "agent")}));
  return ctx;
}

// The clients' header functions hold the agent weakly: a client may outlive
// the agent inside a component that is still shutting down.
mhttp::AttemptHeaderFn StandardAgent::authHeaderFnWeak() {
  std::weak_ptr<StandardAgent> weak = weak_from_this();
  return [weak] {
    if (auto self = weak.lock()) return self->authHeaderFn();
    return mhttp::Header();
  };
}

void StandardAgent::setupServiceClient() {
  mhttp::Context ctx = mhttp::ContextWithURL(initContextFn("meta"), cfg_->ZOQServiceURL);
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, authHeaderFnWeak());
  serviceClient_ = mhttp::NewClient(ctx, config::NewServiceClientConfig(*cfg_));
}

void StandardAgent::setupDefaultClient() {
  defaultClient_ = mhttp::NewClient(initContextFn("meta"), config::NewDefaultClientConfig(*cfg_));
}

void StandardAgent::setupVersaClient() {
  mhttp::Context ctx = mhttp::ContextWithURL(initContextFn("upstream"), cfg_->VersaURL);
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, authHeaderFnWeak());
  versaClient_ = mhttp::NewClient(ctx, config::NewVersaClientConfig(*cfg_));
}

void StandardAgent::setupConfigUpdater() {
  int type = 0;
  if (cfg_->VersaEnabled) {
    type = configupdater::VersaAgent;
  } else if (cfg_->PXMV2Enabled) {
    type = configupdater::PXMV2Agent;
  } else {
    return;
  }
  configUpdater_ = configupdater::NewStandardConfigUpdater(
      {instrm_, cfg_, serviceClient_,
       [this](const configupdater::ApplyFunc& apply, const std::string& version) { configUpdate(apply, version); },
       type});
}

merrors::Status StandardAgent::Init() {
  if (cfg_->AgentID.empty()) return merrors::Failf("no known AgentID; perhaps run with an invite token?");
  // What the start changes in the running configuration is saved field by
  // field from here.
  const config::ConfigPtr start = cfg_->Clone();
  if (cfg_->ZDXAgentUUID.empty()) cfg_->ZDXAgentUUID = NewTimeUUID();
  if (!cfg_->VersaEnabled && !cfg_->PXMV2Enabled && !cfg_->LegacyEnabled) logger_.Warn("NO PROTOCOLS ENABLED");

  if (auto st = initPorts(options_.Listen, options_.OurIPToReachURL); !st) return st;
  {
    std::vector<std::string> urls = cfg_->DashboardURLs(listenerPorts_.empty() ? 0 : listenerPorts_.front());
    std::string joined;
    for (const auto& u : urls) joined += (joined.empty() ? "" : " ") + u;
    logger_.Info("DASHBOARD AVAILABLE AT " + joined);
  }
  // The store opens first: on a full disk it evicts before anything else
  // of the start needs space. A Versa agent that asks for its certificate
  // below may be given another cache directory with it, and opens its
  // store after that answer.
  const bool startupUpdate = cfg_->VersaEnabled && cfg_->CertPEM.empty() && cfg_->KeyPEM.empty();
  if (!startupUpdate) {
    if (auto st = setupCache(); !st) return st;
  }
  // What this save records (ports, address, ids) is saved again at the end
  // of the start: a disk too full for it now does not keep the agent down.
  saveStartChangesOrLog(*start);

  if (cfg_->VersaEnabled) {
    agentInfoUploader_ = std::make_shared<agentinfo::Uploader>();
    agentInfoUploader_->logger = logger_.With({mlog::String("component", "agent_info_uploader")});
    agentInfoUploader_->client = serviceClient_;
    agentInfoUploader_->version = std::string(Version);
    agentInfoUploader_->cfg = std::make_shared<config::RunningConfig>(*cfg_);
    agentInfoUploader_->callback = [this](const std::string& ip) { addressCallback(ip); };
    if (startupUpdate) {
      if (auto st = agentInfoUploader_->Run(herdly::SignalReceiver(herdly::NewSignalQueue(0))); !st) {
        logger_.Error("agent info upload failed", {mlog::Err(st.error())});
      }
      // Without a certificate the agent cannot serve HTTPS; ask for one
      // before anything starts. Without an answer start-up goes on.
      (void)configUpdater_->UpdateWithSpecificCallback(
          [this, &start](const configupdater::ApplyFunc& apply, const std::string&) {
            apply(*cfg_);
            prepConfig(*cfg_);
            if (auto st = saveStartChanges(*start); !st) {
              logger_.Error("cfg.Save error", {mlog::String("component", "agent"), mlog::Err(st.error())});
            }
          });
      if (auto st = setupCache(); !st) return st;
    }
  } else if (cfg_->PXMV2Enabled && cfg_->JWTPublicKey.empty()) {
    keyFetchArmed_ = true;
  }
  // The key fetch runs however Init ends, as the armed fetch must.
  cleanup::Cleanup key_fetch_on_return([this] {
    if (keyFetchArmed_) startKeyFetch();
  });

  {
    msync::WriterLock lock(&lock_);
    resolveJWTPublicKeyLocked(logger_);
  }
  if (TestBuild()) {
    auth::LocalJWTKeys keys = auth::ResolveLocalJWTKeys(*cfg_);
    localJWTPublicKey_ = keys.public_key;
    localJWTPrivateKey_ = keys.private_key;
    if (keys.err) {
      logger_.Error("auth.ResolveLocalJWTKeys error", {mlog::String("component", "agent"), mlog::Err(*keys.err)});
    }
  }
  auto cert = cfg_->Certificate();
  if (!cert) return merrors::Fail(cert.error());
  if (auto st = buildComponents(*cert); !st) return st;

  saveStartChangesOrLog(*start);
  return {};
}

void StandardAgent::saveStartChangesOrLog(const config::Config& before) {
  auto st = saveStartChanges(before);
  if (st) return;
  logger_.Error("unable to save config", {mlog::Err(st.error())});
  // The saved copy holds what the file would: the restart reasons are
  // those of a save that went through.
  msync::WriterLock lock(&lock_);
  config::ConfigPtr next = savedCfg_->Clone();
  config::ApplyChangedFields(before, *cfg_, *next);
  prepConfig(*next);
  savedCfg_ = next;
}

merrors::Status StandardAgent::saveStartChanges(const config::Config& before) {
  auto saved = config::UpdateFile(persistPath_, config::DefaultFileName(), [&](config::Config& file) {
    config::ApplyChangedFields(before, *cfg_, file);
    prepConfig(file);
    return merrors::Status();
  });
  if (!saved) return merrors::Fail(saved.error());
  msync::WriterLock lock(&lock_);
  savedCfg_ = *saved;
  return {};
}

void StandardAgent::startKeyFetch() {
  std::shared_ptr<configupdater::ConfigUpdater> updater = configUpdater_;
  if (!updater) return;
  // False once Cleanup began (the key is then of no use) or when no thread
  // could start (logged); the update logs its own failures.
  (void)startBackground([this, updater] {
    (void)updater->UpdateWithSpecificCallback(
        [this](const configupdater::ApplyFunc& apply, const std::string&) { (void)changeSavedConfig(logger_, apply); });
  });
}

void StandardAgent::resolveJWTPublicKeyLocked(const mlog::Logger& logger) {
  auto key = auth::ResolveJWTPublicKey(*savedCfg_);
  if (key) {
    jwtPublicKey_ = *key;
    return;
  }
  // Incoming tokens find no key until a later update brings a good one.
  jwtPublicKey_ = nullptr;
  logger.Error("auth.ResolveJWTPublicKey error", {mlog::String("component", "agent"), mlog::Err(key.error())});
}

merrors::Status StandardAgent::setupCache() {
  auto store = mcache::Cache::New(config::NewMCacheConfig(*cfg_, instrm_));
  if (!store) return merrors::Fail(store.error());
  cache_ = *store;
  return {};
}

bool StandardAgent::startBackground(std::function<void()> fn) {
  msync::MutexLock lock(&background_mu_);
  if (background_closed_) return false;
  auto t = msync::StartThread(std::move(fn));
  if (!t) {
    logger_.Error("could not start a background thread", {mlog::Err(t.error())});
    return false;
  }
  background_.push_back(std::move(*t));
  return true;
}

void StandardAgent::joinBackground() {
  std::vector<std::thread> threads;
  {
    msync::MutexLock lock(&background_mu_);
    background_closed_ = true;
    threads.swap(background_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace spedra::agent
