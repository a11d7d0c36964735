// The real-time notification worker: keeps the agent subscribed to the
// PubNub channels on which the upstream services announce changes.
//
//   auto w = pubnub::NewStandardPubNub(instrm, pubnub::NewVersaPNConfig(org, versa, update, prefetcher));
//   director.AddWorker("pubnub versa", w);
//
// Run repeats, until a stop:
//   1. a grant request (POST ServiceEndpoint): channel names, a subscribe
//      key and an access key with a lifetime of "ttl_minutes" (1 to 60).
//      A failure goes to HandleJSONError and is tried again after a
//      jittered wait that starts at Delay and doubles up to 15 minutes.
//   2. a grant period until about 0.9 of the lifetime has passed: a
//      subscription with a new PubNub client to the granted channels
//      ("version", "config", "org_commits", "jwt_public_key", in that
//      order), whose messages go to HandleMessage; with RetrievingHistory
//      the last message of "version" and then of "jwt_public_key" is
//      replayed too. A subscription ends at the re-authentication time, at
//      the stop, or when the client reports an unknown status; an ended
//      subscription starts again at the next tick of a 60-second ticker
//      (at once when a tick fell during it). Each client is destroyed a
//      second after its subscription.
//
// Messages run on a fixed set of handler threads (limits.h). A message
// that finds their queue full, or arrives while the worker stops, is
// dropped and counted in <CompName> messages_dropped{reason}, as are the
// events a listener had no room for.
//
// A stop (any signal but HUP) ends Run at once: a grant request, a
// back-off wait, a history call or a long poll in progress is abandoned
// or aborted, queued messages are dropped, and handlers already running
// finish in the background. A HUP changes nothing.
//
// Thread safety: Init, Run and Cleanup are called by one thread at a time;
// Run owns the worker's fields.
#pragma once

#include <chrono>
#include <memory>

#include "herdly/worker.h"
#include "internal/pubnub/spn_config.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mtime/duration.h"

namespace spedra::pubnub {

std::shared_ptr<herdly::Worker> NewStandardPubNub(const std::shared_ptr<i15n::I15N>& instrumentation,
                                                  SPNConfig settings);

// The wait after the next failed grant request: twice this one, at most
// kMaxGrantDelay.
mtime::Duration NextGrantDelay(mtime::Duration current);

// Tests change the worker's time base: the grant's minute, the ticker's
// period and the pause before a client is destroyed.
class PubNubTestPeer {
 public:
  static void SetTimeBase(herdly::Worker& worker, std::chrono::nanoseconds minute, std::chrono::nanoseconds tick,
                          std::chrono::nanoseconds destroy_pause);
};

}  // namespace spedra::pubnub
