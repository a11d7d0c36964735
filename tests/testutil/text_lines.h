// Small text helpers for tests that read a command's output.
//
// Pure functions; safe from any thread.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace spedra::testutil {

// The fields of `text` between the separators; no field after a final
// separator, none at all for an empty text.
inline std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string field; std::getline(in, field, sep);) out.push_back(field);
  return out;
}

// The lines of `text` without their line ends.
inline std::vector<std::string> Lines(const std::string& text) { return Split(text, '\n'); }

}  // namespace spedra::testutil
