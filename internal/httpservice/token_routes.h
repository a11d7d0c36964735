// TokenRoutes: the test-build token routes, for test clients of the
// Protobuf service. GET /api/agent-jwt signs a 7-day agent token for a
// local account (HTTP Basic against "accounts.cfg" in the persist
// directory); GET /api/v1/projects/:project_id/get_token signs a one-day
// protected bearer token for a caller whose Bearer token the pipeline's
// identity check accepted. Both tokens are signed with the agent's local
// key. The routes exist on the https front end of test builds whose
// account file holds at least one account.
//
// Thread safety: the handlers may run on any number of request threads at
// once; the group is fixed after construction.
#pragma once

#include <memory>
#include <optional>

#include "internal/auth/keys.h"
#include "internal/httpservice/caller_identity.h"
#include "internal/httpservice/request_state.h"
#include "internal/httpservice/service_config.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"

namespace spedra::httpservice {

class TokenRoutes {
 public:
  // In a test build, reads the local accounts (a missing file gives none;
  // another failure is logged and leaves none).
  TokenRoutes(const Config& cfg, mlog::Logger logger, std::shared_ptr<const CallerIdentity> identity);

  // Whether there are local accounts to serve.
  bool HasAccounts() const { return localAccounts_ && !localAccounts_->empty(); }

  void routeAgentJWT(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeGetToken(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

 private:
  const mlog::Logger logger_;
  const std::shared_ptr<const CallerIdentity> identity_;
  const auth::PrivateKey localJWTPrivateKey_;
  std::optional<localaccounts::Accounts> localAccounts_;  // set at construction
};

}  // namespace spedra::httpservice
