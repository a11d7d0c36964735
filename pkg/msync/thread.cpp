/*
 * Turns the exceptions of std::thread into error values and lets tests replace the way threads are
 * made. Both start functions go through StartThread, which uses the replacement if one is set and
 * the standard starter otherwise.
 */
#include "pkg/msync/thread.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace spedra::msync {
namespace {

// The replaced starter, if any. Read on every start; a shared_ptr copy
// keeps it alive while it runs.
std::mutex starter_mu;
std::shared_ptr<ThreadStarter> starter;  // guarded by starter_mu

// Returns a copy so that the starter runs without starter_mu held; a slow starter does not block
// other starts.
std::shared_ptr<ThreadStarter> CurrentStarter() {
  std::lock_guard lock(starter_mu);
  return starter;
}

merrors::Error StartError(int errnum) { return merrors::Error::Os("start thread", "", errnum); }

}  // namespace

merrors::Result<std::thread> StandardThreadStarter(std::function<void()>& fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    // An exception with code 0 is reported as EAGAIN, so a failure never carries errno 0.
    return merrors::Fail(StartError(e.code().value() != 0 ? e.code().value() : EAGAIN));
  } catch (const std::bad_alloc&) {
    return merrors::Fail(StartError(ENOMEM));
  }
}

merrors::Result<std::thread> StartThread(std::function<void()> fn) {
  if (auto custom = CurrentStarter()) return (*custom)(fn);
  return StandardThreadStarter(fn);
}

merrors::Status StartDetachedThread(std::function<void()> fn) {
  auto thread = StartThread(std::move(fn));
  if (!thread) return merrors::Fail(thread.error());
  thread->detach();
  return {};
}

ScopedThreadStarter::ScopedThreadStarter(ThreadStarter replacement) {
  std::lock_guard lock(starter_mu);
  if (starter) previous_ = *starter;
  starter = std::make_shared<ThreadStarter>(std::move(replacement));
}

// Puts back what the constructor found, so nested scopes must end in reverse order. An empty
// previous_ restores the standard starter.
ScopedThreadStarter::~ScopedThreadStarter() {
  std::lock_guard lock(starter_mu);
  starter = previous_ ? std::make_shared<ThreadStarter>(std::move(previous_)) : nullptr;
}

ThreadStarter FailingThreadStarter(std::function<bool(int64_t n)> fail) {
  // Shared, because copies of a std::function must go on with one count.
  auto count = std::make_shared<std::atomic<int64_t>>(0);
  return [fail = std::move(fail), count](std::function<void()>& fn) -> merrors::Result<std::thread> {
    if (fail(count->fetch_add(1))) return merrors::Fail(StartError(EAGAIN));
    return StandardThreadStarter(fn);
  };
}

}  // namespace spedra::msync
