// The settings of one notification worker (SPNConfig), the three kinds of
// worker the agent builds, and the records the workers read from the
// upstream services.
//
//                      NewVersaPNConfig        NewVersaSpedraPNConfig                   NewSpedraVersionPNConfig
//   grant from         the Versa service       the product service (this agent)        the product service
//   CompName           "pubnubVersa"           "pubnubVersaSpedra"                      "pubnubVersionOnly"
//   Authorization      required                required                                 not required
//   ServiceEndpoint    /api/refresh_channel_access
//                                              /api/v1/orgs/<org>/spedras/<agent>/refresh_channel_access
//                                                                                       /api/v1/spedra/refresh_channel_access
//   body               {"org_id":<org>}        none                                     none
//   history replay     no                      no                                       yes ("version",
//   "jwt_public_key") messages           "create" -> prefetch    configuration, token key, version        the same
//
// Settings are plain values, copied into the worker; the functions they
// hold are called from the worker's threads (several at once) and must be
// safe to call so.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/prefetcher/prefetcher.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"
#include "pkg/mpubnub/pubnub.h"
#include "pkg/mtime/duration.h"

namespace spedra::pubnub {

// The configuration updater's Update (its result is not used).
using UpdateConfigFn = std::function<bool()>;
// The agent's version download: latest version, sample percentage, the
// download URLs by platform.
using DownloadVersionFn =
    std::function<void(const std::string& latest, double sample_percentage, const std::map<std::string, std::string>&)>;
using HandleJSONErrorFn = std::function<void(const mlog::Logger&, const merrors::Error&)>;
using HandleMessageFn =
    std::function<void(const mlog::Logger&, const mhttp::ClientPtr&, const nlohmann::json& payload)>;
using PubNubFactory = std::function<std::shared_ptr<mpubnub::PubNub>(mpubnub::Config)>;

// The PubNub origin of the product's deployment; placeholder under the
// reserved ".invalid" domain, so that no default reaches a real host.
inline constexpr std::string_view kDefaultOrigin = "pubsub.orvane-spedra.invalid";
// The publish key the subscriptions carry: the workers never publish.
inline constexpr std::string_view kDummyPublishKey = "rubbleq";

struct SPNConfig {
  bool AuthRequired = false;
  // The first wait after a failed grant request.
  mtime::Duration Delay;
  // Requests the grant (and, for the Versa kind, the diffs).
  mhttp::ClientPtr Client;
  std::string CompName;
  bool RetrievingHistory = false;
  // Relative to the client's base URL.
  std::string ServiceEndpoint;
  // Absent: an empty body.
  std::optional<std::string> ServiceRequestBody;
  HandleJSONErrorFn HandleJSONError;
  HandleMessageFn HandleMessage;
  // The PubNub service's host (or host:port).
  std::string Origin = std::string(kDefaultOrigin);
  // Makes the PubNub client of each subscription; tests point it at a fake.
  PubNubFactory NewPubNubClient = mpubnub::NewPubNub;
};

SPNConfig NewVersaPNConfig(const std::string& org_id, mhttp::ClientPtr versa_client, UpdateConfigFn update_config,
                           std::shared_ptr<prefetcher::Prefetcher> prefetcher);
SPNConfig NewVersaSpedraPNConfig(const std::string& agent_id, const std::string& org_id,
                                 mhttp::ClientPtr service_client, UpdateConfigFn update_config,
                                 DownloadVersionFn download_version);
SPNConfig NewSpedraVersionPNConfig(mhttp::ClientPtr service_client, UpdateConfigFn update_config,
                                   DownloadVersionFn download_version);

// A channel-access grant.
struct RefreshChannelAccessData {
  std::string AccessKey;     // "access_key"
  std::string SubscribeKey;  // "subscribe_key"
  int64_t TTLMinutes = 0;    // "ttl_minutes"
  struct {
    std::string Version;       // "version"
    std::string Config;        // "config"
    std::string OrgCommits;    // "org_commits"
    std::string JWTPublicKey;  // "jwt_public_key"
  } Channels;                  // "channels"

  // The granted channel names in subscription order, empty ones left out.
  std::vector<std::string> ChannelList() const;
  // For log lines: the grant without its access key.
  std::string JSONWithoutAccessKey() const;
};

// Member names match regardless of case; members not named are ignored,
// missing ones stay empty; a member of the wrong type fails.
merrors::Result<RefreshChannelAccessData> DecodeGrant(const nlohmann::json& doc);

struct Diff {
  std::string Action;    // "action"
  std::string Download;  // "download"
};
struct VersaDiffData {
  std::vector<Diff> Diffs;  // "diff"
};
merrors::Result<VersaDiffData> DecodeDiff(const nlohmann::json& doc);

}  // namespace spedra::pubnub
