/*
 * Turns metric families into exposition text and parses such text back. Writing is a plain walk
 * that appends to a string. Reading uses a Parser made for one text: Run cuts it into lines, Line
 * passes them to Comment or SampleLine, and both store what they find through Family, which also
 * notes the order of first appearance. A TYPE line steers where later sample lines go, so lines
 * must be handled in text order. The first error ends the run, and no families are returned.
 */
#include "pkg/i15n/text_format.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "pkg/mtext/float.h"
#include "pkg/mtext/quote.h"

namespace spedra::i15n {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsMetricNameByte(char c) { return IsNameStart(c) || IsDigit(c) || c == ':'; }
bool IsLabelNameByte(char c) { return IsNameStart(c) || IsDigit(c); }
// Carriage return isn't a blank: in "x 1\r" the value token is "1\r", which ParseFloat refuses.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// With quotes false, as for help text, a double quote passes unchanged; Comment would reject a
// backslash in front of one.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// Go's strconv.ParseFloat as the text format uses it: decimal numbers with
// an optional exponent, and Inf/Infinity/NaN in any case; no hex floats,
// no underscores. Overflow is an error.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (x != b[i]) return false;
    }
    return true;
  };
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ieq(body, "nan")) {
    if (body.size() != s.size()) return std::nullopt;  // no sign on NaN
    return std::nan("");
  }
  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+"
  // fail.
  size_t digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover bytes end it here: "0x10" stops at 'x' and "1_000" at '_'. strtod would take the hex
  // form, so this grammar check has to come first.
  if (i != body.size()) return std::nullopt;
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // Underflow can set ERANGE too, and its tiny or zero result is kept; "1e999" gives infinity and
  // is refused.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// Takes an optional sign and decimal digits. The digits are checked first because strtoll would
// skip leading white space; ERANGE then catches values that don't fit 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string copy(s);
  size_t start = (copy[0] == '+' || copy[0] == '-') ? 1 : 0;
  if (start == copy.size()) return std::nullopt;
  for (size_t i = start; i < copy.size(); ++i) {
    if (!IsDigit(copy[i])) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(copy.c_str(), &end, 10);
  if (errno == ERANGE || end != copy.c_str() + copy.size()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Holds the state of one parse. Run moves the families out at its end, so an instance serves a
// single text.
class Parser {
 public:
  merrors::Result<std::vector<MetricFamily>> Run(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      ++line_no_;
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) return Error("unexpected end of input stream");
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (auto st = Line(line); !st) return merrors::Fail(st.error());
    }
    std::vector<MetricFamily> out;
    out.reserve(order_.size());
    // order_ holds each name once, so no family is moved twice. Walking families_ instead would
    // give them sorted by name.
    for (const std::string& name : order_) out.push_back(std::move(families_[name]));
    return out;
  }

 private:
  tl::unexpected<merrors::Error> Error(std::string_view what) const {
    return merrors::Failf("text format parsing error in line {}: {}", line_no_, what);
  }

  // Finds or creates the family and records a new name in order_, keeping the two in step. The
  // reference stays valid while other families are added, since std::map doesn't move its nodes.
  MetricFamily& Family(const std::string& name) {
    auto it = families_.find(name);
    if (it != families_.end()) return it->second;
    order_.push_back(name);
    MetricFamily& f = families_[name];
    f.name = name;
    return f;
  }

  static void SkipBlanks(std::string_view& s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  }

  // Cuts the bytes before the next blank off the front of s. A leading blank would give an empty
  // token, so callers skip blanks first.
  static std::string_view Token(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && !IsBlank(s[n])) ++n;
    std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
  }

  merrors::Status Line(std::string_view line) {
    SkipBlanks(line);
    if (line.empty()) return {};
    if (line[0] == '#') return Comment(line.substr(1));
    return SampleLine(line);
  }

  // Handles what follows '#'. Unless the first word is HELP or TYPE, in capitals, the line is a
  // plain comment and is ignored.
  merrors::Status Comment(std::string_view rest) {
    SkipBlanks(rest);
    std::string_view keyword = Token(rest);
    if (keyword != "HELP" && keyword != "TYPE") return {};
    SkipBlanks(rest);
    if (rest.empty()) return {};  // a comment of one word
    std::string_view name = Token(rest);
    if (!ValidMetricName(name)) return Error("invalid metric name in comment");
    if (!rest.empty()) rest.remove_prefix(1);  // the blank after the name
    if (keyword == "HELP") {
      SkipBlanks(rest);
      std::string help;
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '\\') {
          help += rest[i];
          continue;
        }
        if (i + 1 >= rest.size()) return Error("invalid escape sequence at end of help");
        char e = rest[++i];
        if (e == 'n') {
          help += '\n';
        } else if (e == '\\') {
          help += '\\';
        } else {
          return Error(fmt::format("invalid escape sequence '\\{}'", e));
        }
      }
      MetricFamily& f = Family(std::string(name));
      // A set is needed because an empty help text also counts as seen, and f.help couldn't show
      // that.
      if (has_help_.count(f.name)) {
        return Error(fmt::format("second HELP line for metric name {}", mtext::Quote(f.name)));
      }
      has_help_.insert(f.name);
      f.help = std::move(help);
      return {};
    }
    SkipBlanks(rest);
    std::string type(Token(rest));
    for (char& c : type) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    SkipBlanks(rest);
    if (!rest.empty()) return Error("spurious string after metric type");
    MetricType t;
    if (type == "counter") {
      t = MetricType::kCounter;
    } else if (type == "gauge") {
      t = MetricType::kGauge;
    } else if (type == "summary") {
      t = MetricType::kSummary;
    } else if (type == "histogram") {
      t = MetricType::kHistogram;
    } else if (type == "untyped") {
      t = MetricType::kUntyped;
    } else {
      return Error(fmt::format("unknown metric type {}", mtext::Quote(type)));
    }
    MetricFamily& f = Family(std::string(name));
    // has_type_ catches a repeated TYPE even when the first said untyped. A TYPE after samples is
    // refused because FamilyName and the label checks have already used the old type for them.
    if (has_type_.count(f.name) || !f.samples.empty()) {
      return Error(
          fmt::format("second TYPE line for metric name {}, or TYPE reported after samples", mtext::Quote(f.name)));
    }
    has_type_.insert(f.name);
    f.type = t;
    return {};
  }

  // The family a sample line belongs to: a summary's or histogram's
  // suffixed lines go to the base family.
  std::string FamilyName(const std::string& sample_name) const {
    // True if base is a known family whose type owns suffixed lines. A histogram qualifies for all
    // three suffixes, a summary for _sum and _count but not _bucket.
    auto typed = [&](std::string_view base, bool histogram_only) -> bool {
      auto it = families_.find(std::string(base));
      if (it == families_.end()) return false;
      if (it->second.type == MetricType::kHistogram) return true;
      return !histogram_only && it->second.type == MetricType::kSummary;
    };
    std::string_view n = sample_name;
    for (std::string_view suffix : {"_sum", "_count"}) {
      // The size test keeps the base non-empty. After "# TYPE s summary" the name s_sum gives s;
      // without that line before it, s_sum stays a family of its own.
      if (n.size() > suffix.size() && n.substr(n.size() - suffix.size()) == suffix &&
          typed(n.substr(0, n.size() - suffix.size()), false)) {
        return std::string(n.substr(0, n.size() - suffix.size()));
      }
    }
    if (n.size() > 7 && n.substr(n.size() - 7) == "_bucket" && typed(n.substr(0, n.size() - 7), true)) {
      return std::string(n.substr(0, n.size() - 7));
    }
    return sample_name;
  }

  merrors::Status SampleLine(std::string_view rest) {
    if (!IsNameStart(rest[0]) && rest[0] != ':') return Error("invalid metric name");
    size_t n = 0;
    while (n < rest.size() && IsMetricNameByte(rest[n])) ++n;
    Sample s;
    s.name = std::string(rest.substr(0, n));
    rest.remove_prefix(n);
    if (!rest.empty() && !IsBlank(rest[0]) && rest[0] != '{') return Error("invalid metric name");
    SkipBlanks(rest);
    if (!rest.empty() && rest[0] == '{') {
      rest.remove_prefix(1);
      if (auto st = Labels(rest, s); !st) return st;
    }
    SkipBlanks(rest);
    std::string_view value = Token(rest);
    if (value.empty()) return Error("expected float as value, got \"\"");
    auto v = ParseFloat(value);
    if (!v) return Error(fmt::format("expected float as value, got {}", mtext::Quote(value)));
    s.value = *v;
    SkipBlanks(rest);
    if (!rest.empty()) {
      std::string_view ts = Token(rest);
      auto t = ParseInt(ts);
      if (!t) return Error(fmt::format("expected integer as timestamp, got {}", mtext::Quote(ts)));
      s.timestamp_ms = *t;
      SkipBlanks(rest);
      if (!rest.empty()) return Error("spurious string after timestamp");
    }
    MetricFamily& f = Family(FamilyName(s.name));
    for (const LabelPair& l : s.labels) {
      // A summary's quantile on the bare name and a histogram's le on a _bucket line must be
      // numbers, "+Inf" included; elsewhere these labels may hold other text. The check needs the
      // family's type, so it follows the lookup.
      bool special = (f.type == MetricType::kSummary && l.name == "quantile" && s.name == f.name) ||
                     (f.type == MetricType::kHistogram && l.name == "le" && s.name == f.name + "_bucket");
      if (special && !ParseFloat(l.value)) {
        return Error(
            fmt::format("expected float as value for {} label, got {}", mtext::Quote(l.name), mtext::Quote(l.value)));
      }
    }
    f.samples.push_back(std::move(s));
    return {};
  }

  // Starts just after '{' and, on success, leaves rest just after '}', where SampleLine goes on to
  // the value. Pairs are added to s in text order.
  merrors::Status Labels(std::string_view& rest, Sample& s) {
    std::set<std::string> seen;
    while (true) {
      SkipBlanks(rest);
      if (rest.empty()) return Error("unexpected end of label set");
      // Tested at the top of the loop, this accepts both an empty set and a trailing comma, as in
      // {a="1",}.
      if (rest[0] == '}') {
        rest.remove_prefix(1);
        return {};
      }
      if (!IsNameStart(rest[0])) return Error("invalid label name for metric " + mtext::Quote(s.name));
      size_t n = 0;
      while (n < rest.size() && IsLabelNameByte(rest[n])) ++n;
      LabelPair l;
      l.name = std::string(rest.substr(0, n));
      rest.remove_prefix(n);
      SkipBlanks(rest);
      if (rest.empty() || rest[0] != '=') {
        return Error(fmt::format("expected '=' after label name {}", mtext::Quote(l.name)));
      }
      rest.remove_prefix(1);
      SkipBlanks(rest);
      if (rest.empty() || rest[0] != '"') {
        return Error(fmt::format("expected '\"' at start of label value for {}", mtext::Quote(l.name)));
      }
      rest.remove_prefix(1);
      bool closed = false;
      // Reads byte by byte up to an unescaped quote, so commas, braces and blanks inside a value
      // are kept. A backslash as the last byte leaves closed false.
      while (!rest.empty()) {
        char c = rest[0];
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          l.value += c;
          continue;
        }
        if (rest.empty()) break;
        char e = rest[0];
        rest.remove_prefix(1);
        if (e == 'n') {
          l.value += '\n';
        } else if (e == '\\' || e == '"') {
          l.value += e;
        } else {
          return Error(fmt::format("invalid escape sequence '\\{}'", e));
        }
      }
      if (!closed) return Error(fmt::format("unexpected end of label value {}", mtext::Quote(l.value)));
      if (!seen.insert(l.name).second) {
        return Error(fmt::format("duplicate label name {} for metric {}", mtext::Quote(l.name), mtext::Quote(s.name)));
      }
      s.labels.push_back(std::move(l));
      SkipBlanks(rest);
      if (!rest.empty() && rest[0] == ',') {
        rest.remove_prefix(1);
      } else if (rest.empty() || rest[0] != '}') {
        return Error("unexpected character after label value");
      }
    }
  }

  int line_no_ = 0;
  // Keyed by family name, which for a suffixed summary or histogram line is the base name.
  std::map<std::string, MetricFamily> families_;
  std::vector<std::string> order_;
  std::set<std::string> has_help_;
  std::set<std::string> has_type_;
};

}  // namespace

// Comment must accept these same words, or written text couldn't be read back. The last return
// serves values outside the enumerators.
std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      return "untyped";
  }
  return "untyped";
}

// Allows a colon anywhere, even first, but no digit at the start, as SampleLine does.
bool ValidMetricName(std::string_view name) {
  if (name.empty() || IsDigit(name[0])) return false;
  for (char c : name) {
    if (!IsMetricNameByte(c)) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  // substr clamps to the length, so a one-letter name is fine. "_a" passes and "__a" doesn't.
  if (name.empty() || !IsNameStart(name[0]) || name.substr(0, 2) == "__") return false;
  for (char c : name) {
    if (!IsLabelNameByte(c)) return false;
  }
  return true;
}

// Infinity and NaN take spellings that ParseFloat reads back; NaN gets no sign, which ParseFloat
// would refuse.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return mtext::FormatFloatG(v);
}

// Appends to out without clearing it. Names go out unescaped, so they have to be valid already.
void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const MetricFamily& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += MetricTypeName(f.type);
    out += '\n';
    for (const Sample& s : f.samples) {
      out += s.name.empty() ? f.name : s.name;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].name;
          out += "=\"";
          AppendEscaped(out, s.labels[i].value, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(s.value);
      // Tests presence, not value, so a timestamp of 0 is written.
      if (s.timestamp_ms) {
        out += ' ';
        out += std::to_string(*s.timestamp_ms);
      }
      // Ends the last line too, which Run insists on.
      out += '\n';
    }
  }
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  WriteText(out, families);
  return out;
}

merrors::Result<std::vector<MetricFamily>> ParseText(std::string_view text) { return Parser().Run(text); }

}  // namespace spedra::i15n
