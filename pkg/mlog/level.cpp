#include "pkg/mlog/level.h"

#include <array>
#include <string>

namespace spedra::mlog {

namespace {
constexpr std::array<std::string_view, 7> kNames = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
}  // namespace

std::string_view LevelName(Level level) {
  int index = static_cast<int>(level) + 1;
  if (index >= 0 && index < static_cast<int>(kNames.size())) return kNames[index];
  // Rare and odd: keep a stable text for it without allocating per call.
  static thread_local std::string unknown;
  unknown = "Level(" + std::to_string(static_cast<int>(level)) + ")";
  return unknown;
}

std::optional<Level> ParseLevel(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Level>(static_cast<int>(i) - 1);
  }
  return std::nullopt;
}

}  // namespace spedra::mlog
