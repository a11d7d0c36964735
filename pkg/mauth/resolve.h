// Resolve: the credential text a Protobuf client sends in its auth request,
// from the `--user` and `--agent-jwt` options and a typed password.
//
//   auto auth = mauth::Resolve(user, agent_jwt, prompt, client);
//   if (!auth) return errexit(auth.error());
//   cfg.Auth = *auth;
//
// The forms of `login`:
//   ""                  no credential (agent-JWT route only with an endpoint)
//   "name"              "basic:name:password", or "jwt:" + the token the
//                       agent-JWT endpoint hands out for name and password
//   "env/login/project/url"
//                       a password login at the environment's core
//                       authentication service: "Bearer " + its access
//                       token, or, with a project, the project token the
//                       product service (or the agent at url) exchanges it for
// The password is asked at most once, and only after the request that needs
// it has been prepared (a malformed endpoint or environment fails first).
//
// Every exchange is bounded by kRequestTimeout, so a stalled service cannot
// hold a command for ever. The password never appears in an error text.
//
// Thread safety: Resolve keeps no state; it may run on several threads at
// once when the prompt and the client allow it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"

namespace spedra::mauth {

// Asks for a password (`twice`: with a confirmation) and returns it.
using PasswordPrompt = std::function<merrors::Result<std::string>(bool twice)>;

// How long one exchange (answer and body) may take.
inline constexpr std::chrono::seconds kRequestTimeout{60};
// The most of an answer body that is read.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// Where an environment's password login and project-token requests go.
struct Endpoints {
  std::string login_url;    // full URL of the login request
  std::string service_url;  // base of the project-token request, no trailing "/"
};

// The endpoints of an environment ("production", "staging", "development",
// already in lower case); none for a name it does not know.
using EndpointsFunc = std::function<std::optional<Endpoints>(std::string_view env)>;

// See above. An absent prompt answers the empty text; an absent client is
// a standard one bounded by kRequestTimeout; `environments` names the
// endpoints of the env form's environments. On an error the text is empty.
merrors::Result<std::string> Resolve(std::string_view login, std::string_view jwt_endpoint,
                                     const PasswordPrompt& prompt, mhttp::ClientPtr client,
                                     const EndpointsFunc& environments);

}  // namespace spedra::mauth
