/*
 * Writes doubles as text in the manner of Go's strconv. FormatFloat deals with NaN, infinities and
 * the sign, ToDecimal reduces the absolute value to digits and a decimal point position, and
 * FormatE or FormatF lays those digits out. The layout functions do not round; rounding is done by
 * std::to_chars beforehand.
 */
#include "pkg/mtext/float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace spedra::mtext {

namespace {

// The decimal value 0.d1d2...dn * 10^dp, as Go's strconv keeps it.
struct Decimal {
  std::string d;  // digits without leading or trailing zeros; empty for 0
  int dp = 0;
};

// prec < 0: shortest digits that read back to v; otherwise exactly
// prec+1 significant digits, correctly rounded, trailing zeros trimmed.
Decimal ToDecimal(double v, int prec) {
  Decimal out;
  if (v == 0) return out;
  std::string buf(static_cast<size_t>(std::max(prec, 0)) + 40, '\0');
  char* first = buf.data();
  char* last = first + buf.size();
  // For example, 1234.5 gives "1.2345e+03", so the digits are "12345", exp is 3 and dp becomes 4,
  // meaning 0.12345 * 10^4.
  std::to_chars_result r = prec < 0 ? std::to_chars(first, last, v, std::chars_format::scientific)
                                    : std::to_chars(first, last, v, std::chars_format::scientific, prec);
  if (r.ec != std::errc()) return out;  // cannot happen: the buffer fits any double
  std::string_view text(first, static_cast<size_t>(r.ptr - first));
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (text[i] >= '0' && text[i] <= '9') out.d.push_back(text[i]);
  }
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  if (out.d.empty()) out.dp = 0;
  return out;
}

void FormatE(std::string& out, const Decimal& d, int prec, char e) {
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    for (; i < m; ++i) out.push_back(d.d[static_cast<size_t>(i)]);
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(e);
  // dp counts from a point before the first digit, while this form has the point after it, hence
  // the minus 1. Zero has no digits and gets exponent 0.
  int exp = d.d.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits: 6 becomes "06", and 300 stays "300".
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

void FormatF(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at fraction place i. For 0.05 the digits are "5" and dp is -1, so place
      // 1 gives j = -1 and a '0', and place 2 gives j = 0 and the '5'.
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which is written as "-0".
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Decimal d = ToDecimal(a, shortest ? -1 : prec);
      FormatE(out, d, shortest ? std::max(static_cast<int>(d.d.size()) - 1, 0) : prec, fmt);
      return out;
    }
    case 'f': {
      if (!shortest) {
        // At most 309 integer digits, the point and prec fraction digits.
        std::string buf(static_cast<size_t>(prec) + 320, '\0');
        std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
        if (r.ec == std::errc()) {
          out.append(buf.data(), r.ptr);
          return out;
        }
      }
      Decimal d = ToDecimal(a, -1);
      FormatF(out, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
      return out;
    }
    case 'g':
    case 'G': {
      int p = prec;
      // Here the precision counts significant digits, so at least one is needed; ToDecimal takes
      // the number after the first, hence p - 1.
      if (p == 0) p = 1;
      Decimal d = ToDecimal(a, shortest ? -1 : p - 1);
      const int nd = static_cast<int>(d.d.size());
      if (shortest) p = nd;
      int eprec = p;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      // With 1234.5 and precision 3, the digits are "123" and exp is 3, which reaches eprec 3, so
      // the result is "1.23e+03". In shortest form the limit is 6, so 123456 (exp 5) stays plain.
      if (exp < -4 || exp >= eprec) {
        if (p > nd) p = nd;
        FormatE(out, d, p - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      if (p > d.dp) p = nd;
      // For 0.0001, p is 1 and dp is -3, which gives the four fraction places needed.
      FormatF(out, d, std::max(p - d.dp, 0));
      return out;
    }
    default:
      return "%" + std::string(1, fmt);
  }
}

std::string FormatFloatG(double v) { return FormatFloat(v, 'g', -1); }

}  // namespace spedra::mtext
