// The limits and fixed periods of the notification workers, in one place.
//
// Messages come from outside the agent, as fast as anyone publishes them;
// what a flood may cost is bounded here. Constants only.
#pragma once

#include <chrono>
#include <cstddef>

namespace spedra::pubnub {

// Threads that run message handlers, per worker. Handlers wait on the
// network (a diff call, a configuration update) or on a full prefetch
// queue; a few side by side keep one slow handler from holding up the
// rest, and the number stays fixed however many messages arrive.
inline constexpr size_t kHandlerThreads = 4;

// Messages waiting for a handler thread, per worker. Real traffic is a
// message now and then; a burst beyond this is dropped and counted rather
// than held in memory.
inline constexpr size_t kHandlerQueueSize = 256;

// The longest wait between failed grant requests.
inline constexpr std::chrono::minutes kMaxGrantDelay{15};

// The grant period's ticker: a subscription that ended early starts again
// at its next tick.
inline constexpr std::chrono::seconds kTickPeriod{60};

// A grant's lifetime is its minutes, at least 1 and at most 60.
inline constexpr int64_t kMinTTLMinutes = 1;
inline constexpr int64_t kMaxTTLMinutes = 60;

// How long an ended subscription's client lives on before it is destroyed.
inline constexpr std::chrono::seconds kDestroyPause{1};

// At most this many "dropped" log lines per minute and worker; the counter
// counts every drop.
inline constexpr int64_t kDropLogsPerMinute = 10;

}  // namespace spedra::pubnub
