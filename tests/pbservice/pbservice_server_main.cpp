// pbservice_server: the Protobuf service over a real cache store in a
// directory of its own, on a free loopback port, for the wire tests and the
// benchmark. It prints "PORT <n>" once it accepts, then reads commands from
// standard input, one per line:
//   metrics   the text exposition of all metrics, then a line "END"
//   shutdown  a graceful stop; prints "STOPPED <ms>" when it has returned
//   close     an immediate stop; prints "STOPPED <ms>"
// and ends at the end of its input.
//
// Options: --dir DIR (required), --validate-puts, --validate-gets,
// --tls-required, --auth-required, --per-stream-buffer N, --max-pending N
// (default: the agent's default configuration's; 0 commits every access at
// once), --debug (log lines at debug level on standard error), and the
// limits against hostile peers shrunk for a test: --preamble-timeout-ms N,
// --put-piece-timeout-ms N, --max-streams N, --max-connections N (default:
// the production values).
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/mcache_config.h"
#include "internal/config/running.h"
#include "internal/metrics/help_map.h"
#include "internal/pbservice/service.h"
#include "internal/replication/endpoint.h"
#include "internal/replication/pull.h"
#include "internal/replication/send_item.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"

using namespace spedra;

int main(int argc, char** argv) {
  std::string dir;
  bool validatePuts = false, validateGets = false, tlsRequired = false, authRequired = false, debug = false;
  int64_t perStream = 16;
  std::optional<int64_t> maxPending;
  pbservice::ServiceLimits limits;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--validate-puts")
      validatePuts = true;
    else if (a == "--debug")
      debug = true;
    else if (a == "--validate-gets")
      validateGets = true;
    else if (a == "--tls-required")
      tlsRequired = true;
    else if (a == "--auth-required")
      authRequired = true;
    else if (a == "--per-stream-buffer" && i + 1 < argc)
      perStream = std::stoll(argv[++i]);
    else if (a == "--max-pending" && i + 1 < argc)
      maxPending = std::stoll(argv[++i]);
    else if (a == "--preamble-timeout-ms" && i + 1 < argc)
      limits.PreambleTimeout = std::chrono::milliseconds(std::stoll(argv[++i]));
    else if (a == "--put-piece-timeout-ms" && i + 1 < argc)
      limits.PutPieceTimeout = std::chrono::milliseconds(std::stoll(argv[++i]));
    else if (a == "--max-streams" && i + 1 < argc)
      limits.MaxStreamsPerConnection = std::stoll(argv[++i]);
    else if (a == "--max-connections" && i + 1 < argc)
      limits.MaxConnections = std::stoll(argv[++i]);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 1;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "--dir is required\n");
    return 1;
  }
  auto logger = mlog::NewLogger(std::make_shared<mlog::FdSink>(2), debug ? mlog::Level::kDebug : mlog::Level::kInfo);
  auto instrm = i15n::New("zoq_agent", logger, "", "", metrics::HelpMap());

  auto agentCfg = std::make_shared<config::RunningConfig>(*config::NewConfig());
  agentCfg->Update([&](config::Config& c) {
    c.ProtobufPerStreamBuffer = perStream;
    c.ProtobufTLSRequired = tlsRequired;
    c.ProtobufAuthRequired = authRequired;
    c.ProtobufBlobHashValidateGets = validateGets;
    c.ProtobufBlobHashValidatePuts = validatePuts;
  });

  mcache::Config storeCfg;
  storeCfg.Instrm = instrm;
  storeCfg.OrgID = "org";
  storeCfg.Dir = dir;
  storeCfg.DirSplit = 2;
  storeCfg.BlobHashValidateWrites = validatePuts;
  // The agent's own store settings, so that measurements see what runs.
  storeCfg.MaxPending = maxPending ? *maxPending : config::NewMCacheConfig(*config::NewConfig(), instrm).MaxPending;
  storeCfg.MinFreeBytes = -1;
  storeCfg.EvictUntilFreeBytes = -1;
  storeCfg.MonitorInterval = mtime::Second;
  storeCfg.DiscardNamespace = "memory-discard";
  auto store = mcache::Cache::New(storeCfg);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  if (auto st = (*store)->Init(); !st) {
    std::fprintf(stderr, "store init: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto storeSignals = herdly::NewSignalQueue(1);
  std::thread storeWorker([&] {
    if (auto st = (*store)->Run(herdly::SignalReceiver(storeSignals)); !st) {
      std::fprintf(stderr, "store: %s\n", st.error().Message().c_str());
    }
  });

  pbservice::Config cfg;
  cfg.Instrm = instrm;
  cfg.Cache = *store;
  cfg.AgentCfg = agentCfg;
  cfg.Limits = limits;
  cfg.Replication = {replication::ValidHostPort, replication::SendItem, replication::PullOnce};
  auto service = pbservice::NewStandardPBService(std::move(cfg));

  auto listener = mnet::ListenTCP("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }
  std::thread serve([&] {
    if (auto st = service->Serve(*listener); !st) std::fprintf(stderr, "serve: %s\n", st.error().Message().c_str());
  });
  std::printf("PORT %d\n", (*listener)->Addr()->port);
  std::fflush(stdout);

  bool stopped = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "metrics") {
      auto scrape = i15n::ScrapeMetrics(*instrm->MetricsHTTPHandler());
      std::printf("%sEND\n", scrape.body.c_str());
    } else if (line == "shutdown" || line == "close") {
      auto start = std::chrono::steady_clock::now();
      merrors::Status st = line == "shutdown" ? service->Shutdown({}) : service->Close();
      if (!st) std::fprintf(stderr, "%s: %s\n", line.c_str(), st.error().Message().c_str());
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      stopped = true;
      std::printf("STOPPED %lld\n", static_cast<long long>(ms.count()));
    }
    std::fflush(stdout);
  }
  if (!stopped) {
    if (auto st = service->Close(); !st) std::fprintf(stderr, "close: %s\n", st.error().Message().c_str());
  }
  serve.join();
  storeSignals->Send(herdly::NewDefaultSignal(SIGINT));
  storeWorker.join();
  if (auto st = (*store)->Cleanup(); !st) std::fprintf(stderr, "store cleanup: %s\n", st.error().Message().c_str());
  std::fflush(stdout);
  _exit(0);
}
