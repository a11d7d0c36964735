// The tracking workload's adapter for the cairn engine: the five top-level
// buckets of the cache store, nested "creation" buckets per namespace, the
// default options (every commit synced).
//
// Single-threaded, like the workload.
#pragma once

#include <sys/stat.h>

#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/cairn_bench/workload.h"
#include "cairn/db.h"

namespace spedra::cairnbench {

// Maps the workload's bucket operations onto cairn transactions, buckets and cursors. The
// constructor opens the database and creates the top-level buckets, so later lookups can treat a
// missing one as an error. Update and View both go through Run, which wraps the engine's
// transaction in a Tx and hands that to the workload's function. Engine failures arrive as status
// values and leave as std::runtime_error, while exceptions of the workload are carried around the
// engine and rethrown unchanged.
class CairnEngine {
 public:
  explicit CairnEngine(const std::string& path) : path_(path) {
    auto db = cairn::Open(path, 0664, nullptr);
    if (!db) throw std::runtime_error("cairn open: " + db.error().Message());
    db_ = std::move(*db);
    auto st = db_->Update([](cairn::Tx& tx) -> merrors::Status {
      for (const char* name : kBucketNames) {
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b) return merrors::Fail(b.error());
      }
      return {};
    });
    if (!st) throw std::runtime_error("cairn buckets: " + st.error().Message());
  }
  ~CairnEngine() {
    if (db_) (void)db_->Close();  // the figures are taken; nothing is left to report to
  }
  CairnEngine(const CairnEngine&) = delete;
  CairnEngine& operator=(const CairnEngine&) = delete;

  class Tx {
   public:
    // Buckets are looked up on first use, as the store does (a point read
    // opens only "cache").
    explicit Tx(cairn::Tx& tx) : tx_(tx) {}
    std::optional<std::string_view> Get(B b, std::string_view k) { return bucket(b)->Get(k); }
    void Put(B b, std::string_view k, std::string_view v) { Check(bucket(b)->Put(k, v), "put"); }
    void Del(B b, std::string_view k) { Check(bucket(b)->Delete(k), "delete"); }
    void PutCreation(const std::string& ns, std::string_view k) {
      // Creates the namespace's bucket on its first key, so the pointer is not null here. The key
      // carries all the information; the value stays empty.
      Check(Creation(ns, true)->Put(k, ""), "put creation");
    }
    void DelCreation(const std::string& ns, std::string_view k) {
      // Without a bucket for the namespace there is nothing to delete, and the call does nothing.
      if (cairn::Bucket* n = Creation(ns, false)) Check(n->Delete(k), "delete creation");
    }
    template <typename F>
    size_t Scan(B b, std::string_view from, bool forward, size_t limit, F&& fn) {
      return Walk(bucket(b), from, forward, limit, fn);
    }
    template <typename F>
    size_t ScanCreation(const std::string& ns, std::string_view from, bool forward, size_t limit, F&& fn) {
      cairn::Bucket* n = Creation(ns, false);
      return n ? Walk(n, from, forward, limit, fn) : 0;
    }

   private:
    cairn::Bucket* bucket(B b) {
      int i = static_cast<int>(b);
      // Null means not looked up yet in this transaction. The enum value is the index into both b_
      // and kBucketNames, so their orders must agree.
      if (!b_[i]) {
        b_[i] = tx_.Bucket(kBucketNames[i]);
        if (!b_[i]) throw std::runtime_error(std::string("cairn: no bucket ") + kBucketNames[i]);
      }
      return b_[i];
    }
    cairn::Bucket* Creation(const std::string& ns, bool create) {
      auto it = nested_.find(ns);
      if (it != nested_.end()) return it->second;
      cairn::Bucket* n = bucket(B::kCreation)->Nested(ns);
      if (!n && create) {
        auto made = bucket(B::kCreation)->CreateBucketIfNotExists(ns);
        if (!made) throw std::runtime_error("cairn create bucket: " + made.error().Message());
        n = *made;
      }
      // Only a bucket that was found or made is remembered. A cached null would keep a later
      // PutCreation in the same transaction from creating it.
      if (n) nested_[ns] = n;
      return n;
    }
    template <typename F>
    static size_t Walk(cairn::Bucket* b, std::string_view from, bool forward, size_t limit, F& fn) {
      cairn::Cursor c = b->Cursor();
      cairn::Pair p;
      if (forward) {
        p = from.empty() ? c.First() : c.Seek(from);
      } else if (from.empty()) {
        p = c.Last();
      } else {
        // Seek stops at the first key not below `from`, while a backward walk needs the last key
        // not above it. With keys a and c, starting from b lands on c and steps back to a;
        // starting from d finds nothing and takes the last key, c.
        p = c.Seek(from);
        if (!p.key) {
          p = c.Last();
        } else if (*p.key != from) {
          p = c.Prev();
        }
      }
      size_t n = 0;
      while (p.key && n < limit) {
        // A pair may have a key but no value; the callback then gets an empty view.
        fn(*p.key, p.value.value_or(std::string_view()));
        ++n;
        p = forward ? c.Next() : c.Prev();
      }
      // The loop also ends when the cursor fails, so the error has to be checked before the count
      // is taken as complete.
      if (c.Err()) throw std::runtime_error("cairn cursor: " + c.Err()->Message());
      return n;
    }
    static void Check(const merrors::Status& st, const char* what) {
      if (!st) throw std::runtime_error(std::string("cairn ") + what + ": " + st.error().Message());
    }

    cairn::Tx& tx_;
    // These pointers come from this transaction, so the cache lives in Tx and starts empty for
    // each one.
    cairn::Bucket* b_[5] = {};
    std::map<std::string, cairn::Bucket*, std::less<>> nested_;
  };

  template <typename F>
  void Update(F&& fn) {
    Run(true, fn);
  }
  template <typename F>
  void View(F&& fn) {
    Run(false, fn);
  }

  uint64_t UsedBytes() {
    int64_t size = 0;
    (void)db_->View([&](cairn::Tx& tx) -> merrors::Status {  // a view that cannot begin reads as 0 bytes
      size = tx.Size();
      return {};
    });
    return static_cast<uint64_t>(size);
  }

  uint64_t FileBytes() const {
    struct stat st;
    // A file that cannot be examined counts as 0 bytes.
    return stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

 private:
  // Exceptions of the workload do not cross the engine: they become the
  // callback's error (rolling the transaction back) and are rethrown here.
  template <typename F>
  void Run(bool write, F& fn) {
    std::exception_ptr ex;
    auto body = [&](cairn::Tx& t) -> merrors::Status {
      try {
        Tx tx(t);
        fn(tx);
      } catch (...) {
        ex = std::current_exception();
        // This message does not reach the caller: it only makes the engine see a failure, and the
        // saved exception is rethrown in its place.
        return merrors::Fail(merrors::Error("workload failed"));
      }
      return {};
    };
    merrors::Status st = write ? db_->Update(body) : db_->View(body);
    // Must come before the status check. A workload exception also makes st a failure, and testing
    // st first would replace the real cause with a commit error.
    if (ex) std::rethrow_exception(ex);
    if (!st) throw std::runtime_error("cairn commit: " + st.error().Message());
  }

  std::string path_;
  std::unique_ptr<cairn::DB> db_;
};

}  // namespace spedra::cairnbench
