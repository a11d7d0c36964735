#include "pkg/pbload/watchdog.h"

#include "pkg/msync/thread.h"

namespace spedra::pbload {

namespace {
// How often armed slots are checked: a limit ends at most this late.
constexpr std::chrono::milliseconds kTick{10};
}  // namespace

Watchdog::Watchdog(size_t slots) {
  slots_.reserve(slots);
  for (size_t i = 0; i < slots; ++i) slots_.push_back(std::make_unique<Slot>());
}

Watchdog::~Watchdog() { Stop(); }

merrors::Status Watchdog::Start() {
  auto t = msync::StartThread([this] { Loop(); });
  if (!t) return merrors::Fail(t.error());
  thread_ = std::move(*t);
  return {};
}

void Watchdog::Stop() {
  {
    msync::MutexLock lock(&mu_);
    stopped_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Arm(size_t slot, std::chrono::nanoseconds limit, std::function<void()> abort) {
  Slot& s = *slots_[slot];
  msync::MutexLock lock(&s.mu);
  s.armed = true;
  s.fired = false;
  s.deadline = Clock::now() + limit;
  s.abort = std::move(abort);
}

bool Watchdog::Disarm(size_t slot) {
  Slot& s = *slots_[slot];
  msync::MutexLock lock(&s.mu);
  s.armed = false;
  s.abort = nullptr;
  return s.fired;
}

void Watchdog::Loop() {
  for (;;) {
    {
      msync::MutexLock lock(&mu_);
      const auto due = Clock::now() + kTick;
      while (!stopped_ && Clock::now() < due) (void)cv_.WaitUntil(&mu_, due);
      if (stopped_) return;
    }
    const auto now = Clock::now();
    for (auto& slot : slots_) {
      Slot& s = *slot;
      // The abort runs under the slot's lock, so that its worker cannot
      // disarm and free what the abort touches meanwhile.
      msync::MutexLock lock(&s.mu);
      if (!s.armed || now < s.deadline) continue;
      s.armed = false;
      s.fired = true;
      if (s.abort) s.abort();
    }
  }
}

}  // namespace spedra::pbload
