// A simulated power loss for the tracking engine, through its file seam.
//
// Recorder wraps the operating system's file (cairn::Options::OpenFile):
// every write goes to the real file (the engine reads pages through its
// memory map, which must see them) and into a log; a data or full sync
// makes everything logged so far durable. At a chosen operation the power
// "fails": that write or sync and every later one returns an I/O error.
// Image() then builds what a disk could hold after the loss: the durable
// bytes plus a random subset of the writes and truncations that were never
// synced, each one whole, dropped or torn (a prefix of it, cut at a sector
// boundary or anywhere).
//
// Syncs are not passed to the operating system: durability is simulated,
// and the test runs fast.
//
// Thread-safety: a Recorder is shared by the File objects it opens and
// guards its state with a mutex; Image may be called once the DB is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cairn/internal/file.h"

namespace spedra::cairncrash {

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // Power fails at operation `crash_at` (1-based; 0 = never).
  static std::shared_ptr<Recorder> Make(uint64_t crash_at);

  // The OpenFile function for cairn::Options.
  cairn::OpenFileFunc Opener();

  // Operations counted so far (writes, syncs, truncations of the data file).
  uint64_t ops() const;
  bool crashed() const;

  struct Pending {
    bool truncate = false;
    int64_t offset = 0;  // or the new size of a truncation
    std::string bytes;
  };
  // What the disk holds durably.
  std::string Durable() const;
  // The unsynced operations, oldest first.
  std::vector<Pending> Unsynced() const;

  // A possible disk content after the loss (see the file comment).
  std::string Image(std::mt19937_64& rng) const;
  // The durable bytes with the unsynced operations applied as chosen:
  // keep[i] = -1 drops operation i, 0 applies it whole, k > 0 applies its
  // first k bytes.
  std::string ImageWith(const std::vector<int64_t>& keep) const;

  // Every counted operation in order: 'w' write, 's' sync, 't' truncate.
  struct OpInfo {
    char kind;
    int64_t offset;
    size_t size;
  };
  std::vector<OpInfo> Log() const;

  // Called by the File wrappers.
  merrors::Status OnWrite(const void* buf, size_t n, int64_t off);
  merrors::Status OnSync();
  merrors::Status OnTruncate(int64_t size);

 private:
  explicit Recorder(uint64_t crash_at) : crash_at_(crash_at) {}
  bool Step();  // counts one operation; false once the power is gone

  mutable std::mutex mu_;
  uint64_t crash_at_;
  uint64_t ops_ = 0;
  bool crashed_ = false;
  std::string durable_;
  std::vector<Pending> unsynced_;
  std::vector<OpInfo> log_;
};

}  // namespace spedra::cairncrash
