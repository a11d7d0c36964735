// The front end's views of the components the agent hands it: the cache
// store (httpserviceCache, met by the store through StoreCache), the
// prefetcher and the users uploader. Tests stand in for each.
//
// Thread safety: every method may be called from any request thread at
// once; implementations lock what they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace spedra::httpservice {

class httpserviceCache {
 public:
  virtual ~httpserviceCache() = default;
  virtual merrors::Result<std::shared_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const mtime::Time& creation, const mtime::Time& expiration,
      uint8_t retention, uint8_t rank, int64_t size, std::shared_ptr<mcache::Hasher> hasher,
      mcache::HasherHashFunc hasherHash, uint64_t blobHash) = 0;
  virtual merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) = 0;
  virtual merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view ns, std::string_view key) = 0;
  // The size of the disk under the cache, when known: no item can be
  // larger.
  virtual std::optional<uint64_t> DiskTotal() { return std::nullopt; }
};

// The store behind the interface.
std::shared_ptr<httpserviceCache> StoreCache(std::shared_ptr<mcache::Cache> store);

// Takes Versa download paths to fetch into the cache ahead of time.
class Prefetcher {
 public:
  virtual ~Prefetcher() = default;
  // Queues the path, waiting while the queue is full; never fails.
  virtual void Prefetch(const std::string& path) = 0;
};

// Records who called: the host part of the remote address, the first
// "X-Forwarded-For" value and the caller's identity.
class UsersUploader {
 public:
  virtual ~UsersUploader() = default;
  virtual void RecordAuthInfo(const std::string& remote_addr, const std::string& forwarded_for,
                              const auth::Info& info) = 0;
};

}  // namespace spedra::httpservice
