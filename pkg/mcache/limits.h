// The bounds of the cache store's commit path, in one place, each with why
// it is what it is. A put is answered once its file is whole in the pending
// layer; it is durable once its batch commits. These bounds keep what a
// crash can lose, what one commit costs and what a stop has left to do
// small under any load. The defaults are the production values; tests
// shrink them through Config::Limits.
#pragma once

#include <chrono>
#include <cstdint>

namespace spedra::mcache {

// Entries (writes, deletes, access times) one batch commits at most; a
// larger backlog is committed as several batches in a row, each with its
// own intent. A batch's cost grows with its entries (records, index keys,
// file moves, intent lines: about 400 bytes of intent each; with a million
// items, one leaf page rewritten per new key), while its syncs are paid
// once: 2000 entries keep one commit under a second on a busy disk and
// amortise the syncs to almost nothing per put.
inline constexpr int64_t kMaxBatchEntries = 2000;

// Answered puts (and deletes) not yet committed at most. When the backlog
// reaches this count, or its oldest entry this age, new puts wait for the
// commit worker before they are answered, so what a crash can lose stays
// within these bounds however fast puts arrive, and a stop has at most
// kMaxUncommitted / kMaxBatchEntries batches to commit. Four batches are
// enough for the worker to keep committing at full size while puts wait.
inline constexpr int64_t kMaxUncommitted = 4 * kMaxBatchEntries;
inline constexpr std::chrono::seconds kMaxUncommittedAge{10};

// How long a put waits for the backlog to move before it is refused: a
// commit that makes no progress for this long (a disk that no longer takes
// writes) fails the put instead of holding its caller for ever.
inline constexpr std::chrono::seconds kBacklogWaitLimit{60};

// The bounds above as one store applies them.
struct StoreLimits {
  int64_t MaxBatchEntries = kMaxBatchEntries;
  int64_t MaxUncommitted = kMaxUncommitted;
  std::chrono::milliseconds MaxUncommittedAge = kMaxUncommittedAge;
  std::chrono::milliseconds BacklogWait = kBacklogWaitLimit;
};

}  // namespace spedra::mcache
