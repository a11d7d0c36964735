/*
 * Verifies and signs compact JSON Web Tokens with OpenSSL. VerifyJWT splits and decodes the token,
 * lets LookupAlg map the header's algorithm to fixed parameters, checks that the key fits them,
 * and hands out the claims only after VerifySignature succeeds. SignJWT takes the opposite path,
 * choosing the algorithm from the key. JWT carries ECDSA signatures as two fixed-width numbers
 * while OpenSSL uses DER, so RawToDER and DERToRaw convert between them. Failing OpenSSL calls are
 * followed by clearing its per-thread error queue, so stale entries don't confuse later callers.
 */
#include "internal/auth/jwt.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <memory>

#include <fmt/format.h>

#include "pkg/mbase64/base64.h"

namespace spedra::auth {
namespace {

// What one algorithm name demands of digest, padding and key. The last two fields matter only for
// the EC family and are null and 0 for RSA.
struct Alg {
  enum Family { kRSA, kPSS, kEC } family;
  const EVP_MD* (*md)();
  const char* curve;   // ES: the group name the key must have
  size_t field_bytes;  // ES: bytes of r and of s
};

// The complete list of accepted algorithms, matched exactly and with case. "none" and the HMAC
// names are absent, so a token naming them is refused before any key is used; adding a name here
// makes VerifyJWT accept it.
std::optional<Alg> LookupAlg(std::string_view name) {
  if (name == "RS256") return Alg{Alg::kRSA, EVP_sha256, nullptr, 0};
  if (name == "RS384") return Alg{Alg::kRSA, EVP_sha384, nullptr, 0};
  if (name == "RS512") return Alg{Alg::kRSA, EVP_sha512, nullptr, 0};
  if (name == "PS256") return Alg{Alg::kPSS, EVP_sha256, nullptr, 0};
  if (name == "PS384") return Alg{Alg::kPSS, EVP_sha384, nullptr, 0};
  if (name == "PS512") return Alg{Alg::kPSS, EVP_sha512, nullptr, 0};
  if (name == "ES256") return Alg{Alg::kEC, EVP_sha256, "prime256v1", 32};
  if (name == "ES384") return Alg{Alg::kEC, EVP_sha384, "secp384r1", 48};
  // 521 bits need 66 bytes, since 65 bytes hold only 520; a raw signature is therefore 132 bytes.
  if (name == "ES512") return Alg{Alg::kEC, EVP_sha512, "secp521r1", 66};
  return std::nullopt;
}

// Gives "" when the key has no readable group name, which equals no curve in the table and so
// fails the comparison.
std::string CurveOf(const EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  return std::string(name, len);
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Raw r||s to the DER form OpenSSL verifies.
std::optional<std::string> RawToDER(std::string_view raw, size_t field) {
  // The length must be exact, for instance 64 bytes for ES256, because the split between r and s
  // is found by position alone.
  if (raw.size() != 2 * field) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(field), nullptr);
  BIGNUM* s = BN_bin2bn(p + field, static_cast<int>(field), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The free functions accept null, so one branch covers whichever allocation failed.
  if (sig == nullptr || r == nullptr || s == nullptr) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // The signature object owns r and s from here on; freeing them separately would free them twice.
  ECDSA_SIG_set0(sig, r, s);
  // A null output pointer makes OpenSSL allocate the buffer, which is why it is released with
  // OPENSSL_free after copying.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The reverse of RawToDER, used after signing. DER drops leading zero bytes, so a 31-byte r has to
// be padded on the left to 32 for ES256; a number too large for the field gives nullopt.
std::optional<std::string> DERToRaw(std::string_view der, size_t field) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig, so they must be used before it is freed and not be freed
  // themselves.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(2 * field, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = BN_bn2binpad(r, o, static_cast<int>(field)) > 0 && BN_bn2binpad(s, o + field, static_cast<int>(field)) > 0;
  ECDSA_SIG_free(sig);
  if (!ok) return std::nullopt;
  return out;
}

bool VerifySignature(const Alg& alg, const EVP_PKEY* key, std::string_view signed_part, std::string_view sig) {
  // Declared outside the branch because sig becomes a view into it and is read again at the end.
  std::string der_sig;
  if (alg.family == Alg::kEC) {
    auto der = RawToDER(sig, alg.field_bytes);
    if (!der) return false;
    der_sig = std::move(*der);
    sig = der_sig;
  }
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Owned by the digest context, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, const_cast<EVP_PKEY*>(key)) != 1) {
    ERR_clear_error();
    return false;
  }
  if (alg.family == Alg::kRSA) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  } else if (alg.family == Alg::kPSS) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // Takes the salt length from the signature itself, so tokens from signers with other salt
    // lengths verify too.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
  ERR_clear_error();
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as valid.
  return rc == 1;
}

}  // namespace

// Returns the claims of a token whose signature fits the key, or an error naming the first step
// that failed. A null key is allowed and gives an error. Expiry is not looked at; that is left to
// the caller.
merrors::Result<nlohmann::json> VerifyJWT(std::string_view token, const EVP_PKEY* key) {
  size_t dot1 = token.find('.');
  // Exactly two dots are required. Without a first dot the search is skipped, since npos + 1 would
  // wrap to 0 and start over.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return merrors::Failf("token is malformed: token contains an invalid number of segments");
  }
  auto header_bytes = mbase64::RawURLDecode(token.substr(0, dot1));
  if (!header_bytes)
    return merrors::Failf("token is malformed: could not base64 decode header: {}", header_bytes.error().Message());
  // With exceptions turned off, bad JSON comes back as a discarded value, hence the check that
  // follows.
  nlohmann::json header = nlohmann::json::parse(*header_bytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) {
    return merrors::Failf("token is malformed: could not JSON decode header");
  }
  auto payload = mbase64::RawURLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload)
    return merrors::Failf("token is malformed: could not base64 decode claim: {}", payload.error().Message());
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return merrors::Failf("token is malformed: could not JSON decode claim");
  }
  auto sig = mbase64::RawURLDecode(token.substr(dot2 + 1));
  if (!sig) return merrors::Failf("token is malformed: could not base64 decode signature: {}", sig.error().Message());

  std::string alg_name = header.contains("alg") && header["alg"].is_string() ? header["alg"].get<std::string>() : "";
  auto alg = LookupAlg(alg_name);
  if (!alg)
    return merrors::Failf("token is unverifiable: signing method {} is invalid",
                          alg_name.empty() ? "(none)" : alg_name);
  if (key == nullptr) return merrors::Failf("token is unverifiable: no verification key");
  const KeyKind kind = KindOf(key);
  // The header must not choose how a key is used: an RSA key serves the RS and PS names, while an
  // ES name needs an EC key on its own curve. ES384 with a P-256 key is refused here.
  const bool fits = (alg->family == Alg::kEC && kind == KeyKind::kEC && CurveOf(key) == alg->curve) ||
                    (alg->family != Alg::kEC && kind == KeyKind::kRSA);
  if (!fits) return merrors::Failf("token signature is invalid: key is of invalid type");
  // The signature covers the encoded header and payload as received, with the dot between them, so
  // the original text is passed and not a re-encoding.
  if (!VerifySignature(*alg, key, token.substr(0, dot2), *sig)) {
    return merrors::Failf("token signature is invalid: {}",
                          alg->family == Alg::kEC ? "ECDSA verification failure" : "crypto/rsa: verification error");
  }
  return claims;
}

// Signs the claims text byte for byte without parsing it, so the caller must supply a valid JSON
// object. RSA keys give RS256 and P-256 keys ES256; others are refused.
merrors::Result<std::string> SignJWT(std::string_view claims_json, const EVP_PKEY* key) {
  const KeyKind kind = KindOf(key);
  const char* alg_name = nullptr;
  if (kind == KeyKind::kRSA) {
    alg_name = "RS256";
  } else if (kind == KeyKind::kEC) {
    if (CurveOf(key) != "prime256v1") return merrors::Failf("ecdsa: the key's curve does not fit ES256");
    alg_name = "ES256";
  } else {
    return merrors::Failf("key is of invalid type");
  }
  const auto alg = *LookupAlg(alg_name);
  std::string signing_input = mbase64::RawURLEncode(fmt::format("{{\"alg\":\"{}\",\"typ\":\"JWT\"}}", alg_name)) + "." +
                              mbase64::RawURLEncode(claims_json);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, alg.md(), nullptr, const_cast<EVP_PKEY*>(key)) != 1) {
    ERR_clear_error();
    return merrors::Failf("signing failed");
  }
  if (kind == KeyKind::kRSA) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(signing_input.data());
  // The first call only asks for the buffer size. For ECDSA that is an upper limit and the real
  // DER may be shorter, so the string is cut to the written length before DERToRaw reads it.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, signing_input.size()) != 1) {
    ERR_clear_error();
    return merrors::Failf("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, signing_input.size()) != 1) {
    ERR_clear_error();
    return merrors::Failf("signing failed");
  }
  sig.resize(len);
  if (kind == KeyKind::kEC) {
    auto raw = DERToRaw(sig, alg.field_bytes);
    if (!raw) return merrors::Failf("signing failed");
    sig = std::move(*raw);
  }
  return signing_input + "." + mbase64::RawURLEncode(sig);
}

}  // namespace spedra::auth
