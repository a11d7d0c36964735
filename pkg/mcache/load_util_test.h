// A mixed load on a store for the end-to-end and crash tests: puts (half
// of them with a digest, so readers follow them), gets that check every
// byte against the blob hash, deletes and namespace drops, from several
// threads over a small key space.
//
// RunLoad is called from several threads at once; LoadTotals is shared.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"

namespace spedra::mcache {

struct LoadTotals {
  std::atomic<int64_t> puts{0}, put_refused{0}, gets{0}, misses{0}, deletes{0}, drops{0};
  std::atomic<int64_t> bytes_written{0}, bytes_read{0};
  // Anything that should not happen, with the first message.
  std::atomic<int64_t> faults{0};
  // Reads whose bytes are a whole version of the item but whose reported
  // blob hash belongs to another version (a read racing the batch commit
  // of a newer version).
  std::atomic<int64_t> hash_races{0};
  std::mutex mu;
  std::string first_fault;
  std::map<std::string, std::set<uint64_t>> versions;  // guarded by mu
  void Wrote(const std::string& ck, uint64_t bh) {
    std::lock_guard lock(mu);
    versions[ck].insert(bh);
  }
  bool WasWritten(const std::string& ck, uint64_t bh) {
    std::lock_guard lock(mu);
    auto it = versions.find(ck);
    return it != versions.end() && it->second.count(bh) != 0;
  }
  void Fault(const std::string& what) {
    if (faults.fetch_add(1) == 0) {
      std::lock_guard lock(mu);
      first_fault = what;
    }
  }
};

// Content of one version of an item: its length and bytes follow from the
// seed, and readers need only the blob hash to check it.
inline std::string LoadContent(std::mt19937_64& rng) {
  const size_t len = std::uniform_int_distribution<size_t>(0, 3)(rng) == 0
                         ? std::uniform_int_distribution<size_t>(0, 300000)(rng)
                         : std::uniform_int_distribution<size_t>(0, 5000)(rng);
  std::string s(len, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// ops < 0: until stop is set.
inline void RunLoad(Cache& c, LoadTotals& t, uint64_t seed, int64_t ops, const std::atomic<bool>* stop = nullptr) {
  std::mt19937_64 rng(seed);
  static const char* kNamespaces[] = {"alpha", "beta", "gamma"};
  for (int64_t i = 0; ops < 0 || i < ops; ++i) {
    if (stop != nullptr && stop->load()) return;
    const std::string ns = kNamespaces[rng() % 3];
    const std::string key = "key" + std::to_string(rng() % 40);
    const unsigned op = rng() % 100;
    if (op < 55) {
      const std::string content = LoadContent(rng);
      const uint64_t bh = BlobHashOf(content);
      t.Wrote(fmt::format("{}/{}", ns, key), bh);
      const bool digest = rng() % 2 == 0;
      std::shared_ptr<Hasher> hasher;
      HasherHashFunc hh;
      if (digest) {
        hasher = NewModifiedXXH64Hasher();
        hh = [bh] { return BlobHashText(bh); };
      }
      const bool known_size = rng() % 2 == 0;
      auto f = c.Create(ns, key, {}, {}, 0, 0, known_size ? static_cast<int64_t>(content.size()) : -1, hasher, hh, bh);
      if (!f) {
        if (merrors::Is(f.error(), ErrExist)) {
          ++t.put_refused;
        } else {
          t.Fault("create: " + f.error().Message());
        }
        continue;
      }
      if (!known_size && rng() % 2 == 0) {
        if (auto st = (*f)->SetExpectedSize(static_cast<int64_t>(content.size())); !st) {
          t.Fault("set expected size: " + st.error().Message());
        }
      }
      // In pieces, so that readers find the write in progress.
      size_t off = 0;
      while (off < content.size()) {
        const size_t n = std::min<size_t>(content.size() - off, 1 + rng() % 65536);
        if (auto w = (*f)->Write(std::span<const char>(content.data() + off, n)); !w) {
          t.Fault("write: " + w.error().Message());
          break;
        }
        t.bytes_written += static_cast<int64_t>(n);
        off += n;
        if (rng() % 4 == 0) std::this_thread::yield();
      }
      if (auto st = (*f)->Close(); !st) {
        // A namespace drop removes the temporary files of writes in
        // progress: their close reports it.
        if (merrors::Is(st.error(), ErrNotExist)) {
          ++t.put_refused;
        } else {
          t.Fault("close: " + st.error().Message());
        }
      } else {
        ++t.puts;
      }
    } else if (op < 90) {
      auto f = c.Open(ns, key);
      if (!f) {
        if (merrors::Is(f.error(), ErrNotExist)) {
          ++t.misses;
        } else {
          t.Fault("open: " + f.error().Message());
        }
        continue;
      }
      ++t.gets;
      auto bh = (*f)->BlobHash();
      std::string data;
      char buf[65536];
      bool ok = true;
      for (;;) {
        auto r = (*f)->Read(std::span<char>(buf, sizeof buf));
        if (!r) {
          if (!mio::IsEOF(r.error())) {
            t.Fault("read: " + r.error().Message());
            ok = false;
          }
          break;
        }
        data.append(buf, *r);
        t.bytes_read += static_cast<int64_t>(*r);
      }
      (void)(*f)->Close();
      if (ok && bh && *bh != 0 && BlobHashOf(data) != *bh) {
        if (t.WasWritten(fmt::format("{}/{}", ns, key), BlobHashOf(data))) {
          ++t.hash_races;
        } else {
          t.Fault(fmt::format("read {}/{}: bytes are no version of the item", ns, key));
        }
      }
    } else if (op < 98) {
      if (auto st = c.Delete(ns, key, 255); !st) {
        t.Fault("delete: " + st.error().Message());
      } else {
        ++t.deletes;
      }
    } else {
      if (auto st = c.DeleteNamespace(ns); !st) {
        t.Fault("drop: " + st.error().Message());
      } else {
        ++t.drops;
      }
    }
  }
}

}  // namespace spedra::mcache

namespace spedra::mcache {

// Overwrites of a fixed set of keys for the crash test: every version of an
// item names itself, so that whatever a killed process leaves can be told
// apart version by version.
inline constexpr int kOverwriteKeys = 40;
inline std::string OverwriteKey(int i) { return "key" + std::to_string(i); }
inline std::string OverwriteContent(const std::string& key, int64_t version) {
  std::mt19937_64 rng(std::hash<std::string>{}(key) ^ static_cast<uint64_t>(version) * 0x9E3779B97F4A7C15ULL);
  std::string s = fmt::format("{}:{}:", key, version);
  const size_t len = rng() % 4 == 0 ? rng() % 200000 : rng() % 4000;
  s.reserve(s.size() + len);
  for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(rng()));
  return s;
}
// Later versions are created later: a version is never replaced by an
// older one.
inline mtime::Time OverwriteCreation(int64_t version) { return mtime::Unix(0, 1700000000000000000 + version); }
// The version a content names, or -1.
inline int64_t OverwriteVersion(const std::string& key, const std::string& content) {
  const std::string prefix = key + ":";
  if (content.compare(0, prefix.size(), prefix) != 0) return -1;
  const size_t end = content.find(':', prefix.size());
  if (end == std::string::npos) return -1;
  const int64_t v = std::strtoll(content.substr(prefix.size(), end - prefix.size()).c_str(), nullptr, 10);
  return content == OverwriteContent(key, v) ? v : -1;
}

// A burst of new items for the crash test, put faster than the store
// commits them: small bounds, so that they are what holds the backlog, and
// a slow sync for every batch.
inline StoreLimits BurstLimits() {
  StoreLimits l;
  l.MaxBatchEntries = 50;
  l.MaxUncommitted = 400;
  l.MaxUncommittedAge = std::chrono::seconds(2);
  return l;
}
inline constexpr std::chrono::milliseconds kBurstSyncDelay{20};
// 100 bytes that name their key.
inline std::string BurstContent(const std::string& key) {
  std::string s = key + ":";
  s.resize(100, '.');
  return s;
}

}  // namespace spedra::mcache
