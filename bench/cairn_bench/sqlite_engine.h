// The tracking workload's adapter for SQLite: one WITHOUT ROWID table per
// bucket (the nested "creation" buckets as a two-column primary key), WAL
// journal with synchronous=FULL so that every commit is durable.
//
// Single-threaded, like the workload.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/cairn_bench/workload.h"

namespace spedra::cairnbench {

// Maps the workload's operations onto SQL statements that are prepared once in the constructor and
// reused for the life of the connection. Update and View bracket the workload's function with
// BEGIN and COMMIT, or ROLLBACK when it throws, and Tx picks the statement for the bucket, resets
// it, binds the arguments and steps it. Statements are shared by all transactions, so a reset must
// come before each new use and before a transaction ends. Four buckets have tables of the same
// shape, while the creation bucket has its own table and its own statements.
class SqliteEngine {
 public:
  explicit SqliteEngine(const std::string& path) : path_(path) {
    Check(sqlite3_open(path.c_str(), &db_), "open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    // Only the first four buckets: creation is the fifth name and is made below with a namespace
    // column. The statement arrays have four slots for the same reason, so B::kCreation must not
    // be used to index them.
    for (int i = 0; i < 4; ++i) {
      Exec(std::string("CREATE TABLE IF NOT EXISTS ") + kBucketNames[i] +
           " (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    }
    Exec(
        "CREATE TABLE IF NOT EXISTS creation (ns BLOB, k BLOB, v BLOB NOT NULL, "
        "PRIMARY KEY (ns, k)) WITHOUT ROWID");
    // Preparing a statement resolves its table, so this has to follow the table creation.
    for (int i = 0; i < 4; ++i) {
      std::string t = kBucketNames[i];
      get_[i] = Prepare("SELECT v FROM " + t + " WHERE k = ?1");
      put_[i] = Prepare("INSERT OR REPLACE INTO " + t + " (k, v) VALUES (?1, ?2)");
      del_[i] = Prepare("DELETE FROM " + t + " WHERE k = ?1");
      fwd_[i] = Prepare("SELECT k, v FROM " + t + " WHERE k >= ?1 ORDER BY k LIMIT ?2");
      back_from_[i] = Prepare("SELECT k, v FROM " + t + " WHERE k <= ?1 ORDER BY k DESC LIMIT ?2");
    }
    // The value is an empty blob and not NULL, which the column refuses.
    cput_ = Prepare("INSERT OR REPLACE INTO creation (ns, k, v) VALUES (?1, ?2, x'')");
    cdel_ = Prepare("DELETE FROM creation WHERE ns = ?1 AND k = ?2");
    cfwd_ = Prepare("SELECT k, v FROM creation WHERE ns = ?1 AND k >= ?2 ORDER BY k LIMIT ?3");
    // Leaves ?2 out but keeps the limit at ?3, so ScanCreation can bind the limit at the same
    // place for all three scans.
    cback_ = Prepare("SELECT k, v FROM creation WHERE ns = ?1 ORDER BY k DESC LIMIT ?3");
    cback_from_ = Prepare("SELECT k, v FROM creation WHERE ns = ?1 AND k <= ?2 ORDER BY k DESC LIMIT ?3");
    // Takes the write lock at the start, so the transaction does not begin as a reader and have to
    // upgrade at its first write.
    begin_write_ = Prepare("BEGIN IMMEDIATE");
    begin_read_ = Prepare("BEGIN");
    commit_ = Prepare("COMMIT");
    rollback_ = Prepare("ROLLBACK");
  }
  ~SqliteEngine() {
    // Finalized first because sqlite3_close refuses to close a connection that still has prepared
    // statements.
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  SqliteEngine(const SqliteEngine&) = delete;
  SqliteEngine& operator=(const SqliteEngine&) = delete;

  class Tx {
   public:
    explicit Tx(SqliteEngine* e) : e_(e) {}
    std::optional<std::string_view> Get(B b, std::string_view k) {
      sqlite3_stmt* s = e_->get_[static_cast<int>(b)];
      // A statement that still holds a row from the previous Get rejects new bindings until it is
      // reset.
      sqlite3_reset(s);
      Bind(s, 1, k);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) e_->Fail("get");
      // Valid until the statement is reset, that is until the next Get of
      // this bucket: enough for the workload, which uses each value at once.
      return Col(s, 0);
    }
    void Put(B b, std::string_view k, std::string_view v) {
      sqlite3_stmt* s = e_->put_[static_cast<int>(b)];
      sqlite3_reset(s);
      Bind(s, 1, k);
      Bind(s, 2, v);
      if (sqlite3_step(s) != SQLITE_DONE) e_->Fail("put");
    }
    void Del(B b, std::string_view k) {
      sqlite3_stmt* s = e_->del_[static_cast<int>(b)];
      sqlite3_reset(s);
      Bind(s, 1, k);
      if (sqlite3_step(s) != SQLITE_DONE) e_->Fail("del");
    }
    void PutCreation(const std::string& ns, std::string_view k) {
      sqlite3_stmt* s = e_->cput_;
      sqlite3_reset(s);
      Bind(s, 1, ns);
      Bind(s, 2, k);
      if (sqlite3_step(s) != SQLITE_DONE) e_->Fail("put creation");
    }
    void DelCreation(const std::string& ns, std::string_view k) {
      sqlite3_stmt* s = e_->cdel_;
      sqlite3_reset(s);
      Bind(s, 1, ns);
      Bind(s, 2, k);
      if (sqlite3_step(s) != SQLITE_DONE) e_->Fail("del creation");
    }
    template <typename F>
    size_t Scan(B b, std::string_view from, bool forward, size_t limit, F&& fn) {
      int i = static_cast<int>(b);
      sqlite3_stmt* s;
      // Declared at this level because the binding only refers to its bytes: it must live until
      // Rows has finished stepping.
      std::string last_key;
      if (forward) {
        s = e_->fwd_[i];
      } else {
        s = e_->back_from_[i];
        if (from.empty()) {
          last_key.assign(1024, '\xFF');  // above every key of the workload
          from = last_key;
        }
      }
      sqlite3_reset(s);
      Bind(s, 1, from);
      sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
      return Rows(s, fn);
    }
    template <typename F>
    size_t ScanCreation(const std::string& ns, std::string_view from, bool forward, size_t limit, F&& fn) {
      // A backward scan without a start key has its own statement with no upper bound, so no
      // artificial highest key is needed here.
      sqlite3_stmt* s = forward ? e_->cfwd_ : (from.empty() ? e_->cback_ : e_->cback_from_);
      sqlite3_reset(s);
      Bind(s, 1, ns);
      // The unbounded backward statement does not use ?2. In a forward scan an empty `from` is
      // bound as a zero-length blob, which sorts before any other blob, so the scan starts at the
      // first key.
      if (forward || !from.empty()) Bind(s, 2, from);
      sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(limit));
      return Rows(s, fn);
    }

   private:
    template <typename F>
    size_t Rows(sqlite3_stmt* s, F& fn) {
      size_t n = 0;
      int rc;
      // The SQL limit ends the loop, not a counter. Stepping on to SQLITE_DONE also finishes the
      // statement, so a completed scan keeps no read cursor open. The views given to fn are valid
      // only until the next step.
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        fn(Col(s, 0), Col(s, 1));
        ++n;
      }
      if (rc != SQLITE_DONE) e_->Fail("scan");
      return n;
    }
    static void Bind(sqlite3_stmt* s, int i, std::string_view v) {
      // An empty view may have a null pointer, which SQLite would bind as NULL: the insert would
      // then break NOT NULL, and a comparison such as k >= NULL would match no row. SQLITE_STATIC
      // means no copy is made, so the bytes must stay alive while the statement runs.
      sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    static std::string_view Col(sqlite3_stmt* s, int i) {
      const void* p = sqlite3_column_blob(s, i);
      // The size is asked for after the blob, so that it describes the value just fetched. An
      // empty blob gives a null pointer and size 0, which is a valid empty view.
      int n = sqlite3_column_bytes(s, i);
      return {static_cast<const char*>(p), static_cast<size_t>(n)};
    }
    SqliteEngine* e_;
  };

  template <typename F>
  void Update(F&& fn) {
    Step(begin_write_, "begin");
    Tx tx(this);
    try {
      fn(tx);
    } catch (...) {
      // Resetting first lets go of rows that a Get left open, so no read is still active when the
      // transaction ends.
      ResetReads();
      Step(rollback_, "rollback");
      throw;
    }
    ResetReads();
    Step(commit_, "commit");
  }

  // A single statement is its own read transaction in SQLite; several
  // statements share one explicit transaction. The adapter always opens
  // one, which costs SQLite a little for single gets.
  template <typename F>
  void View(F&& fn) {
    Step(begin_read_, "begin");
    Tx tx(this);
    try {
      fn(tx);
    } catch (...) {
      ResetReads();
      Step(rollback_, "rollback");
      throw;
    }
    ResetReads();
    // Nothing was written; the commit ends the read transaction and lets go of its snapshot.
    Step(commit_, "commit");
  }

  // Recent commits may exist only in the write-ahead log, so both files count. A missing log adds
  // 0.
  uint64_t FileBytes() const { return Size(path_) + Size(path_ + "-wal"); }
  // Pages of the database proper (the WAL holds copies of them).
  uint64_t UsedBytes() { return static_cast<uint64_t>(Pragma("page_count") * Pragma("page_size")); }

 private:
  static uint64_t Size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  int64_t Pragma(const char* name) {
    sqlite3_stmt* s = nullptr;
    std::string sql = std::string("PRAGMA ") + name;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail(name);
    int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return v;
  }
  // Statements still holding a row keep their read cursor open.
  void ResetReads() {
    // Only the Get statements stop while on a row; writes and completed scans are stepped until
    // they are done.
    for (auto* s : get_) sqlite3_reset(s);
  }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is allocated by SQLite, so it is copied before being freed and only then
      // thrown.
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("sqlite " + sql + ": " + m);
    }
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail(sql.c_str());
    // Each statement is recorded here for the destructor to finalize; the named members and arrays
    // only borrow the pointers.
    stmts_.push_back(s);
    return s;
  }
  void Step(sqlite3_stmt* s, const char* what) {
    // Reset on both sides: before, to start from the beginning, and after, so that the statement
    // is ready for the next transaction.
    sqlite3_reset(s);
    if (sqlite3_step(s) != SQLITE_DONE) Fail(what);
    sqlite3_reset(s);
  }
  [[noreturn]] void Fail(const char* what) {
    // Reads the connection's latest error, so it must be called before any other SQLite call can
    // replace that message.
    throw std::runtime_error(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_));
  }
  static void Check(int rc, const char* what) {
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite ") + what + " failed");
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
  sqlite3_stmt* get_[4] = {};
  sqlite3_stmt* put_[4] = {};
  sqlite3_stmt* del_[4] = {};
  sqlite3_stmt* fwd_[4] = {};
  sqlite3_stmt* back_from_[4] = {};
  sqlite3_stmt *cput_, *cdel_, *cfwd_, *cback_, *cback_from_;
  sqlite3_stmt *begin_write_, *begin_read_, *commit_, *rollback_;
};

}  // namespace spedra::cairnbench
