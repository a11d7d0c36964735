// Prefetcher: fetches Versa file downloads into the cache store before any
// editor asks for them, so that the later download through the agent is
// answered from disk.
//
//   auto p = prefetcher::NewStandardPrefetcher({instrm, cache, versa_client, running_cfg});
//   p->Prefetch("/api/projects/p1/cache/source/0cc175b9c0f1b6a831c399e269772661");
//   director.AddWorker("prefetcher", p);
//
// Prefetch queues a path of the Versa service in the form of its file
// route, "/api/projects/<project id>/cache/source/<md5>" with an optional
// "?query". PrefetchConcurrency workers take paths from the queue, create
// the item <project id>/<md5> (skipped when it exists or is being written),
// download the path from the Versa base URL with the header
// "X-Prefetch: yes" and the Versa client's per-attempt headers, and stream
// the answer into the item, which the store keeps only when the MD5 of the
// bytes equals the path's. Transport errors and 5xx answers are tried
// again, up to the client's Attempts, after jittered waits that start at
// its Delay and double; other answers are not.
//
// A path must begin with "/", and the URL it makes with the Versa base URL
// must keep the base URL's scheme and host: the requests carry the Versa
// credential, which a crafted path must not send elsewhere. Other paths
// count as failures and make no request.
//
// A stop (any signal but HUP) ends Run at once: a worker in a back-off
// wait or a download leaves it (the item is closed and so discarded), no
// queued path is started after the stop, and the queue closes, so that a
// Prefetch waiting for room, or one made after Run, drops its path
// (counted as "dropped") instead of waiting for ever.
//
// Thread safety: Prefetch may be called from any number of threads, before
// and during Run. Run is called once, by one thread; Init does nothing, and
// Cleanup closes the queue as the end of Run does (for an agent that never
// got to Run).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "herdly/worker.h"
#include "internal/config/running.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"

namespace spedra::prefetcher {

// The header that marks the prefetcher's requests.
inline constexpr std::string_view prefetchHeader = "X-Prefetch";

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<mcache::Cache> Cache;
  // The Versa service's client; its default context carries the base URL,
  // the Uniform and the per-attempt header function (Authorization).
  mhttp::ClientPtr VersaClient;
  config::RunningConfigPtr AgentCfg;
};

class Prefetcher : public herdly::Worker {
 public:
  // Queues a path; waits while the queue is full (see above).
  virtual void Prefetch(std::string path) = 0;
};

// The queue's room is PrefetchMaxPending at construction; the number of
// workers is PrefetchConcurrency when Run starts.
std::shared_ptr<Prefetcher> NewStandardPrefetcher(Config cfg);

// What the prefetcher reads from a queued path.
struct ParsedPath {
  std::string ProjectID;
  std::string Hash;
};
enum class PathProblem { kNone, kSegments, kProjectID, kHash };
// Seven segments split at every "/": index 3 the project id, index 6 up to
// its first "?" the hash.
PathProblem ParsePath(std::string_view path, ParsedPath& out);

// base + path as plain text, when path begins with "/" and the result keeps
// the scheme and host of base (which must have both); nullopt otherwise.
std::optional<std::string> JoinVersaURL(std::string_view base, std::string_view path);

}  // namespace spedra::prefetcher
