/*
 * Renders metric families and samples as compact JSON by appending to one string, with FamilyJSON
 * nesting the output of SampleJSON for each sample; names, label values and help text go through
 * the quoting helper, while keys are fixed literals.
 */
#include "pkg/i15n/metric_family.h"

#include "pkg/i15n/text_format.h"
#include "pkg/mlog/encoder.h"

namespace spedra::i15n {

std::string SampleJSON(const Sample& sample) {
  std::string out = "{\"name\":";
  mlog::AppendQuoted(out, sample.name);
  out += ",\"label\":[";
  for (size_t i = 0; i < sample.labels.size(); ++i) {
    // The comma goes before each element but the first, so a sample without labels gives an empty
    // array.
    if (i > 0) out += ',';
    out += "{\"name\":";
    mlog::AppendQuoted(out, sample.labels[i].name);
    out += ",\"value\":";
    mlog::AppendQuoted(out, sample.labels[i].value);
    out += '}';
  }
  // Values as text so that NaN and the infinities stay valid JSON.
  out += "],\"value\":";
  mlog::AppendQuoted(out, FormatValue(sample.value));
  // Written as a bare number, unlike the value, and the key is left out when there is no
  // timestamp.
  if (sample.timestamp_ms) out += ",\"timestamp_ms\":" + std::to_string(*sample.timestamp_ms);
  out += '}';
  return out;
}

std::string FamilyJSON(const MetricFamily& family) {
  std::string out = "{\"name\":";
  mlog::AppendQuoted(out, family.name);
  out += ",\"help\":";
  mlog::AppendQuoted(out, family.help);
  out += ",\"type\":";
  mlog::AppendQuoted(out, MetricTypeName(family.type));
  out += ",\"metric\":[";
  for (size_t i = 0; i < family.samples.size(); ++i) {
    if (i > 0) out += ',';
    out += SampleJSON(family.samples[i]);
  }
  out += "]}";
  return out;
}

}  // namespace spedra::i15n
