// UsersUploader: tells the product service which callers the agent served.
//
// The HTTP front end calls RecordAuthInfo for every request it serves,
// before routing, with the peer's address, the "X-Forwarded-For" header
// and the identity behind the request's token. The uploader keeps the
// latest sighting of each distinct caller (same host, whatever the port,
// same forwarded-for value, organisation, project and user) and, at each
// Run, posts them, earliest first, as one JSON array to
// /api/v1/orgs/<OrgID>/spedras/<AgentID>/users. A failed upload puts the
// sightings back (a newer sighting of the same caller wins); a 401 answer
// also starts one configuration update. Once a day, when the user has
// opted in, Run also sends the analytics event "numEditors" with the
// number of distinct callers since the previous one.
//
// Both maps are keyed by what callers send, so both are bounded: a
// caller that would make either one grow past its limit is not kept, and
// counted (usersuploader sightings_dropped, editors_dropped). Texts longer
// than kMaxSightingText are cut before they are keyed and stored.
//
// The agent runs it as the worker "users uploader" under a fuzzy repeater
// (about 60 s, then MetricReportInterval). A stopping signal ends Run at
// once, even in the middle of an upload; the pass then ends on its own
// and keeps its sightings as it would have.
//
// Thread safety: RecordAuthInfo is called from any number of request
// threads at once; it takes one lock for a few map operations and never
// waits for the network. Run is called by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "herdly/worker.h"
#include "internal/auth/auth.h"
#include "internal/config/running.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mhttp/client.h"
#include "pkg/mtime/time.h"

namespace spedra::usersuploader {

// Distinct callers kept between two uploads.
inline constexpr size_t kMaxSightings = 10000;
// Distinct callers counted between two analytics events.
inline constexpr size_t kMaxEditors = 100000;
// The longest address, forwarded-for value or identity kept, in bytes.
inline constexpr size_t kMaxSightingText = 2048;

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;
  // The product service's client; its default context carries the base
  // URL and the per-attempt header function that supplies Authorization.
  mhttp::ClientPtr ServiceClient;
  // Starts a configuration update (the configuration updater's Update).
  std::function<bool()> UpdateConfig;
  config::RunningConfigPtr AgentCfg;

  // Seams for tests; the agent leaves them as they are.
  std::function<mtime::Time()> Now = mtime::Now;
  size_t MaxSightings = kMaxSightings;
  size_t MaxEditors = kMaxEditors;
};

class UsersUploader : public herdly::Worker {
 public:
  // Records one request's caller; never fails.
  virtual void RecordAuthInfo(std::string_view remote_addr, std::string_view x_forwarded_for,
                              const auth::Info& info) = 0;
};

std::shared_ptr<UsersUploader> NewStandardUsersUploader(Config cfg);

// One caller, as uploaded.
struct UserSighting {
  std::string RemoteAddr;     // "remote_addr", left out when empty
  std::string XForwardedFor;  // "x_forwarded_for", left out when empty
  std::string OrgID;          // "org_id", left out when empty
  std::string ProjectID;      // "project_id", left out when empty
  std::string UserID;         // "user_id", left out when empty
  mtime::Time Seen;           // "seen", RFC 3339 with nanoseconds, local offset
};

using UserSightings = std::vector<UserSighting>;

// The upload body: a JSON array of the sightings in the given order.
std::string EncodeSightings(const UserSightings& sightings);

// 16 raw bytes: the 128-bit FNV-1 digest of the host (without port), the
// forwarded-for value, the organisation, project and user, each followed
// by a zero byte.
using SightingKey = std::array<uint8_t, 16>;
SightingKey KeyOf(std::string_view host, std::string_view x_forwarded_for, std::string_view org_id,
                  std::string_view project_id, std::string_view user_id);

}  // namespace spedra::usersuploader
