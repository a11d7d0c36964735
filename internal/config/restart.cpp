#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/config/fields.h"

namespace spedra::config {

namespace {

bool IsProxyField(const FieldDescriptor& d) { return d.name == "HTTPProxy" || d.name == "HTTPSProxy"; }

// The value as a restart line prints it: proxies without credentials.
std::string ShownValue(const FieldDescriptor& d, const Config& c) {
  std::string text = PlainText(d.Get(c));
  return IsProxyField(d) ? RedactProxyURL(text) : text;
}

}  // namespace

std::string RedactProxyURL(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(kRedactedText) + std::string(url.substr(start + at));
}

std::vector<std::string> Config::RestartReasons(const Config& saved) const {
  std::vector<std::string> lines;
  for (const auto& d : Fields()) {
    if (!d.restart) continue;
    bool same;
    if (d.Kind() == FieldKind::kTimeOnly) {
      // The clock time matters, not the day on which it was read.
      same = PlainText(d.Get(*this)) == PlainText(d.Get(saved));
    } else {
      same = d.Equal(*this, saved);
    }
    if (same) continue;
    lines.push_back(fmt::format("{} changed from {} to {}", d.name, ShownValue(d, *this), ShownValue(d, saved)));
  }
  return lines;
}

}  // namespace spedra::config
