// Registration: turns an invite token into an agent identity.
//
//   auto cfg2 = register_::Handle(*cfg, "versa:<invite>", instrm, 3, 10);
//
// Handle registers the agent with the upstream product service, fills the
// identity into a copy of the given record (the caller's record is never
// changed) and then polls configuration and certificate, saving the copy
// after every answer, until the certificate has arrived or the attempts
// are spent. It fails only for an unknown registration type or a failed
// register request; later failures are logged and the copy is returned.
//
// The namespace carries a trailing underscore: "register" is a C++ keyword.
//
// Thread safety: Handle runs entirely in the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/merrors/error.h"

namespace spedra::register_ {

// The register endpoint's answer.
struct RegistrationResponse {
  std::string UUID;       // "uuid"
  std::string AgentName;  // "agent_name"
  std::string OrgID;      // "org_id"
  std::string OrgToken;   // "org_token"
};

// A registration function: record, token, instrumentation, attempts,
// seconds between attempts.
using Func = std::function<merrors::Result<config::ConfigPtr>(const config::Config& cfg, const std::string& token,
                                                              const std::shared_ptr<i15n::I15N>& instrm, int attempts,
                                                              int seconds_between_attempts)>;

merrors::Result<config::ConfigPtr> Handle(const config::Config& cfg, const std::string& token,
                                          const std::shared_ptr<i15n::I15N>& instrm, int attempts,
                                          int seconds_between_attempts);

}  // namespace spedra::register_
