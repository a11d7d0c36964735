// The analytics event format: the batch, its common block, the event type
// and the payload records with their builders.
//
// Every usage event the agent, its installer and `tool zdx` send travels
// in a ZdxEventBatch. On the wire a batch is newline-delimited JSON (see
// rest_client.h); its one-object form (MarshalJSON) is what a sender
// returns in the "unittest" environment instead of sending.
//
// A payload record's JSON keeps its fields in record order; a sender turns
// it into a generic object, which is written with its keys sorted. "ts" is
// the wall-clock time at which the record was built, in whole
// milliseconds. A list left unset is written as null, an empty one as [].
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::zdxcli {

// Milliseconds since the Unix epoch, written as a JSON number.
using Milliseconds = int64_t;
Milliseconds NowMilliseconds();

// Every event of the system: namespace "cloud.spedra", version "v1".
inline constexpr std::string_view kEventNamespace = "cloud.spedra";
inline constexpr std::string_view kEventVersion = "v1";
// The OS of the agent's own events.
inline constexpr std::string_view kAgentOS = "linux";

struct ZdxEventType {
  std::string Namespace;
  std::string Name;
  std::string Version;

  // "cloud.spedra.agentStatus.v1".
  std::string String() const;
  // String() as a JSON string.
  std::string MarshalJSON() const;
};

struct ZdxEvent {
  nlohmann::json Msg;  // key "msg"
  ZdxEventType Type;   // key "type"

  // {"msg":...,"type":"..."}; fails only for a Msg that JSON cannot hold.
  merrors::Result<std::string> MarshalJSON() const;
};

// Each field is left out when empty. The system fills Environment,
// OrganizationID and SdkVersion.
struct ZdxEventCommonFields {
  std::string Environment;     // "environment"
  std::string ServiceVersion;  // "service_version"
  std::string ProjectID;       // "appid"
  std::string UserID;          // "userid"
  std::string OrganizationID;  // "organizationid"
  std::string SessionID;       // "sessionid"
  std::string DeviceID;        // "deviceid"
  std::string SdkVersion;      // "sdk_ver"

  std::string MarshalJSON() const;
};

struct ZdxEventBatch {
  std::optional<ZdxEventCommonFields> Common;  // "common"; null when absent
  std::vector<ZdxEvent> Events;                // "events"
  std::string RemoteIP;                        // "remote_ip"; a header on the wire

  // {"common":...,"events":[...],"remote_ip":"..."}.
  merrors::Result<std::string> MarshalJSON() const;
};

// What a payload builder gives: the event name, the record's JSON and the
// encoding error (the JSON is then empty).
struct Payload {
  std::string EventName;
  std::string JSON;
  std::optional<merrors::Error> Error;
};

using StringList = std::optional<std::vector<std::string>>;

struct SpedraInstallerDownloaded {
  Milliseconds TS = 0;
  std::string Version, OS, DownloadLocation, OrgID, UserID, Environment;
  std::string MarshalJSON() const;
};

struct SpedraInstallerStatus {
  Milliseconds TS = 0;
  std::string Version, OS;
  bool Launched = false;
  bool Uninstalled = false;
  std::string Environment;
  std::string MarshalJSON() const;
};

struct SpedraInstallerCompletion {
  Milliseconds TS = 0;
  std::string Version, OS;
  StringList CacheTypes;
  bool Completed = false;
  std::string ErrorType, Environment;
  std::string MarshalJSON() const;
};

struct SpedraAgentStatus {
  Milliseconds TS = 0;
  std::string OS, ZDXAgentUUID;
  bool NoAutoUpdates = false;
  std::string Version;
  StringList CacheTypes;
  std::string Status, OrgID, Environment;
  std::string MarshalJSON() const;
};

struct SpedraAgentMetrics {
  Milliseconds TS = 0;
  std::string OS, Version, CacheType, OrgID;
  int64_t BandwidthSaved = 0;
  int64_t TimeSaved = 0;
  std::string VersaAgentUUID, ZDXAgentUUID, Environment;
  std::string MarshalJSON() const;
};

struct SpedraConnectedEditors {
  Milliseconds TS = 0;
  std::string OS, Version, CacheType, OrgID, Environment, VersaAgentUUID, ZDXAgentUUID;
  int64_t NumEditors = 0;
  std::string MarshalJSON() const;
};

struct SpedraCacheMetrics {
  Milliseconds TS = 0;
  std::string OS, Version;
  StringList CacheTypes;
  std::string OrgID, Environment, ZDXAgentUUID;
  int64_t VersaHits = 0, VersaMisses = 0, Pxmv2Hits = 0, Pxmv2Misses = 0;
  std::string MarshalJSON() const;
};

// The builders stamp "ts" with `ts` (now, unless a test fixes it).
Payload NewSpedraInstallerDownloaded(std::string_view os, std::string_view download_location, std::string_view org_id,
                                     std::string_view user_id, std::string_view environment, std::string_view version,
                                     Milliseconds ts = NowMilliseconds());
Payload NewSpedraInstallerStatus(std::string_view os, bool launched, bool uninstalled, std::string_view environment,
                                 std::string_view version, Milliseconds ts = NowMilliseconds());
Payload NewSpedraInstallerCompletion(std::string_view os, StringList cache_types, bool completed,
                                     std::string_view error_type, std::string_view environment,
                                     std::string_view version, Milliseconds ts = NowMilliseconds());
Payload NewSpedraAgentStatus(StringList cache_types, std::string_view status, std::string_view org_id,
                             std::string_view environment, std::string_view version, std::string_view zdx_agent_uuid,
                             bool no_auto_updates, Milliseconds ts = NowMilliseconds());
Payload NewSpedraAgentMetrics(std::string_view cache_type, std::string_view org_id, int64_t bandwidth_saved,
                              int64_t time_saved, std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                              std::string_view environment, std::string_view version,
                              Milliseconds ts = NowMilliseconds());
Payload NewSpedraConnectedEditors(std::string_view cache_type, std::string_view org_id, int64_t num_editors,
                                  std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                                  std::string_view environment, std::string_view version,
                                  Milliseconds ts = NowMilliseconds());
Payload NewSpedraCacheMetrics(StringList cache_types, std::string_view org_id, std::string_view version,
                              std::string_view environment, std::string_view zdx_agent_uuid, int64_t versa_hits,
                              int64_t versa_misses, int64_t pxmv2_hits, int64_t pxmv2_misses,
                              Milliseconds ts = NowMilliseconds());

}  // namespace spedra::zdxcli
