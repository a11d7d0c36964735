// i15n: the instrumentation (the handle, the metrics registry, the log set-up).
//
// The instrumentation handle handed to every component.
//
// I15N holds the root logger, the metrics registry with its counters,
// counter families, gauges and throughput meters, and the handler that
// serves them in the Prometheus text format. The HTTP faces of the handle
// (its exchange loggers, the metrics route) are built by pkg/mhttp from
// it (mhttp::HTTPLogger, mhttp::NewMetricsHTTPHandler), so that the
// instrumentation itself needs no HTTP library.
// Components ask for a metric by component and name and always get the
// same object for the same pair; its exported name is the namespace, the
// component and the name joined by underscores (empty parts left out), and
// its help text comes from the catalogue given to New. New restores the
// values of the persisted metrics file (see persisted_metrics.h) before it
// returns.
//
// Thread safety: every method of I15N and of the metric objects may be
// called from any thread. One readers-writer lock guards the handle's maps
// (taken at get-or-create, so components fetch their metrics once and keep
// them); metric updates are atomic and each rolling baseline has its own
// mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/i15n/metrics_handler.h"
#include "pkg/i15n/registry.h"
#include "pkg/mlog/logger.h"

namespace spedra::i15n {

// component -> metric name -> help text.
using HelpTexts = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

class Counter {
 public:
  virtual ~Counter() = default;
  // Amounts of 0 or more; a negative amount is ignored (a counter only
  // grows).
  virtual void Add(double value) = 0;
  virtual double Read() const = 0;
  // The growth since the previous RollingRead (the whole value the first
  // time, unless the value was restored at start).
  virtual double RollingRead() = 0;
};

class Counters {
 public:
  virtual ~Counters() = default;
  // The family's counter for these label values, with a rolling baseline
  // of its own. `labels` must name exactly the family's label names; on a
  // mismatch the counter counts into nothing and one error is logged.
  virtual std::shared_ptr<i15n::Counter> Counter(const Labels& labels) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Add(double value) = 0;
  virtual double Read() const = 0;
  virtual double RollingRead() = 0;
  virtual void Set(double value) = 0;
};

struct ThroughputReading {
  uint64_t count = 0;        // bytes
  uint64_t nanoseconds = 0;  // busy time
  double rate = 0;           // bytes per second of busy time
  bool operator==(const ThroughputReading&) const = default;
};

class Throughput {
 public:
  virtual ~Throughput() = default;
  // Adds one transfer's bytes and the nanoseconds it took; lock-free.
  virtual void Add(uint64_t count, uint64_t nanoseconds) = 0;
  virtual const std::string& Component() const = 0;
  virtual const std::string& Name() const = 0;
  // The totals and the rate gauge's value.
  virtual ThroughputReading Read() const = 0;
  // The change since the previous RollingRead and the rate over it.
  virtual ThroughputReading RollingRead() = 0;
};

class I15N {
 public:
  virtual ~I15N() = default;
  virtual std::shared_ptr<i15n::Counter> Counter(std::string_view component, std::string_view name) = 0;
  // The label names of the first call stay; later calls get that family.
  virtual std::shared_ptr<i15n::Counters> Counters(std::string_view component, std::string_view name,
                                                   const std::vector<std::string>& label_names) = 0;
  virtual const std::string& EnvironmentType() const = 0;
  virtual std::shared_ptr<i15n::Gauge> Gauge(std::string_view component, std::string_view name) = 0;
  virtual mlog::Logger Logger() const = 0;
  // Serves the text exposition (gzip when the scrape accepts it); see
  // ScrapeMetrics for an in-memory scrape.
  virtual std::shared_ptr<MetricsHandler> MetricsHTTPHandler() const = 0;
  virtual const std::string& Namespace() const = 0;
  // A meter whose rate is exported as the Gauge of the same pair.
  virtual std::shared_ptr<i15n::Throughput> Throughput(std::string_view component, std::string_view name) = 0;
  virtual std::vector<std::shared_ptr<i15n::Throughput>> Throughputs() = 0;
};

// The agent passes "zoq_agent", its root logger, the configured
// environment type, the path of the persisted metrics file (empty: restore
// nothing) and metrics::HelpMap(). Never fails.
std::shared_ptr<I15N> New(std::string ns, mlog::Logger logger, std::string environment_type,
                          const std::string& persisted_metrics_path, const HelpTexts& help_map);

// The exported name: the non-empty parts joined by underscores.
std::string ExportedName(std::string_view ns, std::string_view component, std::string_view name);

// The answer of one in-memory scrape of a handler.
struct Scrape {
  int status = 0;
  std::string content_type;
  std::string content_encoding;  // empty: none
  std::string body;
};
// Scrapes `handler` as a GET of /metrics with this Accept-Encoding (empty:
// none) would, and keeps the answer in memory.
Scrape ScrapeMetrics(MetricsHandler& handler, std::string_view accept_encoding = "");

}  // namespace spedra::i15n
