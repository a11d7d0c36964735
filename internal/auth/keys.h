// Key handling for tokens: the public and private keys (RSA or ECDSA) that
// verify and sign JSON Web Tokens, and the loaders that read them from PEM
// files and from base64 text.
//
// Keys are OpenSSL EVP_PKEY objects held by shared_ptr; they are not
// changed after loading, so one key may be used by any number of threads.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::auth {

using PublicKey = std::shared_ptr<EVP_PKEY>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

enum class KeyKind { kNone, kRSA, kEC, kOther };
KeyKind KindOf(const EVP_PKEY* key);
// The name of a key's type in error texts ("*rsa.PublicKey",
// "*ecdsa.PrivateKey", "<nil>").
std::string KeyTypeName(const EVP_PKEY* key);

// Standard base64 (with padding) of the DER form of a PKCS#1 RSA public
// key; carriage returns and line feeds inside are ignored.
merrors::Result<PublicKey> parsePublicKeyText(std::string_view key);

// The first PEM block of the file as a PKCS#1 RSA private key, else as a
// SEC 1 EC private key.
merrors::Result<PrivateKey> LoadKeyPEM(const std::string& path);

// The public key of the first PEM block of the file, an X.509
// certificate. The certificate itself is not verified.
merrors::Result<PublicKey> LoadCertPEMPublicKey(const std::string& path);

// The public half of a private key.
merrors::Result<PublicKey> PublicOf(const PrivateKey& key);

}  // namespace spedra::auth
