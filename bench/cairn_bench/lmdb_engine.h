// The tracking workload's adapter for LMDB: one named database per bucket,
// the nested "creation" buckets as keys prefixed by the namespace and a NUL.
// Default flags: every commit is durable (synced).
//
// Single-threaded, like the workload.
#pragma once

#include <lmdb.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "bench/cairn_bench/workload.h"

namespace spedra::cairnbench {

// Maps the workload's operations onto an LMDB environment with five named databases whose handles
// are opened once and reused by each transaction. Update and View begin a transaction, lend it to
// the workload through a Tx, and end it: Update commits, View and any exception abort. Creation
// keys of all namespaces share one database, so their scans must stay inside a key prefix, which
// ScanRange enforces. Return codes go through Check, which turns an error into an exception,
// except where a missing key is a normal result.
class LmdbEngine {
 public:
  explicit LmdbEngine(const std::string& dir) : dir_(dir) {
    Check(mdb_env_create(&env_), "env_create");
    // Both limits are set before the environment is opened. At least five named databases are
    // needed, one per bucket.
    Check(mdb_env_set_maxdbs(env_, 8), "set_maxdbs");
    // Upper bound of the database, 8 GiB (8589934592 bytes). The operand is a size_t because the
    // shift would overflow an int.
    Check(mdb_env_set_mapsize(env_, size_t{8} << 30), "set_mapsize");
    Check(mdb_env_open(env_, dir.c_str(), 0, 0664), "env_open");
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // The handles become usable by later transactions once this one commits, which is why they are
    // opened here and kept.
    for (int i = 0; i < 5; ++i) Check(mdb_dbi_open(txn, kBucketNames[i], MDB_CREATE, &dbi_[i]), "dbi_open");
    Check(mdb_txn_commit(txn), "commit");
  }
  ~LmdbEngine() { mdb_env_close(env_); }
  LmdbEngine(const LmdbEngine&) = delete;
  LmdbEngine& operator=(const LmdbEngine&) = delete;

  class Tx {
   public:
    Tx(LmdbEngine* e, MDB_txn* t) : e_(e), t_(t) {}
    std::optional<std::string_view> Get(B b, std::string_view k) {
      MDB_val key = Val(k), val;
      int rc = mdb_get(t_, e_->dbi(b), &key, &val);
      if (rc == MDB_NOTFOUND) return std::nullopt;
      Check(rc, "get");
      // Points straight into LMDB's memory without a copy. It holds until the next write in this
      // transaction or its end, so a caller must not keep it longer.
      return std::string_view(static_cast<const char*>(val.mv_data), val.mv_size);
    }
    void Put(B b, std::string_view k, std::string_view v) {
      MDB_val key = Val(k), val = Val(v);
      Check(mdb_put(t_, e_->dbi(b), &key, &val, 0), "put");
    }
    void Del(B b, std::string_view k) {
      MDB_val key = Val(k);
      int rc = mdb_del(t_, e_->dbi(b), &key, nullptr);
      // Deleting an absent key is accepted; any other error throws.
      if (rc != MDB_NOTFOUND) Check(rc, "del");
    }
    void PutCreation(const std::string& ns, std::string_view k) { Put(B::kCreation, Nested(ns, k), ""); }
    void DelCreation(const std::string& ns, std::string_view k) { Del(B::kCreation, Nested(ns, k)); }

    template <typename F>
    size_t Scan(B b, std::string_view from, bool forward, size_t limit, F&& fn) {
      return ScanRange(e_->dbi(b), "", from, forward, limit, fn);
    }
    template <typename F>
    size_t ScanCreation(const std::string& ns, std::string_view from, bool forward, size_t limit, F&& fn) {
      std::string prefix = ns;
      // The NUL ends the namespace, so that a scan of "ns1" does not also match the keys of
      // "ns10".
      prefix.push_back('\0');
      return ScanRange(e_->dbi(B::kCreation), prefix, from, forward, limit, fn);
    }

   private:
    static std::string Nested(const std::string& ns, std::string_view k) {
      std::string out = ns;
      out.push_back('\0');
      out += k;
      return out;
    }
    // Walks keys under `prefix` (stripped before fn sees them) from `from`
    // (empty: the first or last key).
    template <typename F>
    size_t ScanRange(MDB_dbi dbi, const std::string& prefix, std::string_view from, bool forward, size_t limit, F& fn) {
      MDB_cursor* c;
      Check(mdb_cursor_open(t_, dbi, &c), "cursor_open");
      MDB_val key, val;
      std::string start = prefix + std::string(from);
      int rc;
      if (forward && start.empty()) {
        rc = mdb_cursor_get(c, &key, &val, MDB_FIRST);
      } else if (forward) {
        // Finds the first key not below start. With an empty `from` this is the bare prefix, and
        // so the namespace's first key.
        key = Val(start);
        rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE);
      } else if (from.empty()) {
        // One past the prefix range, then back.
        std::string end = prefix;
        if (end.empty()) {
          rc = mdb_cursor_get(c, &key, &val, MDB_LAST);
        } else {
          // The prefix ends in NUL, so raising its last byte gives a bound just above the whole
          // range: "ns1" with NUL becomes "ns1" with byte 1. The entry before that bound is the
          // namespace's last key, if it has one.
          end.back() = static_cast<char>(end.back() + 1);
          key = Val(end);
          rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE);
          // Nothing at or above the bound means the range reaches the end of the database, so its
          // last entry is the candidate.
          rc = rc == MDB_NOTFOUND ? mdb_cursor_get(c, &key, &val, MDB_LAST) : mdb_cursor_get(c, &key, &val, MDB_PREV);
        }
      } else {
        key = Val(start);
        rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE);
        if (rc == MDB_NOTFOUND) {
          // `from` lies above each stored key, so the walk starts at the last one. Otherwise the
          // cursor sits on `from` itself or just past it, and only in the second case steps back.
          rc = mdb_cursor_get(c, &key, &val, MDB_LAST);
        } else if (View(key) != start) {
          rc = mdb_cursor_get(c, &key, &val, MDB_PREV);
        }
      }
      size_t n = 0;
      while (rc == 0 && n < limit) {
        std::string_view k = View(key);
        // Positioning can land on a neighbouring namespace, and the walk can run into one. Either
        // way the scan ends here, with no rows if the namespace is empty.
        if (k.substr(0, prefix.size()) != prefix) break;
        fn(k.substr(prefix.size()), View(val));
        ++n;
        rc = mdb_cursor_get(c, &key, &val, forward ? MDB_NEXT : MDB_PREV);
      }
      mdb_cursor_close(c);
      // rc is 0 when the limit or the prefix ended the walk, and MDB_NOTFOUND at the end of the
      // data. Neither is an error.
      if (rc != 0 && rc != MDB_NOTFOUND) Check(rc, "cursor_get");
      return n;
    }
    static std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

    LmdbEngine* e_;
    MDB_txn* t_;
  };

  template <typename F>
  void Update(F&& fn) {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    Tx tx(this, txn);
    try {
      fn(tx);
    } catch (...) {
      mdb_txn_abort(txn);
      throw;
    }
    // Outside the try block on purpose: mdb_txn_commit frees the transaction even when it fails,
    // so aborting it afterwards would use freed memory.
    Check(mdb_txn_commit(txn), "commit");
  }

  template <typename F>
  void View(F&& fn) {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    Tx tx(this, txn);
    try {
      fn(tx);
    } catch (...) {
      mdb_txn_abort(txn);
      throw;
    }
    // A read transaction has nothing to save; aborting it releases its snapshot.
    mdb_txn_abort(txn);
  }

  uint64_t UsedBytes() const {
    MDB_envinfo info;
    MDB_stat st;
    if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &st) != 0) return 0;
    // Page numbers start at 0, hence the 1 added: a last page of 99 with 4096-byte pages gives
    // 409600 bytes.
    return static_cast<uint64_t>(info.me_last_pgno + 1) * st.ms_psize;
  }

  uint64_t FileBytes() const {
    struct stat st;
    if (stat((dir_ + "/data.mdb").c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  MDB_dbi dbi(B b) const { return dbi_[static_cast<int>(b)]; }

 private:
  // MDB_val has no const pointer, so the cast is needed. No bytes are copied, and the view must
  // outlive the call that uses the result.
  static MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
  static void Check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }

  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_[5] = {};
};

}  // namespace spedra::cairnbench
