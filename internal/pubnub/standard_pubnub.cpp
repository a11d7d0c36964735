/*
 * Keeps one subscription alive by moving between two states: asking for a grant and living off it.
 * Run owns the loop; RequestGrant fetches a grant, RefreshForAuth spends its lifetime, and
 * Reauthenticate builds one subscription, whose events Listen reads on a thread of its own. Listen
 * and Replay pass messages through Hand to the handler threads. A RunStop is shared by the signal
 * relay, the loop and the helper threads, so that one call wakes their waits and closes the
 * subscription in progress. Init must succeed before Run, which uses the handlers and the client
 * without checking them again.
 */
#include "internal/pubnub/standard_pubnub.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include "herdly/forwarder.h"
#include "internal/cloudupload/upload_pass.h"
#include "internal/pubnub/executor.h"
#include "internal/pubnub/limits.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mchan/chan.h"
#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"
#include "pkg/mtime/jitter.h"
#include "pkg/mtime/rate_limiter.h"

namespace spedra::pubnub {
namespace {

using SteadyClock = std::chrono::steady_clock;
using json = nlohmann::json;

// What a stop of Run reaches: the latch every wait watches, and the
// listener and client of the subscription in progress, which it closes
// and destroys so that the subscription ends at once.
class RunStop {
 public:
  // The latch is set before the lock is taken. An Attach that comes later therefore sees it and
  // refuses, and one that came earlier has left its listener and client here to be closed; neither
  // order lets a subscription slip past the stop.
  void Stop() SPEDRA_EXCLUDES(mu_) {
    event_.Set();
    std::shared_ptr<mpubnub::Listener> listener;
    std::shared_ptr<mpubnub::PubNub> client;
    {
      // The copies keep both objects alive after the lock is released, so Close and Destroy run
      // without mu_ and cannot hold up Attach or Detach.
      msync::MutexLock lock(&mu_);
      listener = listener_;
      client = client_;
    }
    if (listener) listener->Close();
    if (client) client->Destroy();
  }
  bool Stopped() const { return event_.IsSet(); }
  // True when the stop came before the deadline.
  bool WaitUntil(SteadyClock::time_point deadline) const { return event_.WaitUntil(deadline); }
  template <typename D>
  bool WaitFor(D d) const {
    return event_.WaitFor(d);
  }

  // Registers the subscription in progress; false (nothing registered)
  // once stopped.
  bool Attach(std::shared_ptr<mpubnub::Listener> listener, std::shared_ptr<mpubnub::PubNub> client)
      SPEDRA_EXCLUDES(mu_) {
    // The latch is tested under the same lock that Stop takes to read the pointers. Tested outside
    // it, a stop could pass between the test and the assignment and find nothing to close.
    msync::MutexLock lock(&mu_);
    if (event_.IsSet()) return false;
    listener_ = std::move(listener);
    client_ = std::move(client);
    return true;
  }
  // After this a stop finds two null pointers and just sets the latch.
  void Detach() SPEDRA_EXCLUDES(mu_) {
    msync::MutexLock lock(&mu_);
    listener_.reset();
    client_.reset();
  }

 private:
  mchan::Event event_;
  msync::Mutex mu_;
  std::shared_ptr<mpubnub::Listener> listener_ SPEDRA_GUARDED_BY(mu_);
  std::shared_ptr<mpubnub::PubNub> client_ SPEDRA_GUARDED_BY(mu_);
};

// Tells Run how a grant period ended: kReauthenticate sends it back for a new grant, kStopped
// makes it return.
enum class PeriodEnd { kReauthenticate, kStopped };

// Tasks that may outlive the worker (grant request, delayed destroy, handler calls) capture copies
// of what they need. The listener thread does use this, which is allowed because Reauthenticate
// joins it before returning.
class StandardPubNub : public herdly::Worker {
 public:
  // A null instrm gives a default logger and no drop counters. CompName is read for both the
  // logger and the counters, so it is left in place while the other strings are moved out of s.
  StandardPubNub(const std::shared_ptr<i15n::I15N>& instrm, SPNConfig s)
      : client_(std::move(s.Client)),
        Logger_(instrm ? instrm->Logger().With(
                             {mlog::String("component", s.CompName), mlog::Uint("subprocess_id", i15n::NewID())})
                       : mlog::Logger()),
        retrieving_history_(s.RetrievingHistory),
        auth_required_(s.AuthRequired),
        delay_(s.Delay),
        configured_delay_(s.Delay),
        service_endpoint_(std::move(s.ServiceEndpoint)),
        service_request_body_(std::move(s.ServiceRequestBody)),
        handle_json_error_(std::move(s.HandleJSONError)),
        handle_message_(std::move(s.HandleMessage)),
        origin_(std::move(s.Origin)),
        new_pubnub_(std::move(s.NewPubNubClient)),
        dropped_(instrm ? instrm->Counters(s.CompName, "messages_dropped", {"reason"}) : nullptr),
        drop_log_limit_(kDropLogsPerMinute, mtime::Minute) {}

  merrors::Status Cleanup() override { return {}; }

  // Reports the first missing part in this order. The client test has to come before the wrapping
  // below, which dereferences client_.
  merrors::Status Init() override {
    if (!handle_json_error_) return merrors::Failf("standardPubNub: handleJSONError is nil");
    if (!handle_message_) return merrors::Failf("standardPubNub: handleMessage is nil");
    if (!client_) return merrors::Failf("standardPubNub: client is nil");
    // The client's own log lines for the grant and diff calls name this
    // worker.
    client_ = mhttp::NewContextualClient(mhttp::ContextWithLogger(client_->DefaultContext(), Logger_), client_);
    return {};
  }

  merrors::Status Run(herdly::SignalReceiver signals) override;

 private:
  friend class spedra::pubnub::PubNubTestPeer;

  merrors::Result<RefreshChannelAccessData> RequestGrant(const std::shared_ptr<RunStop>& stop, bool& stopped);
  PeriodEnd RefreshForAuth(const RefreshChannelAccessData& grant, const std::shared_ptr<RunStop>& stop,
                           const std::shared_ptr<HandlerExecutor>& exec);
  void Reauthenticate(const RefreshChannelAccessData& grant, SteadyClock::time_point reauth,
                      const std::shared_ptr<RunStop>& stop, const std::shared_ptr<HandlerExecutor>& exec);
  void Listen(const std::shared_ptr<mpubnub::Listener>& listener, SteadyClock::time_point reauth,
              const std::shared_ptr<RunStop>& stop, const std::shared_ptr<HandlerExecutor>& exec);
  void Replay(mpubnub::PubNub& pn, const std::string& channel, const std::shared_ptr<HandlerExecutor>& exec);
  void Hand(const std::shared_ptr<HandlerExecutor>& exec, std::function<void()> task);
  void CountDrops(const char* reason, size_t n);

  mhttp::ClientPtr client_;
  const mlog::Logger Logger_;
  const bool retrieving_history_;
  const bool auth_required_;
  // The wait after the next failed grant request: it grows with each failure in a row and returns
  // to configured_delay_ after a success.
  mtime::Duration delay_;
  const mtime::Duration configured_delay_;
  const std::string service_endpoint_;
  const std::optional<std::string> service_request_body_;
  const HandleJSONErrorFn handle_json_error_;
  const HandleMessageFn handle_message_;
  const std::string origin_;
  const PubNubFactory new_pubnub_;
  // Null without instrumentation; CountDrops then only logs.
  const std::shared_ptr<i15n::Counters> dropped_;
  // Limits the log lines about drops, not the counting.
  mtime::RateLimiter drop_log_limit_;

  // The time base (PubNubTestPeer).
  std::chrono::nanoseconds minute_ = std::chrono::minutes(1);
  std::chrono::nanoseconds tick_ = kTickPeriod;
  std::chrono::nanoseconds destroy_pause_ = kDestroyPause;
};

// The relay starts first, so that a stop sent while the executor starts is already seen. All
// returns after that go through the cleanup that stops the executor.
merrors::Status StandardPubNub::Run(herdly::SignalReceiver signals) {
  auto stop = std::make_shared<RunStop>();
  herdly::SignalForwarder relay;
  // The callback shares ownership of stop, so it needs nothing from Run's stack. A HUP answers
  // true and leaves the relay ready for the real stop that may follow.
  if (auto st = relay.Start(signals,
                            [stop](const herdly::SignalPtr& signal, const std::stop_token&) {
                              if (signal->HupSignal()) return true;  // a HUP asks for no stop
                              stop->Stop();
                              return false;
                            });
      !st) {
    return merrors::Fail(st.error().Wrap("pubnub relay"));
  }
  auto exec = HandlerExecutor::Start(kHandlerThreads, kHandlerQueueSize);
  if (!exec) {
    stop->Stop();
    return merrors::Fail(exec.error());
  }
  // Runs on each return from the loop. exec->Stop() gives the number of tasks dropped from the
  // queue, which are counted before Run ends.
  cleanup::Cleanup drop_queued([this, exec = *exec] { CountDrops("stopping", exec->Stop()); });

  for (;;) {
    if (stop->Stopped()) return {};
    bool stopped = false;
    auto grant = RequestGrant(stop, stopped);
    if (stopped) return {};
    if (!grant) {
      // The handler hears of the failure before the warning is logged and before the wait, so what
      // it starts, such as a configuration update, can take effect by the next try.
      handle_json_error_(Logger_, grant.error());
      Logger_.Warn("error refreshing channel access", {mlog::String("will retry after", delay_.String())});
      // The wait is jittered but the line above logs the plain delay. Doubling comes after the
      // wait, so a Delay of 20 ms gives waits of about 20, 40 and 80 ms.
      if (stop->WaitFor(mtime::Jitter(delay_).Chrono())) return {};
      delay_ = NextGrantDelay(delay_);
      continue;
    }
    delay_ = configured_delay_;
    Logger_.Debug("refresh_channel_access response",
                  {mlog::Raw("refreshChannelAccessData", grant->JSONWithoutAccessKey())});
    if (RefreshForAuth(*grant, stop, *exec) == PeriodEnd::kStopped) return {};
  }
}

// The grant request runs on a thread of its own: the HTTP client sleeps
// between its tries without looking at any stop, and a stop must not wait
// for that.
merrors::Result<RefreshChannelAccessData> StandardPubNub::RequestGrant(const std::shared_ptr<RunStop>& stop,
                                                                       bool& stopped) {
  using Outcome = merrors::Result<RefreshChannelAccessData>;
  // Shared with the request's thread. After a stop this method returns without the answer; a late
  // one still finds room here and is freed with the last owner.
  auto box = std::make_shared<mchan::Chan<Outcome>>(1);
  // Captures copies and not this, because the request can still be running when the worker is
  // gone.
  auto request = [client = client_, endpoint = service_endpoint_, body = service_request_body_, auth = auth_required_,
                  box] {
    json answer;
    auto st = client->AttemptJSON(client->DefaultContext(), "POST", endpoint, body, answer, auth, false);
    (void)box->TrySend(st ? DecodeGrant(answer) : Outcome(merrors::Fail(st.error())));  // room for one
  };
  // Called directly, the request has filled the box before the loop starts, so the first RecvFor
  // finds the answer.
  if (!StartBackground(request)) request();  // no thread to spare: ask here, unstoppable
  for (;;) {
    std::optional<Outcome> got;
    // The box is tried before the stop is looked at, so an answer already there is still returned.
    // A stop is noticed at most about one kStopPoll late.
    if (box->RecvFor(got, herdly::kStopPoll) == mchan::RecvStatus::kOk) return std::move(*got);
    if (stop->Stopped()) {
      // Run tests this flag first, so the error below is neither given to the error handler nor
      // followed by a back-off.
      stopped = true;
      return merrors::Failf("shutting down");
    }
  }
}

// Runs subscriptions one after another on the same grant until it is due for renewal or a stop
// comes.
PeriodEnd StandardPubNub::RefreshForAuth(const RefreshChannelAccessData& grant, const std::shared_ptr<RunStop>& stop,
                                         const std::shared_ptr<HandlerExecutor>& exec) {
  // Keeps a bad lifetime from causing a flood of requests or a grant that is never renewed: 0 and
  // -5 become 1 minute, 90 becomes 60.
  const int64_t minutes = std::clamp(grant.TTLMinutes, kMinTTLMinutes, kMaxTTLMinutes);
  const mtime::Duration lifetime(minute_ * minutes);
  const auto start = SteadyClock::now();
  // For 30 minutes the base is 30 - 3 = 27 minutes. Jitter moves it by up to a tenth, so renewal
  // falls between 24.3 and 29.7 minutes, before the grant runs out.
  const SteadyClock::time_point reauth = start + mtime::Jitter(lifetime - lifetime / 10).Chrono();
  SteadyClock::time_point next_tick = start + tick_;
  for (;;) {
    // A stop at this same moment is not lost, since Run looks for one before it asks for another
    // grant.
    if (SteadyClock::now() >= reauth) return PeriodEnd::kReauthenticate;
    if (stop->Stopped()) {
      Logger_.Debug("shutdown");
      return PeriodEnd::kStopped;
    }
    // Blocks for as long as the subscription lasts.
    Reauthenticate(grant, reauth, stop, exec);
    const auto now = SteadyClock::now();
    // With 60-second ticks, a subscription that ends 130 s after the grant moves next_tick over 60
    // and 120 to 180 s, and the next subscription starts at 130 s without waiting.
    if (now >= next_tick) {
      // The tick that fell during the subscription is taken at once;
      // the ticker drops the others, as a ticker does.
      while (next_tick <= now) next_tick += tick_;
      continue;
    }
    // A subscription that ends after 10 s waits here until 60 s. This keeps one that fails at once
    // from being restarted in a tight loop.
    if (stop->WaitUntil(next_tick)) {
      Logger_.Debug("shutdown");
      return PeriodEnd::kStopped;
    }
    next_tick += tick_;
  }
}

// The cleanups run in reverse order of declaration: first detach, which closes the listener, then
// destroy, which gives up the client.
void StandardPubNub::Reauthenticate(const RefreshChannelAccessData& grant, SteadyClock::time_point reauth,
                                    const std::shared_ptr<RunStop>& stop,
                                    const std::shared_ptr<HandlerExecutor>& exec) {
  mpubnub::Config pc;
  pc.SubscribeKey = grant.SubscribeKey;
  pc.PublishKey = std::string(kDummyPublishKey);
  pc.AuthKey = grant.AccessKey;
  pc.Secure = true;
  pc.UseHTTP2 = false;
  pc.PNReconnectionPolicy = mpubnub::ReconnectionPolicy::kExponential;
  pc.Origin = origin_;
  std::shared_ptr<mpubnub::PubNub> pn = new_pubnub_(pc);
  // Returning is enough to try again, as RefreshForAuth calls this method at the next tick.
  if (!pn) {
    Logger_.Error("pubnub client could not be made");
    return;
  }
  auto listener = std::make_shared<mpubnub::Listener>();
  // Destroyed after a pause, off this thread; at once when stopping.
  cleanup::Cleanup destroy([pn, stop, pause = destroy_pause_] {
    // Owns pn and stop, so it may outlive this call and the worker. When a stop has already
    // destroyed the attached client, this is a second Destroy on it, which the client must
    // tolerate.
    auto finish = [pn, stop, pause] {
      (void)stop->WaitFor(pause);
      pn->Destroy();
    };
    if (!StartBackground(finish)) pn->Destroy();
  });
  // A stop has come since the last check. Nothing was registered, so there is nothing to detach,
  // but the destroy cleanup above still runs.
  if (!stop->Attach(listener, pn)) return;
  cleanup::Cleanup detach([&] {
    stop->Detach();
    // Nobody reads it any more; the client, alive for its pause, offers
    // its last events to a closed queue.
    listener->Close();
    CountDrops("listener queue full", static_cast<size_t>(listener->Dropped()));
  });

  // Started before the subscription exists, so events are taken off the listener's queue from the
  // first one, even while the history calls below hold this thread.
  auto listening = msync::StartThread([this, listener, reauth, stop, exec] { Listen(listener, reauth, stop, exec); });
  if (!listening) {
    Logger_.Error("pubnub listener could not start", {mlog::Err(listening.error())});
    return;
  }
  pn->AddListener(listener);
  // A stop may have destroyed the client already; that failure says nothing.
  if (auto st = pn->Subscribe(grant.ChannelList()); !st && !stop->Stopped()) {
    // No return here: the listener thread is running and must be joined below.
    Logger_.Error("pubnub subscribe error", {mlog::Err(st.error())});
  }
  // The history calls run on this thread while Listen hands over live messages, so replayed and
  // live messages may reach the handlers in either order.
  if (retrieving_history_) {
    if (!grant.Channels.Version.empty()) Replay(*pn, grant.Channels.Version, exec);
    if (!grant.Channels.JWTPublicKey.empty()) Replay(*pn, grant.Channels.JWTPublicKey, exec);
  }
  // Listen decides when the subscription ends; this method just waits for it.
  listening->join();
}

void StandardPubNub::Replay(mpubnub::PubNub& pn, const std::string& channel,
                            const std::shared_ptr<HandlerExecutor>& exec) {
  // Asks for one message, the latest.
  mpubnub::HistoryResult res = pn.History(channel, 1);
  // A failed replay is logged at debug level and given up; the live subscription goes on without
  // it.
  if (!res.Ok()) {
    json shown = {
        {"messages", res.Messages}, {"startTimetoken", res.StartTimetoken}, {"endTimetoken", res.EndTimetoken}};
    Logger_.Debug("error with history call",
                  {mlog::Raw("res", shown.dump(-1, ' ', false, json::error_handler_t::replace)),
                   mlog::Raw("status", res.Status.JSON()),
                   mlog::String("error", cloudupload::Scrub(res.Status.Error->Message()))});
    return;
  }
  if (res.Messages.empty()) return;
  // One task for the whole answer: its messages are handled in order.
  Hand(exec, [handle = handle_message_, logger = Logger_, client = client_, messages = std::move(res.Messages)] {
    for (const json& m : messages) handle(logger, client, m);
  });
}

// Returns at the renewal time, at a stop or on an unknown status. It never closes the listener
// itself; that is left to Reauthenticate or the stop.
void StandardPubNub::Listen(const std::shared_ptr<mpubnub::Listener>& listener, SteadyClock::time_point reauth,
                            const std::shared_ptr<RunStop>& stop, const std::shared_ptr<HandlerExecutor>& exec) {
  for (;;) {
    if (SteadyClock::now() >= reauth) {
      Logger_.Debug("pubnub reauth time");
      return;
    }
    if (stop->Stopped()) {
      Logger_.Debug("shutdown");
      return;
    }
    std::optional<mpubnub::Event> event;
    // Waits no longer than reauth, so a quiet channel cannot hold the grant past its renewal. A
    // timeout goes back to the check at the top; a stop closes the listener, which ends the wait
    // with kClosed.
    const mchan::RecvStatus got = listener->Next(event, reauth);
    if (got == mchan::RecvStatus::kTimeout) continue;
    // A stop wins over events still queued.
    if (got == mchan::RecvStatus::kClosed || stop->Stopped()) {
      Logger_.Debug("shutdown");
      return;
    }
    // A return inside the visitor would leave just the lambda, so the flag carries the decision
    // out to the loop.
    bool insane = false;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, mpubnub::StatusEvent>) {
            Logger_.Debug("received", {mlog::Raw("status", e.JSON())});
            // Other categories are logged and left to the client's reconnection policy.
            if (e.Category == mpubnub::StatusCategory::kUnknown) {
              Logger_.Error("pubnub went insane again", {mlog::Raw("status", e.JSON())});
              insane = true;
            }
          } else if constexpr (std::is_same_v<T, mpubnub::MessageEvent>) {
            // The task holds copies of the handler, logger and client, because a handler running
            // at the stop may finish after the worker is gone.
            Hand(exec, [handle = handle_message_, logger = Logger_, client = client_, payload = std::move(e.Message)] {
              handle(logger, client, payload);
            });
          } else {
            // What is left is a presence event, which goes to the log and not to the handlers. The
            // replace mode matters: by default dump throws on invalid UTF-8.
            json p = {{"event", e.Event},         {"uuid", e.UUID},
                      {"channel", e.Channel},     {"subscription", e.Subscription},
                      {"occupancy", e.Occupancy}, {"timestamp", e.Timestamp},
                      {"timetoken", e.Timetoken}, {"state", e.State}};
            Logger_.Debug("received", {mlog::Raw("presence", p.dump(-1, ' ', false, json::error_handler_t::replace))});
          }
        },
        *event);
    // The grant period starts a new subscription at its next tick.
    if (insane) return;
  }
}

// A full queue costs the new message, not the ones already waiting, and the listener thread is not
// made to wait for room.
void StandardPubNub::Hand(const std::shared_ptr<HandlerExecutor>& exec, std::function<void()> task) {
  switch (exec->Submit(std::move(task))) {
    case HandlerExecutor::Submitted::kQueued:
      return;
    case HandlerExecutor::Submitted::kFull:
      CountDrops("handler queue full", 1);
      return;
    case HandlerExecutor::Submitted::kStopped:
      CountDrops("stopping", 1);
      return;
  }
}

// May be called by the Run thread and the listener thread at the same time. The logged count is
// that of this call alone, so drops whose line is held back show up in the counter only.
void StandardPubNub::CountDrops(const char* reason, size_t n) {
  if (n == 0) return;
  if (dropped_) dropped_->Counter({{"reason", reason}})->Add(static_cast<double>(n));
  if (drop_log_limit_.Allow()) {
    Logger_.Warn("messages dropped", {mlog::String("reason", reason), mlog::Uint("count", n)});
  }
}

}  // namespace

mtime::Duration NextGrantDelay(mtime::Duration current) {
  const mtime::Duration most(kMaxGrantDelay);
  // Compares with half the limit before doubling, so the product cannot overflow. From 60 s the
  // delays are 120, 240, 480 and then 900 s, because 480 is already above 450.
  return current >= most / 2 ? most : current * 2;
}

// Missing settings are not reported here but by Init.
std::shared_ptr<herdly::Worker> NewStandardPubNub(const std::shared_ptr<i15n::I15N>& instrumentation,
                                                  SPNConfig settings) {
  return std::make_shared<StandardPubNub>(instrumentation, std::move(settings));
}

// Must be called before Run, which reads these fields without a lock. A worker of another type
// makes the reference cast throw std::bad_cast.
void PubNubTestPeer::SetTimeBase(herdly::Worker& worker, std::chrono::nanoseconds minute, std::chrono::nanoseconds tick,
                                 std::chrono::nanoseconds destroy_pause) {
  auto& w = dynamic_cast<StandardPubNub&>(worker);
  w.minute_ = minute;
  w.tick_ = tick;
  w.destroy_pause_ = destroy_pause;
}

}  // namespace spedra::pubnub
