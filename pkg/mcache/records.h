// The tracking records of the cache store and the keys that index them.
//
// The tracking database holds five top-level buckets: "meta" (counters and
// free-form values), "cache" (cache key -> tracking record), "expiration",
// "eviction" and "creation" (index keys with empty values; "creation" has
// one nested bucket per namespace). A cache key is the namespace, one NUL
// byte and the key. Index keys carry times as "%019d" Unix nanoseconds and
// retention/rank as "%03d", so that byte order is the order the eviction
// passes and listings need.
//
// A tracking record value is a self-describing encoding: the definitions
// of the record type (65) and of the time type (66), always the same 126
// bytes, followed by the record message. EncodeDbEntry/DecodeDbEntry write
// and read it byte for byte.
//
// Everything here is a pure function or a plain value: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/key_timestamp.h"

namespace spedra::mcache {

inline constexpr std::string_view metaBucketName = "meta";
inline constexpr std::string_view cacheBucketName = "cache";
inline constexpr std::string_view expirationBucketName = "expiration";
inline constexpr std::string_view evictionBucketName = "eviction";
inline constexpr std::string_view creationBucketName = "creation";

// The "meta" counters: sum of the sizes and number of committed items.
inline constexpr std::string_view metaBytesKey = "bytes_in_cache";
inline constexpr std::string_view metaItemsKey = "items_in_cache";

// The largest key the tracking engine stores.
inline constexpr size_t kMaxTrackingKeySize = 32768;

// The tracking record of one committed item. Field order is part of the
// stored format.
struct DBEntry {
  mtime::Time Creation;
  mtime::Time Expiration;  // unset = never
  mtime::Time Access;
  uint8_t Retention = 0;
  uint8_t Rank = 0;
  int64_t Size = 0;
  uint64_t BlobHash = 0;  // 0 = none

  // Retention as 3 digits, NUL, Rank as 3 digits, NUL, Access as 19
  // digits, NUL, namespace, NUL, key.
  std::string evictionKey(std::string_view ns, std::string_view key) const;
  // Expiration as 19 digits, NUL, namespace, NUL, key. Only meaningful for
  // a record that expires (see Expires()).
  std::string expirationKey(std::string_view ns, std::string_view key) const;
  // The bytes after the first NUL of a cache key; the record is not used.
  merrors::Result<std::string> getKeyFromCacheKey(std::string_view cache_key) const;
  // Whether the record has an "expiration" key: Expiration after the epoch.
  bool Expires() const;
  // The record as a JSON object of its fields, for log lines.
  std::string JSON() const;
};

enum class PendingAction : int {
  kCommit = 0,  // every field of the record is used
  kAccess = 1,  // only Access is used
  kDelete = 2,  // Creation and Rank are used
};

// One queued tracking action of the pending map.
struct PendingEntry {
  PendingAction action = PendingAction::kCommit;
  mcache::DBEntry dbEntry;
};

// The signed Unix nanoseconds that index keys carry for a time: in-range
// instants exactly; the unset time as the 64-bit wrap of its count
// (-6795364578871345152); other instants outside the signed 64-bit range
// clamped to the nearest limit, so a far-future time never sorts into the
// past.
int64_t keyNanos(const mtime::Time& t);
// "%019d" of keyNanos(t).
std::string timeDigits(const mtime::Time& t);

// The cache key: namespace, NUL, key.
std::string cacheKey(std::string_view ns, std::string_view key);
// Creation as 19 digits, NUL, key: the key inside a namespace's nested
// "creation" bucket, and the position of a listing marker.
std::string creationKey(const mtime::Time& creation, std::string_view key);

// Key, creation instant (local zone) of a creation key; none when the key
// has no NUL or its digits do not parse.
std::optional<pb::KeyTimestamp> keyTimestampFromCreationKey(std::string_view creation_key);
// The bytes after the second-to-last NUL (namespace, NUL, key), copied;
// "invalid eviction key" with fewer than two NULs.
merrors::Result<std::string> cacheKeyFromEvictionKey(std::string_view eviction_key);
// The bytes before and after the first NUL; two empty texts without one.
std::pair<std::string, std::string> NamespaceKeyFromCairnCacheKey(std::string_view cache_key);

// Whether a namespace and key can be tracked: the namespace must be
// non-empty (it names a nested bucket), neither may hold a NUL byte (index
// keys are split at NULs), and the longest index key must fit the engine.
// The error says which rule failed.
merrors::Status validateNamespaceKey(std::string_view ns, std::string_view key);

// Signed decimal with an optional sign, as the stored counters are read:
// (value, true); (0, false) for text that is no number; (the nearest
// limit, false) for a number outside the signed 64-bit range.
std::pair<int64_t, bool> parseDecimalInt64(std::string_view text);

// Whether a time can be written into a record and its index keys: the
// unset time, or an instant whose Unix nanoseconds fit a signed 64-bit
// count (1677-09-21 to 2262-04-11).
bool TimeFitsRecord(const mtime::Time& t);

// The error of a stored value that does not decode (a damaged database, or
// a record an older build wrote with a time it could not encode).
inline constexpr merrors::Sentinel ErrUndecodableRecord{"undecodable tracking record"};

// The stored value of a record. Fails when a time's zone offset cannot be
// written (not whole minutes, exactly -1 minute, or beyond 16 bits) or a
// time does not fit (TimeFitsRecord).
merrors::Result<std::string> EncodeDbEntry(const DBEntry& e);
// Reads a stored value; any malformed input gives an error tagged
// ErrUndecodableRecord, never a crash.
merrors::Result<DBEntry> DecodeDbEntry(std::string_view value);
// What can still be read of a value that DecodeDbEntry refuses because a
// time is out of range: the fields as written, times beyond range clamped
// to +-2^62 seconds (their index keys come out as the writer built them).
// Fails where the bytes themselves are damaged. Only for removing such a
// record.
merrors::Result<DBEntry> SalvageDbEntry(std::string_view value);
// The 126 bytes that begin every stored value.
std::string_view dbEntryPrefix();

}  // namespace spedra::mcache
