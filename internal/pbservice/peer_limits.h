// PeerLimits: what one service instance counts per peer address (its
// connections and open streams) and, with every instance of the process,
// the open streams of the whole process. Each open stream holds a request
// thread; the counts let the service refuse the stream or connection that
// would pass a bound (limits.h) instead of running out of threads, and
// keep one peer from taking what every other client needs.
//
// Entries exist only while a peer has a connection or a stream, so the
// table is bounded by the connections served.
//
// Thread-safety: every method may be called from any thread; mu_ is a
// leaf (nothing is taken while it is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "pkg/msync/mutex.h"

namespace spedra::pbservice {

class PeerLimits {
 public:
  // What refused a new stream.
  enum class StreamRefusal { kNone, kProcess, kPeer };

  // One more connection of `peer`, unless it holds `peerCap` already.
  bool AdmitConnection(const std::string& peer, int64_t peerCap) SPEDRA_EXCLUDES(mu_);
  void ReleaseConnection(const std::string& peer) SPEDRA_EXCLUDES(mu_);
  // One more open stream of `peer` and of the process, unless either is
  // at its cap.
  StreamRefusal ReserveStream(const std::string& peer, int64_t processCap, int64_t peerCap) SPEDRA_EXCLUDES(mu_);
  void ReleaseStream(const std::string& peer) SPEDRA_EXCLUDES(mu_);

  // Open streams of every service instance of the process.
  static int64_t ProcessStreams() { return processStreams_.load(); }

 private:
  struct Counts {
    int64_t connections = 0;
    int64_t streams = 0;
  };
  void ForgetIfIdleLocked(std::unordered_map<std::string, Counts>::iterator it) SPEDRA_REQUIRES(mu_);

  static std::atomic<int64_t> processStreams_;
  msync::Mutex mu_;
  std::unordered_map<std::string, Counts> peers_ SPEDRA_GUARDED_BY(mu_);
};

}  // namespace spedra::pbservice
