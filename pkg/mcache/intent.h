// IntentLog: crash safety of the tracking transactions that move or remove
// item files before they commit. A batch moves files into the committed
// layer and removes committed files inside its transaction; a crash before
// the commit would leave records and files that disagree. The cache keys
// such a transaction may touch are made durable in the log file
// (cachedb.intent beside the layers) before it runs, and forgotten once no
// such transaction is running; the next start checks exactly the items
// the log names (Tracking::RecoverInterruptedBatches).
//
// One line per cache key, hex-encoded. Begin and End nest: the log is
// emptied when the last running transaction has ended.
//
// Thread-safety: every method may be called from any thread. The log's
// own mutex guards the file and the count of running transactions; it is
// the last lock of the store's lock order (a caller may hold pendingLock
// or run inside a tracking transaction), and nothing is called with it
// held but the file's own writes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mio/file.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"

namespace spedra::mcache {

class IntentLog {
 public:
  IntentLog(std::string path, mlog::Logger logger);
  IntentLog(const IntentLog&) = delete;
  IntentLog& operator=(const IntentLog&) = delete;

  // Records the keys durably before a transaction touches their files; a
  // call with no keys records nothing and needs no End. Failures are
  // logged: the transaction still runs.
  void Begin(const std::vector<std::string>& cacheKeys) SPEDRA_EXCLUDES(mu_);
  // The end of a transaction that Begin recorded keys for.
  void End() SPEDRA_EXCLUDES(mu_);

  // The keys of the transactions a crash interrupted (read at start,
  // before any transaction runs).
  std::set<std::string> Recorded() const;
  // Empties the log once those items are repaired.
  merrors::Status Clear();

 private:
  const std::string path_;
  const mlog::Logger logger_;
  msync::Mutex mu_;
  std::unique_ptr<mio::OsFile> file_ SPEDRA_GUARDED_BY(mu_);
  int64_t active_ SPEDRA_GUARDED_BY(mu_) = 0;
};

}  // namespace spedra::mcache
