// A log file that rotates by size and keeps compressed backups.
//
// RotatingFile is a Sink on one file name. When a write would take the file
// past its size limit, the file is renamed to a backup
// "<name>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>" (local time of the rotation) and
// a new file is started. A background thread then gzips the backups
// ("...<ext>.gz"), keeps at most max_backups of them and deletes those
// older than max_age. The file is opened on the first write, appending to
// what is there; its folder is made when missing.
//
// Thread-safe: any number of threads may Write, Sync, Rotate and Close at
// once; each Write lands whole in one file. The destructor waits for the
// background thread, so it must not run while another thread still uses
// the object (the usual shared_ptr ownership takes care of that). When the
// background thread cannot start, logging goes on and the clean-up waits
// for the next rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mlog/sink.h"
#include "pkg/msync/mutex.h"

namespace spedra::mlog {

struct RotatingFileOptions {
  std::string filename;
  int64_t max_size_bytes = int64_t{1000} * 1024 * 1024;
  // 0 keeps every backup.
  int max_backups = 10;
  // 0 keeps backups of any age.
  std::chrono::hours max_age = std::chrono::hours(24 * 100);
  // Backup names in local time (else UTC).
  bool local_time = true;
  bool compress = true;
  // The time of rotations and the age cut-off (tests).
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingFile : public Sink {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // A write longer than the size limit fails without writing anything.
  merrors::Status Write(std::string_view data) override;
  merrors::Status Sync() override;
  // Starts a new file now (the current one becomes a backup).
  merrors::Status Rotate();
  // Closes the file (its close error, if any); a later Write opens it again.
  merrors::Status Close();

  // Blocks until the background clean-up has nothing left to do (tests).
  void WaitForMill();

  // The backup name for a rotation at `t`.
  static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t, bool local_time);

 private:
  std::chrono::system_clock::time_point Now() const;
  merrors::Status OpenExistingOrNewLocked(size_t write_len) SPEDRA_REQUIRES(mu_);
  merrors::Status OpenNewLocked() SPEDRA_REQUIRES(mu_);
  merrors::Status RotateLocked() SPEDRA_REQUIRES(mu_);
  merrors::Status CloseLocked() SPEDRA_REQUIRES(mu_);
  void RequestMill() SPEDRA_EXCLUDES(mill_mu_);
  void MillLoop();
  void MillOnce();

  const RotatingFileOptions options_;

  msync::Mutex mu_;  // the open file; taken before mill_mu_
  int fd_ SPEDRA_GUARDED_BY(mu_) = -1;
  int64_t size_ SPEDRA_GUARDED_BY(mu_) = 0;

  msync::Mutex mill_mu_;  // the background clean-up
  msync::CondVar mill_cv_;
  bool mill_requested_ SPEDRA_GUARDED_BY(mill_mu_) = false;
  bool mill_running_ SPEDRA_GUARDED_BY(mill_mu_) = false;
  bool mill_stop_ SPEDRA_GUARDED_BY(mill_mu_) = false;
  // Started at the first request; when it cannot start, the request waits
  // for the next one.
  std::thread mill_thread_ SPEDRA_GUARDED_BY(mill_mu_);
};

}  // namespace spedra::mlog
