// connState: what one connection of StandardPBService owns besides its
// pbServiceConn: the stream table, the count of running requests, the
// reader's buffers and the authentication grant.
//
// Thread safety: the stream table is guarded by moreSegmentsChansLock and
// the request count by opsLock; logger, authExpires and the buffers belong
// to the read loop alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "internal/pbservice/service.h"

namespace spedra::pbservice {

struct connState {
  mnet::ConnPtr conn;
  std::shared_ptr<pbServiceConn> pbsc;
  mlog::Logger logger;

  std::shared_mutex moreSegmentsChansLock;  // guards moreSegmentsChans
  std::unordered_map<uint32_t, std::shared_ptr<StreamQueue>> moreSegmentsChans;

  std::mutex opsLock;  // guards operationCount
  std::condition_variable opsCv;
  int64_t operationCount = 0;

  // Raised when the read loop ends.
  mchan::Event unprocessableSegment;
  // Raised when the read loop ends or the service stops.
  mchan::Event wake;

  std::chrono::system_clock::time_point authExpires{};
  std::vector<char> sizeBuf = std::vector<char>(4);
  std::vector<char> fullBuf = std::vector<char>(maxSegmentSize);

  std::shared_ptr<StreamQueue> moreSegmentsChanFor(uint32_t id) {
    std::shared_lock lock(moreSegmentsChansLock);
    auto it = moreSegmentsChans.find(id);
    return it == moreSegmentsChans.end() ? nullptr : it->second;
  }
  // Removes the entry of `id` when it is still `queue`, and closes it.
  void removeStream(uint32_t id, const std::shared_ptr<StreamQueue>& queue) {
    {
      std::unique_lock lock(moreSegmentsChansLock);
      auto it = moreSegmentsChans.find(id);
      if (it != moreSegmentsChans.end() && it->second == queue) moreSegmentsChans.erase(it);
    }
    queue->Close();
  }
  void closeAllStreams() {
    std::unique_lock lock(moreSegmentsChansLock);
    for (auto& [id, q] : moreSegmentsChans) q->Close();
    moreSegmentsChans.clear();
  }
};

}  // namespace spedra::pbservice
