// The construction of every component the agent runs or serves through.
#include "internal/httpservice/components.h"
#include "internal/agent/agent.h"
#include "internal/agentinfo/uploader.h"
#include "internal/config/mcache_config.h"
#include "internal/loguploader/log_uploader.h"
#include "internal/metrics/updater.h"
#include "internal/metrics/uploader.h"
#include "internal/pbservice/service.h"
#include "internal/protocolrouter/router.h"
#include "internal/pubnub/standard_pubnub.h"
#include "internal/replication/endpoint.h"
#include "internal/replication/item_retriever.h"
#include "internal/replication/pull.h"
#include "internal/replication/put_forwarder.h"
#include "internal/replication/send_item.h"
#include "pkg/mcache/settings.h"
#include "product.h"

namespace spedra::agent {

namespace {

// The front ends' views of components whose own interfaces differ only in
// the form of their arguments.
class PrefetcherView : public httpservice::Prefetcher {
 public:
  explicit PrefetcherView(std::shared_ptr<prefetcher::Prefetcher> p) : p_(std::move(p)) {}
  void Prefetch(const std::string& path) override { p_->Prefetch(path); }

 private:
  // Shared ownership keeps the prefetcher alive for as long as a front end holds this view.
  const std::shared_ptr<prefetcher::Prefetcher> p_;
};

class UsersUploaderView : public httpservice::UsersUploader {
 public:
  explicit UsersUploaderView(std::shared_ptr<usersuploader::UsersUploader> u) : u_(std::move(u)) {}
  void RecordAuthInfo(const std::string& remote_addr, const std::string& forwarded_for,
                      const auth::Info& info) override {
    u_->RecordAuthInfo(remote_addr, forwarded_for, info);
  }

 private:
  const std::shared_ptr<usersuploader::UsersUploader> u_;
};

// Lets the protobuf services read CPU usage through their own interface; each call asks the
// monitor again, so nothing is cached here.
class CPUMetricsView : public pbservice::ResourceMetrics {
 public:
  explicit CPUMetricsView(std::shared_ptr<resourcemonitor::CPUMonitor> m) : m_(std::move(m)) {}
  int64_t Usage() override { return m_->Usage(); }

 private:
  const std::shared_ptr<resourcemonitor::CPUMonitor> m_;
};

}  // namespace

// Builds in dependency order: the shared running configuration first, then uploaders and
// subscriptions, then the protobuf and HTTP services, and last the router that joins them. Several
// callbacks capture this, so the agent must outlive whatever may still call them. Members of
// features that are switched off are not assigned here.
merrors::Status StandardAgent::buildComponents(const std::optional<config::TLSCertificate>& cert) {
  const config::Config& c = *cfg_;
  running_ = std::make_shared<config::RunningConfig>(c);
  // The uploader exists before running_ does, so it gets the configuration now; it may also be
  // absent.
  if (agentInfoUploader_) agentInfoUploader_->cfg = running_;
  const std::function<bool()> update = updateHook();
  pubnub::DownloadVersionFn download;
  // With auto updates off, download stays an empty function, which is what the Versa subscription
  // below then receives.
  if (!c.NoAutoUpdates) {
    download = [this](const std::string& version, double sample, const std::map<std::string, std::string>& urls) {
      downloadVersion(version, sample, urls);
    };
  }
  // Works on its own copy of the settings and replaces only what the options actually provide.
  auto pubnubSettings = [this](pubnub::SPNConfig s) {
    if (!options_.PubNubOrigin.empty()) s.Origin = options_.PubNubOrigin;
    if (options_.NewPubNubClient) s.NewPubNubClient = options_.NewPubNubClient;
    return s;
  };

  if (c.VersaEnabled) {
    // Must come before pubnubVersa_ and the HTTP configuration, which both take this pointer.
    prefetcher_ = prefetcher::NewStandardPrefetcher({instrm_, cache_, versaClient_, running_});
  }
  metricsUploader_ = metrics::NewStandardUploader(
      {instrm_, running_, false, serviceClient_, persistPath_, update, metrics::UploaderConfig{}.Now});
  if (c.VersaEnabled) {
    logUploader_ = loguploader::NewStandardLogUploader({instrm_, running_, serviceClient_, update}, logQueue_);
    usersuploader::Config uc;
    uc.Instrm = instrm_;
    uc.ServiceClient = serviceClient_;
    uc.UpdateConfig = update;
    uc.AgentCfg = running_;
    usersUploader_ = usersuploader::NewStandardUsersUploader(std::move(uc));
    pubnubVersa_ = pubnub::NewStandardPubNub(
        instrm_, pubnubSettings(pubnub::NewVersaPNConfig(c.OrgID, versaClient_, update, prefetcher_)));
    pubnubVersaSpedra_ = pubnub::NewStandardPubNub(
        instrm_, pubnubSettings(pubnub::NewVersaSpedraPNConfig(c.AgentID, c.OrgID, serviceClient_, update, download)));
  } else if (!c.NoAutoUpdates) {
    // Without Versa the only subscription left is the one for new versions, so with auto updates
    // off as well there is none at all.
    pubnubVersionOnly_ = pubnub::NewStandardPubNub(
        instrm_, pubnubSettings(pubnub::NewSpedraVersionPNConfig(serviceClient_, update, download)));
  }
  metrics::UpdaterConfig mc;
  mc.Instrm = instrm_;
  mc.AgentCfg = running_;
  metricsUpdater_ = metrics::NewStandardUpdater(std::move(mc));

  // A callback rather than a key, because every configuration save resolves the key again and the
  // services should see the current one.
  auto jwt = [this] { return JWTPublicKey(); };
  if (c.PXMV2Enabled) {
    pbservice::Config pc;
    pc.CPUMetrics = std::make_shared<CPUMetricsView>(cpuMonitor_);
    pc.PersistPath = persistPath_;
    pc.Instrm = instrm_;
    pc.Cache = cache_;
    pc.TLS = false;
    pc.JWTPublicKey = jwt;
    pc.LocalJWTPublicKey = localJWTPublicKey_;
    pc.TestBuild = TestBuild();
    pc.Ports = listenerPorts_;
    pc.AgentCfg = running_;
    // Protobuf updates go through configUpdate, which drops the save status, whereas the HTTP
    // callback below returns it to its caller.
    pc.ConfigUpdateCallback = [this](const std::function<void(config::Config&)>& edit, const std::string& version) {
      configUpdate(edit, version);
    };
    pc.DefaultClient = defaultClient_;
    pc.Replication = {replication::ValidHostPort, replication::SendItem, replication::PullOnce};
    pbService_ = pbservice::NewStandardPBService(pc);
    // The second service differs from the first in this flag alone, so settings meant for both
    // must be filled in before the first is built.
    pc.TLS = true;
    pbTLSService_ = pbservice::NewStandardPBService(pc);

    // An empty target list means no forwarder is built; item retrieval below follows the same
    // rule.
    if (auto targets = Words(c.ProtobufForwardPuts); !targets.empty()) {
      if (options_.NewPutForwarder) {
        putForwarder_ = options_.NewPutForwarder({instrm_, cache_, targets, running_});
      } else {
        putForwarder_ = replication::NewPutForwarder(
            {.Instrm = instrm_, .Cache = cache_, .Endpoints = targets, .AgentCfg = running_, .Now = {}});
      }
    }
    if (auto targets = Words(c.ProtobufRetrieveItems); !targets.empty()) {
      if (options_.NewItemRetriever) {
        itemRetriever_ = options_.NewItemRetriever({instrm_, cache_, targets, running_});
      } else {
        replication::ItemRetrieverConfig rc;
        rc.Instrm = instrm_;
        rc.Cache = cache_;
        rc.Endpoints = targets;
        rc.AgentCfg = running_;
        itemRetriever_ = replication::NewItemRetriever(std::move(rc));
      }
    }
  }

  httpservice::Config hc;
  hc.MasterShutdownChan = masterShutdownChan_;
  // Captures the monitor itself instead of the agent, so this callback keeps the monitor alive.
  hc.CPUMetrics = [monitor = cpuMonitor_] { return monitor->Usage(); };
  hc.PersistPath = persistPath_;
  hc.Instrm = instrm_;
  hc.Cache = cache_;
  // The check matters: a view around a null pointer would itself be non-null, and the first
  // Prefetch call would dereference null.
  if (prefetcher_) hc.Prefetcher = std::make_shared<PrefetcherView>(prefetcher_);
  hc.DefaultClient = defaultClient_;
  hc.VersaClient = versaClient_;
  hc.JWTPublicKey = jwt;
  if (usersUploader_) hc.UsersUploader = std::make_shared<UsersUploaderView>(usersUploader_);
  hc.LocalJWTPrivateKey = localJWTPrivateKey_;
  hc.TestBuild = TestBuild();
  hc.ConfigUpdate = [this](const httpservice::ConfigChange& change) {
    return changeSavedConfig(instrm_->Logger().With({mlog::String("component", "agent")}), change);
  };
  // Recomputed from the file on each call, so edits made by another process show up too.
  hc.RestartReasons = [this] { return restartReasonsReader(); };
  hc.Ports = listenerPorts_;
  // Having a certificate is what turns on the redirect of plain HTTP to HTTPS.
  hc.RedirectHTTPToHTTPS = cert.has_value();
  hc.MemLogQueue = memLogQueue_;
  hc.AgentCfg = running_;
  hc.Scheme = "http";
  httpService_ = httpservice::NewStandardHTTPService(hc);
  // Both HTTP services share one configuration and differ only in the scheme.
  hc.Scheme = "https";
  httpsService_ = httpservice::NewStandardHTTPService(hc);

  // Comes last because it takes the finished services; the two protobuf pointers are not set here
  // when PXMV2 is disabled.
  protocolRouter_ =
      protocolrouter::New(logger_, listener_, cert, httpService_, httpsService_, pbService_, pbTLSService_);
  return {};
}

}  // namespace spedra::agent
