/*
 * Resolves who sent a request by handing it, with the current public key, the current
 * configuration and an HTTP client, to parseReqAuthInfo_.
 */
#include "internal/httpservice/caller_identity.h"

#include <memory>
#include <utility>

namespace spedra::httpservice {

// An empty key function is replaced by one returning a default key, since calling an empty
// std::function throws.
CallerIdentity::CallerIdentity(std::function<auth::PublicKey()> jwt_public_key, config::RunningConfigPtr agent_cfg,
                               mhttp::ClientPtr client)
    : jwtPublicKey_(jwt_public_key ? std::move(jwt_public_key) : [] { return auth::PublicKey(); }),
      agentCfg_(std::move(agent_cfg)),
      client_(std::move(client)) {}

auth::ReqAuthResult CallerIdentity::Resolve(const mhttp::Request& r, const mhttp::Context& context) const {
  // Loaded per call; the shared_ptr keeps this configuration alive while it is used.
  std::shared_ptr<const config::Config> cfg = agentCfg_->Load();
  return parseReqAuthInfo_(r, context, jwtPublicKey_(), *cfg, client_.get());
}

}  // namespace spedra::httpservice
