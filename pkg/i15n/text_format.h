// The Prometheus text exposition format, version 0.0.4, both ways.
//
// WriteText prints families as "# HELP", "# TYPE" and one line per sample,
// with the format's escaping (help: backslash and newline; label values:
// backslash, double quote and newline) and Go's shortest float text
// ("+Inf", "-Inf", "NaN"). ParseText reads such text back with the
// format's rules: HELP and TYPE at most once per family and TYPE before
// its samples; the _sum, _count and _bucket lines of a summary or
// histogram belong to that family; optional millisecond timestamps; a
// text that ends in the middle of a line is an error. Any error rejects
// the whole text ("text format parsing error in line N: ...").
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/i15n/metric_family.h"
#include "pkg/merrors/error.h"

namespace spedra::i15n {

// The MIME type of the text written by WriteText.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

void WriteText(std::string& out, const std::vector<MetricFamily>& families);
std::string WriteText(const std::vector<MetricFamily>& families);

// The families in the order their names first appear.
merrors::Result<std::vector<MetricFamily>> ParseText(std::string_view text);

// A sample value as the text format writes it.
std::string FormatValue(double v);

}  // namespace spedra::i15n
