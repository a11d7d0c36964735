/*
 * Turns the text of a rules file into a list of Rule in the order they apply, checked against an
 * already parsed Model. ParseRules walks the lines, has SplitLine cut each into fields, and then
 * uses the Model's eft and priority indexes to decode those two columns. The first bad line fails
 * the whole text, so a caller never gets a partial list.
 */
#include "pkg/maccess/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "pkg/mtext/quote.h"

namespace spedra::maccess {
namespace {

// Newline is absent because lines are cut at it beforehand; '\r' is included, so files with CRLF
// line ends read the same.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The fields of one line.
merrors::Result<std::vector<std::string>> SplitLine(std::string_view line, size_t line_no) {
  // Holds at least one field on success, which ParseRules relies on. A trailing comma adds an
  // empty field: "p, a," gives three.
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::string field;
    // A field counts as quoted only if the quote is its first character after blanks. Its content
    // is kept as written, blanks included, while unquoted fields are trimmed.
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          // A doubled quote is looked for before a closing one, so "a ""b""" gives a "b".
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field.push_back(line[i++]);
      }
      // Lines are cut before quotes are looked at, so a quoted field cannot continue on the next
      // line.
      if (!closed) return merrors::Failf("rules line {}: unterminated quoted field", line_no);
      while (i < line.size() && IsBlank(line[i])) ++i;
      if (i < line.size() && line[i] != ',') {
        return merrors::Failf("rules line {}: text after a quoted field", line_no);
      }
    } else {
      size_t comma = line.find(',', i);
      std::string_view raw = line.substr(i, comma == std::string_view::npos ? line.npos : comma - i);
      if (raw.find('"') != std::string_view::npos) {
        return merrors::Failf("rules line {}: a quote inside an unquoted field", line_no);
      }
      field = std::string(Trim(raw));
      // Leaves i on the comma or at the end, just as the quoted branch does, so the code below
      // serves both.
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    out.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return out;
}

}  // namespace

merrors::Result<std::vector<Rule>> ParseRules(const Model& model, std::string_view text) {
  if (text.size() > kMaxPolicyFileBytes) return merrors::Failf("rules: larger than {} bytes", kMaxPolicyFileBytes);
  std::vector<Rule> rules;
  size_t start = 0;
  size_t line_no = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? text.npos : end - start);
    start = end == text.npos ? text.size() : end + 1;
    ++line_no;
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    auto fields = SplitLine(trimmed, line_no);
    if (!fields) return merrors::Fail(fields.error());
    // The type field goes through the same splitting, so a quoted "p" is accepted as well.
    if ((*fields)[0] != "p") {
      return merrors::Failf("rules line {}: unknown rule type {} (only \"p\" is known)", line_no,
                            mtext::Quote((*fields)[0]));
    }
    // Makes the eft and priority indexes valid for r.fields: both are positions in policy_fields,
    // and the sizes now agree.
    if (fields->size() - 1 != model.policy_fields.size()) {
      return merrors::Failf("rules line {}: {} fields after \"p\", the policy definition has {}", line_no,
                            fields->size() - 1, model.policy_fields.size());
    }
    Rule r;
    r.line = line_no;
    r.fields.assign(fields->begin() + 1, fields->end());
    // Without an eft field deny stays false. With one, the words must match exactly, so "Deny" is
    // an error.
    if (model.eft_field >= 0) {
      const std::string& eft = r.fields[static_cast<size_t>(model.eft_field)];
      if (eft == "deny") {
        r.deny = true;
      } else if (eft != "allow") {
        return merrors::Failf("rules line {}: effect {} is neither \"allow\" nor \"deny\"", line_no, mtext::Quote(eft));
      }
    }
    if (model.priority_field >= 0) {
      const std::string& p = r.fields[static_cast<size_t>(model.priority_field)];
      char* endp = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
      // otherwise look like this call's.
      errno = 0;
      long long v = p.empty() ? 0 : std::strtoll(p.c_str(), &endp, 10);
      // The end pointer must have reached the end of the text, which refuses "10x" and "abc"; a
      // sign, as in "-5", is accepted. An empty text is tested first because strtoll was not
      // called for it and endp is still null.
      if (p.empty() || errno == ERANGE || endp != p.c_str() + p.size()) {
        return merrors::Failf("rules line {}: priority {} is not a whole number", line_no, mtext::Quote(p));
      }
      r.priority = v;
    }
    rules.push_back(std::move(r));
  }
  if (model.priority_field >= 0) {
    std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.priority < b.priority; });
  }
  return rules;
}

}  // namespace spedra::maccess
