/*
 * Provides two cores for the logger: one that encodes an entry and hands the line to a sink, and
 * one that drops everything. Check applies the level and registers the core; Write then encodes
 * and writes without looking at the level again, so a caller that wants the level respected has to
 * go through Check first. A core derived with With gets its own encoder but shares the sink and
 * the level with its parent, so a later level change reaches both.
 */
#include "pkg/mlog/core.h"

namespace spedra::mlog {

namespace {

class IOCore : public Core {
 public:
  IOCore(std::shared_ptr<const Encoder> encoder, std::shared_ptr<Sink> sink, std::shared_ptr<const AtomicLevel> level)
      : encoder_(std::move(encoder)), sink_(std::move(sink)), level_(std::move(level)) {}

  bool Enabled(Level level) const override { return level_->Enabled(level); }

  std::shared_ptr<const Core> With(std::span<const Field> fields) const override {
    // The fields go into a private clone before it is shared, because this core's own encoder may
    // be in use by other threads.
    std::unique_ptr<Encoder> clone = encoder_->Clone();
    clone->AddFields(fields);
    return std::make_shared<IOCore>(std::move(clone), sink_, level_);
  }

  void Check(const Entry& entry, CheckedEntry& checked) const override {
    if (Enabled(entry.level)) checked.AddCore(this);
  }

  merrors::Status Write(const Entry& entry, std::span<const Field> fields) const override {
    std::string line;
    // An entry that fails to encode never reaches the sink.
    if (auto st = encoder_->EncodeEntry(entry, fields, line); !st) return st;
    if (auto st = sink_->Write(line); !st) return st;
    // Entries from error level on may precede a crash: flush them now.
    if (entry.level > Level::kError) return sink_->Sync();
    return {};
  }

  merrors::Status Sync() const override { return sink_->Sync(); }

 private:
  std::shared_ptr<const Encoder> encoder_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const AtomicLevel> level_;
};

class NopCore : public Core {
 public:
  bool Enabled(Level) const override { return false; }
  std::shared_ptr<const Core> With(std::span<const Field>) const override { return std::make_shared<NopCore>(); }
  void Check(const Entry&, CheckedEntry&) const override {}
  merrors::Status Write(const Entry&, std::span<const Field>) const override { return {}; }
  merrors::Status Sync() const override { return {}; }
};

}  // namespace

std::shared_ptr<const Core> NewIOCore(std::shared_ptr<const Encoder> encoder, std::shared_ptr<Sink> sink,
                                      std::shared_ptr<const AtomicLevel> level) {
  return std::make_shared<IOCore>(std::move(encoder), std::move(sink), std::move(level));
}

std::shared_ptr<const Core> NewNopCore() {
  // The pointer is never deleted, so the core stays usable while other static objects are
  // destroyed at exit.
  static auto* nop = new std::shared_ptr<const Core>(std::make_shared<NopCore>());
  return *nop;
}

}  // namespace spedra::mlog
