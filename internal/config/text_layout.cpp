/*
 * Produces plain text and filled-in templates for the configuration code. LayoutTable wraps cells
 * into padded columns, ExecuteTemplate substitutes named values into a template with HTML
 * escaping, and RenderMarkdownText turns a small subset of Markdown into wrapped text. The
 * Markdown path runs in two passes: lines are first gathered into blocks, then each block is
 * stripped of inline markup and laid out. The functions share no state, and widths are display
 * columns rather than bytes.
 */
#include "internal/config/text_layout.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/mtext/html.h"
#include "pkg/mtext/wrap.h"

namespace spedra::config {

namespace {

void TrimRight(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Inline Markdown: code spans and emphasis markers dropped, entities decoded.
std::string Inline(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '`') continue;
    // Only doubled markers are dropped; a single one stays, so "**a_b**" becomes "a_b".
    if ((c == '*' || c == '_') && i + 1 < s.size() && s[i + 1] == c) {
      ++i;
      continue;
    }
    if (c == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},  {"&#34;", '"'},
          {"&quot;", '"'}, {"&#39;", '\''}, {"&#43;", '+'},
      };
      bool matched = false;
      for (const auto& [entity, ch] : kEntities) {
        if (s.substr(i, entity.size()) == entity) {
          out += ch;
          // Skips the entity less one character, which the loop's own increment covers. Decoded
          // output is not scanned again, so "&amp;lt;" yields "&lt;".
          i += entity.size() - 1;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += c;
  }
  return out;
}

// Table cells and help paragraphs break a word wider than their column.
std::vector<std::string> WrapText(std::string_view text, size_t width) {
  return mtext::WrapWords(text, width, mtext::LongWords::kBreak);
}

}  // namespace

// Cells beyond the last width are dropped. A row is as tall as its tallest wrapped cell, and
// shorter cells are filled with blanks so later columns stay aligned. With widths 5 and 10, the
// row "ab", "cd" gives "ab", three padding spaces, one separator and "cd".
std::string LayoutTable(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& widths) {
  std::string out;
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> cells;
    // Starting at 1 makes a row without cells come out as an empty line.
    size_t height = 1;
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      cells.push_back(WrapText(row[c], widths[c]));
      height = std::max(height, cells.back().size());
    }
    for (size_t l = 0; l < height; ++l) {
      std::string line;
      for (size_t c = 0; c < cells.size(); ++c) {
        if (c > 0) line += ' ';
        const std::string text = l < cells[c].size() ? cells[c][l] : "";
        line += text;
        if (c + 1 < cells.size()) {
          size_t w = mtext::DisplayWidth(text);
          if (w < widths[c]) line.append(widths[c] - w, ' ');
        }
      }
      TrimRight(line);
      out += line;
      out += '\n';
    }
  }
  return out;
}

// Supports just one kind of action, a dot and a key between double braces, with optional spaces or
// tabs around it. Everything after the dot is the key, so "{{.A.B}}" looks up "A.B". An unknown
// key is an error rather than empty output.
merrors::Result<std::string> ExecuteTemplate(std::string_view name, std::string_view tmpl,
                                             const std::map<std::string, std::string>& values) {
  std::string out;
  size_t line = 1;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out += tmpl.substr(pos);
      break;
    }
    out += tmpl.substr(pos, open - pos);
    line += static_cast<size_t>(std::count(tmpl.begin() + pos, tmpl.begin() + open, '\n'));
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return merrors::Failf("template: {}:{}: unclosed action", name, line);
    }
    std::string_view action = TrimSpace(tmpl.substr(open + 2, close - open - 2));
    if (action.size() < 2 || action[0] != '.') {
      return merrors::Failf("template: {}:{}: unsupported action {}", name, line, action);
    }
    auto it = values.find(std::string(action.substr(1)));
    if (it == values.end()) {
      return merrors::Failf("template: {}:{}: can't evaluate field {}", name, line, action.substr(1));
    }
    // Only the value is escaped; the template's own text is copied as it stands, and braces inside
    // a value are not expanded.
    out += mtext::HTMLTemplateEscape(it->second);
    pos = close + 2;
  }
  return out;
}

std::string RenderMarkdownText(std::string_view markdown, size_t width) {
  enum class Kind { kParagraph, kHeading, kItem };
  struct Block {
    Kind kind;
    int level = 0;
    std::string text;
  };
  std::vector<Block> blocks;
  bool open = false;  // the last block takes continuation lines
  size_t pos = 0;
  while (pos <= markdown.size()) {
    size_t end = markdown.find('\n', pos);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view raw = markdown.substr(pos, end - pos);
    pos = end + 1;
    std::string_view line = TrimSpace(raw);
    if (line.empty()) {
      open = false;
      if (end == markdown.size()) break;
      continue;
    }
    if (line[0] == '#') {
      // The index of the first other character equals the number of hashes, so "## Title" has
      // level 2. Without a space after the hashes, as in "#tag", the line is treated as ordinary
      // text.
      size_t level = line.find_first_not_of('#');
      if (level != std::string_view::npos && line[level] == ' ') {
        blocks.push_back({Kind::kHeading, static_cast<int>(level), std::string(TrimSpace(line.substr(level)))});
        open = false;
        continue;
      }
    }
    // Requiring the space keeps a line such as "**bold** text" from becoming an item. This test
    // comes before the continuation test, so a list can start right after a paragraph line.
    if ((line[0] == '-' || line[0] == '*') && line.size() > 1 && line[1] == ' ') {
      blocks.push_back({Kind::kItem, 0, std::string(TrimSpace(line.substr(2)))});
      open = true;
      continue;
    }
    if (open) {
      blocks.back().text += ' ';
      blocks.back().text += line;
      continue;
    }
    blocks.push_back({Kind::kParagraph, 0, std::string(line)});
    open = true;
    if (end == markdown.size()) break;
  }

  std::string out;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = blocks[b];
    // Blocks are separated by a blank line, except neighbouring items, which form a tight list.
    if (b > 0 && !(block.kind == Kind::kItem && blocks[b - 1].kind == Kind::kItem)) out += '\n';
    // Markup is removed before wrapping so that line breaks and underlines are measured on the
    // visible text.
    const std::string text = Inline(block.text);
    switch (block.kind) {
      case Kind::kHeading: {
        out += text + "\n";
        out += std::string(mtext::DisplayWidth(text), block.level == 1 ? '=' : '-') + "\n";
        break;
      }
      case Kind::kParagraph:
        for (const auto& l : WrapText(text, width)) out += l + "\n";
        break;
      case Kind::kItem: {
        // Two columns are reserved for the marker or its matching indent: width 80 wraps at 78.
        // Widths of 4 or less use 2, which also keeps the unsigned subtraction from wrapping
        // around.
        auto lines = WrapText(text, width > 4 ? width - 2 : 2);
        for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "- " : "  ") + lines[i] + "\n";
        break;
      }
    }
  }
  return out;
}

}  // namespace spedra::config
