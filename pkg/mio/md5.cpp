#include "pkg/mio/md5.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace spedra::mio {

namespace {

// Looking the algorithm up costs more than digesting a short text, and
// every item path needs several digests: fetch it once for the process.
// The fetched MD is never freed (the process ends with _exit anyway).
const EVP_MD* Md5() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

// A context per thread, reused: EVP_Digest would allocate and free one for
// every digest, and a get works out two or three of them.
struct Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

// Digests text into `digest`; false only when memory ran out.
bool Digest(std::string_view text, unsigned char* digest, unsigned int* len) {
  thread_local Ctx mine;
  if (mine.ctx == nullptr) return EVP_Digest(text.data(), text.size(), digest, len, Md5(), nullptr) == 1;
  return EVP_DigestInit_ex2(mine.ctx, Md5(), nullptr) == 1 &&
         EVP_DigestUpdate(mine.ctx, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(mine.ctx, digest, len) == 1;
}

}  // namespace

std::string MD5String(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest only fails when memory runs out; there is nothing sound to
  // return then.
  if (!Digest(text, digest, &len)) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace spedra::mio
