/*
 * Keeps the map from family names to collectors and turns it into a sorted list of families for a
 * scrape. Register enters a collector under each of its names, and Gather asks each distinct
 * collector once. Gather holds the registry's read lock while it calls Collect, and a counter
 * family then takes its own mutex, so a Collect must not register or unregister anything.
 */
#include "pkg/i15n/registry.h"

#include <algorithm>
#include <set>

#include "pkg/mtext/quote.h"

namespace spedra::i15n {

void AtomicFloat::Add(double v) {
  double old = value_.load(std::memory_order_relaxed);
  // When another thread got in between, the failed exchange loads the current value into old and
  // the sum is formed again, so no addition is lost. Relaxed order suffices because no other data
  // is published through the value.
  while (!value_.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
}

merrors::Status Registry::Register(const std::shared_ptr<Collector>& collector) {
  std::vector<std::string> names = collector->Names();
  msync::WriterLock lock(&mu_);
  // Catches a name that one collector lists twice, which the map cannot show yet.
  std::set<std::string> own;
  for (const std::string& name : names) {
    if (!ValidMetricName(name)) {
      return merrors::Failf("{} is not a valid metric name", mtext::Quote(name));
    }
    if (collectors_.count(name) || !own.insert(name).second) {
      return merrors::Failf("duplicate metrics collector registration attempted: {}", name);
    }
  }
  // Runs after all names have passed, so a failure above leaves the map as it was.
  for (const std::string& name : names) collectors_[name] = collector;
  return {};
}

bool Registry::Unregister(const Collector* collector) {
  msync::WriterLock lock(&mu_);
  bool found = false;
  // A collector stands in the map once per name, so the walk goes on after the first match.
  for (auto it = collectors_.begin(); it != collectors_.end();) {
    if (it->second.get() == collector) {
      it = collectors_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found;
}

std::shared_ptr<Collector> Registry::Find(const std::string& name) const {
  msync::ReaderLock lock(&mu_);
  auto it = collectors_.find(name);
  return it == collectors_.end() ? nullptr : it->second;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<MetricFamily> out;
  {
    msync::ReaderLock lock(&mu_);
    std::set<const Collector*> done;
    for (const auto& [name, c] : collectors_) {
      // Without the set, the process collector with its seven names would deliver its families
      // seven times.
      if (done.insert(c.get()).second) c->Collect(out);
    }
  }
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (MetricFamily& f : out) {
    // Families of other types keep the sample order their collector chose.
    if (f.type != MetricType::kCounter && f.type != MetricType::kGauge) continue;
    // Compares label values position by position, so ("200", "PUT") comes before ("404", "GET").
    std::stable_sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
      return std::lexicographical_compare(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                                          [](const LabelPair& x, const LabelPair& y) { return x.value < y.value; });
    });
  }
  return out;
}

void ValueMetric::Collect(std::vector<MetricFamily>& out) const {
  out.push_back({name_, help_, type_, {{name_, {}, Value(), std::nullopt}}});
}

merrors::Result<std::shared_ptr<AtomicFloat>> CounterVecMetric::With(const Labels& labels) {
  std::vector<std::string> values;
  values.reserve(label_names_.size());
  for (const std::string& n : label_names_) {
    auto it = labels.find(n);
    if (it == labels.end()) {
      return merrors::Failf("label name {} missing in label map", mtext::Quote(n));
    }
    values.push_back(it->second);
  }
  // Each of the family's names was found above, so a differing size means surplus labels: three
  // given for two names reports "expected 2 label values but got 3".
  if (labels.size() != label_names_.size()) {
    return merrors::Failf("inconsistent label cardinality: expected {} label values but got {}", label_names_.size(),
                          labels.size());
  }
  return WithValues(values);
}

std::shared_ptr<AtomicFloat> CounterVecMetric::WithValues(const std::vector<std::string>& values) {
  msync::MutexLock lock(&mu_);
  auto& slot = children_[values];
  // A new map slot holds a null pointer. The cell is shared with the caller, who can go on
  // changing it without this lock.
  if (!slot) slot = std::make_shared<AtomicFloat>();
  return slot;
}

void CounterVecMetric::Collect(std::vector<MetricFamily>& out) const {
  // Label pairs are written sorted by name.
  std::vector<size_t> order(label_names_.size());
  // Sorts positions, not names, because the stored values follow the registration order: for the
  // names method, code the order becomes 1, 0.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
  MetricFamily f{name_, help_, MetricType::kCounter, {}};
  msync::MutexLock lock(&mu_);
  if (children_.empty()) return;  // a family without counters is not exported
  for (const auto& [values, child] : children_) {
    Sample s{name_, {}, child->Load(), std::nullopt};
    for (size_t i : order) s.labels.push_back({label_names_[i], values[i]});
    f.samples.push_back(std::move(s));
  }
  out.push_back(std::move(f));
}

}  // namespace spedra::i15n
