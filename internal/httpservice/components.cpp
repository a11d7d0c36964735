/*
 * Adapts the cache store to the interface the front end works with: StoreCache wraps the shared
 * store in an adapter that passes file creation, deletion and opening straight on and reduces the
 * disk usage query to one optional number.
 */
#include "internal/httpservice/components.h"

namespace spedra::httpservice {
namespace {

class storeCache : public httpserviceCache {
 public:
  explicit storeCache(std::shared_ptr<mcache::Cache> store) : store_(std::move(store)) {}

  merrors::Result<std::shared_ptr<mcache::File>> Create(std::string_view ns, std::string_view key,
                                                        const mtime::Time& creation, const mtime::Time& expiration,
                                                        uint8_t retention, uint8_t rank, int64_t size,
                                                        std::shared_ptr<mcache::Hasher> hasher,
                                                        mcache::HasherHashFunc hasherHash, uint64_t blobHash) override {
    return store_->Create(ns, key, creation, expiration, retention, rank, size, std::move(hasher),
                          std::move(hasherHash), blobHash);
  }
  merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) override {
    return store_->Delete(ns, key, rank);
  }
  merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view ns, std::string_view key) override {
    return store_->Open(ns, key);
  }
  std::optional<uint64_t> DiskTotal() override {
    auto usage = store_->DirDiskUsage();
    // A failed usage query and a total of 0 both come back as no value, so a caller that gets a
    // number can divide by it. The reason for a failure is dropped here, not logged.
    if (!usage || usage->Total == 0) return std::nullopt;
    return usage->Total;
  }

 private:
  // Shared ownership keeps the store alive for as long as the adapter is.
  const std::shared_ptr<mcache::Cache> store_;
};

}  // namespace

std::shared_ptr<httpserviceCache> StoreCache(std::shared_ptr<mcache::Cache> store) {
  return std::make_shared<storeCache>(std::move(store));
}

}  // namespace spedra::httpservice
