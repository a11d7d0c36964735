// Greedy word wrapping of terminal text. Widths count UTF-8 code points;
// words are split at blanks, tabs and line ends, which all fold to one blank.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace spedra::mtext {

// The display width of a UTF-8 text, in code points.
size_t DisplayWidth(std::string_view s);

// What becomes of a word wider than the line.
enum class LongWords {
  kKeep,   // it stands alone on its line, whole (paths and URLs stay intact)
  kBreak,  // it is cut into pieces of exactly the width
};

// Lines of at most `width` columns (at least 1), except for long words kept
// whole; no line is empty.
std::vector<std::string> WrapWords(std::string_view text, size_t width, LongWords long_words);

}  // namespace spedra::mtext
