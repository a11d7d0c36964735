// The installer events of `tool zdx`, read from its argument list.
//
// Position 0 is the command's target (not read here), position 1 the
// event command (any case), the rest the event's values:
//   installerstatus      OS launched uninstalled environment          (6 in all)
//   installerdownloaded  OS location org user environment             (7 in all)
//   installercompletion  OS completed error-type environment versa pxmv2 legacy  (9 in all)
// The count is checked first, then the values in position order; the
// first failure is the error.
//
// Pure function; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zdxcli/events.h"
#include "pkg/merrors/error.h"

namespace spedra::zdxcli {

struct BuiltPayload {
  // Empty on failure.
  std::string Environment;
  // The command's event name; empty for an unknown command.
  std::string EventName;
  // The payload record as a generic object; null on failure.
  nlohmann::json Payload;
  std::optional<merrors::Error> Error;
};

BuiltPayload BuildPayloadJSON(const std::vector<std::string>& args, std::string_view version,
                              Milliseconds ts = NowMilliseconds());

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace spedra::zdxcli
