// The catalogue of the agent's own metrics.
//
// HelpMap() maps component name to (metric name to help text) for every
// metric the components register with the instrumentation handle; the text
// exposition prints the text in the metric's HELP line. Entries() lists the
// same metrics with the kind under which they are registered, for callers
// (and tests) that want to walk the whole catalogue.
//
// Both are built on first use, never changed afterwards, and may be read
// from any number of threads without locking.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace spedra::metrics {

using HelpTexts = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// How a component registers a metric.
enum class Kind {
  kCounter,
  kGauge,
  kRate,    // the gauge of a throughput meter
  kFamily,  // a counter family with label names
};

struct Entry {
  std::string component;
  std::string name;
  Kind kind;
  std::vector<std::string> label_names;  // families only
  std::string help;
};

// Every catalogue entry, grouped by component.
const std::vector<Entry>& Entries();

// component -> metric name -> help text.
const HelpTexts& HelpMap();

}  // namespace spedra::metrics
