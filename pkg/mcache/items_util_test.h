// Helpers of the item, worker and end-to-end tests: whole-item puts and
// gets, a worker running in a thread, and the store's invariants checked
// against the disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "herdly/signal.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/test_peer_test.h"

namespace spedra::mcache {

// Options for PutItem; left alone, they give an item sized and hashed from its content.
struct PutOptions {
  // Create replaces a zero creation, or one not after the Unix epoch, with the current time.
  mtime::Time creation;
  mtime::Time expiration;
  uint8_t retention = 0;
  uint8_t rank = 0;
  // -2: the content's length.
  int64_t size = -2;
  // Create lists a write as in progress only when it has a hasher, and Open follows only listed
  // writes.
  bool digest = false;       // a blob-hash digest, so readers can follow
  uint64_t blobHash = 0;     // 0: none
  bool withBlobHash = true;  // blob hash of the content when blobHash is 0
};

inline merrors::Status PutItem(Cache& c, std::string_view ns, std::string_view key, const std::string& content,
                               const PutOptions& o = {}) {
  // A blobHash given wins over the content's hash. With withBlobHash false and none given the item
  // carries 0, which Create refuses when blobHashRequired is set.
  uint64_t bh = o.blobHash != 0 ? o.blobHash : (o.withBlobHash ? BlobHashOf(content) : 0);
  std::shared_ptr<Hasher> hasher;
  HasherHashFunc hh;
  if (o.digest) {
    hasher = NewModifiedXXH64Hasher();
    // The expected text comes from the content, not from bh, so a deliberately different blobHash
    // leaves it unchanged.
    std::string expect = BlobHashText(BlobHashOf(content));
    hh = [expect] { return expect; };
  }
  // Only -2 is replaced; other negative sizes, such as -1, reach Create as they are.
  auto f = c.Create(ns, key, o.creation, o.expiration, o.retention, o.rank,
                    o.size == -2 ? static_cast<int64_t>(content.size()) : o.size, hasher, hh, bh);
  if (!f) return merrors::Fail(f.error());
  if (!content.empty()) {
    if (auto w = (*f)->Write(std::span<const char>(content.data(), content.size())); !w) {
      (void)(*f)->Close();
      return merrors::Fail(w.error());
    }
  }
  // With maxPending of 1 or more, success means the item is queued, so its record may appear only
  // after a later batch.
  return (*f)->Close();
}

// Closes f on every path, so the caller must not close it again. End of file arrives as an error
// and ends the loop normally.
inline merrors::Result<std::string> ReadAllAndClose(File& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = f.Read(std::span<char>(buf, sizeof buf));
    if (!r) {
      if (mio::IsEOF(r.error())) break;
      (void)f.Close();
      return merrors::Fail(r.error());
    }
    out.append(buf, *r);
  }
  // A failed close discards the content, even though it was read completely.
  if (auto st = f.Close(); !st) return merrors::Fail(st.error());
  return out;
}

// Open also updates the access time, so a get can itself queue work for the store.
inline merrors::Result<std::string> GetItem(Cache& c, std::string_view ns, std::string_view key) {
  auto f = c.Open(ns, key);
  if (!f) return merrors::Fail(f.error());
  return ReadAllAndClose(**f);
}

// Runs the store's worker loop in a thread until Stop().
class WorkerThread {
 public:
  explicit WorkerThread(std::shared_ptr<Cache> c) : cache_(std::move(c)), queue_(herdly::NewSignalQueue(1)) {
    // Started in the body, once cache_ and queue_ are set, because the thread uses both through
    // `this`.
    thread_ = std::thread([this] { (void)cache_->Run(herdly::SignalReceiver(queue_)); });
  }
  ~WorkerThread() { Stop(); }
  void Stop() {
    // After the first join the thread is no longer joinable, so the destructor may follow an
    // explicit Stop.
    if (!thread_.joinable()) return;
    // Closed before the join, which waits for Run to return.
    queue_->Close();
    thread_.join();
  }

 private:
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<herdly::SignalQueue> queue_;
  std::thread thread_;
};

// Every record has its committed file of the recorded size and blob hash,
// every file of the committed layer has its record, and the counters are
// the sums over the records. Returns the number of records.
inline int64_t ExpectStoreInvariants(Cache& c) {
  std::map<std::string, DBEntry> records;
  int64_t bytes_counter = 0;
  int64_t items_counter = 0;
  // Records and counters come from one read transaction, but the files are read after it. The
  // store must be idle meanwhile, or a commit in between looks like a mismatch.
  auto st = Peer::Db(c).View([&](cairn::Tx& tx) -> merrors::Status {
    cairn::Bucket* b = tx.Bucket(cacheBucketName);
    if (b == nullptr) return merrors::Failf("no cache bucket");
    cairn::Cursor cur = b->Cursor();
    for (cairn::Pair p = cur.First(); p.key; p = cur.Next()) {
      auto e = DecodeDbEntry(*p.value);
      if (!e) return merrors::Fail(e.error());
      records.emplace(std::string(*p.key), *e);
    }
    auto bc = Peer::TrackingOf(c).cairnGetMetaInt64(tx, metaBytesKey);
    auto ic = Peer::TrackingOf(c).cairnGetMetaInt64(tx, metaItemsKey);
    if (!bc || !ic) return merrors::Failf("meta counters unreadable");
    bytes_counter = *bc;
    items_counter = *ic;
    return {};
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  std::set<std::string> expected_files;
  int64_t sum = 0;
  for (const auto& [ck, e] : records) {
    auto [ns, key] = NamespaceKeyFromCairnCacheKey(ck);
    const std::string path = Peer::PathsOf(c).committedPath(ns, key);
    expected_files.insert(path);
    sum += e.Size;
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << "record without file: " << ns << "/" << key;
    // The record's size is already in the sum, so a missing file does not also upset the counter
    // checks.
    if (!f) continue;
    const std::string content(std::istreambuf_iterator<char>(f), {});
    EXPECT_EQ(static_cast<int64_t>(content.size()), e.Size) << ns << "/" << key;
    // 0 means that no blob hash was recorded, so there is nothing to compare.
    if (e.BlobHash != 0) {
      EXPECT_EQ(BlobHashOf(content), e.BlobHash) << ns << "/" << key;
    }
  }
  const std::string layer = c.dir + "/cachedb";
  std::error_code ec;
  // If the layer cannot be opened, the iterator equals the end and the loop is skipped.
  for (auto it = std::filesystem::recursive_directory_iterator(layer, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string p = it->path().string();
    if (it->path().filename() == "cairn.db") continue;
    EXPECT_EQ(expected_files.count(ItemPaths::joinSegs({p})), 1u) << "file without record: " << p;
  }
  // Records of 3 and 5 bytes need a bytes counter of 8 and an items counter of 2.
  EXPECT_EQ(bytes_counter, sum);
  EXPECT_EQ(items_counter, static_cast<int64_t>(records.size()));
  return static_cast<int64_t>(records.size());
}

// A failed lookup fails the test, while an absent record just gives nullopt, as for an item still
// queued.
inline std::optional<DBEntry> Record(Cache& c, std::string_view ns, std::string_view key) {
  auto e = Peer::TrackingOf(c).cairnEntry(ns, key);
  EXPECT_TRUE(e);
  return e ? *e : std::nullopt;
}

}  // namespace spedra::mcache
