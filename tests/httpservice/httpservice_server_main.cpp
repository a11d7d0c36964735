// httpservice_server: the plain-HTTP front end over a persist directory of
// its own (--dir DIR, required), on a free loopback port; with --versa URL
// (and --cache DIR) the https front end instead, proxying to URL over a
// cache store in DIR (connections arrive without TLS, as the protocol
// router hands them over). It prints
// "PORT <n>" once it accepts, serves until its standard input ends, then
// stops gracefully, prints "STOPPED" and exits (0, or 2 when serving
// failed).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/httpservice/components.h"
#include "internal/httpservice/service.h"
#include "internal/metrics/help_map.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"

using namespace spedra;

int main(int argc, char** argv) {
  std::string dir;
  std::string versa;
  std::string cache_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--versa" && i + 1 < argc) {
      versa = argv[++i];
    } else if (a == "--cache" && i + 1 < argc) {
      cache_dir = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 1;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "--dir is required\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto logger = mlog::NewLogger(std::make_shared<mlog::FdSink>(2), mlog::Level::kInfo);
  auto instrm = i15n::New("zoq_agent", logger, "", "", metrics::HelpMap());
  auto cfg = config::GetConfigAs(dir, config::DefaultFileName(), false);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  auto listener = mnet::ListenTCP("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  const int port = (*listener)->Addr()->port;

  httpservice::Config hc;
  hc.Scheme = "http";
  std::shared_ptr<mcache::Cache> store;
  if (!versa.empty()) {
    if (cache_dir.empty()) {
      std::fprintf(stderr, "--versa needs --cache\n");
      return 1;
    }
    mcache::Config sc;
    sc.Instrm = instrm;
    sc.OrgID = "org";
    sc.Dir = cache_dir;
    sc.MinFreeBytes = -1;
    sc.EvictUntilFreeBytes = -1;
    sc.MonitorInterval = mtime::Minute;
    auto opened = mcache::Cache::New(sc);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
      return 1;
    }
    store = *opened;
    hc.Scheme = "https";
    hc.Cache = store;
    (*cfg)->VersaEnabled = true;
    (*cfg)->AgentHostName = "127.0.0.1";
    mhttp::ClientConfig vc;
    vc.Attempts = 1;
    vc.Timeout = std::chrono::seconds(30);
    hc.VersaClient = mhttp::NewClient(mhttp::ContextWithURL(mhttp::Context(), versa), vc);
  }
  hc.Ports = {port};
  hc.Instrm = instrm;
  hc.PersistPath = dir;
  hc.AgentCfg = std::make_shared<config::RunningConfig>(**cfg);
  hc.CPUMetrics = [] { return int64_t{0}; };
  auto svc = httpservice::NewStandardHTTPService(std::move(hc));

  merrors::Status served;
  std::thread serve([&] { served = svc->Serve(*listener); });
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  auto stopped = svc->Shutdown({});
  serve.join();
  if (store) (void)store->Cleanup();
  std::printf("STOPPED\n");
  std::fflush(stdout);
  if (!stopped || !served) return 2;
  return 0;
}
