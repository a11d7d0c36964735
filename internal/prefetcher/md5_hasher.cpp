/*
 * Feeds bytes into a running OpenSSL MD5 context and reads the digest out in the store's Hasher
 * shape. Construction goes through Reset, so a new hasher can take writes at once, and a later
 * Reset starts a fresh digest.
 */
#include "internal/prefetcher/md5_hasher.h"

#include <openssl/evp.h>

namespace spedra::prefetcher {
namespace {

class MD5Hasher : public mcache::Hasher {
 public:
  MD5Hasher() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~MD5Hasher() override { EVP_MD_CTX_free(ctx_); }
  // The destructor frees ctx_, so a copied hasher would free it twice.
  MD5Hasher(const MD5Hasher&) = delete;
  MD5Hasher& operator=(const MD5Hasher&) = delete;

  int BlockSize() const override { return 64; }
  void Reset() override { (void)EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  int Size() const override { return 16; }

  // Appends the 16 raw digest bytes, not hex text, to prefix. If the digest cannot be finished,
  // prefix comes back alone.
  std::string Sum(std::string_view prefix) const override {
    // Finishes a copy, so that writing may go on afterwards.
    std::string out(prefix);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, digest, &len) == 1) {
      out.append(reinterpret_cast<const char*>(digest), len);
    }
    EVP_MD_CTX_free(copy);
    return out;
  }

  merrors::Result<size_t> Write(std::span<const char> bytes) override {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) return merrors::Failf("md5: digest update failed");
    return bytes.size();
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::shared_ptr<mcache::Hasher> NewMD5Hasher() { return std::make_shared<MD5Hasher>(); }

}  // namespace spedra::prefetcher
