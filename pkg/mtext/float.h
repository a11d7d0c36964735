// Floating-point text as Go's strconv.FormatFloat writes it for float64.
//
// FormatFloatG(v) is Go's %v (and strconv 'g' with precision -1): the
// shortest text that reads back to v, in %e form when the decimal exponent
// is below -4 or at least 6. Examples:
//   0.5 -> "0.5", 1e6 -> "1e+06", 123456 -> "123456", 1e-05 -> "1e-05",
//   0.0001 -> "0.0001", 1.5e300 -> "1.5e+300", +Inf -> "+Inf", NaN -> "NaN".
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace spedra::mtext {

// fmt is 'f', 'e', 'E', 'g' or 'G'; prec -1 means the shortest exact form,
// as in Go.
std::string FormatFloat(double v, char fmt, int prec);
// Go's %v of a float64.
std::string FormatFloatG(double v);

}  // namespace spedra::mtext
