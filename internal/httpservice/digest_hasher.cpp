#include "internal/httpservice/digest_hasher.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

namespace spedra::httpservice {
namespace {

class EVPHasher : public mcache::Hasher {
 public:
  explicit EVPHasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    // Out of memory, or a digest the library lacks: nothing sensible is
    // left to do, as with a failed allocation.
    if (ctx_ == nullptr) std::abort();
    Reset();
  }
  ~EVPHasher() override { EVP_MD_CTX_free(ctx_); }
  EVPHasher(const EVPHasher&) = delete;
  EVPHasher& operator=(const EVPHasher&) = delete;

  int BlockSize() const override { return EVP_MD_get_block_size(md_); }
  void Reset() override {
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) std::abort();
  }
  int Size() const override { return EVP_MD_get_size(md_); }
  std::string Sum(std::string_view prefix) const override {
    // The running state stays as it is: the sum is taken on a copy.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, digest, &len) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(copy);
    std::string out(prefix);
    out.append(reinterpret_cast<const char*>(digest), len);
    return out;
  }
  merrors::Result<size_t> Write(std::span<const char> bytes) override {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
      return merrors::Failf("digest update failed");
    }
    return bytes.size();
  }

 private:
  const EVP_MD* const md_;
  EVP_MD_CTX* const ctx_;
};

}  // namespace

std::shared_ptr<mcache::Hasher> NewMD5Hasher() { return std::make_shared<EVPHasher>(EVP_md5()); }
std::shared_ptr<mcache::Hasher> NewSHA256Hasher() { return std::make_shared<EVPHasher>(EVP_sha256()); }

}  // namespace spedra::httpservice
