// The metrics registry and its metric kinds.
//
// A Registry holds Collectors, each owning one or more exported names, and
// gathers their families sorted by name (samples sorted by label values).
// CounterMetric, GaugeMetric and CounterVecMetric are the registered
// objects behind the instrumentation handle's counters, gauges and
// counter families; their values are 64-bit floats changed atomically.
//
// Everything here may be used from any number of threads at once:
// Register/Unregister take the registry's write lock, Gather its read lock,
// and a family's children map has its own mutex.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/i15n/metric_family.h"
#include "pkg/merrors/error.h"
#include "pkg/msync/mutex.h"

namespace spedra::i15n {

// Label name to value.
using Labels = std::map<std::string, std::string>;

// A double changed atomically.
class AtomicFloat {
 public:
  void Add(double v);
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The family names this collector produces.
  virtual std::vector<std::string> Names() const = 0;
  // Appends this collector's families; it must not fail.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

class Registry {
 public:
  // Fails, changing nothing, when a name is invalid or already taken:
  // "duplicate metrics collector registration attempted: <name>".
  merrors::Status Register(const std::shared_ptr<Collector>& collector);
  // Removes a registered collector and frees its names.
  bool Unregister(const Collector* collector);
  // Every family, sorted by name.
  std::vector<MetricFamily> Gather() const;
  // The collector owning `name`, if any.
  std::shared_ptr<Collector> Find(const std::string& name) const;

 private:
  mutable msync::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_ SPEDRA_GUARDED_BY(mu_);  // by family name
};

// One unlabelled value exported as a counter or a gauge.
class ValueMetric : public Collector {
 public:
  ValueMetric(MetricType type, std::string name, std::string help)
      : type_(type), name_(std::move(name)), help_(std::move(help)) {}
  void Add(double v) { cell_->Add(v); }
  void Set(double v) { cell_->Set(v); }
  double Value() const { return cell_->Load(); }
  // The value itself, for handles that outlive lookups.
  const std::shared_ptr<AtomicFloat>& Cell() const { return cell_; }
  MetricType Type() const { return type_; }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  const MetricType type_;
  const std::string name_;
  const std::string help_;
  const std::shared_ptr<AtomicFloat> cell_ = std::make_shared<AtomicFloat>();
};

class CounterMetric : public ValueMetric {
 public:
  CounterMetric(std::string name, std::string help)
      : ValueMetric(MetricType::kCounter, std::move(name), std::move(help)) {}
};

class GaugeMetric : public ValueMetric {
 public:
  GaugeMetric(std::string name, std::string help) : ValueMetric(MetricType::kGauge, std::move(name), std::move(help)) {}
};

// A counter family: one counter per set of label values.
class CounterVecMetric : public Collector {
 public:
  CounterVecMetric(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

  // The child for exactly the family's label names (no more, no fewer);
  // created at 0 on first use. An error names the mismatch.
  merrors::Result<std::shared_ptr<AtomicFloat>> With(const Labels& labels);
  // A child by values in label-name order (the caller vouches for the
  // count).
  std::shared_ptr<AtomicFloat> WithValues(const std::vector<std::string>& values);
  const std::vector<std::string>& LabelNames() const { return label_names_; }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable msync::Mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<AtomicFloat>> children_ SPEDRA_GUARDED_BY(mu_);
};

// This process's figures from <proc_root>/self: CPU seconds, open and
// maximum file descriptors, virtual and resident memory, the address-space
// limit and the start time, under the usual process_* names. A figure that
// cannot be read is left out of the scrape.
std::shared_ptr<Collector> NewProcessCollector(std::string proc_root = "/proc");
// Run-time figures of this process: runtime_threads.
std::shared_ptr<Collector> NewRuntimeCollector(std::string proc_root = "/proc");

}  // namespace spedra::i15n
