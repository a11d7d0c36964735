// StoreWrapper: a Store that hands every call to another one, so that a
// test can stand in for a few calls of the real store (fabricated
// listings, a reader that misbehaves) and leave the rest to it. Derive,
// override what the test changes, and call StoreWrapper's method for the
// rest.
//
// Thread safety: as the wrapped store's; the wrapper adds no state.
#pragma once

#include <memory>
#include <utility>

#include "pkg/mcache/store.h"

namespace spedra::mcache {

class StoreWrapper : public Store {
 public:
  explicit StoreWrapper(std::shared_ptr<Store> target) : target_(std::move(target)) {}

  merrors::Result<std::shared_ptr<File>> Create(std::string_view ns, std::string_view key, const mtime::Time& creation,
                                                const mtime::Time& expiration, uint8_t retention, uint8_t rank,
                                                int64_t size, std::shared_ptr<Hasher> hasher, HasherHashFunc hasherHash,
                                                uint64_t blobHash) override {
    return target_->Create(ns, key, creation, expiration, retention, rank, size, std::move(hasher),
                           std::move(hasherHash), blobHash);
  }
  merrors::Result<std::shared_ptr<File>> Open(std::string_view ns, std::string_view key) override {
    return target_->Open(ns, key);
  }
  merrors::Result<std::shared_ptr<File>> OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                       std::string_view key) override {
    return target_->OpenWithoutUpdatingAccessTime(ns, key);
  }
  merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) override {
    return target_->Delete(ns, key, rank);
  }
  merrors::Status DeleteNamespace(std::string_view ns) override { return target_->DeleteNamespace(ns); }
  KeyStream<std::string> CairnCacheKeysByLeastEvictable() override { return target_->CairnCacheKeysByLeastEvictable(); }
  KeyStream<std::string> Namespaces(std::string_view marker, int64_t count) override {
    return target_->Namespaces(marker, count);
  }
  KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& since,
                                        int64_t count) override {
    return target_->KeysSince(ns, marker, since, count);
  }
  merrors::Status MetaJSON(std::string_view key, nlohmann::json& destination) override {
    return target_->MetaJSON(key, destination);
  }
  merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& value) override {
    return target_->SetMetaJSON(key, value);
  }
  std::shared_ptr<mchan::Chan<std::string>> CommittedChan() const override { return target_->CommittedChan(); }
  std::optional<uint64_t> DiskTotal() override { return target_->DiskTotal(); }

 private:
  const std::shared_ptr<Store> target_;
};

}  // namespace spedra::mcache
