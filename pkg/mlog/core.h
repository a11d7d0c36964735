// The exchangeable core of the logger and its standard implementation.
//
// A Core decides whether an entry is wanted (Enabled, Check), encodes and
// writes it (Write) and flushes (Sync). Cores are immutable once built:
// With returns a new core carrying more context fields. All methods may be
// called from many threads at once.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mlog/encoder.h"
#include "pkg/mlog/level.h"
#include "pkg/mlog/sink.h"

namespace spedra::mlog {

class Core;

// The cores that will write one entry, in the order they were added.
class CheckedEntry {
 public:
  void AddCore(const Core* core) { cores_.push_back(core); }
  const std::vector<const Core*>& Cores() const { return cores_; }
  bool Empty() const { return cores_.empty(); }

 private:
  std::vector<const Core*> cores_;
};

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // A core whose lines carry `fields` as context after those it has.
  virtual std::shared_ptr<const Core> With(std::span<const Field> fields) const = 0;
  // Adds the cores that will write `entry` to `checked` (itself when
  // enabled). The pointers stay valid as long as this core lives.
  virtual void Check(const Entry& entry, CheckedEntry& checked) const = 0;
  virtual merrors::Status Write(const Entry& entry, std::span<const Field> fields) const = 0;
  virtual merrors::Status Sync() const = 0;
};

// The standard core: encodes with `encoder` and writes to `sink` when
// `level` enables the entry.
std::shared_ptr<const Core> NewIOCore(std::shared_ptr<const Encoder> encoder, std::shared_ptr<Sink> sink,
                                      std::shared_ptr<const AtomicLevel> level);

// A core that wants nothing.
std::shared_ptr<const Core> NewNopCore();

}  // namespace spedra::mlog
