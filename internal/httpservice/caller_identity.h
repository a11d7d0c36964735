// CallerIdentity: who sent a request, as the request pipeline and the
// routes that need a valid identity ask it. The pipeline resolves every
// request once and keeps the outcome in the request's context; a route
// asking again with that context gets the same answer without a second
// validation.
//
//   auth::ReqAuthResult who = identity.Resolve(r, st.context);
//   st.context = who.context;
//
// Thread safety: Resolve may be called from any number of request threads
// at once; the key callback and the client are the agent's, safe for that.
#pragma once

#include <functional>

#include "internal/auth/auth.h"
#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/message.h"

namespace spedra::httpservice {

// The identity check of a request: parses once, later calls give the
// result kept in the context.
using ParseReqAuthInfoFunc =
    std::function<auth::ReqAuthResult(const mhttp::Request& request, const mhttp::Context& context,
                                      const auth::PublicKey& key, const config::Config& cfg, mhttp::Client* client)>;

class CallerIdentity {
 public:
  // `jwt_public_key` gives the current key for token verification (unset:
  // none); `client` validates bearer tokens.
  CallerIdentity(std::function<auth::PublicKey()> jwt_public_key, config::RunningConfigPtr agent_cfg,
                 mhttp::ClientPtr client);

  // The caller of `r` and the context to keep for the rest of the request.
  auth::ReqAuthResult Resolve(const mhttp::Request& r, const mhttp::Context& context) const;

 private:
  friend class StandardTestPeer;

  const std::function<auth::PublicKey()> jwtPublicKey_;
  const config::RunningConfigPtr agentCfg_;
  const mhttp::ClientPtr client_;
  // Set before serving; tests stand in for it.
  ParseReqAuthInfoFunc parseReqAuthInfo_ = auth::ParseReqAuthInfo;
};

}  // namespace spedra::httpservice
