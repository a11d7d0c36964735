// Helpers shared by this folder's tests.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "pkg/mlog/logger.h"

namespace spedra::i15n::testing {

// The sink is declared before the logger because members are initialised in declaration order and
// the logger is built from it.
struct CapturedLog {
  std::shared_ptr<mlog::MemorySink> sink = std::make_shared<mlog::MemorySink>();
  mlog::Logger logger = mlog::NewTestLogger(sink);

  // An empty level keeps lines of every level.
  std::vector<nlohmann::json> Lines(const std::string& level = "") const {
    std::vector<nlohmann::json> out;
    for (const std::string& l : sink->Lines()) {
      if (l.empty()) continue;
      // A non-empty line that isn't JSON makes parse throw.
      auto j = nlohmann::json::parse(l);
      if (level.empty() || j["level"] == level) out.push_back(j);
    }
    return out;
  }
  // Searches the unparsed text for the level field, with no space after its colon, so matches come
  // back byte for byte.
  std::vector<std::string> RawLines(const std::string& level) const {
    std::vector<std::string> out;
    for (const std::string& l : sink->Lines()) {
      if (!l.empty() && l.find("\"level\":\"" + level + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

}  // namespace spedra::i15n::testing
