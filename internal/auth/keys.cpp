/*
 * Turns PEM files, certificates and base64 text into shared OpenSSL keys and tells their kind. For
 * files, FirstPEMBlock takes the DER out of the PEM text; for bare keys a look at the ASN.1 tags
 * then decides which decoder may try, and Own ties the result to EVP_PKEY_free. OpenSSL keeps its
 * errors in a queue per thread, so the functions that can fail inside it empty the queue after a
 * failure.
 */
#include "internal/auth/keys.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/mbase64/base64.h"
#include "pkg/mfs/read_file.h"
#include "pkg/mtext/quote.h"

namespace spedra::auth {
namespace {

// The first PEM block's DER bytes, whatever its label.
std::optional<std::string> FirstPEMBlock(const std::string& data) {
  // The BIO reads straight from data's memory without a copy, so data must outlive it.
  BIO* b = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  std::optional<std::string> out;
  if (PEM_read_bio(b, &name, &header, &der, &len) == 1) {
    out.emplace(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(b);
  // A leftover error would otherwise be what LoadCertPEMPublicKey later reads as the reason for
  // its own failure.
  ERR_clear_error();
  return out;
}

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// DER in a given structure ("type-specific" PKCS#1 / SEC 1 keys).
EVP_PKEY* DecodeDER(const std::string& der, const char* key_type, int selection) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", key_type, selection, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // len is counted down to the bytes left over, so a valid key followed by even one extra byte is
  // freed and refused.
  if (OSSL_DECODER_from_data(dctx, &p, &len) != 1 || len != 0) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  return pkey;
}

// The tag of the second element inside the outer SEQUENCE of a DER value
// (0 when it cannot be read): INTEGER for PKCS#1 RSA keys, OCTET STRING for
// SEC 1 EC keys, SEQUENCE for PKCS#8 wrappers, which are not accepted here.
int SecondElementTag(const std::string& der) {
  size_t pos = 0;
  // Reads a DER length at pos and moves past it. Below 0x80 the byte is the length itself;
  // otherwise its low seven bits count the bytes that follow, so 82 04 a4 gives 0x04a4 = 1188.
  // Zero following bytes is the indefinite form, which DER forbids, and more than four are
  // refused.
  auto read_len = [&](size_t& len) {
    if (pos >= der.size()) return false;
    uint8_t b = static_cast<uint8_t>(der[pos++]);
    if (b < 0x80) {
      len = b;
      return true;
    }
    int n = b & 0x7f;
    if (n == 0 || n > 4) return false;
    len = 0;
    for (int i = 0; i < n; ++i) {
      if (pos >= der.size()) return false;
      len = (len << 8) | static_cast<uint8_t>(der[pos++]);
    }
    return true;
  };
  size_t len = 0;
  if (der.empty() || static_cast<uint8_t>(der[pos++]) != 0x30 || !read_len(len)) return 0;
  if (pos >= der.size()) return 0;
  ++pos;  // first element's tag
  // For 30 82 04 a4 02 01 00 02, pos is 5 here; reading the length 1 moves it to 6, and skipping
  // that one byte lands on 7, the tag 02 of an RSA modulus. The >= also refuses a first element
  // that ends the data.
  if (!read_len(len) || pos + len >= der.size()) return 0;
  pos += len;
  return static_cast<uint8_t>(der[pos]);
}

}  // namespace

KeyKind KindOf(const EVP_PKEY* key) {
  if (key == nullptr) return KeyKind::kNone;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return KeyKind::kRSA;
    case EVP_PKEY_EC:
      return KeyKind::kEC;
    default:
      return KeyKind::kOther;
  }
}

std::string KeyTypeName(const EVP_PKEY* key) {
  if (key == nullptr) return "<nil>";
  // A key with private parts is a private key.
  BIGNUM* d = nullptr;
  bool priv = false;
  if (KindOf(key) == KeyKind::kRSA) {
    // Asking for the private number is the test: d is RSA's private exponent, priv the EC private
    // value. A public key fails the query, and the error that leaves is cleared below.
    priv = EVP_PKEY_get_bn_param(key, "d", &d) == 1;
  } else if (KindOf(key) == KeyKind::kEC) {
    priv = EVP_PKEY_get_bn_param(key, "priv", &d) == 1;
  }
  BN_free(d);
  ERR_clear_error();
  switch (KindOf(key)) {
    case KeyKind::kRSA:
      return priv ? "*rsa.PrivateKey" : "*rsa.PublicKey";
    case KeyKind::kEC:
      return priv ? "*ecdsa.PrivateKey" : "*ecdsa.PublicKey";
    default:
      return fmt::format("*{}", EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown");
  }
}

merrors::Result<PublicKey> parsePublicKeyText(std::string_view key) {
  auto der = mbase64::StdDecode(key);
  if (!der) return merrors::Fail(der.error());
  // PKCS#1 only: SEQUENCE { INTEGER n, INTEGER e }, not a PKIX wrapper.
  if (der->size() < 4 || static_cast<uint8_t>((*der)[0]) != 0x30 ||
      static_cast<uint8_t>((*der)[(static_cast<uint8_t>((*der)[1]) & 0x80) ? 2 + ((*der)[1] & 0x7f) : 2]) != 0x02) {
    return merrors::Failf("x509: failed to parse public key (use ParsePKIXPublicKey instead for this key format)");
  }
  EVP_PKEY* pkey = DecodeDER(*der, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  if (pkey == nullptr)
    return merrors::Failf("x509: failed to parse public key (use ParsePKIXPublicKey instead for this key format)");
  return Own(pkey);
}

merrors::Result<PrivateKey> LoadKeyPEM(const std::string& path) {
  auto data = mfs::ReadFile(path);
  if (!data)
    return merrors::Fail(merrors::Error::WithCause(
        fmt::format("LoadKeyPEM({}): {}", mtext::Quote(path), data.error().Message()), data.error()));
  auto der = FirstPEMBlock(*data);
  if (!der) return merrors::Failf("LoadKeyPEM({}): pem.Decode failed", mtext::Quote(path));
  // The tag, not the PEM label, picks the decoder, so a mislabelled block still loads.
  const int tag = SecondElementTag(*der);
  if (tag == 0x02) {
    if (EVP_PKEY* k = DecodeDER(*der, "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR)) return Own(k);
  }
  if (tag == 0x04) {
    if (EVP_PKEY* k = DecodeDER(*der, "EC", OSSL_KEYMGMT_SELECT_KEYPAIR)) return Own(k);
  }
  // PKCS#8 blocks, unreadable DER and RSA or EC bodies that fail to decode all end here, so the
  // words name EC even for an RSA file.
  return merrors::Failf("LoadKeyPEM({}): x509: failed to parse EC private key", mtext::Quote(path));
}

merrors::Result<PublicKey> LoadCertPEMPublicKey(const std::string& path) {
  auto data = mfs::ReadFile(path);
  if (!data) {
    return merrors::Fail(merrors::Error::WithCause(
        fmt::format("LoadCertPEMPublicKey({}): {}", mtext::Quote(path), data.error().Message()), data.error()));
  }
  auto der = FirstPEMBlock(*data);
  if (!der) return merrors::Failf("LoadCertPEMPublicKey({}): pem.Decode failed", mtext::Quote(path));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (cert == nullptr) {
    // The oldest error is taken before the queue is emptied; FirstPEMBlock has already cleared it,
    // so the code belongs to d2i_X509.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return merrors::Failf("LoadCertPEMPublicKey({}): x509.ParseCertificate failed: x509: malformed certificate{}",
                          mtext::Quote(path), reason != nullptr ? std::string(" (") + reason + ")" : "");
  }
  // This returns a reference of its own, so the certificate can be freed at once.
  EVP_PKEY* pub = X509_get_pubkey(cert);
  X509_free(cert);
  if (pub == nullptr) {
    ERR_clear_error();
    return merrors::Failf("LoadCertPEMPublicKey({}): x509.ParseCertificate failed: x509: unsupported public key",
                          mtext::Quote(path));
  }
  return Own(pub);
}

merrors::Result<PublicKey> PublicOf(const PrivateKey& key) {
  if (!key) return merrors::Failf("no key");
  unsigned char* der = nullptr;
  // Writing the key as SubjectPublicKeyInfo and reading it back drops the private parts; sharing
  // the EVP_PKEY would hand them out too. i2d_PUBKEY allocates der because it starts as null.
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return merrors::Failf("no public key");
  }
  // d2i_PUBKEY moves p forward, so der keeps the start for OPENSSL_free.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  if (pub == nullptr) {
    ERR_clear_error();
    return merrors::Failf("no public key");
  }
  return Own(pub);
}

}  // namespace spedra::auth
