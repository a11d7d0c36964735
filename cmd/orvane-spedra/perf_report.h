// The report lines of the performance commands: a count with its grouped
// form and a figure with its human size, and the CSV field quoting of the
// older suite's stats.csv. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spedra::orvane_spedra {

// "10000 requests sent, or 10,000" ("999 failures" below four digits),
// without the newline.
std::string cachePerfThousandsSep(int64_t value, std::string_view label);

// "1310720000 content bytes sent, or 1.22 GB": the figure with two
// decimals (a trailing ".00" dropped), then, when it reads differently,
// its size in powers of 1024 with the unit. Without the newline.
std::string cachePerfHumanSize(double value, std::string_view label, std::string_view unit);

// One CSV record: fields joined by commas, a field quoted (quotes doubled)
// when it holds a comma, a quote, a line break or begins with a blank.
std::string CSVRecord(const std::vector<std::string>& fields);

}  // namespace spedra::orvane_spedra
