// Plain-text layout for terminal output: word wrapping at a width, aligned
// tables whose cells wrap within their columns, a minimal Markdown-to-text
// renderer and the {{.Name}} substitution of the README template with
// HTML-escaped values.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::config {

// Rows of cells laid out with one blank between columns, each cell wrapped
// within its column's width (a word wider than its column is broken),
// nothing after the last column.
std::string LayoutTable(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& widths);

// Replaces each {{.Name}} by the HTML-escaped value; an unknown name is an
// error naming the template.
merrors::Result<std::string> ExecuteTemplate(std::string_view name, std::string_view tmpl,
                                             const std::map<std::string, std::string>& values);

// Renders a small Markdown subset (headings, paragraphs, "-" lists, inline
// code, emphasis, HTML entities) as plain text wrapped at `width`.
std::string RenderMarkdownText(std::string_view markdown, size_t width);

}  // namespace spedra::config
