// Metric families as the text exposition carries them.
//
// A MetricFamily is a name, a help text, a type and its samples; the
// registry produces them (Gather), the text writer prints them and the
// text parser reads them back. For summaries and histograms each sample
// keeps its full line name (x, x_sum, x_count, x_bucket) and its
// quantile/le label. Plain values; copy and share freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spedra::i15n {

enum class MetricType { kCounter, kGauge, kSummary, kHistogram, kUntyped };

// "counter", "gauge", "summary", "histogram", "untyped".
std::string_view MetricTypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Sample {
  std::string name;  // the name on the line
  std::vector<LabelPair> labels;
  double value = 0;
  std::optional<int64_t> timestamp_ms;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__".
bool ValidLabelName(std::string_view name);

// A family as one JSON object for log lines: name, help, type and the
// samples with their labels and values.
std::string FamilyJSON(const MetricFamily& family);
std::string SampleJSON(const Sample& sample);

}  // namespace spedra::i15n
