// The cache store's tracking workload, run against any ordered key/value
// engine with durable commits.
//
// An engine adapter provides:
//   void Update(F)  runs F(WriteTx&) in one durable write transaction
//   void View(F)    runs F(ReadTx&) in one read transaction
//   uint64_t FileBytes()  bytes the engine keeps on disk
//   uint64_t UsedBytes()  bytes of those in use (pages up to the high-water
//                         mark; without preallocated space)
// WriteTx: Get/Put/Del(bucket, key[, value]), PutCreation/DelCreation(ns, key)
// ReadTx:  Get(bucket, key), Scan(bucket, from, forward, limit, fn(k, v)),
//          ScanCreation(ns, forward, limit, fn(k, v))
// Get returns std::optional<std::string_view> valid inside the transaction.
// Adapters throw std::runtime_error on any engine error.
//
// Single-threaded: one workload drives one engine at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace spedra::cairnbench {

enum class B { kMeta, kCache, kExpiration, kEviction, kCreation };
inline constexpr const char* kBucketNames[] = {"meta", "cache", "expiration", "eviction", "creation"};

// Durable-commit sync counter, fed by the fsync/fdatasync interposers.
uint64_t SyncCount();
// Bytes passed to the write system calls (all engines' file writes).
uint64_t WriteBytes();
// Nanoseconds spent inside those syncs.
uint64_t SyncNanos();

struct Config {
  int items = 20000;  // loaded in batches of `batch`
  int batch = 100;
  int namespaces = 4;
  int access_commits = 100;  // batches of access updates
  int point_reads = 100000;  // one read transaction each
  int reads_in_tx = 200000;  // 1000 per read transaction
  int scan_rounds = 5;       // full scans of "eviction" and of every "creation" bucket
  int scan_page = 1000;      // rows per read transaction
  int delete_txs = 5;        // one-transaction deletes of `delete_size` items
  int delete_size = 1000;
  int churn_rounds = 10;  // each: delete `churn_size` most evictable, add as many
  int churn_size = 1000;
};

struct Figures {
  double commits_per_s = 0;  // batched commits of `batch` new items
  double items_per_s = 0;
  double syncs_per_commit = 0;
  double write_bytes_per_commit = 0;
  double commit_ms = 0;           // wall time per batched commit
  double sync_ms_per_commit = 0;  // of which inside fsync/fdatasync
  double access_commits_per_s = 0;
  double access_items_per_s = 0;
  double point_reads_per_s = 0;  // one read transaction per get
  double reads_in_tx_per_s = 0;  // gets inside larger read transactions
  double scan_forward_rows_per_s = 0;
  double scan_backward_rows_per_s = 0;
  double delete_items_per_s = 0;  // deletes inside transactions of `delete_size`
  uint64_t file_bytes_loaded = 0;
  uint64_t file_bytes_after_churn = 0;
  uint64_t used_bytes_after_churn = 0;
  uint64_t checksum = 0;  // keeps reads from being optimised away
};

// An item's identity and the fields its index keys are built from.
struct Item {
  int ns = 0;
  std::string key;
  int64_t creation = 0;
  int64_t access = 0;
  int64_t expiration = 0;  // 0: never expires
  uint8_t retention = 0;
  uint8_t rank = 1;
  int64_t size = 0;
};

inline std::string NsName(int ns) { return "ns" + std::to_string(ns); }

inline std::string CacheKey(const Item& it) {
  std::string k = NsName(it.ns);
  k.push_back('\0');
  k += it.key;
  return k;
}

inline std::string Digits19(int64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%019lld", static_cast<long long>(v));
  return b;
}

inline std::string EvictionKey(const Item& it) {
  char b[16];
  snprintf(b, sizeof b, "%03d", it.retention);
  std::string k = b;
  k.push_back('\0');
  snprintf(b, sizeof b, "%03d", it.rank);
  k += b;
  k.push_back('\0');
  k += Digits19(it.access);
  k.push_back('\0');
  k += CacheKey(it);
  return k;
}

inline std::string ExpirationKey(const Item& it) {
  std::string k = Digits19(it.expiration);
  k.push_back('\0');
  k += CacheKey(it);
  return k;
}

inline std::string CreationKey(const Item& it) {
  std::string k = Digits19(it.creation);
  k.push_back('\0');
  k += it.key;
  return k;
}

// The tracking record: the 126-byte type prefix of every value, then the
// record message with Creation, Access, Rank, Size and BlobHash (about 180
// bytes in all).
inline std::string RecordValue(const Item& it) {
  static const unsigned char kPrefix[126] = {
      0x6C, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x07, 'd',  'b',  'E',  'n',  't',  'r',  'y',  0x01, 0xFF, 0x82, 0x00,
      0x01, 0x07, 0x01, 0x08, 'C',  'r',  'e',  'a',  't',  'i',  'o',  'n',  0x01, 0xFF, 0x84, 0x00, 0x01, 0x0A,
      'E',  'x',  'p',  'i',  'r',  'a',  't',  'i',  'o',  'n',  0x01, 0xFF, 0x84, 0x00, 0x01, 0x06, 'A',  'c',
      'c',  'e',  's',  's',  0x01, 0xFF, 0x84, 0x00, 0x01, 0x09, 'R',  'e',  't',  'e',  'n',  't',  'i',  'o',
      'n',  0x01, 0x06, 0x00, 0x01, 0x04, 'R',  'a',  'n',  'k',  0x01, 0x06, 0x00, 0x01, 0x04, 'S',  'i',  'z',
      'e',  0x01, 0x04, 0x00, 0x01, 0x08, 'B',  'l',  'o',  'b',  'H',  'a',  's',  'h',  0x01, 0x06, 0x00, 0x00,
      0x00, 0x10, 0xFF, 0x83, 0x05, 0x01, 0x01, 0x04, 'T',  'i',  'm',  'e',  0x01, 0xFF, 0x84, 0x00, 0x00, 0x00};
  std::string v(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
  auto time = [&](int64_t unix_nanos) {
    std::string t;
    t.push_back(0x0F);
    t.push_back(0x01);
    int64_t secs = unix_nanos / 1000000000 + 62135596800LL;
    uint32_t nanos = static_cast<uint32_t>(unix_nanos % 1000000000);
    for (int i = 7; i >= 0; --i) t.push_back(static_cast<char>(secs >> (8 * i)));
    for (int i = 3; i >= 0; --i) t.push_back(static_cast<char>(nanos >> (8 * i)));
    t.push_back(0);
    t.push_back(0);
    return t;
  };
  std::string body;
  body += "\xFF\x82";
  body.push_back(0x01);
  body += time(it.creation);
  body.push_back(0x02);
  body += time(it.access);
  body += "\x02";
  body.push_back(static_cast<char>(it.rank));
  body += "\x01\xFC";  // Size as a 4-byte unsigned of 2*size
  uint64_t s2 = static_cast<uint64_t>(it.size) * 2;
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<char>(s2 >> (8 * i)));
  body += "\x01\xF8";
  uint64_t hash = std::hash<std::string>{}(it.key);
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<char>(hash >> (8 * i)));
  body.push_back(0);
  v.push_back(static_cast<char>(body.size()));
  v += body;
  return v;
}

inline int64_t ParseInt(std::optional<std::string_view> v) {
  if (!v) return 0;
  int64_t n = 0;
  bool neg = false;
  for (size_t i = 0; i < v->size(); ++i) {
    char c = (*v)[i];
    if (i == 0 && c == '-') {
      neg = true;
      continue;
    }
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

template <typename Tx>
void AddMeta(Tx& tx, std::string_view key, int64_t amount) {
  int64_t v = ParseInt(tx.Get(B::kMeta, key)) + amount;
  tx.Put(B::kMeta, key, std::to_string(v));
}

// The commit of one finished write (the store's cairnCommitTx on an item
// that has no record yet).
template <typename Tx>
void CommitItem(Tx& tx, const Item& it) {
  std::string ck = CacheKey(it);
  if (tx.Get(B::kCache, ck)) throw std::runtime_error("item already committed");
  tx.Put(B::kCache, ck, RecordValue(it));
  if (it.expiration > 0) tx.Put(B::kExpiration, ExpirationKey(it), "");
  tx.Put(B::kEviction, EvictionKey(it), "");
  tx.PutCreation(NsName(it.ns), CreationKey(it));
  AddMeta(tx, "bytes_in_cache", it.size);
  AddMeta(tx, "items_in_cache", 1);
}

// The access update: the record is rewritten and its eviction key moved.
template <typename Tx>
void AccessItem(Tx& tx, Item& it, int64_t now) {
  std::string ck = CacheKey(it);
  auto old = tx.Get(B::kCache, ck);
  if (!old || old->size() < 150) throw std::runtime_error("access to a missing item");
  std::string old_eviction = EvictionKey(it);
  it.access = now;
  std::string value = RecordValue(it);
  tx.Del(B::kCache, ck);
  tx.Del(B::kEviction, old_eviction);
  tx.Put(B::kCache, ck, value);
  tx.Put(B::kEviction, EvictionKey(it), "");
}

// The store's cairnDeleteTx of an existing item.
template <typename Tx>
void DeleteItem(Tx& tx, const Item& it) {
  std::string ck = CacheKey(it);
  if (!tx.Get(B::kCache, ck)) throw std::runtime_error("delete of a missing item");
  tx.Del(B::kCache, ck);
  if (it.expiration > 0) tx.Del(B::kExpiration, ExpirationKey(it));
  tx.Del(B::kEviction, EvictionKey(it));
  tx.DelCreation(NsName(it.ns), CreationKey(it));
  AddMeta(tx, "bytes_in_cache", -it.size);
  AddMeta(tx, "items_in_cache", -1);
}

class Clock {
 public:
  Clock() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

template <typename Engine>
Figures RunWorkload(Engine& engine, const Config& cfg) {
  Figures f;
  std::mt19937_64 rng(42);
  int64_t now = 1700000000000000000LL;
  std::vector<Item> live;
  int next_id = 0;
  auto new_item = [&]() {
    Item it;
    it.ns = next_id % cfg.namespaces;
    char b[64];
    snprintf(b, sizeof b, "items/%016llx/%08d", static_cast<unsigned long long>(rng()), next_id);
    it.key = b;
    now += 1000 + rng() % 1000000;
    it.creation = now;
    it.access = now;
    it.expiration = next_id % 4 == 0 ? now + 86400000000000LL : 0;
    it.rank = static_cast<uint8_t>(rng() % 3);
    it.size = 1000 + static_cast<int64_t>(rng() % 100000);
    ++next_id;
    return it;
  };
  auto load = [&](int n) {
    for (int done = 0; done < n; done += cfg.batch) {
      std::vector<Item> batch;
      for (int i = 0; i < cfg.batch && done + i < n; ++i) batch.push_back(new_item());
      engine.Update([&](auto& tx) {
        for (const Item& it : batch) CommitItem(tx, it);
      });
      for (auto& it : batch) live.push_back(std::move(it));
    }
  };

  // Batched commits of new items.
  {
    uint64_t syncs = SyncCount();
    uint64_t written = WriteBytes();
    uint64_t sync_ns = SyncNanos();
    Clock c;
    load(cfg.items);
    double s = c.Seconds();
    int commits = (cfg.items + cfg.batch - 1) / cfg.batch;
    f.commits_per_s = commits / s;
    f.items_per_s = cfg.items / s;
    f.syncs_per_commit = static_cast<double>(SyncCount() - syncs) / commits;
    f.write_bytes_per_commit = static_cast<double>(WriteBytes() - written) / commits;
    f.commit_ms = s * 1000 / commits;
    f.sync_ms_per_commit = static_cast<double>(SyncNanos() - sync_ns) / 1e6 / commits;
  }
  f.file_bytes_loaded = engine.FileBytes();

  // Access updates in batches.
  {
    Clock c;
    for (int k = 0; k < cfg.access_commits; ++k) {
      engine.Update([&](auto& tx) {
        for (int i = 0; i < cfg.batch; ++i) {
          now += 1000;
          AccessItem(tx, live[rng() % live.size()], now);
        }
      });
    }
    double s = c.Seconds();
    f.access_commits_per_s = cfg.access_commits / s;
    f.access_items_per_s = static_cast<double>(cfg.access_commits) * cfg.batch / s;
  }

  // Point reads: one read transaction per get (the store's cairnEntry).
  {
    std::vector<std::string> keys;
    for (int i = 0; i < 4096; ++i) keys.push_back(CacheKey(live[rng() % live.size()]));
    Clock c;
    for (int i = 0; i < cfg.point_reads; ++i) {
      engine.View([&](auto& tx) {
        auto v = tx.Get(B::kCache, keys[i & 4095]);
        if (!v) throw std::runtime_error("point read missed");
        f.checksum += v->size() + static_cast<uint8_t>((*v)[140]);
      });
    }
    f.point_reads_per_s = cfg.point_reads / c.Seconds();
    Clock c2;
    for (int done = 0; done < cfg.reads_in_tx; done += 1000) {
      engine.View([&](auto& tx) {
        for (int i = 0; i < 1000; ++i) {
          auto v = tx.Get(B::kCache, keys[(done + i) & 4095]);
          if (!v) throw std::runtime_error("read missed");
          f.checksum += v->size();
        }
      });
    }
    f.reads_in_tx_per_s = cfg.reads_in_tx / c2.Seconds();
  }

  // Range scans in read transactions of `scan_page` rows, resuming after the
  // last key seen: forward over "eviction" (the eviction pass), backward over
  // every namespace's creation keys (newest first).
  {
    uint64_t rows = 0;
    Clock c;
    for (int r = 0; r < cfg.scan_rounds; ++r) {
      std::string from;
      bool more = true;
      bool first = true;
      while (more) {
        size_t n = 0;
        std::string last;
        engine.View([&](auto& tx) {
          n = tx.Scan(B::kEviction, from, true, cfg.scan_page + (first ? 0 : 1),
                      [&](std::string_view k, std::string_view v) {
                        if (!first && k == from) return;
                        f.checksum += k.size() + v.size();
                        last.assign(k);
                        ++rows;
                      });
        });
        more = n >= static_cast<size_t>(cfg.scan_page);
        from = last;
        first = false;
      }
    }
    f.scan_forward_rows_per_s = rows / c.Seconds();
    rows = 0;
    Clock c2;
    for (int r = 0; r < cfg.scan_rounds; ++r) {
      for (int ns = 0; ns < cfg.namespaces; ++ns) {
        std::string from;  // empty: from the last key
        bool more = true;
        bool first = true;
        while (more) {
          size_t n = 0;
          std::string last;
          engine.View([&](auto& tx) {
            n = tx.ScanCreation(NsName(ns), from, false, cfg.scan_page + (first ? 0 : 1),
                                [&](std::string_view k, std::string_view v) {
                                  if (!first && k == from) return;
                                  f.checksum += k.size() + v.size();
                                  last.assign(k);
                                  ++rows;
                                });
          });
          more = n >= static_cast<size_t>(cfg.scan_page);
          from = last;
          first = false;
        }
      }
    }
    f.scan_backward_rows_per_s = rows / c2.Seconds();
  }

  // One-transaction deletes of random items.
  {
    Clock c;
    int deleted = 0;
    for (int t = 0; t < cfg.delete_txs && live.size() > static_cast<size_t>(cfg.delete_size); ++t) {
      std::vector<Item> victims;
      for (int i = 0; i < cfg.delete_size; ++i) {
        size_t j = rng() % live.size();
        victims.push_back(std::move(live[j]));
        live[j] = std::move(live.back());
        live.pop_back();
      }
      engine.Update([&](auto& tx) {
        for (const Item& it : victims) DeleteItem(tx, it);
      });
      deleted += cfg.delete_size;
    }
    f.delete_items_per_s = deleted / c.Seconds();
  }

  // Churn: evict the oldest-accessed items and write as many new ones.
  for (int r = 0; r < cfg.churn_rounds; ++r) {
    // The eviction order: retention, rank, access, then the cache key.
    std::sort(live.begin(), live.end(), [](const Item& a, const Item& b) {
      if (a.retention != b.retention) return a.retention < b.retention;
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.access != b.access) return a.access < b.access;
      return CacheKey(a) < CacheKey(b);
    });
    size_t n = std::min<size_t>(cfg.churn_size, live.size());
    std::vector<Item> victims(std::make_move_iterator(live.begin()), std::make_move_iterator(live.begin() + n));
    live.erase(live.begin(), live.begin() + n);
    engine.Update([&](auto& tx) {
      for (const Item& it : victims) DeleteItem(tx, it);
    });
    load(static_cast<int>(n));
  }
  f.file_bytes_after_churn = engine.FileBytes();
  f.used_bytes_after_churn = engine.UsedBytes();

  // The counters must match what the workload wrote.
  engine.View([&](auto& tx) {
    if (ParseInt(tx.Get(B::kMeta, "items_in_cache")) != static_cast<int64_t>(live.size())) {
      throw std::runtime_error("items_in_cache does not match the live items");
    }
  });
  return f;
}

}  // namespace spedra::cairnbench
