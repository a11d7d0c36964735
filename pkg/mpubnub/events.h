// What a PubNub client hands to its listeners: status events (how the
// subscription fares), messages published on the subscribed channels and
// presence events, in the order the client met them.
//
// A Listener is one bounded queue of these events. The client offers each
// event without waiting; an event that finds the queue full is dropped and
// counted (a listener that does not keep up must not make the client hold
// every message of a flood in memory). Signals, object and file events of
// the service are not delivered.
//
// Thread safety: events are immutable values once delivered. A Listener
// may be read by one thread while the client (another thread) offers to
// it and a third closes it; every method is safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"

namespace spedra::mpubnub {

enum class StatusCategory {
  // An answer the client cannot read, or a status it does not expect.
  kUnknown,
  // A call other than the subscription succeeded.
  kAcknowledgment,
  // The first good answer of a subscription.
  kConnected,
  // The first good answer after failed ones.
  kReconnected,
  // 403: the auth key does not grant these channels (any more).
  kAccessDenied,
  // 400: the service refused the request itself.
  kBadRequest,
  // No answer (connection, TLS, time-out) or a 5xx answer.
  kNetworkIssues,
  // The client was destroyed while the call ran.
  kCancelled,
};

// "PNUnknownCategory", "PNConnectedCategory", ...
std::string_view CategoryName(StatusCategory category);

struct StatusEvent {
  StatusCategory Category = StatusCategory::kUnknown;
  // "Subscribe" or "History".
  std::string Operation;
  // The answer's HTTP status; 0 when there was no answer.
  int StatusCode = 0;
  // What went wrong; the auth key never appears in it.
  std::optional<merrors::Error> Error;
  std::vector<std::string> AffectedChannels;

  bool IsError() const { return Error.has_value(); }
  // A JSON object for log lines: "category", "operation", "statusCode",
  // "error" (when there is one), "affectedChannels".
  std::string JSON() const;
};

struct MessageEvent {
  // The channel the message was published on.
  std::string Channel;
  // The subscription that matched it (the channel, or a wildcard).
  std::string Subscription;
  // The decoded JSON payload as published.
  nlohmann::json Message;
  // The publish time token, and the publisher's id when the service gave it.
  std::string Timetoken;
  std::string Publisher;
};

struct PresenceEvent {
  // "join", "leave", "timeout", "state-change", "interval".
  std::string Event;
  std::string UUID;
  // The channel without the service's presence suffix.
  std::string Channel;
  std::string Subscription;
  int64_t Occupancy = 0;
  int64_t Timestamp = 0;
  std::string Timetoken;
  nlohmann::json State;
};

using Event = std::variant<StatusEvent, MessageEvent, PresenceEvent>;

// Events a listener holds before it drops new ones. A subscription answer
// carries at most 100 messages; this leaves room for several answers while
// the reader is busy, and bounds what a flood costs to a few megabytes.
inline constexpr size_t kListenerQueueSize = 1000;

class Listener {
 public:
  explicit Listener(size_t capacity = kListenerQueueSize) : events_(capacity) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next event, waiting until the deadline. kClosed once the listener
  // is closed and what was queued before has been read.
  mchan::RecvStatus Next(std::optional<Event>& out, std::chrono::steady_clock::time_point deadline) {
    return events_.RecvUntil(out, deadline);
  }
  std::optional<Event> TryNext() { return events_.TryRecv(); }

  // Wakes a waiting Next; later events are not taken.
  void Close() { events_.Close(); }
  bool Closed() const { return events_.Closed(); }

  // Events offered while the queue was full.
  int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The client's side: queues the event if there is room. False when it was
  // dropped (queue full, counted) or the listener is closed (not counted).
  bool Offer(Event event) {
    if (events_.TrySend(std::move(event))) return true;
    if (!events_.Closed()) dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

 private:
  mchan::Chan<Event> events_;
  std::atomic<int64_t> dropped_{0};
};

}  // namespace spedra::mpubnub
