// pbserviceCache: the Protobuf service's view of the cache store, so that
// tests can stand in for the store. StoreCache adapts the real store.
//
// Thread safety: as the store's own methods, all callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/streams.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/key_timestamp.h"

namespace spedra::pbservice {

class pbserviceCache {
 public:
  virtual ~pbserviceCache() = default;
  virtual mcache::KeyStream<std::string> CairnCacheKeysByLeastEvictable() = 0;
  virtual merrors::Result<std::shared_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const mtime::Time& creation, const mtime::Time& expiration,
      uint8_t retention, uint8_t rank, int64_t size, std::shared_ptr<mcache::Hasher> hasher,
      mcache::HasherHashFunc hasherHash, uint64_t blobHash) = 0;
  virtual merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) = 0;
  virtual merrors::Status DeleteNamespace(std::string_view ns) = 0;
  virtual mcache::KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker,
                                                        const mtime::Time& since, int64_t count) = 0;
  virtual merrors::Status MetaJSON(std::string_view key, nlohmann::json& value) = 0;
  virtual mcache::KeyStream<std::string> Namespaces(std::string_view marker, int64_t count) = 0;
  virtual merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view ns, std::string_view key) = 0;
  virtual merrors::Result<std::shared_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                                       std::string_view key) = 0;
  virtual merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& value) = 0;

  // Total size of the disk that holds the items, when known: a put larger
  // than that is refused before anything is reserved.
  virtual std::optional<uint64_t> DiskTotal() { return std::nullopt; }
};

// The real store behind the interface; DiskTotal asks the store about the
// disk of its directory.
std::shared_ptr<pbserviceCache> StoreCache(std::shared_ptr<mcache::Cache> store);

}  // namespace spedra::pbservice
