// Watchdog: bounds blocking waits of many workers with one thread. Each
// worker owns a slot; it arms the slot with a time limit and an abort
// function before a wait that nothing else bounds (the next piece of a
// get's content) and disarms it after. When an armed slot's limit passes,
// the watchdog's thread calls its abort function once (which must make the
// wait return: close the content stream) and marks the slot as fired.
// One thread for a whole run keeps the per-request cost at two lock pairs.
//
//   Watchdog dog(workers);
//   if (auto st = dog.Start(); !st) ...
//   dog.Arm(worker, timeout, [&] { (void)content->Close(); });
//   auto n = content->Read(buf);
//   bool fired = dog.Disarm(worker);
//
// Thread safety: Arm and Disarm of one slot come from its worker alone;
// different slots may be used at once. Start and Stop belong to the owner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/msync/mutex.h"

namespace spedra::pbload {

class Watchdog {
 public:
  explicit Watchdog(size_t slots);
  ~Watchdog();  // Stop()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  merrors::Status Start();
  void Stop();

  void Arm(size_t slot, std::chrono::nanoseconds limit, std::function<void()> abort);
  // Whether the limit passed (and the abort function ran) while armed.
  bool Disarm(size_t slot);

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    msync::Mutex mu;
    bool armed SPEDRA_GUARDED_BY(mu) = false;
    bool fired SPEDRA_GUARDED_BY(mu) = false;
    Clock::time_point deadline SPEDRA_GUARDED_BY(mu);
    std::function<void()> abort SPEDRA_GUARDED_BY(mu);
  };
  void Loop();

  std::vector<std::unique_ptr<Slot>> slots_;  // fixed after construction
  std::thread thread_;                        // the owner's only
  msync::Mutex mu_;
  msync::CondVar cv_;
  bool stopped_ SPEDRA_GUARDED_BY(mu_) = false;
};

}  // namespace spedra::pbload
