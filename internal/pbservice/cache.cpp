/*
 * Passes the Protobuf service's cache calls on to one shared mcache::Cache, with arguments, errors
 * and streams unchanged. Only DiskTotal works on the answer, turning the store's disk usage into
 * an optional size. The adapter class is local to this file, so StoreCache is how other code gets
 * one, held through the pbserviceCache interface.
 */
#include "internal/pbservice/cache.h"

namespace spedra::pbservice {

namespace {

class storeCache : public pbserviceCache {
 public:
  explicit storeCache(std::shared_ptr<mcache::Cache> store) : store_(std::move(store)) {}

  mcache::KeyStream<std::string> CairnCacheKeysByLeastEvictable() override {
    return store_->CairnCacheKeysByLeastEvictable();
  }
  merrors::Result<std::shared_ptr<mcache::File>> Create(std::string_view ns, std::string_view key,
                                                        const mtime::Time& creation, const mtime::Time& expiration,
                                                        uint8_t retention, uint8_t rank, int64_t size,
                                                        std::shared_ptr<mcache::Hasher> hasher,
                                                        mcache::HasherHashFunc hasherHash, uint64_t blobHash) override {
    // Both hasher arguments are this call's own, so they are moved on rather than copied;
    // HandlePutRequest passes null for both.
    return store_->Create(ns, key, creation, expiration, retention, rank, size, std::move(hasher),
                          std::move(hasherHash), blobHash);
  }
  merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) override {
    return store_->Delete(ns, key, rank);
  }
  merrors::Status DeleteNamespace(std::string_view ns) override { return store_->DeleteNamespace(ns); }
  mcache::KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& since,
                                                int64_t count) override {
    // No limit is applied to count here: the listing handlers cap it before they call.
    return store_->KeysSince(ns, marker, since, count);
  }
  merrors::Status MetaJSON(std::string_view key, nlohmann::json& value) override {
    return store_->MetaJSON(key, value);
  }
  mcache::KeyStream<std::string> Namespaces(std::string_view marker, int64_t count) override {
    return store_->Namespaces(marker, count);
  }
  merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view ns, std::string_view key) override {
    return store_->Open(ns, key);
  }
  merrors::Result<std::shared_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                               std::string_view key) override {
    return store_->OpenWithoutUpdatingAccessTime(ns, key);
  }
  merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& value) override {
    return store_->SetMetaJSON(key, value);
  }
  std::optional<uint64_t> DiskTotal() override {
    auto usage = store_->DirDiskUsage();
    // A failed lookup and a total of 0 both become "unknown", which makes HandlePutRequest skip
    // its size check. Passing 0 on would refuse even a 1-byte put, since 1 > 0.
    if (!usage || usage->Total == 0) return std::nullopt;
    return usage->Total;
  }

 private:
  // Must not be null, as the methods dereference it unchecked; the shared ownership keeps the
  // store alive as long as the adapter.
  std::shared_ptr<mcache::Cache> store_;
};

}  // namespace

std::shared_ptr<pbserviceCache> StoreCache(std::shared_ptr<mcache::Cache> store) {
  return std::make_shared<storeCache>(std::move(store));
}

}  // namespace spedra::pbservice
