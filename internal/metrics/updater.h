// The system metrics updater: gauges of the host and of the agent process.
//
// Each Run sets, from the system statistics library, the CPU use of the
// agent process (sys_cpu process_percent, in percent of all logical CPUs)
// and of the machine (sys_cpu percent), the machine's cumulative CPU times
// in seconds (sys_cpu *_jiffies), the disk usage of the cache directory's
// file system (sys_disk), the load averages (sys_load), memory (sys_mem)
// and the counters of every network interface whose address text holds
// the agent's LastUsedIP (sys_net <interface>_*). The seven collectors run
// side by side and Run returns when all have finished (about one second:
// both CPU percentages are sampled over a second). A collector that fails
// logs one error line and leaves its gauges as they were. Init adds 1 to
// the "info" counter of this version and sets sys max_open_files after
// raising the soft open-files limit to the hard one.
//
// The agent runs it as the worker "metrics updater" under a fuzzy repeater
// of MetricsUpdateInterval.
//
// Thread safety: Init, Run and Cleanup are called by one thread at a time;
// the gauges may be read from any thread meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "herdly/worker.h"
#include "internal/config/running.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/sysstat/sysstat.h"

namespace spedra::metrics {

struct UpdaterConfig {
  std::shared_ptr<i15n::I15N> Instrm;
  config::RunningConfigPtr AgentCfg;

  // Seams for tests; the agent leaves them as they are.
  std::shared_ptr<const sysstat::Stats> Stats;  // null: the real /proc
  int Pid = 0;                                  // 0: this process
  std::function<int64_t()> MaxOpenFiles;        // null: raise and read the limit
};

class Updater : public herdly::Worker {};

std::shared_ptr<Updater> NewStandardUpdater(UpdaterConfig cfg);

// A text as a part of a metric name: A-Z lower-cased, a-z and 0-9 kept,
// every other byte "_" ("br-1A.2" gives "br_1a_2").
std::string metricName(std::string_view s);

// True when the interface exists, its addresses can be listed and one of
// them, written "address/prefix", contains `ip` as text.
bool interfaceContainsIP(const sysstat::Stats& stats, const std::string& name, std::string_view ip);

}  // namespace spedra::metrics
