/*
 * Runs the subscription long poll on one thread and history calls on the caller's thread, both
 * through the same request helper. The shared state holds the channels, the cursor, the listeners
 * and the stop flags, all under one mutex that is released before any network exchange or delivery
 * to listeners. Subscribe changes the channel list and interrupts the poll; each poll copies what
 * it needs, sends the request, and moves the cursor only after a readable answer. Failures become
 * status events and a growing or constant wait. Destroy sets its flag, stops the calls in flight
 * and then joins the thread.
 */
#include "pkg/mpubnub/pubnub.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "pkg/mhttp/uniform.h"
#include "pkg/msync/thread.h"
#include "pkg/mtime/jitter.h"

namespace spedra::mpubnub {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kRedacted = "[redacted]";

// One attempt per request: repeating a failed poll is left to Loop, which also reports it and
// waits. A negative time-out is raised to 0.
mhttp::ClientPtr NewHTTPClient(const Config& cfg, int timeout_seconds) {
  mhttp::ClientConfig c;
  c.Attempts = 1;
  c.Timeout = mtime::Duration(std::chrono::seconds(std::max(0, timeout_seconds)));
  // Long polls keep one connection busy for minutes; probe it meanwhile.
  c.KeepAlive = mtime::Duration(std::chrono::minutes(30));
  c.InsecureSkipVerify = cfg.InsecureSkipVerify;
  c.AutoEnableHTTP2 = cfg.UseHTTP2;
  return mhttp::NewClient(mhttp::Context(), c);
}

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, even at the end, so the loop below would never
  // finish.
  if (what.empty()) return text;
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Continues behind the inserted text, so a replacement that itself contains the searched text
    // is not replaced again without end.
    at += with.size();
  }
  return text;
}

// What a failed call reports: the status and, when it has one, the
// service's own message.
std::string AnswerText(std::string_view operation, int status, std::string_view body) {
  std::string message = ErrorAnswerMessage(body);
  if (message.empty()) return fmt::format("{} answered {}", operation, status);
  return fmt::format("{} answered {}: {}", operation, status, message);
}

// Statuses outside these cases, such as 302 or 404, fall to kUnknown.
StatusCategory CategoryOfStatus(int status) {
  if (status == 403) return StatusCategory::kAccessDenied;
  if (status == 400) return StatusCategory::kBadRequest;
  if (status >= 500 && status < 600) return StatusCategory::kNetworkIssues;
  return StatusCategory::kUnknown;
}

}  // namespace

std::string_view CategoryName(StatusCategory category) {
  switch (category) {
    case StatusCategory::kUnknown:
      return "PNUnknownCategory";
    case StatusCategory::kAcknowledgment:
      return "PNAcknowledgmentCategory";
    case StatusCategory::kConnected:
      return "PNConnectedCategory";
    case StatusCategory::kReconnected:
      return "PNReconnectedCategory";
    case StatusCategory::kAccessDenied:
      return "PNAccessDeniedCategory";
    case StatusCategory::kBadRequest:
      return "PNBadRequestCategory";
    case StatusCategory::kNetworkIssues:
      return "PNNetworkIssuesCategory";
    case StatusCategory::kCancelled:
      return "PNCancelledCategory";
  }
  // Reached only by a value that is none of the enumerators, for example one made by a cast.
  return "PNUnknownCategory";
}

std::string StatusEvent::JSON() const {
  nlohmann::json j;
  j["category"] = std::string(CategoryName(Category));
  j["operation"] = Operation;
  j["statusCode"] = StatusCode;
  if (Error) j["error"] = Error->Message();
  j["affectedChannels"] = AffectedChannels;
  // Error texts can carry bytes from the service that are not valid UTF-8. The replace handler
  // substitutes them, where the default handler would throw. An indent of -1 keeps the object on
  // one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EscapeComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char shifted right would index kHex below its start.
  // Multi-byte UTF-8 characters are escaped byte by byte.
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half comes first: '/' is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Owned jointly by the PubNub object and the thread's closure, so it lives as long as either needs
// it. The const members need no lock; the guarded ones are touched under mu.
struct PubNub::State {
  State(const Config& c, std::string id)
      : cfg(c),
        uuid(std::move(id)),
        base((c.Secure ? "https://" : "http://") + c.Origin),
        subscribe_client(NewHTTPClient(c, c.SubscribeRequestTimeout)),
        call_client(NewHTTPClient(c, c.NonSubscribeRequestTimeout)) {}

  const Config cfg;
  const std::string uuid;
  const std::string base;
  // Two clients, because a poll is expected to hang for minutes while a history call should fail
  // within seconds.
  const mhttp::ClientPtr subscribe_client;
  const mhttp::ClientPtr call_client;
  // Requested by Destroy: ends history calls and the loop.
  std::stop_source destroy;

  msync::Mutex mu;
  // Wakes the loop's reconnection wait.
  msync::CondVar wake;
  std::vector<std::shared_ptr<Listener>> listeners SPEDRA_GUARDED_BY(mu);
  std::vector<std::string> channels SPEDRA_GUARDED_BY(mu);
  // The first poll sends "0"; after that this is the token of the last good answer.
  std::string timetoken SPEDRA_GUARDED_BY(mu) = "0";
  std::optional<int64_t> region SPEDRA_GUARDED_BY(mu);
  bool destroyed SPEDRA_GUARDED_BY(mu) = false;
  // Set when the channels changed: the poll in flight is abandoned.
  bool restart SPEDRA_GUARDED_BY(mu) = false;
  // The running poll's own stop (restart or Destroy).
  std::stop_source poll_stop SPEDRA_GUARDED_BY(mu);
  // Joinable from the first successful Subscribe until Destroy moves it out, which is how
  // Subscribe tells whether to start a thread.
  std::thread loop SPEDRA_GUARDED_BY(mu);

  // The auth key out of a text, as written and as escaped in a URL.
  std::string Mask(std::string text) const {
    if (cfg.AuthKey.empty()) return text;
    // The escaped form goes first. A key "k%" is escaped as "k%25"; masking the plain form first
    // would leave "25" behind.
    text = ReplaceAll(std::move(text), EscapeComponent(cfg.AuthKey), kRedacted);
    return ReplaceAll(std::move(text), cfg.AuthKey, kRedacted);
  }
  merrors::Error MaskedError(const merrors::Error& err) const { return merrors::Error(Mask(err.Message())); }

  // Returned without a leading "?" or "&"; the callers supply the separator.
  std::string CommonQuery() const {
    std::string q = "uuid=" + EscapeComponent(uuid);
    if (!cfg.AuthKey.empty()) q += "&auth=" + EscapeComponent(cfg.AuthKey);
    return q;
  }

  void Deliver(const Event& event) SPEDRA_EXCLUDES(mu) {
    std::vector<std::shared_ptr<Listener>> to;
    {
      msync::MutexLock lock(&mu);
      // Copies the pointers so that the offers run without the lock, and each listener stays alive
      // until its offer is done.
      to = listeners;
    }
    for (const auto& l : to) (void)l->Offer(event);  // a full listener counts its own drops
  }

  // One exchange with the answer read whole (up to kMaxAnswerBytes).
  struct Exchange {
    int status = 0;
    std::string body;
    std::optional<merrors::Error> error;
    bool too_large = false;
  };
  // A status of 0 means that no answer arrived. When the body breaks off, both status and error
  // are set, and Poll relies on that difference.
  Exchange Get(mhttp::Client& client, const std::string& url, std::stop_token cancel) const {
    Exchange out;
    auto req = mhttp::NewRequest("GET", url, nullptr);
    if (!req) {
      out.error = req.error();
      return out;
    }
    req->header.Set("Accept", "application/json");
    req->cancel = std::move(cancel);
    auto resp = client.Do(std::move(*req));
    if (!resp) {
      out.error = resp.error();
      return out;
    }
    out.status = resp->status_code;
    if (resp->body) {
      std::string partial;
      // Asks for one byte more than the limit, so that an answer of exactly 8388608 bytes passes
      // and a longer one is recognised by its size.
      auto all = mhttp::ReadAll(*resp->body, kMaxAnswerBytes + 1, &partial);
      (void)resp->body->Close();  // read to its end or abandoned; nothing more to learn
      if (!all) {
        out.error = all.error();
        return out;
      }
      out.body = std::move(*all);
      out.too_large = out.body.size() > kMaxAnswerBytes;
    }
    return out;
  }
};

namespace {

enum class PollOutcome { kGood, kFailed, kAgain, kInterrupted };

// With the defaults of 1 s and 32 s, failures 1, 2, 3 and 6 give 1, 2, 4 and 32 s, and later ones
// stay at 32 s.
mtime::Duration ReconnectionWait(const Config& cfg, int failures) {
  mtime::Duration d = cfg.ReconnectionDelay;
  if (cfg.PNReconnectionPolicy == ReconnectionPolicy::kExponential) {
    // Stopping at the maximum keeps a long run of failures from overflowing the duration.
    for (int i = 1; i < failures && d < cfg.MaximumReconnectionDelay; ++i) d = d * 2;
  }
  // Cuts a doubling that overshot (a maximum of 5 s turns 8 s into 5 s) and also limits the linear
  // delay.
  return std::min(d, cfg.MaximumReconnectionDelay);
}

// Makes one exchange from a snapshot of the shared state. The caller keeps connected and failures
// between calls; only connected is changed here, at the first good answer.
PollOutcome Poll(PubNub::State& s, bool& connected, int failures) SPEDRA_EXCLUDES(s.mu) {
  std::vector<std::string> channels;
  std::string timetoken;
  std::optional<int64_t> region;
  std::stop_token cancel;
  {
    msync::MutexLock lock(&s.mu);
    if (s.destroyed) return PollOutcome::kInterrupted;
    // Clearing the flag, renewing the stop source and copying the channels belong under one lock:
    // a Subscribe that comes later then sets the flag again and stops exactly this poll. A stop
    // source cannot be reset, hence a new one each time.
    s.restart = false;
    s.poll_stop = std::stop_source();
    cancel = s.poll_stop.get_token();
    channels = s.channels;
    timetoken = s.timetoken;
    region = s.region;
  }
  std::string list;
  for (const auto& c : channels) {
    if (!list.empty()) list += ',';
    // Names are escaped one by one, so a comma inside a name becomes "%2C" and does not split it.
    list += EscapeComponent(c);
  }
  std::string url =
      fmt::format("{}/v2/subscribe/{}/{}/0?tt={}", s.base, EscapeComponent(s.cfg.SubscribeKey), list, timetoken);
  if (region) url += fmt::format("&tr={}", *region);
  url += "&" + s.CommonQuery();

  PubNub::State::Exchange ex = s.Get(*s.subscribe_client, url, cancel);
  // Tested before the result, because an aborted request would otherwise be reported to the
  // listeners as a network failure.
  if (cancel.stop_requested()) return PollOutcome::kInterrupted;

  StatusEvent status;
  status.Operation = "Subscribe";
  status.AffectedChannels = channels;
  status.StatusCode = ex.status;
  if (ex.error) {
    // The service holds a poll for a few minutes; one that outlasts the
    // client's time-out is simply sent again.
    if (ex.status == 0 && merrors::Is(*ex.error, merrors::ErrDeadlineExceeded)) return PollOutcome::kAgain;
    // This includes a time-out that struck while the body was being read, since the status is no
    // longer 0 then.
    status.Category = StatusCategory::kNetworkIssues;
    status.Error = s.MaskedError(*ex.error);
  } else if (ex.too_large) {
    status.Category = StatusCategory::kUnknown;
    status.Error = merrors::Errorf("subscribe answer larger than {} bytes", kMaxAnswerBytes);
  } else if (ex.status != 200) {
    status.Category = CategoryOfStatus(ex.status);
    status.Error = merrors::Error(s.Mask(AnswerText("subscribe", ex.status, ex.body)));
  } else {
    auto envelope = DecodeSubscribe(ex.body);
    if (!envelope) {
      status.Category = StatusCategory::kUnknown;
      status.Error = s.MaskedError(envelope.error());
    } else {
      {
        msync::MutexLock lock(&s.mu);
        // A Subscribe or Destroy may have come in since the check above. Returning here drops the
        // events but leaves the cursor alone, so after a restart the next poll asks from the same
        // token.
        if (s.destroyed || s.restart) return PollOutcome::kInterrupted;
        s.timetoken = envelope->Timetoken;
        if (envelope->Region) s.region = envelope->Region;
      }
      // Only a change of state is announced, and ahead of the messages. A first success is
      // kConnected even when failures preceded it; kReconnected needs an earlier good answer.
      if (!connected || failures > 0) {
        status.Category = connected ? StatusCategory::kReconnected : StatusCategory::kConnected;
        s.Deliver(status);
        connected = true;
      }
      for (const Event& e : envelope->Events) s.Deliver(e);
      return PollOutcome::kGood;
    }
  }
  // Each failed poll is reported, and the cursor keeps its value for the retry.
  s.Deliver(status);
  return PollOutcome::kFailed;
}

void Loop(const std::shared_ptr<PubNub::State>& state) {
  PubNub::State& s = *state;
  bool connected = false;
  int failures = 0;
  for (;;) {
    switch (Poll(s, connected, failures)) {
      case PollOutcome::kGood:
        failures = 0;
        break;
      // Neither outcome touches the failure count, so the next wait continues from where it was
      // and a later success still reports the reconnection.
      case PollOutcome::kAgain:
      case PollOutcome::kInterrupted:
        break;
      case PollOutcome::kFailed: {
        ++failures;
        // The deadline is fixed once, so being woken early does not lengthen the wait.
        const auto until = Clock::now() + mtime::Jitter(ReconnectionWait(s.cfg, failures)).Chrono();
        msync::MutexLock lock(&s.mu);
        // New channels end the wait as well as Destroy does. The restart flag stays set until the
        // next Poll clears it.
        while (!s.destroyed && !s.restart) {
          if (!s.wake.WaitUntil(&s.mu, until)) break;
        }
        break;
      }
    }
    msync::MutexLock lock(&s.mu);
    if (s.destroyed) return;
  }
}

}  // namespace

// cfg_ is declared before state_ and therefore initialised first, which the State constructor call
// depends on. No thread runs until Subscribe.
PubNub::PubNub(Config cfg)
    : cfg_(std::move(cfg)),
      state_(std::make_shared<State>(cfg_, cfg_.UUID.empty() ? "pn-" + mhttp::NewUUID() : cfg_.UUID)) {}

PubNub::~PubNub() { Destroy(); }

void PubNub::AddListener(std::shared_ptr<Listener> listener) {
  msync::MutexLock lock(&state_->mu);
  state_->listeners.push_back(std::move(listener));
}

merrors::Status PubNub::Subscribe(const std::vector<std::string>& channels) {
  State& s = *state_;
  msync::MutexLock lock(&s.mu);
  if (s.destroyed) return merrors::Failf("pubnub client destroyed");
  bool added = false;
  for (const auto& c : channels) {
    // Searches the list being extended, so a name given twice in one call is also added once.
    if (c.empty() || std::find(s.channels.begin(), s.channels.end(), c) != s.channels.end()) continue;
    s.channels.push_back(c);
    added = true;
  }
  if (s.channels.empty()) return {};
  if (s.loop.joinable()) {
    if (added) {
      // The stop request ends a poll in flight, and the signal ends a reconnection wait; the loop
      // may be in either.
      s.restart = true;
      s.poll_stop.request_stop();
      s.wake.SignalAll();
    }
    return {};
  }
  // Started with mu held, so two concurrent calls cannot both start a thread; the new one waits
  // for the lock in its first Poll. If the start fails, the channels stay listed and a later
  // Subscribe tries again.
  auto thread = msync::StartThread([state = state_] { Loop(state); });
  if (!thread) return merrors::Fail(thread.error().Wrap("pubnub subscribe"));
  s.loop = std::move(*thread);
  return {};
}

HistoryResult PubNub::History(std::string_view channel, int count) {
  State& s = *state_;
  HistoryResult out;
  out.Status.Operation = "History";
  out.Status.AffectedChannels = {std::string(channel)};
  {
    msync::MutexLock lock(&s.mu);
    if (s.destroyed) {
      out.Status.Category = StatusCategory::kCancelled;
      out.Status.Error = merrors::Error("pubnub client destroyed");
      return out;
    }
  }
  // A count of 0 becomes 1, and 500 becomes 100.
  count = std::clamp(count, 1, 100);
  const std::string url =
      fmt::format("{}/v2/history/sub-key/{}/channel/{}?count={}&{}", s.base, EscapeComponent(s.cfg.SubscribeKey),
                  EscapeComponent(channel), count, s.CommonQuery());
  // Uses the stop that Destroy triggers, not the poll's own, so a Subscribe does not abort a
  // history call.
  State::Exchange ex = s.Get(*s.call_client, url, s.destroy.get_token());
  out.Status.StatusCode = ex.status;
  // Checked first: once the client is destroyed, even a complete answer is reported as cancelled.
  if (s.destroy.stop_requested()) {
    out.Status.Category = StatusCategory::kCancelled;
    out.Status.Error = merrors::Error("pubnub client destroyed");
  } else if (ex.error) {
    out.Status.Category = StatusCategory::kNetworkIssues;
    out.Status.Error = s.MaskedError(*ex.error);
  } else if (ex.too_large) {
    out.Status.Category = StatusCategory::kUnknown;
    out.Status.Error = merrors::Errorf("history answer larger than {} bytes", kMaxAnswerBytes);
  } else if (ex.status != 200) {
    out.Status.Category = CategoryOfStatus(ex.status);
    out.Status.Error = merrors::Error(s.Mask(AnswerText("history", ex.status, ex.body)));
  } else if (auto answer = DecodeHistory(ex.body); !answer) {
    out.Status.Category = StatusCategory::kUnknown;
    out.Status.Error = s.MaskedError(answer.error());
  } else {
    out.Status.Category = StatusCategory::kAcknowledgment;
    out.Messages = std::move(answer->Messages);
    out.StartTimetoken = std::move(answer->StartTimetoken);
    out.EndTimetoken = std::move(answer->EndTimetoken);
  }
  return out;
}

void PubNub::Destroy() {
  State& s = *state_;
  std::thread loop;
  {
    msync::MutexLock lock(&s.mu);
    s.destroyed = true;
    s.poll_stop.request_stop();
    s.destroy.request_stop();
    s.wake.SignalAll();
    // Taking the handle out under the lock lets one caller alone join it; a repeated call finds an
    // empty handle.
    loop = std::move(s.loop);
  }
  // Joined after the lock is released, because the loop needs mu to see the flag and return.
  if (loop.joinable()) loop.join();
}

std::pair<std::string, std::optional<int64_t>> PubNub::Cursor() const {
  // One lock covers both values, so they are read as a single snapshot.
  msync::MutexLock lock(&state_->mu);
  return {state_->timetoken, state_->region};
}

std::shared_ptr<PubNub> NewPubNub(Config cfg) { return std::make_shared<PubNub>(std::move(cfg)); }

}  // namespace spedra::mpubnub
