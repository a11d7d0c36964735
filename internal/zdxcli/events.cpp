/*
 * Builds the JSON text of the analytics events. Each New... builder copies its arguments into a
 * record, has the record's MarshalJSON write it through ObjectWriter, and wraps the text with the
 * event name in a Payload. Separately, a batch encodes its events one by one, each from its
 * generic message and its dotted type name. The records hold only strings, numbers, flags and
 * string lists, so encoding them has no error path; an event's free-form message can fail, and
 * that error travels up through the batch.
 */
#include "internal/zdxcli/events.h"

#include "internal/zdxcli/json_text.h"
#include "pkg/mtime/time.h"

namespace spedra::zdxcli {
namespace {

// Leaves Payload's Error unset, since the record encoders that feed it return plain text and
// cannot report a failure.
Payload Made(std::string_view name, std::string json) { return Payload{std::string(name), std::move(json), {}}; }

}  // namespace

// Serves as the default `ts` of the builders. A default argument is evaluated at each call, so
// every event gets its own time.
Milliseconds NowMilliseconds() { return mtime::Now().UnixMilli(); }

// Joins the parts as they are: an empty part still leaves its dot, and a dot inside a part is not
// escaped.
std::string ZdxEventType::String() const { return Namespace + "." + Name + "." + Version; }

std::string ZdxEventType::MarshalJSON() const { return QuoteString(String()); }

// Both members go in with Raw because they are already JSON; String would quote them a second
// time. A Msg of {"b":1,"a":2} becomes {"msg":{"a":2,"b":1},"type":"..."}, since nlohmann::json
// keeps its keys sorted.
merrors::Result<std::string> ZdxEvent::MarshalJSON() const {
  auto msg = EncodeValue(Msg);
  if (!msg) return msg;
  return ObjectWriter().Raw("msg", *msg).Raw("type", Type.MarshalJSON()).Finish();
}

// Several keys differ from the field names, such as "appid" for ProjectID, so renaming a field
// must not change its key. With every field empty the result is {}.
std::string ZdxEventCommonFields::MarshalJSON() const {
  return ObjectWriter()
      .StringOmitEmpty("environment", Environment)
      .StringOmitEmpty("service_version", ServiceVersion)
      .StringOmitEmpty("appid", ProjectID)
      .StringOmitEmpty("userid", UserID)
      .StringOmitEmpty("organizationid", OrganizationID)
      .StringOmitEmpty("sessionid", SessionID)
      .StringOmitEmpty("deviceid", DeviceID)
      .StringOmitEmpty("sdk_ver", SdkVersion)
      .Finish();
}

// The first event that fails to encode ends the work and its error is returned, so there is never
// a partial batch. With nothing set the text is {"common":null,"events":[],"remote_ip":""}: unlike
// the common fields, an empty address is still written.
merrors::Result<std::string> ZdxEventBatch::MarshalJSON() const {
  std::string events = "[";
  for (size_t i = 0; i < Events.size(); ++i) {
    auto e = Events[i].MarshalJSON();
    if (!e) return e;
    if (i > 0) events += ',';
    events += *e;
  }
  events += ']';
  return ObjectWriter()
      .Raw("common", Common ? Common->MarshalJSON() : std::string("null"))
      .Raw("events", events)
      .String("remote_ip", RemoteIP)
      .Finish();
}

// Uses String and not StringOmitEmpty, so an unknown org or user appears as "" and the set of keys
// stays the same for each event. The call order is the key order in the text.
std::string SpedraInstallerDownloaded::MarshalJSON() const {
  return ObjectWriter()
      .Int("ts", TS)
      .String("version", Version)
      .String("os", OS)
      .String("download_location", DownloadLocation)
      .String("org_id", OrgID)
      .String("user_id", UserID)
      .String("env", Environment)
      .Finish();
}

std::string SpedraInstallerStatus::MarshalJSON() const {
  return ObjectWriter()
      .Int("ts", TS)
      .String("version", Version)
      .String("os", OS)
      .Bool("launched", Launched)
      .Bool("uninstalled", Uninstalled)
      .String("env", Environment)
      .Finish();
}

// "error_type" is written whether or not "completed" is true, and is "" when the caller gave none.
std::string SpedraInstallerCompletion::MarshalJSON() const {
  return ObjectWriter()
      .Int("ts", TS)
      .String("version", Version)
      .String("os", OS)
      .Strings("cache_types", CacheTypes)
      .Bool("completed", Completed)
      .String("error_type", ErrorType)
      .String("env", Environment)
      .Finish();
}

// The agent's UUID goes out under "agent_id", here and in the other agent records.
std::string SpedraAgentStatus::MarshalJSON() const {
  return ObjectWriter()
      .Int("ts", TS)
      .String("os", OS)
      .String("agent_id", ZDXAgentUUID)
      .Bool("no_auto_updates", NoAutoUpdates)
      .String("version", Version)
      .Strings("cache_types", CacheTypes)
      .String("status", Status)
      .String("org_id", OrgID)
      .String("env", Environment)
      .Finish();
}

// Carries two identifiers that are easy to mix up: VersaAgentUUID under "uuid" and ZDXAgentUUID
// under "agent_id".
std::string SpedraAgentMetrics::MarshalJSON() const {
  return ObjectWriter()
      .Int("ts", TS)
      .String("os", OS)
      .String("version", Version)
      .String("cache_type", CacheType)
      .String("org_id", OrgID)
      .Int("bandwidth_saved", BandwidthSaved)
      .Int("time_saved", TimeSaved)
      .String("uuid", VersaAgentUUID)
      .String("agent_id", ZDXAgentUUID)
      .String("env", Environment)
      .Finish();
}

// Here "env" comes before the two identifiers, whereas the agent metrics record writes it last;
// the initializer in the builder follows the same order.
std::string SpedraConnectedEditors::MarshalJSON() const {
  return ObjectWriter()
      .Int("ts", TS)
      .String("os", OS)
      .String("version", Version)
      .String("cache_type", CacheType)
      .String("org_id", OrgID)
      .String("env", Environment)
      .String("uuid", VersaAgentUUID)
      .String("agent_id", ZDXAgentUUID)
      .Int("num_editors", NumEditors)
      .Finish();
}

std::string SpedraCacheMetrics::MarshalJSON() const {
  return ObjectWriter()
      .Int("ts", TS)
      .String("os", OS)
      .String("version", Version)
      .Strings("cache_types", CacheTypes)
      .String("org_id", OrgID)
      .String("env", Environment)
      .String("agent_id", ZDXAgentUUID)
      .Int("versa_hits", VersaHits)
      .Int("versa_misses", VersaMisses)
      .Int("pxmv2_hits", Pxmv2Hits)
      .Int("pxmv2_misses", Pxmv2Misses)
      .Finish();
}

// The record is filled by position, so the values must follow the field order in the header and
// not the parameter order: `version` comes in near the end but goes second. Two swapped strings
// would still compile and end up under each other's keys.
Payload NewSpedraInstallerDownloaded(std::string_view os, std::string_view download_location, std::string_view org_id,
                                     std::string_view user_id, std::string_view environment, std::string_view version,
                                     Milliseconds ts) {
  SpedraInstallerDownloaded r{ts,
                              std::string(version),
                              std::string(os),
                              std::string(download_location),
                              std::string(org_id),
                              std::string(user_id),
                              std::string(environment)};
  return Made("installerDownloaded", r.MarshalJSON());
}

// `launched` and `uninstalled` are neighbours of the same type, in the parameters as in the
// record, so a swap would go unnoticed by the type system.
Payload NewSpedraInstallerStatus(std::string_view os, bool launched, bool uninstalled, std::string_view environment,
                                 std::string_view version, Milliseconds ts) {
  SpedraInstallerStatus r{ts, std::string(version), std::string(os), launched, uninstalled, std::string(environment)};
  return Made("installerStatus", r.MarshalJSON());
}

// The installer builders take the OS from the caller, while the agent builders fill in kAgentOS.
// The list is taken by value and moved, and an unset one stays distinct from an empty one: null
// against [].
Payload NewSpedraInstallerCompletion(std::string_view os, StringList cache_types, bool completed,
                                     std::string_view error_type, std::string_view environment,
                                     std::string_view version, Milliseconds ts) {
  SpedraInstallerCompletion r{ts,        std::string(version),    std::string(os),         std::move(cache_types),
                              completed, std::string(error_type), std::string(environment)};
  return Made("installerCompletion", r.MarshalJSON());
}

// `zdx_agent_uuid` is one of the last parameters but the third field, right after the OS.
Payload NewSpedraAgentStatus(StringList cache_types, std::string_view status, std::string_view org_id,
                             std::string_view environment, std::string_view version, std::string_view zdx_agent_uuid,
                             bool no_auto_updates, Milliseconds ts) {
  SpedraAgentStatus r{ts,
                      std::string(kAgentOS),
                      std::string(zdx_agent_uuid),
                      no_auto_updates,
                      std::string(version),
                      std::move(cache_types),
                      std::string(status),
                      std::string(org_id),
                      std::string(environment)};
  return Made("agentStatus", r.MarshalJSON());
}

// Takes a single cache type, unlike the status and cache metrics events, which take a list.
// `bandwidth_saved` and `time_saved` are both int64_t and must stay in this order.
Payload NewSpedraAgentMetrics(std::string_view cache_type, std::string_view org_id, int64_t bandwidth_saved,
                              int64_t time_saved, std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                              std::string_view environment, std::string_view version, Milliseconds ts) {
  SpedraAgentMetrics r{ts,
                       std::string(kAgentOS),
                       std::string(version),
                       std::string(cache_type),
                       std::string(org_id),
                       bandwidth_saved,
                       time_saved,
                       std::string(versa_agent_uuid),
                       std::string(zdx_agent_uuid),
                       std::string(environment)};
  return Made("agentMetrics", r.MarshalJSON());
}

// The event name is "numEditors", which does not follow the record's type name.
Payload NewSpedraConnectedEditors(std::string_view cache_type, std::string_view org_id, int64_t num_editors,
                                  std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                                  std::string_view environment, std::string_view version, Milliseconds ts) {
  SpedraConnectedEditors r{ts,
                           std::string(kAgentOS),
                           std::string(version),
                           std::string(cache_type),
                           std::string(org_id),
                           std::string(environment),
                           std::string(versa_agent_uuid),
                           std::string(zdx_agent_uuid),
                           num_editors};
  return Made("numEditors", r.MarshalJSON());
}

// `version` and `environment` are adjacent here, but the record puts the version before the cache
// types and the environment after the org. The four counters keep the same order in the
// parameters, the record and the JSON: hits before misses, versa before pxmv2.
Payload NewSpedraCacheMetrics(StringList cache_types, std::string_view org_id, std::string_view version,
                              std::string_view environment, std::string_view zdx_agent_uuid, int64_t versa_hits,
                              int64_t versa_misses, int64_t pxmv2_hits, int64_t pxmv2_misses, Milliseconds ts) {
  SpedraCacheMetrics r{ts,
                       std::string(kAgentOS),
                       std::string(version),
                       std::move(cache_types),
                       std::string(org_id),
                       std::string(environment),
                       std::string(zdx_agent_uuid),
                       versa_hits,
                       versa_misses,
                       pxmv2_hits,
                       pxmv2_misses};
  return Made("cacheMetrics", r.MarshalJSON());
}

}  // namespace spedra::zdxcli
