/*
 * Builds a key and an X.509 certificate in memory and returns both as PEM text. The certificate is
 * filled in field by field and signed last, because the signature covers everything set before it.
 * Smart pointers own the main OpenSSL objects, while the helpers free their temporary ones by
 * hand. A failing step ends the work with an error made from OpenSSL's per-thread error queue.
 */
#include "pkg/mcert/selfsigned.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace spedra::mcert {

namespace {

// The free function is a template argument, so the deleter holds no state. It must return void,
// which `BIO_free_all` does and `BIO_free` does not.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest queued error and drops the rest, so that they are not blamed on a later step.
// Without a queued error only the step is named.
merrors::Error OpenSSLError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return merrors::Errorf("{} failed", step);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return merrors::Errorf("{} failed: {}", step, buf);
}

// The result points into the caller's text and lives no longer than it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The subjectAltName entries, built one by one so that no host text is
// ever read as OpenSSL configuration syntax.
merrors::Status AddAltNames(X509* cert, std::string_view hosts) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return merrors::Fail(OpenSSLError("subjectAltName"));
  size_t pos = 0;
  // The `<=` lets the last entry through: "a,b" has its commas at 1 and, as the end, 3, and then
  // `pos` is 4 and the loop stops. Empty entries are skipped, so an empty list gives no names.
  while (pos <= hosts.size()) {
    size_t comma = hosts.find(',', pos);
    if (comma == std::string_view::npos) comma = hosts.size();
    const std::string host(Trim(hosts.substr(pos, comma - pos)));
    pos = comma + 1;
    if (host.empty()) continue;
    GENERAL_NAME* gn = nullptr;
    // Reads IPv4 and IPv6 text; null means that the entry is treated as a DNS name.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
      gn = GENERAL_NAME_new();
      if (gn != nullptr) GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      // Failing to read as an address is normal for a DNS name, so any error it queued must not
      // surface later.
      ERR_clear_error();
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns != nullptr && ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) == 1) {
        gn = GENERAL_NAME_new();
        if (gn != nullptr) GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
      } else if (dns != nullptr) {
        ASN1_IA5STRING_free(dns);
      }
    }
    // The list owns an entry only once the push has succeeded; until then it is freed separately.
    if (gn == nullptr || sk_GENERAL_NAME_push(names, gn) == 0) {
      if (gn != nullptr) GENERAL_NAME_free(gn);
      GENERAL_NAMES_free(names);
      return merrors::Fail(OpenSSLError("subjectAltName"));
    }
  }
  // Starts as success because a certificate without any host gets no such extension at all.
  // Otherwise the names are encoded into the certificate, so the list can be freed either way.
  int ok = 1;
  if (sk_GENERAL_NAME_num(names) > 0) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) return merrors::Fail(OpenSSLError("subjectAltName"));
  return {};
}

// `value` is parsed as OpenSSL configuration syntax, so pass only fixed strings. The certificate
// is given as both issuer and subject because it signs itself.
merrors::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return merrors::Fail(OpenSSLError(OBJ_nid2sn(nid)));
  const int ok = X509_add_ext(cert, ext, -1);
  // The certificate took its own copy, so this one is freed on success and failure alike.
  X509_EXTENSION_free(ext);
  if (ok != 1) return merrors::Fail(OpenSSLError(OBJ_nid2sn(nid)));
  return {};
}

merrors::Result<std::string> BIOText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no terminating zero, so the text is copied
  // by length.
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return merrors::Failf("PEM encoding produced nothing");
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

merrors::Result<PEMPair> GenerateSelfSigned(std::string_view hosts, int valid_days) {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return merrors::Fail(OpenSSLError("RSA key generation"));
  CertPtr cert(X509_new());
  if (!cert) return merrors::Fail(OpenSSLError("X509_new"));
  // The field counts from zero: 2 means version 3, which extensions require.
  if (X509_set_version(cert.get(), 2) != 1) return merrors::Fail(OpenSSLError("X509_set_version"));

  BNPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return merrors::Fail(OpenSSLError("serial number"));
  }
  // The cast comes before the multiplication so that it is done in `long`: from 24856 days on, the
  // seconds exceed a 32-bit `int`.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 24 * 3600) == nullptr) {
    return merrors::Fail(OpenSSLError("validity"));
  }
  // `name` belongs to the certificate and is not freed here. The issuer is a copy of it, so the
  // entry has to be added first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Acme Co"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return merrors::Fail(OpenSSLError("subject"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return merrors::Fail(OpenSSLError("X509_set_pubkey"));
  if (auto st = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"); !st)
    return merrors::Fail(st.error());
  if (auto st = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"); !st) {
    return merrors::Fail(st.error());
  }
  if (auto st = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !st) return merrors::Fail(st.error());
  if (auto st = AddAltNames(cert.get(), hosts); !st) return merrors::Fail(st.error());
  // Returns the signature's size, and 0 on failure. Fields changed after this would no longer
  // match the signature.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return merrors::Fail(OpenSSLError("X509_sign"));

  BIOPtr cert_bio(BIO_new(BIO_s_mem()));
  BIOPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key text is unencrypted and the caller has to keep it
  // secret.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return merrors::Fail(OpenSSLError("PEM encoding"));
  }
  auto cert_pem = BIOText(cert_bio.get());
  if (!cert_pem) return merrors::Fail(cert_pem.error());
  auto key_pem = BIOText(key_bio.get());
  if (!key_pem) return merrors::Fail(key_pem.error());
  return PEMPair{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace spedra::mcert
