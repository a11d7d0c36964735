/*
 * Admits or refuses connections and streams by comparing counts with caps the caller passes in.
 * Per-peer counts sit in a table under the instance's lock, while the stream total is one atomic
 * shared by all instances. Each success needs one matching release; a refusal leaves the counts
 * unchanged and must not be released.
 */
#include "internal/pbservice/peer_limits.h"

namespace spedra::pbservice {

std::atomic<int64_t> PeerLimits::processStreams_{0};

bool PeerLimits::AdmitConnection(const std::string& peer, int64_t peerCap) {
  msync::MutexLock lock(&mu_);
  Counts& c = peers_[peer];
  if (c.connections >= peerCap) {
    ForgetIfIdleLocked(peers_.find(peer));
    return false;
  }
  ++c.connections;
  return true;
}

void PeerLimits::ReleaseConnection(const std::string& peer) {
  msync::MutexLock lock(&mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  --it->second.connections;
  ForgetIfIdleLocked(it);
}

PeerLimits::StreamRefusal PeerLimits::ReserveStream(const std::string& peer, int64_t processCap, int64_t peerCap) {
  msync::MutexLock lock(&mu_);
  Counts& c = peers_[peer];
  if (c.streams >= peerCap) {
    ForgetIfIdleLocked(peers_.find(peer));
    return StreamRefusal::kPeer;
  }
  // Shared with the other instances, which take their own mu_: one more is
  // taken only while the total stays within the cap.
  int64_t open = processStreams_.load();
  // A failed exchange reloads `open`, so the cap is tested afresh: at 4 open of 5, two racing
  // instances cannot both get in.
  do {
    if (open >= processCap) {
      // The look-up above gave a new peer an empty entry, which a refusal must not leave behind.
      ForgetIfIdleLocked(peers_.find(peer));
      return StreamRefusal::kProcess;
    }
  } while (!processStreams_.compare_exchange_weak(open, open + 1));
  ++c.streams;
  return StreamRefusal::kNone;
}

void PeerLimits::ReleaseStream(const std::string& peer) {
  processStreams_.fetch_sub(1);
  msync::MutexLock lock(&mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  --it->second.streams;
  ForgetIfIdleLocked(it);
}

void PeerLimits::ForgetIfIdleLocked(std::unordered_map<std::string, Counts>::iterator it) {
  if (it != peers_.end() && it->second.connections <= 0 && it->second.streams <= 0) peers_.erase(it);
}

}  // namespace spedra::pbservice
