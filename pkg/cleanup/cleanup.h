// Cleanup: runs a callable when the scope ends, unless cancelled first.
//
//   int fd = ::open(path, O_RDONLY);
//   cleanup::Cleanup close_fd([&] { ::close(fd); });
//   ...
//   if (keep) std::move(close_fd).Cancel();
//
// The one scope guard of the code base, in place of hand-written structs
// whose destructor does the work. Not thread-safe: a Cleanup belongs to
// the scope that made it.
#pragma once

#include <utility>

namespace spedra::cleanup {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(Cleanup&& other) noexcept : f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) f_();
  }

  // The callable will not run.
  void Cancel() && { armed_ = false; }
  // Runs the callable now instead of at the end of the scope.
  void Invoke() && {
    if (std::exchange(armed_, false)) f_();
  }

 private:
  F f_;
  bool armed_ = true;
};

template <typename F>
Cleanup(F) -> Cleanup<F>;

}  // namespace spedra::cleanup
