/*
 * Wraps a core in two layers: one drops repeats of a message within a tick, the other adds a call
 * stack to entries from error up. In the production logger an entry first meets the sampler's
 * Check, which counts it and may drop it; the stack core below then registers itself, so its Write
 * is called directly and a stack is collected only for entries that survived sampling.
 */
#include "pkg/mlog/production.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <unordered_map>

#include "pkg/msync/mutex.h"

namespace spedra::mlog {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts shared by a sampler core and every core made from it by With, as
// zap's sampler shares its counters with its children.
class SampleCounts {
 public:
  explicit SampleCounts(SamplingOptions options) : options_(options) {}

  bool Allow(Level level, std::string_view message) SPEDRA_EXCLUDES(mu_) {
    const auto now = SteadyClock::now();
    msync::MutexLock lock(&mu_);
    // A tick begins with the first entry after the previous one ran out, not on a fixed grid.
    if (now - tick_start_ >= options_.tick) {
      // Only this tick's messages are kept, so the map stays small.
      counts_.clear();
      tick_start_ = now;
    }
    // The level becomes the key's first byte, so the same text at two levels is counted apart.
    std::string key(1, static_cast<char>(level));
    key.append(message);
    const uint64_t n = ++counts_[key];
    if (n <= options_.first) return true;
    // With first = 100 and thereafter = 100, n = 200 passes because (200 - 100) % 100 is 0, and n
    // = 250 does not. Testing thereafter first avoids a division by zero.
    return options_.thereafter > 0 && (n - options_.first) % options_.thereafter == 0;
  }

 private:
  const SamplingOptions options_;
  msync::Mutex mu_;
  SteadyClock::time_point tick_start_ SPEDRA_GUARDED_BY(mu_);
  std::unordered_map<std::string, uint64_t> counts_ SPEDRA_GUARDED_BY(mu_);
};

class SamplerCore : public Core {
 public:
  SamplerCore(std::shared_ptr<const Core> inner, std::shared_ptr<SampleCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  std::shared_ptr<const Core> With(std::span<const Field> fields) const override {
    return std::make_shared<SamplerCore>(inner_->With(fields), counts_);
  }
  void Check(const Entry& entry, CheckedEntry& checked) const override {
    // Disabled entries leave before they are counted; otherwise they would use up the quota of
    // `first`.
    if (!inner_->Enabled(entry.level)) return;
    if (!counts_->Allow(entry.level, entry.message)) return;
    inner_->Check(entry, checked);
  }
  merrors::Status Write(const Entry& entry, std::span<const Field> fields) const override {
    return inner_->Write(entry, fields);
  }
  merrors::Status Sync() const override { return inner_->Sync(); }

 private:
  std::shared_ptr<const Core> inner_;
  std::shared_ptr<SampleCounts> counts_;
};

std::string CallStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  // backtrace_symbols gives null when it cannot allocate; the entry is then written with an empty
  // stack.
  if (names == nullptr) return {};
  std::string out;
  // The first frames are this file's own.
  for (int i = 2; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names[i];
  }
  // The array and its strings are one allocation, so a single free releases both.
  std::free(names);
  return out;
}

class StacktraceCore : public Core {
 public:
  explicit StacktraceCore(std::shared_ptr<const Core> inner) : inner_(std::move(inner)) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  std::shared_ptr<const Core> With(std::span<const Field> fields) const override {
    return std::make_shared<StacktraceCore>(inner_->With(fields));
  }
  void Check(const Entry& entry, CheckedEntry& checked) const override {
    // Registers this core instead of asking inner, so that Write below gets the entry first and
    // can add the stack.
    if (Enabled(entry.level)) checked.AddCore(this);
  }
  merrors::Status Write(const Entry& entry, std::span<const Field> fields) const override {
    if (entry.level < Level::kError || !entry.stack.empty()) return inner_->Write(entry, fields);
    const std::string stack = CallStack();
    // The caller's entry is const and goes to the other cores as well, so the stack is put into a
    // copy.
    Entry with_stack = entry;
    with_stack.stack = stack;
    return inner_->Write(with_stack, fields);
  }
  merrors::Status Sync() const override { return inner_->Sync(); }

 private:
  std::shared_ptr<const Core> inner_;
};

}  // namespace

std::shared_ptr<const Core> NewSamplerCore(std::shared_ptr<const Core> inner, SamplingOptions options) {
  return std::make_shared<SamplerCore>(std::move(inner), std::make_shared<SampleCounts>(options));
}

std::shared_ptr<const Core> NewStacktraceCore(std::shared_ptr<const Core> inner) {
  return std::make_shared<StacktraceCore>(std::move(inner));
}

Logger NewProductionLogger(std::shared_ptr<Sink> sink, Level level) {
  auto io = NewIOCore(std::make_shared<JSONEncoder>(), std::move(sink), std::make_shared<AtomicLevel>(level));
  return Logger(NewSamplerCore(NewStacktraceCore(std::move(io))));
}

}  // namespace spedra::mlog
