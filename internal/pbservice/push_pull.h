// ReplicationFuncs: what the push and pull requests (push_pull.cpp) take
// from replication, handed in by the agent so that the service never
// depends on replication, nor replication on the service (both depend on
// the store and the client only):
//
//   cfg.Replication = {replication::ValidHostPort, replication::SendItem, replication::PullOnce};
//
// A push or pull given to a service without them is answered ERROR.
//
// Thread safety: the functions are called from several request threads at
// once, and must allow it (replication's do).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "herdly/signal.h"
#include "internal/config/running.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/store.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/conn.h"

namespace spedra::pbservice {

// Called by a pull once per item handled and once per failed listing
// (then with an empty namespace and key and the zero time).
using PullReport = std::function<void(const std::string& addr, const std::string& ns, const std::string& key,
                                      const mtime::Time& timestamp, bool superceded, int64_t itemBytes,
                                      const std::optional<merrors::Error>& err)>;

struct ReplicationFuncs {
  // Whether a peer address that a request names is "host:port" and
  // nothing else (no URL of another protocol is ever dialled).
  std::function<bool(std::string_view addr)> ValidHostPort;
  // Puts one local item (opened by the push) on `conn` under (ns, key),
  // with the item's creation time, size and blob hash, reporting every
  // read of it to `bytesRead`; `fields` go with its log lines.
  std::function<merrors::Status(pb::Conn& conn, std::string_view ns, std::string_view key, mcache::File& file,
                                const mlog::Logger& logger, const std::vector<mlog::Field>& fields,
                                const std::function<void(size_t)>& bytesRead)>
      SendItem;
  // One pass over the endpoints of a pull into `store`, pausing `pullDelay`
  // before each item; returns when the pass has ended, early once `stop`
  // gives a signal or closes. Peers that are not host:port are refused
  // (logged on `log` and reported as failed listings).
  std::function<void(const mlog::Logger& log, std::shared_ptr<i15n::I15N> instrm, std::shared_ptr<mcache::Store> store,
                     config::RunningConfigPtr agentCfg, const std::vector<std::string>& endpoints,
                     mtime::Duration pullDelay, const PullReport& report, const herdly::SignalReceiver& stop)>
      Pull;
};

}  // namespace spedra::pbservice
