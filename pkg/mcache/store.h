// Store and File: the cache store as the rest of the agent uses it. The
// Protobuf service, the HTTP front end, replication and their tests hold a
// Store; the store itself (Cache, cache.h) is the one implementation, and
// tests stand in for part of it with StoreWrapper (store_wrapper_test.h).
//
//   std::shared_ptr<mcache::Store> store = *mcache::Cache::New(cfg);
//   auto w = store->Create(ns, key, {}, {}, 0, 0, size, nullptr, nullptr, blob_hash);
//   (*w)->Write(bytes); (*w)->Close();     // the close reports a failed check
//   auto r = store->Open(ns, key);          // ErrNotExist for a miss
//
// The API in brief: items are created, opened, deleted by namespace and
// key (Create, Open, OpenWithoutUpdatingAccessTime, Delete,
// DeleteNamespace); three listings stream keys (CairnCacheKeysByLeast-
// Evictable, Namespaces, KeysSince); meta records hold small JSON values
// (MetaJSON, SetMetaJSON); CommittedChan offers every committed item once;
// DiskTotal bounds what can ever be stored.
//
// Thread safety: a Store is shared by every thread of the agent; all its
// methods may be called concurrently without outside locking. A File is
// used by one thread at a time; a writer and the readers that follow its
// write in progress may each be in a different thread (the store
// synchronises what they share).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/streams.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/key_timestamp.h"

namespace spedra::mcache {

// The store's sentinels: callers compare by identity (merrors::Is).
//   exists:    the item is stored, a newer or higher-ranked one is, or it
//              is being written ("file already exists")
//   not exist: a miss ("file does not exist")
inline const merrors::Sentinel& ErrExist = merrors::ErrExist;
inline const merrors::Sentinel& ErrNotExist = merrors::ErrNotExist;

// Hits, misses and bytes of the store or of a front end.
struct Metrics {
  std::shared_ptr<i15n::Counter> Hits;
  std::shared_ptr<i15n::Counter> Misses;
  std::shared_ptr<i15n::Counter> BytesIn;
  std::shared_ptr<i15n::Counter> BytesOut;
};
// Counters of `component` ("cache" when empty), named hits, misses,
// bytes_in, bytes_out, with the prefix "cache_" unless the component ends
// in "cache".
Metrics NewMetrics(i15n::I15N& instrm, std::string_view component);

// Blob hashes: XXH64 with seed 0 over an item's bytes, a digest of 0
// counted as 1 (0 means that an item has none).
// A hasher of them, for a write whose blob hash is checked at its close.
std::shared_ptr<Hasher> NewModifiedXXH64Hasher();
// The blob hash of a whole byte string (never 0).
uint64_t BlobHashOf(std::string_view bytes);
// "%016x", the text a hasher's digest is compared with.
std::string BlobHashText(uint64_t blobHash);

// The handle of one item: a writer (Create), a reader of a stored item, or
// a follower that reads a write still in progress as the writer fills it
// (Open).
class File : public virtual mio::ReadWriteCloser {
 public:
  // 0: none. A reader of a committed item looks its record up once.
  virtual merrors::Result<uint64_t> BlobHash() = 0;
  merrors::Status Close() override = 0;
  // Sets the blob hash (the one a validating write compares) and closes.
  virtual merrors::Status CloseWithBlobHash(uint64_t blobHash) = 0;
  // The write's creation time; for a stored item its record's, or the
  // Unix epoch when it has none.
  virtual mtime::Time Creation() = 0;
  // -1 when not given.
  virtual int64_t ExpectedSize() const = 0;
  merrors::Result<size_t> Read(std::span<char> buf) override = 0;
  // Reserves the space of a writer's file when size > 0 and preallocation
  // is on: up to one step (kReservationStep) beyond what is written; the
  // rest follows as data arrives. May be called after data was written;
  // the write position stays.
  virtual merrors::Status SetExpectedSize(int64_t size) = 0;
  merrors::Result<size_t> Write(std::span<const char> buf) override = 0;

  // Whether the handle reads an item already stored, and alone: its reads
  // never wait. A follower of a write in progress waits for the writer's
  // pieces, which may come through the very connection that reads, so
  // such a read must not hold up that connection. False for writers,
  // followers and handles that are not the store's.
  virtual bool ReadsStoredItem() const { return false; }
  // The descriptor of the stored file of a handle that ReadsStoredItem, or
  // -1 (any other handle, the discard namespace's stand-in). Such a file
  // never changes once stored, so its bytes at an offset are what Read
  // hands out there: a sender may pass them to a socket straight from the
  // page cache. The descriptor lives until Close.
  virtual int StoredFd() const { return -1; }
  // Counts `bytes` of StoredFd that a sender passed on without a Read, as
  // a Read of them would count them.
  virtual void SentFromStoredFd(size_t bytes) { (void)bytes; }
};

class Store {
 public:
  virtual ~Store() = default;

  // --- Items ---------------------------------------------------------------

  // Starts writing an item. creation not after the epoch: now. expiration
  // not after the epoch: never expires. size -1: not given. A hasher (or,
  // with blobHash given and writes validated, the store's own) makes the
  // write one that readers may follow. Fails with ErrExist when the item
  // (or a newer or higher-ranked one) is stored or being written.
  virtual merrors::Result<std::shared_ptr<File>> Create(std::string_view ns, std::string_view key,
                                                        const mtime::Time& creation, const mtime::Time& expiration,
                                                        uint8_t retention, uint8_t rank, int64_t size,
                                                        std::shared_ptr<Hasher> hasher, HasherHashFunc hasherHash,
                                                        uint64_t blobHash) = 0;
  // A reader, recording the access time; ErrNotExist for a miss.
  virtual merrors::Result<std::shared_ptr<File>> Open(std::string_view ns, std::string_view key) = 0;
  virtual merrors::Result<std::shared_ptr<File>> OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                               std::string_view key) = 0;
  // Succeeds once the delete is queued (or applied), also for a missing
  // item; ErrExist when a queued write of a higher rank holds the key.
  virtual merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) = 0;
  // Every item of the namespace; a namespace without items is no error.
  virtual merrors::Status DeleteNamespace(std::string_view ns) = 0;

  // --- Listings (streams.h) ------------------------------------------------

  // Cache keys (namespace, NUL, key) from the least to the most evictable.
  virtual KeyStream<std::string> CairnCacheKeysByLeastEvictable() = 0;
  // Namespaces strictly after marker; count <= 0 still gives the first.
  virtual KeyStream<std::string> Namespaces(std::string_view marker, int64_t count) = 0;
  // Keys of ns created strictly after (since, marker), oldest first; at
  // most count of them (none for count <= 0).
  virtual KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& since,
                                                int64_t count) = 0;

  // --- Meta values ---------------------------------------------------------

  // ErrNotExist when absent or empty.
  virtual merrors::Status MetaJSON(std::string_view key, nlohmann::json& destination) = 0;
  virtual merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& value) = 0;

  // --- Around the items ----------------------------------------------------

  // The receive side of the committed-keys queue: cache keys of items just
  // committed (offered without waiting; dropped when the queue is full).
  virtual std::shared_ptr<mchan::Chan<std::string>> CommittedChan() const = 0;
  // The total size of the disk that holds the items, when known: an item
  // larger than that can never be stored.
  virtual std::optional<uint64_t> DiskTotal() = 0;
};

}  // namespace spedra::mcache
