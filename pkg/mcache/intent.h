// IntentLog: crash safety of the tracking transactions that move or remove
// item files before they commit. A batch moves files into the committed
// layer and removes committed files inside its transaction; a crash before
// the commit would leave records and files that disagree. The cache keys
// such a transaction may touch, each with the record a write is about to
// give it, are made durable in the log file (cachedb.intent beside the
// layers) before it runs, and forgotten once no such transaction is
// running; the next start checks exactly the items the log names
// (Tracking::RecoverInterruptedBatches) and rolls each forward to the new
// record, keeps the old one, or drops it, by what its file holds.
//
// One line per cache key: the key hex-encoded, then for a write a blank
// and the encoded new record, hex-encoded. Begin and End nest: the log is
// emptied when the last running transaction has ended and nothing is
// carried (Carry: entries a failed batch left pending).
//
// Thread-safety: every method may be called from any thread. The log's
// own mutex guards the file and the count of running transactions; it is
// the last lock of the store's lock order (a caller may hold pendingLock
// or run inside a tracking transaction), and nothing is called with it
// held but the file's own writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/mcache/records.h"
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

  // A cache key, with the record a write gives it (none for a delete).
  using Intent = std::pair<std::string, std::optional<DBEntry>>;
  // The same with the record encoded already (empty: none).
  struct EncodedIntent {
    std::string ck;
    std::string_view record;
  };

  // Records the keys durably before a transaction touches their files; a
  // call with no keys records nothing and needs no End. A failure is
  // logged and returned, and needs no End either: a caller that moves
  // files should not run its transaction then.
  merrors::Status Begin(const std::vector<Intent>& intents) SPEDRA_EXCLUDES(mu_);
  merrors::Status Begin(const std::vector<std::string>& cacheKeys) SPEDRA_EXCLUDES(mu_);
  merrors::Status BeginEncoded(const std::vector<EncodedIntent>& intents) SPEDRA_EXCLUDES(mu_);
  // The end of a transaction that Begin recorded keys for.
  void End() SPEDRA_EXCLUDES(mu_);
  // Keeps the log (what is recorded now and later) until Uncarry: a batch
  // that failed left entries pending whose files it moved back, and a
  // crash before their retry must still find them.
  void Carry() SPEDRA_EXCLUDES(mu_);
  void Uncarry() SPEDRA_EXCLUDES(mu_);

  // The keys of the transactions a crash interrupted, each with the new
  // records the log gives it, oldest first (read at start, before any
  // transaction runs).
  std::map<std::string, std::vector<DBEntry>> Recorded() const;
  // Empties the log once those items are repaired.
  merrors::Status Clear();

 private:
  const std::string path_;
  const mlog::Logger logger_;
  msync::Mutex mu_;
  std::unique_ptr<mio::OsFile> file_ SPEDRA_GUARDED_BY(mu_);
  int64_t active_ SPEDRA_GUARDED_BY(mu_) = 0;
  bool carried_ SPEDRA_GUARDED_BY(mu_) = false;
};

}  // namespace spedra::mcache
