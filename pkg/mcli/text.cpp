/*
 * Lays out help text for a terminal, leaving the line breaking to mtext::WrapWords. The Markdown
 * renderer goes through its input once, line by line, collecting paragraph text in a buffer that
 * is wrapped when a hard break or the paragraph's end is reached. The two-column layout goes over
 * its rows twice, first to fix the width of the left column and then to print. Both keep one
 * column of the given width free.
 */
#include "pkg/mcli/text.h"

#include <algorithm>

#include "pkg/mtext/wrap.h"

namespace spedra::mcli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Bold(std::string_view s) { return "\x1b[1m" + std::string(s) + "\x1b[0m"; }

std::string RenderMarkdown(std::string_view markdown, int width, bool color) {
  const size_t wrap = static_cast<size_t>(std::max(width - 1, 10));
  std::string out;
  bool blank_pending = false;  // a blank line separates the next block
  bool in_paragraph = false;
  std::string segment;  // the paragraph text up to the next hard break

  auto flush_segment = [&]() {
    for (const auto& l : mtext::WrapWords(segment, wrap, mtext::LongWords::kKeep)) out += l + "\n";
    segment.clear();
  };
  auto end_paragraph = [&]() {
    // After a hard break the buffer can be empty while the paragraph is still open, and then there
    // is nothing left to wrap.
    if (in_paragraph && !segment.empty()) flush_segment();
    in_paragraph = false;
  };
  auto start_block = [&]() {
    // The separator is written only when another block follows, so several blank lines shrink to
    // one and trailing ones vanish.
    if (blank_pending) out += "\n";
    blank_pending = false;
  };

  size_t pos = 0;
  while (pos < markdown.size()) {
    size_t end = markdown.find('\n', pos);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view raw = markdown.substr(pos, end - pos);
    pos = end + 1;

    if (TrimRight(raw).empty()) {
      end_paragraph();
      blank_pending = true;
      continue;
    }
    // Reading the front character relies on the check above having dropped empty lines. This test
    // also comes before the heading test, so an indented "# x" is not a heading.
    if (raw.substr(0, 4) == "    " || raw.front() == '\t') {
      if (in_paragraph) {
        // An indented line inside a paragraph is only a continuation.
        if (!segment.empty()) segment += ' ';
        segment += TrimLeft(raw);
        continue;
      }
      start_block();
      out += std::string(TrimRight(raw)) + "\n";
      continue;
    }
    const std::string_view line = TrimLeft(raw);
    if (line.substr(0, 2) == "# ") {
      end_paragraph();
      start_block();
      const std::string_view title = TrimRight(TrimLeft(line.substr(2)));
      out += (color ? Bold(title) : std::string(title)) + "\n";
      continue;
    }
    if (!in_paragraph) {
      start_block();
      in_paragraph = true;
    }
    // The two blanks must be looked for in the raw line, since TrimRight removes them from the
    // text that is kept.
    const bool hard_break = raw.size() >= 2 && raw.substr(raw.size() - 2) == "  ";
    if (!segment.empty()) segment += ' ';
    segment += TrimRight(line);
    // The paragraph stays open, so the next line follows directly without a separator.
    if (hard_break) flush_segment();
  }
  end_paragraph();
  return out;
}

std::string TwoColumns(const std::vector<std::pair<std::string, std::string>>& rows, int width) {
  constexpr size_t kIndent = 2;
  constexpr size_t kGap = 2;
  const size_t usable = static_cast<size_t>(std::max(width - 1, 20));
  // The left column fits the widest cell within the cap; wider cells stand
  // alone on their line.
  const size_t cap = std::max<size_t>(usable * 2 / 5, 8);
  // For a width of 80, usable is 79 and the cap is 31. If the widest cell within the cap has 20
  // columns, the right column gets 79 - 2 - 20 - 2 = 55.
  size_t left = 0;
  for (const auto& [l, r] : rows) {
    if (mtext::DisplayWidth(l) <= cap) left = std::max(left, mtext::DisplayWidth(l));
  }
  if (left == 0) left = cap;
  // The comparison keeps the unsigned subtraction from wrapping around. The floor of 20 wins over
  // the width, so lines can run past a very narrow terminal.
  const size_t right = std::max<size_t>(usable > kIndent + left + kGap ? usable - kIndent - left - kGap : 0, 20);
  const std::string pad(kIndent + left + kGap, ' ');

  std::string out;
  for (const auto& [l, r] : rows) {
    const std::vector<std::string> lines = mtext::WrapWords(r, right, mtext::LongWords::kKeep);
    std::string first = std::string(kIndent, ' ') + l;
    const size_t lw = mtext::DisplayWidth(l);
    size_t next = 0;
    // When the left cell is too wide, next stays 0 and all the right-hand lines go below it,
    // padded to their column.
    if (lw <= left && !lines.empty()) {
      first += std::string(left - lw + kGap, ' ') + lines[0];
      next = 1;
    }
    out += first + "\n";
    for (size_t i = next; i < lines.size(); ++i) out += pad + lines[i] + "\n";
  }
  return out;
}

}  // namespace spedra::mcli
