/*
 * Adapts the batch size to measured commit time: a slow commit cuts it straight to what the budget
 * fits, a quick full one at most doubles it.
 */
#include "pkg/mcache/limits.h"

#include <algorithm>

namespace spedra::mcache {

int64_t NextBatchTarget(const StoreLimits& limits, int64_t target, int64_t entries, std::chrono::nanoseconds took) {
  const int64_t most = std::max<int64_t>(limits.MaxBatchEntries, 1);
  const int64_t least = std::clamp<int64_t>(limits.MinBatchEntries, 1, most);
  target = std::clamp(target, least, most);
  const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.CommitBudget);
  if (entries <= 0 || budget.count() <= 0) return target;
  // What the budget fits at this commit's cost per entry.
  const double fits = took.count() > 0 ? static_cast<double>(entries) * static_cast<double>(budget.count()) /
                                             static_cast<double>(took.count())
                                       : static_cast<double>(most);
  // Capped before the cast, since a double beyond int64_t has no defined conversion.
  const auto fit = static_cast<int64_t>(std::min(fits, static_cast<double>(most)));
  if (took > budget) return std::clamp(fit, least, most);
  // A batch below the target does not show how a full one would fare.
  if (entries < target) return target;
  return std::clamp(std::min(fit, 2 * target), target, most);
}

}  // namespace spedra::mcache
