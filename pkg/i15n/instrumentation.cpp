/*
 * Hands out counters, labelled counter families, gauges and throughput meters by component and
 * name, creating each on first request and registering it with a Prometheus registry shared with
 * the HTTP handler. A later request for the same pair normally gets the stored object back.
 * Persisted values come in through the same lookup functions with a restoring flag, which marks
 * new metrics provisional until a component asks for them. One lock covers the maps and the record
 * of exported names. A metric that cannot be registered still works for its caller but is not
 * exported.
 */
#include "pkg/i15n/instrumentation.h"

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pkg/i15n/metrics_handler.h"
#include "pkg/i15n/persisted_metrics.h"

namespace spedra::i15n {
namespace {

// Counts into a shared cell, which belongs to a single metric, to a family or to nothing at all.
// The rolling baseline lives in this object and not in the cell, so two wrappers around one cell
// report growth independently.
class StandardCounter : public i15n::Counter {
 public:
  // `owner` keeps the registered metric alive with its cell.
  StandardCounter(std::shared_ptr<AtomicFloat> cell, std::shared_ptr<const void> owner)
      : cell_(std::move(cell)), owner_(std::move(owner)) {}

  void Add(double value) override {
    if (value < 0) return;  // counters only grow
    cell_->Add(value);
  }
  double Read() const override { return cell_->Load(); }
  // Returns the growth since the previous call and moves the baseline to the current value. The
  // baseline starts at 0, so the first call reports everything: with the cell at 5 and later at
  // 12, the calls return 5 and then 7.
  double RollingRead() override {
    // Load, subtract and store must be one step, or two callers could both report the same growth.
    std::lock_guard lock(rolling_value_lock_);
    double now = cell_->Load();
    double delta = now - rolling_value_;
    rolling_value_ = now;
    return delta;
  }

 private:
  const std::shared_ptr<AtomicFloat> cell_;
  // Held purely for its lifetime; the `const void` type lets one field hold either a single metric
  // or a whole family. Null when the cell stands alone.
  const std::shared_ptr<const void> owner_;
  std::mutex rolling_value_lock_;  // guards rolling_value_
  double rolling_value_ = 0;
};

class StandardGauge : public i15n::Gauge {
 public:
  explicit StandardGauge(std::shared_ptr<GaugeMetric> metric) : metric_(std::move(metric)) {}

  void Add(double value) override { metric_->Add(value); }
  double Read() const override { return metric_->Value(); }
  // Unlike a counter's, this delta can be negative: readings of 10 and then 4 return 10 and -6.
  double RollingRead() override {
    std::lock_guard lock(rolling_value_lock_);
    double now = metric_->Value();
    double delta = now - rolling_value_;
    rolling_value_ = now;
    return delta;
  }
  void Set(double value) override { metric_->Set(value); }

 private:
  const std::shared_ptr<GaugeMetric> metric_;
  std::mutex rolling_value_lock_;  // guards rolling_value_
  double rolling_value_ = 0;
};

class StandardCounters : public i15n::Counters {
 public:
  StandardCounters(std::shared_ptr<CounterVecMetric> vec, mlog::Logger logger)
      : vec_(std::move(vec)), logger_(std::move(logger)) {}

  // Builds a new wrapper on each call, so callers do not share a RollingRead baseline even when
  // they pass equal labels.
  std::shared_ptr<i15n::Counter> Counter(const Labels& labels) override {
    auto cell = vec_->With(labels);
    if (cell) return std::make_shared<StandardCounter>(*cell, vec_);
    // A caller that disagrees with the family's label names keeps a
    // working counter that is not exported; said once per family.
    if (!mismatch_logged_.exchange(true)) {
      logger_.Error("counter labels do not match the family's label names", {mlog::Err(cell.error())});
    }
    // Each mismatching call gets its own cell starting at 0, so two calls with the same wrong
    // labels do not add up. No family has to be kept alive, hence the null owner.
    return std::make_shared<StandardCounter>(std::make_shared<AtomicFloat>(), nullptr);
  }

  const std::shared_ptr<CounterVecMetric>& Vec() const { return vec_; }

 private:
  const std::shared_ptr<CounterVecMetric> vec_;
  const mlog::Logger logger_;
  std::atomic<bool> mismatch_logged_{false};
};

// Accumulates work and the time it took. The gauge receives the average over the whole lifetime
// after each Add; the rate of recent work comes from RollingRead.
class StandardThroughput : public i15n::Throughput {
 public:
  StandardThroughput(std::string component, std::string name, std::shared_ptr<i15n::Gauge> metric)
      : component_(std::move(component)), name_(std::move(name)), metric_(std::move(metric)) {}

  void Add(uint64_t count, uint64_t nanoseconds) override {
    // fetch_add returns the total before the addition, so the argument is added once more to get
    // the new total. A separate load could already include other threads' work.
    uint64_t c = count_.fetch_add(count, std::memory_order_relaxed) + count;
    uint64_t ns = nanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed) + nanoseconds;
    metric_->Set(Rate(c, ns));
  }
  const std::string& Component() const override { return component_; }
  const std::string& Name() const override { return name_; }
  ThroughputReading Read() const override {
    return {count_.load(std::memory_order_relaxed), nanoseconds_.load(std::memory_order_relaxed), metric_->Read()};
  }
  // Computes the rate of the work done since the previous call. If the totals go from 100 in 1 s
  // to 400 in 2 s, the second call returns 300 in 1 s, a rate of 300, while the gauge shows 200.
  // Callers share the baselines, so each call starts a new window for all of them.
  ThroughputReading RollingRead() override {
    std::lock_guard lock(rolling_lock_);
    uint64_t c = count_.load(std::memory_order_relaxed);
    uint64_t ns = nanoseconds_.load(std::memory_order_relaxed);
    ThroughputReading r{c - rolling_count_, ns - rolling_nanoseconds_, 0};
    r.rate = Rate(r.count, r.nanoseconds);
    rolling_count_ = c;
    rolling_nanoseconds_ = ns;
    return r;
  }

 private:
  // Units per second: 500 in 250,000,000 ns is 500 / 0.25 = 2000. Zero time yields 0 instead of a
  // division by zero, so an idle window reads as 0.
  static double Rate(uint64_t count, uint64_t ns) {
    if (ns == 0) return 0;
    return static_cast<double>(count) / (static_cast<double>(ns) / 1e9);
  }

  const std::string component_;
  const std::string name_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> nanoseconds_{0};
  const std::shared_ptr<i15n::Gauge> metric_;
  std::mutex rolling_lock_;  // guards the two baselines
  uint64_t rolling_count_ = 0;
  uint64_t rolling_nanoseconds_ = 0;
};

enum class Kind { kCounter, kCounters, kGauge };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kCounter:
      return "counter";
    case Kind::kCounters:
      return "counter family";
    case Kind::kGauge:
      return "gauge";
  }
  return "";
}

// A stored metric: the object handed to callers, plus the collector that DropFrom needs to take it
// out of the registry again.
template <typename T>
struct Slot {
  std::shared_ptr<T> object;
  std::shared_ptr<Collector> collector;  // null when not registered
  // Made while restoring the persisted file and not asked for by any
  // component yet: such a metric gives way to a clashing registration.
  bool provisional = false;
};

// Component, then name, then slot. The two levels keep ("b_c", "d") and ("b", "c_d") apart
// although both export under one name.
template <typename T>
using KindMap = std::unordered_map<std::string, std::unordered_map<std::string, Slot<T>>>;

// Leads from an exported name back to its slot: the kind selects the map, component and name are
// the keys in it.
struct Owner {
  Kind kind;
  std::string component;
  std::string name;
};

// Lets label names be compared without regard to order: {"a", "b"} equals {"b", "a"}. Repeats
// collapse, which CountersFor uses to detect them.
std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class StandardInstrumentation : public I15N, public Restorer {
 public:
  StandardInstrumentation(std::string ns, mlog::Logger logger, std::string environment_type, const HelpTexts& help_map)
      : environment_type_(std::move(environment_type)),
        namespace_(std::move(ns)),
        prometheus_registry_(std::make_shared<Registry>()),
        logger_(std::move(logger)),
        help_map_(help_map) {
    // A fresh registry: the collectors' names cannot clash with anything, so
    // registering cannot fail.
    (void)prometheus_registry_->Register(NewProcessCollector());
    (void)prometheus_registry_->Register(NewRuntimeCollector());
    metrics_http_handler_ = NewMetricsHandler(prometheus_registry_);
  }

  // I15N

  std::shared_ptr<i15n::Counter> Counter(std::string_view component, std::string_view name) override {
    return CounterFor(component, name, false);
  }
  std::shared_ptr<i15n::Counters> Counters(std::string_view component, std::string_view name,
                                           const std::vector<std::string>& label_names) override {
    return CountersFor(component, name, label_names, false);
  }
  const std::string& EnvironmentType() const override { return environment_type_; }
  std::shared_ptr<i15n::Gauge> Gauge(std::string_view component, std::string_view name) override {
    return GaugeFor(component, name, false);
  }

  mlog::Logger Logger() const override {
    std::shared_lock lock(lock_);
    return logger_;
  }
  std::shared_ptr<MetricsHandler> MetricsHTTPHandler() const override { return metrics_http_handler_; }
  const std::string& Namespace() const override { return namespace_; }

  std::shared_ptr<i15n::Throughput> Throughput(std::string_view component, std::string_view name) override {
    return ThroughputFor(component, name, false);
  }

  // Copies the pointers out under the lock, so the caller can use the meters after it is released.
  // The order is that of the hash maps, hence unspecified.
  std::vector<std::shared_ptr<i15n::Throughput>> Throughputs() override {
    std::unique_lock lock(lock_);
    std::vector<std::shared_ptr<i15n::Throughput>> out;
    for (const auto& [component, names] : throughput_map_) {
      for (const auto& [name, meter] : names) out.push_back(meter);
    }
    return out;
  }

  // Restorer

  std::shared_ptr<i15n::Counter> RestoreCounter(std::string_view c, std::string_view n) override {
    return CounterFor(c, n, true);
  }
  std::shared_ptr<i15n::Counters> RestoreCounters(std::string_view c, std::string_view n,
                                                  const std::vector<std::string>& labels) override {
    return CountersFor(c, n, labels, true);
  }
  std::shared_ptr<i15n::Gauge> RestoreGauge(std::string_view c, std::string_view n) override {
    return GaugeFor(c, n, true);
  }
  std::shared_ptr<i15n::Throughput> RestoreThroughput(std::string_view c, std::string_view n) override {
    return ThroughputFor(c, n, true);
  }
  // Adding nothing leaves the totals alone but makes each meter write its gauge again from them. A
  // meter without recorded time sets its gauge to 0, replacing whatever value was put there
  // before.
  void ResetThroughputRates() override {
    for (const auto& meter : Throughputs()) meter->Add(0, 0);
  }

  // Tells whether a persisted metric contradicts what is registered under its exported name, and
  // returns the reason or nullopt. It changes nothing.
  std::optional<std::string> Conflict(std::string_view component, std::string_view name, MetricType type,
                                      const std::vector<std::string>& label_names) override {
    std::string exported = ExportedName(namespace_, component, name);
    std::unique_lock lock(lock_);
    auto it = exported_.find(exported);
    if (it == exported_.end()) return std::nullopt;
    const Owner& o = it->second;
    // Persisted data has no separate type for families, so the label names decide: a non-gauge
    // without labels is a plain counter, one with labels is a family.
    Kind wanted = type == MetricType::kGauge ? Kind::kGauge : (label_names.empty() ? Kind::kCounter : Kind::kCounters);
    if (o.kind != wanted) {
      return fmt::format("{} is registered as a {}, persisted as a {}", exported, KindName(o.kind), KindName(wanted));
    }
    // Two families of the same kind can still disagree on label names; order does not count.
    if (o.kind == Kind::kCounters) {
      auto c = counters_map_.find(o.component);
      if (c != counters_map_.end()) {
        auto n = c->second.find(o.name);
        if (n != c->second.end() && AsSet(n->second.object->Vec()->LabelNames()) != AsSet(label_names)) {
          return fmt::format("{} has other label names than the persisted family", exported);
        }
      }
    }
    return std::nullopt;
  }

 private:
  // Falls back to an empty text when the component or the name has no entry. Needs no lock, since
  // the map is const.
  std::string Help(std::string_view component, std::string_view name) const {
    auto c = help_map_.find(std::string(component));
    if (c == help_map_.end()) return "";
    auto n = c->second.find(std::string(name));
    return n == c->second.end() ? "" : n->second;
  }

  // Registers `collector` for (kind, component, name); on a clash with a
  // provisional metric that one is dropped first. Returns false when the
  // metric stays unregistered. Needs lock_ held exclusively.
  bool RegisterHavingLock(Kind kind, std::string_view component, std::string_view name,
                          const std::shared_ptr<Collector>& collector, bool restoring) {
    std::string exported = ExportedName(namespace_, component, name);
    auto st = prometheus_registry_->Register(collector);
    // A restored metric does not evict anything: the drop and the second attempt are for requests
    // by components.
    if (!st && !restoring) {
      auto it = exported_.find(exported);
      // Fails if the holder of the name has been claimed by a component; the newcomer then stays
      // unregistered. The entry is erased after the drop, because the drop still reads the Owner
      // inside it.
      if (it != exported_.end() && DropProvisionalHavingLock(it->second)) {
        logger_.Error("dropped a restored metric that clashes with a registration",
                      {mlog::String("metric", exported), mlog::Err(st.error())});
        exported_.erase(it);
        st = prometheus_registry_->Register(collector);
      }
    }
    if (!st) {
      // Two registrations disagree; the later one keeps working unexported
      // rather than taking the process down.
      logger_.Error("could not register metric",
                    {mlog::String("metric", exported), mlog::String("kind", KindName(kind)), mlog::Err(st.error())});
      return false;
    }
    // Recorded after success alone, so a failed newcomer does not take over the entry of the
    // metric that holds the name.
    exported_[exported] = Owner{kind, std::string(component), std::string(name)};
    return true;
  }

  // Removes the slot of `o` if it exists and is still provisional, and reports whether it did. The
  // caller must hold lock_ exclusively and clear the exported_ entry itself. Handles already given
  // out stay usable, as they share ownership of their metric, but are no longer exported.
  template <typename T>
  bool DropFrom(KindMap<T>& map, const Owner& o) {
    auto c = map.find(o.component);
    if (c == map.end()) return false;
    auto n = c->second.find(o.name);
    if (n == c->second.end() || !n->second.provisional) return false;
    // Must come before the erase, which may release the last reference to the collector. A null
    // collector was not registered, so there is nothing to undo.
    if (n->second.collector) prometheus_registry_->Unregister(n->second.collector.get());
    c->second.erase(n);
    return true;
  }

  // The maps have different value types, so the kind has to choose the map by a switch.
  bool DropProvisionalHavingLock(const Owner& o) {
    switch (o.kind) {
      case Kind::kCounter:
        return DropFrom(counter_map_, o);
      case Kind::kCounters:
        return DropFrom(counters_map_, o);
      case Kind::kGauge:
        return DropFrom(gauge_map_, o);
    }
    return false;
  }

  // Finds or creates a counter. A failed registration is stored too, so later calls return the
  // same working counter and do not try to register again.
  std::shared_ptr<i15n::Counter> CounterFor(std::string_view component, std::string_view name, bool restoring) {
    // Exclusive even for a plain lookup: operator[] may insert the component, and a hit may clear
    // the provisional flag.
    std::unique_lock lock(lock_);
    auto& names = counter_map_[std::string(component)];
    if (auto it = names.find(std::string(name)); it != names.end()) {
      // A request from a component claims the metric for good; from here on DropFrom refuses to
      // remove it.
      if (!restoring) it->second.provisional = false;
      return it->second.object;
    }
    auto metric = std::make_shared<CounterMetric>(ExportedName(namespace_, component, name), Help(component, name));
    bool registered = RegisterHavingLock(Kind::kCounter, component, name, metric, restoring);
    // The counter holds the metric as its owner, so the cell's metric outlives a later drop from
    // the map and the registry.
    Slot<i15n::Counter> slot{std::make_shared<StandardCounter>(metric->Cell(), metric), registered ? metric : nullptr,
                             restoring};
    // counter_map_ may have been rehashed by a drop: look the bucket up again.
    return counter_map_[std::string(component)].emplace(std::string(name), std::move(slot)).first->second.object;
  }

  // Finds or creates a family. Unlike the single metrics, a hit may have to be replaced, since the
  // persisted label names can differ from those the component now asks for.
  std::shared_ptr<i15n::Counters> CountersFor(std::string_view component, std::string_view name,
                                              const std::vector<std::string>& label_names, bool restoring) {
    std::unique_lock lock(lock_);
    {
      auto& names = counters_map_[std::string(component)];
      if (auto it = names.find(std::string(name)); it != names.end()) {
        bool differs = AsSet(it->second.object->Vec()->LabelNames()) != AsSet(label_names);
        // The component's label names win over a restored family that nobody has claimed. In the
        // other cases the existing family is returned even if the names differ, and
        // StandardCounters::Counter handles labels that do not fit.
        if (!restoring && it->second.provisional && differs) {
          logger_.Error("dropped a restored metric family with other label names",
                        {mlog::String("metric", ExportedName(namespace_, component, name))});
          Owner o{Kind::kCounters, std::string(component), std::string(name)};
          // Frees the exported name along with the slot, so the replacement below starts from a
          // clean state.
          exported_.erase(ExportedName(namespace_, component, name));
          DropFrom(counters_map_, o);
        } else {
          if (!restoring) it->second.provisional = false;
          return it->second.object;
        }
      }
    }
    std::string exported = ExportedName(namespace_, component, name);
    std::shared_ptr<CounterVecMetric> vec;
    bool registered = false;
    bool valid_labels = true;
    for (const std::string& l : label_names) valid_labels = valid_labels && ValidLabelName(l);
    // Built before the labels are judged, so that the caller gets an object even when they are
    // rejected.
    vec = std::make_shared<CounterVecMetric>(exported, Help(component, name), label_names);
    // A repeated name shows up as a smaller set: {"a", "a"} has 2 entries but a set of size 1.
    if (valid_labels && AsSet(label_names).size() == label_names.size()) {
      registered = RegisterHavingLock(Kind::kCounters, component, name, vec, restoring);
    } else {
      logger_.Error("could not register metric",
                    {mlog::String("metric", exported), mlog::String("error", "invalid or repeated label names")});
    }
    // The logger carries the metric name, so the family's mismatch message says which metric it is
    // about.
    auto object = std::make_shared<StandardCounters>(vec, logger_.With({mlog::String("metric", exported)}));
    Slot<StandardCounters> slot{object, registered ? vec : nullptr, restoring};
    // The key is absent at this point, either from the start or because the restored family was
    // dropped, so the assignment overwrites no live slot.
    counters_map_[std::string(component)][std::string(name)] = std::move(slot);
    return object;
  }

  // Works like CounterFor, including the second lookup after registration and the caching of
  // unregistered metrics.
  std::shared_ptr<i15n::Gauge> GaugeFor(std::string_view component, std::string_view name, bool restoring) {
    std::unique_lock lock(lock_);
    auto& names = gauge_map_[std::string(component)];
    if (auto it = names.find(std::string(name)); it != names.end()) {
      if (!restoring) it->second.provisional = false;
      return it->second.object;
    }
    auto metric = std::make_shared<GaugeMetric>(ExportedName(namespace_, component, name), Help(component, name));
    bool registered = RegisterHavingLock(Kind::kGauge, component, name, metric, restoring);
    Slot<i15n::Gauge> slot{std::make_shared<StandardGauge>(metric), registered ? metric : nullptr, restoring};
    return gauge_map_[std::string(component)].emplace(std::string(name), std::move(slot)).first->second.object;
  }

  // Finds or creates a meter on top of the gauge with the same component and name, so Gauge() with
  // that pair normally returns the metric the meter writes to.
  std::shared_ptr<i15n::Throughput> ThroughputFor(std::string_view component, std::string_view name, bool restoring) {
    // Must run before lock_ is taken here: GaugeFor locks it itself, and a shared_mutex is not
    // recursive. It runs for an existing meter too, so that a component's request claims a
    // restored gauge.
    std::shared_ptr<i15n::Gauge> gauge = GaugeFor(component, name, restoring);
    std::unique_lock lock(lock_);
    auto& slot = throughput_map_[std::string(component)][std::string(name)];
    // Another thread may have added the meter between the two locked sections; its meter is then
    // kept, so the totals are not split.
    if (!slot) {
      slot = std::make_shared<StandardThroughput>(std::string(component), std::string(name), gauge);
    }
    return slot;
  }

  const std::string environment_type_;
  const std::string namespace_;
  const std::shared_ptr<Registry> prometheus_registry_;
  std::shared_ptr<MetricsHandler> metrics_http_handler_;
  mutable std::shared_mutex lock_;  // guards everything below
  mlog::Logger logger_;
  KindMap<i15n::Counter> counter_map_;
  KindMap<StandardCounters> counters_map_;
  KindMap<i15n::Gauge> gauge_map_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<i15n::Throughput>>> throughput_map_;
  // Keyed by the joined name because clashes arise there, possibly between different kinds or
  // components.
  std::unordered_map<std::string, Owner> exported_;  // exported name -> its metric
  const HelpTexts help_map_;
};

}  // namespace

// Joins the non-empty parts with '_', so a missing part leaves no stray separator: ("", "db",
// "reads") gives "db_reads". Different inputs can give one result: "b_c" with "d" and "b" with
// "c_d" both end in "b_c_d".
std::string ExportedName(std::string_view ns, std::string_view component, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, component, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Loads the persisted values before returning, so no component can register a metric ahead of the
// restore. Metrics created through the Restorer methods stay provisional until requested.
std::shared_ptr<I15N> New(std::string ns, mlog::Logger logger, std::string environment_type,
                          const std::string& persisted_metrics_path, const HelpTexts& help_map) {
  auto i = std::make_shared<StandardInstrumentation>(std::move(ns), std::move(logger), std::move(environment_type),
                                                     help_map);
  LoadPersistedValues(*i, i->Logger(), i->Namespace(), persisted_metrics_path);
  return i;
}

// Runs the metrics handler without a network connection and returns its response as a value. If
// the handler does not respond, the result is a default Scrape.
Scrape ScrapeMetrics(MetricsHandler& handler, std::string_view accept_encoding) {
  class Recorder : public MetricsResponseWriter {
   public:
    void Respond(int status, std::string_view content_type, std::string_view content_encoding,
                 std::string_view body) override {
      // Copies the views into strings, because the buffers behind them need not outlive this call.
      scrape = Scrape{status, std::string(content_type), std::string(content_encoding), std::string(body)};
    }
    Scrape scrape;
  } recorder;
  handler.ServeMetrics(accept_encoding, recorder);
  // A member of a local object is not moved implicitly on return; without std::move the whole body
  // would be copied.
  return std::move(recorder.scrape);
}

}  // namespace spedra::i15n
