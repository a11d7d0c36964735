// Terminal text for help pages: a two-column aligned layout (wrapping
// keeps long words whole; see pkg/mtext/wrap.h) and the small Markdown subset that help texts are written in.
//
// The Markdown subset: paragraphs are joined and wrapped; a line ending in
// two blanks ends its line; a line starting with "# " is a heading; a line
// indented by four blanks or a tab is kept unchanged; blank lines separate
// blocks (a leading blank line is kept).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spedra::mcli {

// Markdown to terminal text; headings bold with `color`.
std::string RenderMarkdown(std::string_view markdown, int width, bool color);

// Rows of (left, right) laid out in two columns: an indent of two blanks,
// the left column as wide as its widest cell (up to two fifths of the
// width; a wider cell puts its right cell on the next line), two blanks,
// the right column wrapped in what is left of `width` less one.
std::string TwoColumns(const std::vector<std::pair<std::string, std::string>>& rows, int width);

// Bold text for a terminal that takes ANSI escapes.
std::string Bold(std::string_view s);

}  // namespace spedra::mcli
