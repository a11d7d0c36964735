/*
 * Turns a log call into an entry and hands it to the core: a level gate, one timestamp, then Check
 * gathers the cores that want the entry and each of them writes it. Derived loggers are new
 * handles that share state through shared pointers, so nothing here changes a logger in place. The
 * factories at the end assemble encoder, sink and level into a core.
 */
#include "pkg/mlog/logger.h"

#include <unistd.h>

namespace spedra::mlog {

Logger::Logger() : core_(NewNopCore()) {}

// A null argument becomes the no-op core, which lets the other methods dereference core_
// unchecked.
Logger::Logger(std::shared_ptr<const Core> core) : core_(core ? std::move(core) : NewNopCore()) {}

Logger Logger::Nop() { return Logger(); }

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields) const {
  // From dpanic on, entries are always offered to the cores.
  if (level < Level::kDPanic && !core_->Enabled(level)) return;
  Entry entry;
  entry.level = level;
  // Taken once, so that all the cores chosen below write the same time.
  entry.time = clock_ ? (*clock_)() : std::chrono::system_clock::now();
  entry.message = msg;
  CheckedEntry checked;
  core_->Check(entry, checked);
  for (const Core* core : checked.Cores()) {
    merrors::Status st = core->Write(entry, fields);
    if (!st) {
      // A broken sink must not take the program down; say so where it can
      // still be seen, and go on.
      std::string note = FormatTime(entry.time);
      note += " write error: ";
      note += st.error().Message();
      note += '\n';
      ssize_t ignored = ::write(2, note.data(), note.size());
      (void)ignored;
    }
  }
}

void Logger::FatalSpan(std::string_view msg, std::span<const Field> fields) const {
  Log(Level::kFatal, msg, fields);
  (void)core_->Sync();  // the process ends either way
  ::_exit(1);
}

Logger Logger::WithSpan(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  Logger child(core_->With(fields));
  // The constructor sets only the core; without this the child would fall back to the system
  // clock.
  child.clock_ = clock_;
  return child;
}

Logger Logger::WithClock(Clock clock) const {
  Logger copy = *this;
  // An empty function is stored as null, because Log tests only the pointer and calling an empty
  // std::function throws.
  copy.clock_ = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  return copy;
}

Logger NewLogger(std::shared_ptr<Sink> sink, Level level) {
  return Logger(NewIOCore(std::make_shared<JSONEncoder>(), std::move(sink), std::make_shared<AtomicLevel>(level)));
}

Logger NewTestLogger(std::shared_ptr<MemorySink> sink, Clock clock) {
  return NewLogger(std::move(sink), Level::kDebug).WithClock(std::move(clock));
}

Logger NewTestLogger(std::string* out, Clock clock) {
  return NewLogger(std::make_shared<StringSink>(out), Level::kDebug).WithClock(std::move(clock));
}

Clock FixedClock(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}

}  // namespace spedra::mlog
