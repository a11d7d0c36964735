/*
 * Turns one agent event into a batch and posts it to the analytics service. Each PostAgent
 * function only builds its payload and hands it to SendAgentEvent, which makes the batch, encodes
 * it once as a check, and then either returns that text as an error in the unit test environment
 * or calls SendToZDX with BaseURL. The client is created for the call and dropped after it, so no
 * state is shared between sends.
 */
#include "internal/zdxcli/senders.h"

#include <stdlib.h>

#include "internal/zdxcli/rest_client.h"
#include "pkg/mhttp/client.h"
#include "pkg/mtext/ascii.h"
#include "product.h"

namespace spedra::zdxcli {

std::string BaseURL() {
  // The variable is not even looked up outside a test build, so setting it there has no effect.
  if (TestBuild()) {
    const char* url = std::getenv(kTestBaseURLEnv);
    if (url != nullptr && *url != '\0') return url;
  }
  return std::string(kDefaultBaseURL);
}

// Accepts the same texts as the true side of ParseBool, but has no third outcome: an unknown text
// such as "yes" counts as not disabled.
bool IsEnvZDXDisable() {
  const char* v = std::getenv("SPEDRA_ZDX_DISABLE");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

merrors::Status SendToZDX(const ZdxEventBatch& batch, std::string_view base_url) {
  mhttp::ClientConfig cfg;
  cfg.Attempts = 1;
  cfg.Timeout = kSendTimeout;
  // The duration counts nanoseconds, so this is 30 s.
  cfg.KeepAlive = mtime::Duration(30'000'000'000);
  ZdxRestClient client;
  client.HTTPClient = mhttp::NewClient(mhttp::Context(), cfg);
  client.URL = std::string(base_url);
  return client.PostEvents(batch);
}

merrors::Result<ZdxEventBatch> BatchOf(const Payload& payload, std::string_view environment, std::string_view org_id,
                                       std::string_view version, std::string_view ip_address) {
  if (payload.Error) return merrors::Fail(*payload.Error);
  nlohmann::json msg;
  try {
    // Reading the record into a generic object sorts its keys by name, so the message leaves in
    // another field order than payload.JSON has. Integers stay integers, which keeps large
    // counters exact.
    msg = nlohmann::json::parse(payload.JSON);
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("json.Unmarshal error: {}", e.what());
  }
  return BatchOf(payload.EventName, std::move(msg), environment, org_id, version, ip_address);
}

// Fills just three of the common fields and leaves the others at their defaults. The address goes
// into the batch and not into the common block, because PostEvents sends it as a header.
ZdxEventBatch BatchOf(std::string_view event_name, nlohmann::json msg, std::string_view environment,
                      std::string_view org_id, std::string_view version, std::string_view ip_address) {
  ZdxEvent event;
  event.Msg = std::move(msg);
  event.Type = ZdxEventType{std::string(kEventNamespace), std::string(event_name), std::string(kEventVersion)};
  ZdxEventBatch batch;
  ZdxEventCommonFields common;
  common.Environment = std::string(environment);
  common.OrganizationID = std::string(org_id);
  common.SdkVersion = std::string(version);
  batch.Common = std::move(common);
  batch.Events.push_back(std::move(event));
  batch.RemoteIP = std::string(ip_address);
  return batch;
}

merrors::Status SendAgentEvent(const Payload& payload, std::string_view environment, std::string_view org_id,
                               std::string_view version, std::string_view ip_address) {
  auto batch = BatchOf(payload, environment, org_id, version, ip_address);
  if (!batch) return merrors::Fail(batch.error());
  // Encoded before the environment is looked at, so a batch that cannot be encoded fails the same
  // way in each environment. The text itself is used for the unit test output alone; PostEvents
  // writes its own line form.
  auto whole = batch->MarshalJSON();
  if (!whole) return merrors::Fail(whole.error());
  // Only the comparison is lower-cased; the batch keeps the environment as the caller wrote it.
  if (mtext::ToLowerASCII(environment) == "unittest") return merrors::Failf("UNIT TEST OUTPUT:\n{}", *whole);
  return SendToZDX(*batch, BaseURL());
}

// The environment, organisation and version are passed on twice: once into the event's own record
// and once into the batch's common block.
merrors::Status PostAgentStatus(StringList cache_types, std::string_view status, std::string_view org_id,
                                std::string_view environment, std::string_view version, std::string_view ip_address,
                                std::string_view zdx_agent_uuid, bool no_auto_updates) {
  return SendAgentEvent(NewSpedraAgentStatus(std::move(cache_types), status, org_id, environment, version,
                                             zdx_agent_uuid, no_auto_updates),
                        environment, org_id, version, ip_address);
}

merrors::Status PostAgentMetrics(std::string_view cache_type, std::string_view org_id, int64_t bandwidth_saved,
                                 int64_t time_saved, std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                                 std::string_view environment, std::string_view version, std::string_view ip_address) {
  return SendAgentEvent(NewSpedraAgentMetrics(cache_type, org_id, bandwidth_saved, time_saved, versa_agent_uuid,
                                              zdx_agent_uuid, environment, version),
                        environment, org_id, version, ip_address);
}

// The two identifiers are both plain string views, so a swap would compile. The versa one ends up
// as "uuid" in the record and the zdx one as "agent_id".
merrors::Status PostAgentNumEditors(std::string_view cache_type, std::string_view org_id, int64_t num_editors,
                                    std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                                    std::string_view environment, std::string_view version,
                                    std::string_view ip_address) {
  return SendAgentEvent(NewSpedraConnectedEditors(cache_type, org_id, num_editors, versa_agent_uuid, zdx_agent_uuid,
                                                  environment, version),
                        environment, org_id, version, ip_address);
}

// Here version comes before environment, the reverse of the other senders, and the constructor
// follows the same order. Both are string views, so the compiler will not notice a mix-up.
merrors::Status PostAgentCacheMetrics(StringList cache_types, std::string_view org_id, std::string_view version,
                                      std::string_view environment, std::string_view zdx_agent_uuid, int64_t versa_hits,
                                      int64_t versa_misses, int64_t pxmv2_hits, int64_t pxmv2_misses,
                                      std::string_view ip_address) {
  return SendAgentEvent(NewSpedraCacheMetrics(std::move(cache_types), org_id, version, environment, zdx_agent_uuid,
                                              versa_hits, versa_misses, pxmv2_hits, pxmv2_misses),
                        environment, org_id, version, ip_address);
}

}  // namespace spedra::zdxcli
