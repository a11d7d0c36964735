// What the notification workers do with a message and with a failed grant
// request.
//
// Product-service messages (handlePNSpedraMessage), a JSON object with an
// "action":
//   "update_config", "update_jwt_public_key"  the configuration update runs
//   "update_version"                          the version download runs, when
//       "data" holds a "latest_version" that is a valid version newer than
//       the running one, a numeric "sample_percentage" and "download_urls"
//       whose members are all texts; anything else is logged and ignored
//   anything else                             ignored
// Versa messages (handlePNVersaMessage): "create" with a "project_id"
// fetches the project's diff of HEAD and queues every "added" download
// with the prefetcher.
//
// The handlers run on the workers' handler threads and wait for what they
// call. Thread safety: every function may be called from any number of
// threads at once, given callbacks that may be.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "internal/prefetcher/prefetcher.h"
#include "internal/pubnub/spn_config.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"

namespace spedra::pubnub {

void handlePNSpedraMessage(const mlog::Logger& logger, const nlohmann::json& payload,
                           const UpdateConfigFn& updateConfig, const DownloadVersionFn& downloadVersion);
// The same against a given running version (tests).
void handlePNSpedraMessageAt(std::string_view running_version, const mlog::Logger& logger,
                             const nlohmann::json& payload, const UpdateConfigFn& updateConfig,
                             const DownloadVersionFn& downloadVersion);

void handlePNVersaMessage(const mlog::Logger& logger, const mhttp::ClientPtr& client, const nlohmann::json& payload,
                          const std::shared_ptr<prefetcher::Prefetcher>& prefetcher);

// The grant error handlers: the Versa and product kinds start one
// configuration update after a 401 answer; the version kind only logs.
HandleJSONErrorFn NewVersaGrantErrorHandler(UpdateConfigFn updateConfig);
HandleJSONErrorFn NewSpedraGrantErrorHandler(UpdateConfigFn updateConfig);
HandleJSONErrorFn NewVersionGrantErrorHandler();

// The target of a project's diff of HEAD, the project id escaped as one
// path segment.
std::string DiffTarget(std::string_view project_id);

// Go's %#v of a decoded JSON value: "5", "true", "<nil>", "\"text\"",
// []interface {}{1, "a"}, map[string]interface {}{"k":1}.
std::string GoSharpV(const nlohmann::json& value);

}  // namespace spedra::pubnub
