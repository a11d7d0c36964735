// zdxcli: the client of the analytics ingestion service.
//
// The analytics senders: one usage event per call, posted as a batch to
// the analytics ingestion service.
//
// The senders check neither the opt-in setting nor the environment switch;
// each caller decides whether to send, finds the local address towards
// BaseURL()'s host and passes it in. A sender builds the payload, turns it
// into the event's generic "msg" object, wraps it in a batch whose common
// block carries the environment, the organisation and the version, and
// sends it once: no retry, no queue. In the "unittest" environment (any
// case) nothing is sent and the error reads "UNIT TEST OUTPUT:\n" and the
// batch's one-object JSON.
//
// Every send builds its own HTTP client (proxies from the environment, no
// compression asked for, 5 s for the connection and the answer's
// headers), so senders may run on any thread at once and keep nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zdxcli/events.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace spedra::zdxcli {

// The built-in base URL of the analytics ingestion service: a placeholder
// under the reserved ".invalid" domain, so that no default reaches a real
// host.
inline constexpr std::string_view kDefaultBaseURL = "https://analytics.orvane-spedra.invalid/";
// In test builds only, this variable, when set and not empty, replaces the
// built-in base URL, so that tests reach a fake on loopback.
inline constexpr const char* kTestBaseURLEnv = "ORVANE_SPEDRA_TEST_ZDX_URL";
// The time a send may take to connect and get the answer's headers.
inline constexpr mtime::Duration kSendTimeout = mtime::Duration(5'000'000'000);

// The base URL the senders post to.
std::string BaseURL();

// True only when SPEDRA_ZDX_DISABLE is set to one of 1, t, T, TRUE, true,
// True.
bool IsEnvZDXDisable();

// Posts one batch to `base_url` + "v1/events".
merrors::Status SendToZDX(const ZdxEventBatch& batch, std::string_view base_url);

merrors::Status PostAgentStatus(StringList cache_types, std::string_view status, std::string_view org_id,
                                std::string_view environment, std::string_view version, std::string_view ip_address,
                                std::string_view zdx_agent_uuid, bool no_auto_updates);
merrors::Status PostAgentMetrics(std::string_view cache_type, std::string_view org_id, int64_t bandwidth_saved,
                                 int64_t time_saved, std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                                 std::string_view environment, std::string_view version, std::string_view ip_address);
merrors::Status PostAgentNumEditors(std::string_view cache_type, std::string_view org_id, int64_t num_editors,
                                    std::string_view versa_agent_uuid, std::string_view zdx_agent_uuid,
                                    std::string_view environment, std::string_view version,
                                    std::string_view ip_address);
merrors::Status PostAgentCacheMetrics(StringList cache_types, std::string_view org_id, std::string_view version,
                                      std::string_view environment, std::string_view zdx_agent_uuid, int64_t versa_hits,
                                      int64_t versa_misses, int64_t pxmv2_hits, int64_t pxmv2_misses,
                                      std::string_view ip_address);

// What every sender does with its payload (exposed for the tests and for
// callers that build their own payload).
merrors::Status SendAgentEvent(const Payload& payload, std::string_view environment, std::string_view org_id,
                               std::string_view version, std::string_view ip_address);

// The batch a sender makes of a payload.
merrors::Result<ZdxEventBatch> BatchOf(const Payload& payload, std::string_view environment, std::string_view org_id,
                                       std::string_view version, std::string_view ip_address);
// The same for an event whose message is already a JSON value.
ZdxEventBatch BatchOf(std::string_view event_name, nlohmann::json msg, std::string_view environment,
                      std::string_view org_id, std::string_view version, std::string_view ip_address);

}  // namespace spedra::zdxcli
