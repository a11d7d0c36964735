// A small JSON Web Token layer (compact JWS) over OpenSSL.
//
// Verification takes the algorithm from the token's header, but the key
// decides what may pass: an RSA key verifies RS256/384/512 and
// PS256/384/512, an ECDSA key only ES256/384/512 on its own curve (P-256,
// P-384, P-521; signatures are raw r||s). HMAC, "none" and anything else
// never pass, and neither does any token when there is no key. Time
// claims are not examined here.
//
// Signing makes RS256 tokens with RSA keys and ES256 tokens with P-256
// keys.
//
// Pure functions over immutable keys: safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "internal/auth/keys.h"
#include "pkg/merrors/error.h"

namespace spedra::auth {

// The verified claims (a JSON object) of a compact token.
merrors::Result<nlohmann::json> VerifyJWT(std::string_view token, const EVP_PKEY* key);

// A compact token over `claims_json` (the payload text as given), with the
// header {"alg":...,"typ":"JWT"} that fits the key.
merrors::Result<std::string> SignJWT(std::string_view claims_json, const EVP_PKEY* key);

}  // namespace spedra::auth
