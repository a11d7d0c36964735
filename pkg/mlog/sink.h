// Output sinks of the logger: where encoded lines go.
//
// A Sink receives whole lines through Write and flushes on Sync. Every
// sink here is safe for concurrent use: one Write is never interleaved
// with another. A failing write reports its error; the logger reports it
// on standard error and goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/msync/mutex.h"

namespace spedra::mlog {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual merrors::Status Write(std::string_view data) = 0;
  virtual merrors::Status Sync() = 0;
};

// Writes to a file descriptor, retrying short writes. Owns (and closes) the
// descriptor only when asked to. Sync is fsync, whose "not supported" on
// pipes and terminals is not an error.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // Opens `path` for appending, creating it with mode 0644.
  static merrors::Result<std::shared_ptr<FdSink>> OpenFile(const std::string& path);

  merrors::Status Write(std::string_view data) override;
  merrors::Status Sync() override;
  int fd() const { return fd_; }

 private:
  msync::Mutex mu_;  // one write or sync of fd_ at a time
  const int fd_;
  const bool owned_;
};

// Writes one record (an encoded line) to `fd` whole or not at all, as far
// as the descriptor allows: a write that fails after part of the record
// went out (a full disk) is cut back to where the record began when `fd`
// is a regular file, and otherwise followed by a newline, so that readers
// of the lines lose only that record and the next one starts a line of its
// own. `written` is what the record added to the file (0 after a cut).
merrors::Status WriteRecord(int fd, std::string_view data, const std::string& name, int64_t& written);

// The process's standard output and standard error (shared instances).
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Keeps everything written, for tests.
class MemorySink : public Sink {
 public:
  merrors::Status Write(std::string_view data) override;
  merrors::Status Sync() override;

  // Everything written, byte for byte.
  std::string Text() const;
  // The text split at '\n', without the newlines (a final line without a
  // newline is included).
  std::vector<std::string> Lines() const;
  // One element per Write call.
  std::vector<std::string> Writes() const;
  int SyncCount() const;
  void Clear();
  // Makes every later Write fail with `err` (none: writes succeed again).
  void FailWrites(std::optional<merrors::Error> err);

 private:
  mutable msync::Mutex mu_;
  std::vector<std::string> writes_ SPEDRA_GUARDED_BY(mu_);
  int syncs_ SPEDRA_GUARDED_BY(mu_) = 0;
  std::optional<merrors::Error> fail_ SPEDRA_GUARDED_BY(mu_);
};

// Writes to both sinks, the first first; both are written even when the
// first fails, and the first error is reported.
class TeeSink : public Sink {
 public:
  TeeSink(std::shared_ptr<Sink> first, std::shared_ptr<Sink> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  merrors::Status Write(std::string_view data) override;
  merrors::Status Sync() override;

 private:
  std::shared_ptr<Sink> first_;
  std::shared_ptr<Sink> second_;
};

// Appends to a std::string (for tests that want one text); guarded by its
// own lock, so the string must not be read while logging goes on.
class StringSink : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  merrors::Status Write(std::string_view data) override;
  merrors::Status Sync() override { return {}; }

 private:
  msync::Mutex mu_;
  std::string* const out_ SPEDRA_PT_GUARDED_BY(mu_);
};

}  // namespace spedra::mlog
