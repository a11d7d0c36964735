/*
 * Builds the root logger as two cores over one encoder: the plain output core, and a CoreTee
 * around it that copies lines to the rings. A log call first goes through Check, which lists the
 * tee and then the output core, and the listed cores are then written on their own; the tee's
 * Write therefore never touches the sink.
 */
#include "pkg/i15n/logger_setup.h"

#include <atomic>

namespace spedra::i15n {

namespace {
std::atomic<uint64_t> id{0};
}  // namespace

// Relaxed order is enough, since only the uniqueness of the number matters and no other data is
// published with it.
uint64_t NewID() { return id.fetch_add(1, std::memory_order_relaxed) + 1; }

CoreTee::CoreTee(std::shared_ptr<const mlog::Core> core, std::shared_ptr<const mlog::Encoder> encoder,
                 mlog::Level tee_level, TeeFunc tee_func, std::shared_ptr<mlog::Sink> sink,
                 std::shared_ptr<mlog::AtomicLevel> logger_level)
    : Core(std::move(core)),
      enc(std::move(encoder)),
      teeLevel(tee_level),
      teeFunc(std::move(tee_func)),
      out(std::move(sink)),
      loggerLevel(std::move(logger_level)) {}

bool CoreTee::Enabled(mlog::Level level) const { return Core->Enabled(level); }

std::shared_ptr<const mlog::Core> CoreTee::With(std::span<const mlog::Field> fields) const {
  // Both new cores share this one clone, so ring and sink lines carry the same added fields. Sink
  // and level are shared with the parent, so a later level change reaches derived loggers too.
  std::shared_ptr<mlog::Encoder> clone = enc->Clone();
  clone->AddFields(fields);
  auto core = mlog::NewIOCore(clone, out, loggerLevel);
  return std::make_shared<CoreTee>(std::move(core), std::move(clone), teeLevel, teeFunc, out, loggerLevel);
}

void CoreTee::Check(const mlog::Entry& entry, mlog::CheckedEntry& checked) const {
  if (entry.level >= teeLevel) checked.AddCore(this);
  Core->Check(entry, checked);
}

merrors::Status CoreTee::Write(const mlog::Entry& entry, std::span<const mlog::Field> fields) const {
  if (!teeFunc) return {};
  std::string line;
  if (merrors::Status st = enc->EncodeEntry(entry, fields, line); !st) {
    // Assigning drops whatever a failed encoding left in the line.
    line = mlog::FormatTime(entry.time);
    line += ' ';
    line += mlog::LevelName(entry.level);
    line += ' ';
    line += entry.message;
    line += ' ';
    line += st.error().Message();
    line += '\n';
  }
  teeFunc(std::move(line));
  return {};
}

merrors::Status CoreTee::Sync() const { return Core->Sync(); }

LoggerSetup NewLoggerSetup(bool debug, std::vector<std::shared_ptr<queue::RingQueue>> rings,
                           const std::shared_ptr<mlog::Sink>& out) {
  auto enc = std::make_shared<const mlog::JSONEncoder>(mlog::EncoderConfig{});
  auto level = std::make_shared<mlog::AtomicLevel>(mlog::Level::kInfo);
  if (debug) level->Set(mlog::Level::kDebug);
  auto core = mlog::NewIOCore(enc, out, level);

  TeeFunc tee;
  if (rings.size() == 1) {
    tee = [ring = rings[0]](std::string line) { ring->Add(std::move(line)); };
  } else if (rings.size() > 1) {
    tee = [rings = std::move(rings)](std::string line) {
      // The last ring takes the string itself, which saves one copy.
      for (size_t i = 0; i + 1 < rings.size(); ++i) rings[i]->Add(line);
      rings.back()->Add(std::move(line));
    };
  }
  // The tee keeps the level as it is now, while the output core follows later changes.
  auto tee_core = std::make_shared<CoreTee>(std::move(core), enc, level->Get(), std::move(tee), out, level);
  return LoggerSetup{mlog::Logger(std::move(tee_core)), std::move(level)};
}

}  // namespace spedra::i15n
