#include "pkg/mhttp/cpu_profiler.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "pkg/mfs/read_file.h"

namespace spedra::mhttp {
namespace {

// Frames kept per sample: deeper stacks lose their outermost callers.
constexpr int kMaxDepth = 64;
// Samples the ring holds between two Collects: at 100 Hz per busy CPU,
// more than a second of a fully busy 15-core machine.
constexpr size_t kRingSlots = 2048;

enum SlotState : uint32_t { kEmpty = 0, kWriting = 1, kFull = 2 };

struct Slot {
  std::atomic<uint32_t> state{kEmpty};
  uint32_t depth = 0;
  std::array<uintptr_t, kMaxDepth> pcs{};
};

// Process-wide state shared with the signal handler: plain atomics and a
// static ring, so the handler neither allocates nor locks.
std::atomic<bool> g_running{false};   // a profile exists
std::atomic<bool> g_sampling{false};  // the handler records
std::atomic<int> g_in_handler{0};
std::atomic<uint64_t> g_next{0};
std::atomic<uint64_t> g_dropped{0};
Slot g_ring[kRingSlots];
bool g_installed = false;  // the handler, once in place, stays

uintptr_t InterruptedPC(void* context) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

void OnProfilingSignal(int /*signal*/, siginfo_t* /*info*/, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (g_sampling.load()) {
    Slot& slot = g_ring[g_next.fetch_add(1, std::memory_order_relaxed) % kRingSlots];
    uint32_t expected = kEmpty;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      // The handler's own frames (and a sanitizer's) and the signal
      // trampoline come first; the interrupted frame starts where its
      // exact address shows.
      std::array<void*, kMaxDepth + 6> frames{};
      const int got = backtrace(frames.data(), static_cast<int>(frames.size()));
      const uintptr_t pc = InterruptedPC(context);
      int first = -1;
      for (int i = 0; i < got && i < 6 && pc != 0; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
          first = i;
          break;
        }
      }
      uint32_t depth = 0;
      if (first < 0) {
        if (pc != 0) slot.pcs[depth++] = pc;
        first = got > 2 ? 2 : got;
      }
      for (int i = first; i < got && depth < kMaxDepth; ++i) {
        slot.pcs[depth++] = reinterpret_cast<uintptr_t>(frames[i]);
      }
      slot.depth = depth;
      slot.state.store(kFull, std::memory_order_release);
    } else {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

// Called with g_running held, so never twice at once.
merrors::Status InstallHandler() {
  if (g_installed) return {};
  // The unwinder loads what it needs at its first use, which must not
  // happen inside the handler.
  std::array<void*, 4> warm{};
  (void)backtrace(warm.data(), static_cast<int>(warm.size()));
  struct sigaction sa {};
  sa.sa_sigaction = &OnProfilingSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPROF, &sa, nullptr) != 0) return merrors::Fail(merrors::Error::Os("sigaction", "SIGPROF", errno));
  g_installed = true;
  return {};
}

merrors::Status SetTimer(int hz) {
  itimerval timer{};
  if (hz > 0) {
    timer.it_interval.tv_usec = 1000000 / hz;
    timer.it_value = timer.it_interval;
  }
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    return merrors::Fail(merrors::Error::Os("setitimer", "ITIMER_PROF", errno));
  }
  return {};
}

void AppendWord(std::string& out, uintptr_t word) { out.append(reinterpret_cast<const char*>(&word), sizeof word); }

}  // namespace

merrors::Result<std::unique_ptr<CPUProfile>> CPUProfile::Start() {
  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true)) {
    return merrors::Fail(merrors::Error::Tagged(ErrProfileRunning.text, ErrProfileRunning));
  }
  if (auto st = InstallHandler(); !st) {
    g_running.store(false);
    return merrors::Fail(st.error());
  }
  g_dropped.store(0);
  std::unique_ptr<CPUProfile> profile(new CPUProfile());
  g_sampling.store(true, std::memory_order_release);
  if (auto st = SetTimer(kProfileHz); !st) {
    g_sampling.store(false);
    g_running.store(false);
    profile->stopped_ = true;
    return merrors::Fail(st.error());
  }
  return profile;
}

CPUProfile::~CPUProfile() {
  if (!stopped_) (void)Stop();
}

uint64_t CPUProfile::Dropped() const { return g_dropped.load(std::memory_order_relaxed); }

void CPUProfile::Collect() {
  for (Slot& slot : g_ring) {
    if (slot.state.load(std::memory_order_acquire) != kFull) continue;
    std::vector<uintptr_t> stack(slot.pcs.begin(), slot.pcs.begin() + slot.depth);
    slot.state.store(kEmpty, std::memory_order_release);
    if (!stack.empty()) ++samples_[std::move(stack)];
  }
}

std::string CPUProfile::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  (void)SetTimer(0);  // a failure here leaves the handler recording nothing
  // A handler that saw sampling on finishes its slot first (both sides
  // sequentially consistent: the handler counts itself in, then looks).
  g_sampling.store(false);
  while (g_in_handler.load() != 0) std::this_thread::yield();
  Collect();

  std::string out;
  for (uintptr_t word : {uintptr_t{0}, uintptr_t{3}, uintptr_t{0}, uintptr_t{1000000 / kProfileHz}, uintptr_t{0}}) {
    AppendWord(out, word);
  }
  for (const auto& [stack, count] : samples_) {
    AppendWord(out, static_cast<uintptr_t>(count));
    AppendWord(out, static_cast<uintptr_t>(stack.size()));
    for (uintptr_t pc : stack) AppendWord(out, pc);
  }
  for (uintptr_t word : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0}}) AppendWord(out, word);
  if (auto maps = mfs::ReadFile("/proc/self/maps")) out += *maps;
  samples_.clear();
  g_running.store(false, std::memory_order_release);
  return out;
}

}  // namespace spedra::mhttp
