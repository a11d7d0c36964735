#include "pkg/mlog/throttle.h"

#include <utility>

namespace spedra::mlog {

bool LineThrottle::Error(const Logger& logger, std::string_view msg, std::vector<Field> fields) {
  int64_t events = 0;
  {
    msync::MutexLock lock(&mu_);
    auto it = kinds_.find(msg);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(msg), Kind{}).first;
    Kind& k = it->second;
    ++k.events;
    const auto now = std::chrono::steady_clock::now();
    if (k.logged && now - k.last < interval_) return false;
    k.logged = true;
    k.last = now;
    events = std::exchange(k.events, 0);
  }
  // Written outside the lock: a slow sink holds up only this thread.
  fields.push_back(Int("refused", events));
  logger.Error(msg, fields);
  return true;
}

}  // namespace spedra::mlog
