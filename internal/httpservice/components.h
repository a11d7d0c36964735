// The front end's views of the components the agent hands it: the cache
// store (mcache::Store), the prefetcher and the users uploader. Tests
// stand in for each.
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
#include "pkg/mcache/store.h"

namespace spedra::httpservice {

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
