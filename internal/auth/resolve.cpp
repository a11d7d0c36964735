/*
 * Chooses which configured source supplies each token key and has it loaded. For the verifying key
 * a file wins over the inline text, and nothing set is a success with a null key. For the agent's
 * own pair a failure is kept beside whatever did load, so callers must look at err and at both
 * keys.
 */
#include "internal/auth/resolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/mfs/read_file.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::auth {

merrors::Result<PublicKey> ResolveJWTPublicKey(const config::Config& cfg) {
  const std::string& file = cfg.JWTPublicKeyFile;
  // The size test keeps the position from wrapping below zero for names shorter than four
  // characters. A certificate that fails to load is an error; JWTPublicKey is not tried instead.
  if (file.size() >= 4 && file.compare(file.size() - 4, 4, ".pem") == 0) return LoadCertPEMPublicKey(file);
  std::string text = cfg.JWTPublicKey;
  if (!file.empty()) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      auto err = merrors::Error::Os("open", file, errno);
      return merrors::Fail(
          merrors::Error::WithCause("could not open configured JWTPublicKeyFile: " + err.Message(), err));
    }
    auto read = mfs::ReadAll(fd, file);
    ::close(fd);
    if (!read) {
      return merrors::Fail(
          merrors::Error::WithCause("read error from JWTPublicKeyFile: " + read.error().Message(), read.error()));
    }
    text = std::move(*read);
  }
  // An empty key file also leaves text empty and so counts as no key; VerifyJWT refuses tokens
  // when it gets that null key.
  if (!text.empty()) return parsePublicKeyText(text);
  return PublicKey();
}

LocalJWTKeys ResolveLocalJWTKeys(const config::Config& cfg) {
  LocalJWTKeys out;
  auto resolve = [&](const std::string& p) { return mfilepath::JoinPath(cfg.PersistPath(), p); };
  // Each failure in this branch returns, and success sets both keys, so ":https:" never reaches
  // the loads below as a file name.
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
      // Set only when the public key did not fail before, so the first error wins; the private key
      // load runs either way.
      out.err = key.error();
    }
  }
  return out;
}

}  // namespace spedra::auth
