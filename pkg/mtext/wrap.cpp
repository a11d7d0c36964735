/*
 * Breaks text into lines, one word at a time. WrapWords fills line until the next word no longer
 * fits and then moves it to lines; line_width tracks its code points, and zero means that no line
 * is open.
 */
#include "pkg/mtext/wrap.h"

namespace spedra::mtext {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The byte length of the first `n` code points of s.
size_t BytesForWidth(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && IsContinuation(s[i])) ++i;
    --n;
  }
  return i;
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if (!IsContinuation(c)) ++n;
  }
  return n;
}

std::vector<std::string> WrapWords(std::string_view text, size_t width, LongWords long_words) {
  // With width 0 the cutting loop below would remove nothing and never end.
  if (width == 0) width = 1;
  std::vector<std::string> lines;
  std::string line;
  size_t line_width = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    size_t w = DisplayWidth(word);
    // The 1 is the blank between words: at width 7, "one" and "two" need 3 + 1 + 3 = 7 and share a
    // line.
    if (line_width > 0 && line_width + 1 + w <= width) {
      line += ' ';
      line += word;
      line_width += 1 + w;
      continue;
    }
    if (line_width > 0) {
      lines.push_back(std::move(line));
      line.clear();
      line_width = 0;
    }
    if (long_words == LongWords::kBreak) {
      // Stops once the rest fits, so the last piece becomes the open line and later words can
      // still join it.
      while (w > width) {
        const size_t cut = BytesForWidth(word, width);
        lines.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
        w -= width;
      }
    }
    line = std::string(word);
    line_width = w;
  }
  if (line_width > 0) lines.push_back(std::move(line));
  return lines;
}

}  // namespace spedra::mtext
