// PullOnce: what a pull request runs, one pass of a one-shot item
// retriever over the endpoints the client named, into the local store.
// The agent hands it to the Protobuf service with the other pieces of
// replication that push and pull use:
//
//   cfg.Replication = {replication::ValidHostPort, replication::SendItem, replication::PullOnce};
//
// The endpoints come from a client: one whose peer is not host:port is
// never dialled. It is logged on `log` ("skipping endpoint") and reported
// to `callback` as a failed listing of that peer would be. What does not
// parse is left to the retriever, which logs and skips it.
//
// Thread safety: any number of calls may run at once, each with its own
// retriever; `callback` is called from several threads of one call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "herdly/signal.h"
#include "internal/config/running.h"
#include "internal/replication/item_retriever.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/store.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"

namespace spedra::replication {

// Returns when the pass has ended, early once `stop` gives a signal or
// closes. `pullDelay`: the pause before each item.
void PullOnce(const mlog::Logger& log, std::shared_ptr<i15n::I15N> instrm, std::shared_ptr<mcache::Store> store,
              config::RunningConfigPtr agentCfg, const std::vector<std::string>& endpoints, mtime::Duration pullDelay,
              const RetrieverCallback& callback, const herdly::SignalReceiver& stop);

}  // namespace spedra::replication
