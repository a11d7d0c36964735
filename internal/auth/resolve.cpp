#include "internal/auth/resolve.h"

#include <cerrno>
#include <cstdio>

#include "pkg/mpath/mfilepath/path.h"

namespace spedra::auth {

merrors::Result<PublicKey> ResolveJWTPublicKey(const config::Config& cfg) {
  const std::string& file = cfg.JWTPublicKeyFile;
  if (file.size() >= 4 && file.compare(file.size() - 4, 4, ".pem") == 0) return LoadCertPEMPublicKey(file);
  std::string text = cfg.JWTPublicKey;
  if (!file.empty()) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
      auto err = merrors::Error::Os("open", file, errno);
      return merrors::Fail(merrors::Error::WithCause("could not open configured JWTPublicKeyFile: " + err.Message(), err));
    }
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool bad = std::ferror(f) != 0;
    const int e = errno;
    std::fclose(f);
    if (bad) {
      auto err = merrors::Error::Os("read", file, e);
      return merrors::Fail(merrors::Error::WithCause("read error from JWTPublicKeyFile: " + err.Message(), err));
    }
  }
  if (!text.empty()) return parsePublicKeyText(text);
  return PublicKey();
}

LocalJWTKeys ResolveLocalJWTKeys(const config::Config& cfg) {
  LocalJWTKeys out;
  auto resolve = [&](const std::string& p) { return mfilepath::JoinPath(cfg.PersistPath(), p); };
  if (cfg.LocalJWTPublicKeyFile == ":https:") {
    if (cfg.KeyPEM.empty()) {
      out.err = merrors::Error("no private key to load from https");
      return out;
    }
    auto key = LoadKeyPEM(resolve(cfg.KeyPEM));
    if (!key) {
      out.err = key.error();
      return out;
    }
    out.private_key = *key;
    auto pub = PublicOf(*key);
    if (!pub) {
      out.err = merrors::Error("no public key to load from https");
      return out;
    }
    out.public_key = *pub;
  }
  if (!out.public_key && !cfg.LocalJWTPublicKeyFile.empty()) {
    auto pub = LoadCertPEMPublicKey(resolve(cfg.LocalJWTPublicKeyFile));
    if (pub) {
      out.public_key = *pub;
    } else {
      out.err = pub.error();
    }
  }
  if (!out.private_key && !cfg.LocalJWTPrivateKeyFile.empty()) {
    auto key = LoadKeyPEM(resolve(cfg.LocalJWTPrivateKeyFile));
    if (key) {
      out.private_key = *key;
    } else if (!out.err) {
      out.err = key.error();
    }
  }
  return out;
}

}  // namespace spedra::auth
