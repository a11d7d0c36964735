// Where the agent's token keys come from: the public key that verifies
// tokens of the maker's service (ResolveJWTPublicKey) and the key pair with
// which the agent signs tokens of its own (ResolveLocalJWTKeys).
//
// Safe from any thread; the configuration is only read.
#pragma once

#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "pkg/merrors/error.h"

namespace spedra::auth {

// From JWTPublicKeyFile (a ".pem" certificate, or a file of base64 text)
// or JWTPublicKey; none when neither is set.
merrors::Result<PublicKey> ResolveJWTPublicKey(const config::Config& cfg);

struct LocalJWTKeys {
  PublicKey public_key;    // may be null
  PrivateKey private_key;  // may be null
  std::optional<merrors::Error> err;
};
// ":https:" uses the agent's TLS key; otherwise the two configured files,
// paths relative to the persist directory. Both loads are tried; the
// first failure is reported.
LocalJWTKeys ResolveLocalJWTKeys(const config::Config& cfg);

}  // namespace spedra::auth
