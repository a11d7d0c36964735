// PubNub: a client of the PubNub real-time service that subscribes to
// channels and reads their history; it never publishes.
//
//   mpubnub::Config cfg;
//   cfg.SubscribeKey = "sub-c-...";
//   cfg.AuthKey = grant.access_key;
//   cfg.Origin = "ps.example.invalid";
//   auto pn = mpubnub::NewPubNub(cfg);
//   auto listener = std::make_shared<mpubnub::Listener>();
//   pn->AddListener(listener);
//   if (auto st = pn->Subscribe({"version", "config"}); !st) ...
//   auto last = pn->History("version", 1);          // synchronous
//   ... listener->Next(event, deadline) ...
//   pn->Destroy();                                   // the long poll ends at once
//
// Subscribing starts one thread that long-polls
//   GET /v2/subscribe/<subscribe key>/<channels>/0?tt=<time token>&tr=<region>&uuid=..&auth=..
// over the project's HTTP client: the first poll sends the time token 0,
// and every later one sends back the time token and the region of the
// previous good answer, so that no message published in between is missed.
// The service holds a poll until something is published or a few minutes
// have passed; a poll that runs out of the client's subscribe time-out is
// simply sent again. A failed poll (no answer, 4xx, 5xx, an answer that
// cannot be read) is reported to the listeners as a status event and sent
// again after the reconnection policy's wait, with the same time token.
// Destroy ends the thread: a waiting poll is aborted at once, and so is a
// history call.
//
// Every answer is read up to kMaxAnswerBytes; a larger one counts as
// unreadable. The auth key is masked in every error text the client
// reports.
//
// Thread safety: every method may be called from any thread, also while
// the subscription thread runs. Destroy waits for that thread, which runs
// no caller code (it only offers events to listeners), so Destroy may be
// called from a listener's reader as well.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"
#include "pkg/mpubnub/envelope.h"
#include "pkg/mpubnub/events.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/duration.h"

namespace spedra::mpubnub {

// The most of one answer the client reads (100 messages of the service's
// largest size fit several times over).
inline constexpr size_t kMaxAnswerBytes = 8 << 20;

enum class ReconnectionPolicy {
  // The same wait after every failed poll.
  kLinear,
  // A wait that doubles after each failed poll, up to the maximum.
  kExponential,
};

struct Config {
  std::string SubscribeKey;
  // Kept for completeness; this client never publishes.
  std::string PublishKey;
  // Sent as "auth" with every request when not empty.
  std::string AuthKey;
  // The client's id ("uuid"); empty: "pn-" and a random UUID.
  std::string UUID;
  // Host name, or host:port, of the service.
  std::string Origin;
  // https (certificates checked unless InsecureSkipVerify), else http.
  bool Secure = true;
  bool UseHTTP2 = false;
  // Only for fakes with self-signed certificates.
  bool InsecureSkipVerify = false;
  // How long a poll may wait for its answer; above the service's hold.
  int SubscribeRequestTimeout = 310;
  // Connection set-up and answer of a history call.
  int NonSubscribeRequestTimeout = 10;
  ReconnectionPolicy PNReconnectionPolicy = ReconnectionPolicy::kExponential;
  // The first wait after a failed poll, and the most any wait lasts.
  mtime::Duration ReconnectionDelay = mtime::Duration(1'000'000'000);
  mtime::Duration MaximumReconnectionDelay = mtime::Duration(32'000'000'000);
};

struct HistoryResult {
  // Oldest first; empty on failure.
  std::vector<nlohmann::json> Messages;
  std::string StartTimetoken;
  std::string EndTimetoken;
  // kAcknowledgment on success; on failure the category and Error.
  StatusEvent Status;

  bool Ok() const { return !Status.Error.has_value(); }
};

class PubNub {
 public:
  explicit PubNub(Config cfg);
  // Destroys the client.
  ~PubNub();
  PubNub(const PubNub&) = delete;
  PubNub& operator=(const PubNub&) = delete;

  const Config& GetConfig() const { return cfg_; }

  // Events from now on also go to `listener`.
  void AddListener(std::shared_ptr<Listener> listener);
  // Adds the channels (empty names ignored, each once) and starts the
  // subscription thread, or makes the running poll start again with the
  // longer list. Fails when the client was destroyed or the thread cannot
  // start. Without any channel nothing is polled.
  merrors::Status Subscribe(const std::vector<std::string>& channels);
  // The last `count` messages of `channel` (count 1 to 100).
  HistoryResult History(std::string_view channel, int count);
  // Ends the subscription thread and aborts any call in flight; later
  // calls fail. Harmless to repeat.
  void Destroy();

  // The time token and region the next poll sends (tests and logs).
  std::pair<std::string, std::optional<int64_t>> Cursor() const;

  struct State;

 private:
  const Config cfg_;
  std::shared_ptr<State> state_;
};

std::shared_ptr<PubNub> NewPubNub(Config cfg);

// Percent-escapes everything but letters, digits and "-._~" (a channel name
// or key as one path segment or query value).
std::string EscapeComponent(std::string_view s);

}  // namespace spedra::mpubnub
