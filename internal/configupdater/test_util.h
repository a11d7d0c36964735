// Helpers of the updater, registration and agent tests: a temporary
// persist directory, an instrumentation handle, and a certificate chain
// and key in the Base64 DER form the product service hands out.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/i15n/instrumentation.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcert/selfsigned.h"

namespace spedra::configupdater::testing {

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/spedra_agent_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::shared_ptr<i15n::I15N> TestInstrm(mlog::Logger logger = mlog::Logger::Nop()) {
  return i15n::New("zoq_agent", std::move(logger), "production", "", {});
}

// A certificate and its key as the certificate endpoint gives them.
struct Base64Pair {
  std::string certificate;  // Base64 of the DER certificate
  std::string key;          // Base64 of the PKCS#8 DER key
};

inline Base64Pair NewBase64Pair() {
  Base64Pair out;
  auto pem = mcert::GenerateSelfSigned("127.0.0.1");
  if (!pem) return out;
  BIO* cb = BIO_new_mem_buf(pem->certificate.data(), static_cast<int>(pem->certificate.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pem->private_key.data(), static_cast<int>(pem->private_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert != nullptr) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n > 0) out.certificate = mbase64::StdEncode(std::string_view(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  if (key != nullptr) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    int n = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
    if (n > 0) out.key = mbase64::StdEncode(std::string_view(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
  }
  return out;
}

inline std::string CertificateJSON(const Base64Pair& p) {
  return "{\"certificate_bytes\":[\"" + p.certificate + "\"],\"csr_private_key\":\"" + p.key + "\"}";
}

}  // namespace spedra::configupdater::testing
