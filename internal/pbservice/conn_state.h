// ConnState: what one connection of StandardPBService owns besides its
// PBServiceConn: the frame reader and its buffers, the stream table, the
// count of running requests and the authentication grant.
//
// Thread safety: the stream table is guarded by moreSegmentsChansLock (the
// read loop looks ids up shared; insertions, removals and the final close
// take it exclusively) and the request count by opsLock_. The reader, the
// buffers, logger and authExpires belong to the connection task until it
// starts the read loop, and to the read loop after.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/pbservice/service.h"
#include "pkg/msync/mutex.h"
#include "pkg/pb/frame_reader.h"

namespace spedra::pbservice {

struct ConnState {
  ConnState(mnet::ConnPtr c, const std::shared_ptr<i15n::Counter>& bytesIn)
      : conn(std::move(c)), reader(*conn, [bytesIn](size_t n) { bytesIn->Add(static_cast<double>(n)); }) {}

  const mnet::ConnPtr conn;
  std::shared_ptr<PBServiceConn> pbsc;
  mlog::Logger logger;
  // Counts every byte it hands out into "bytes_in": the preamble, the
  // length fields and the segment bodies.
  pb::FrameReader reader;

  msync::SharedMutex moreSegmentsChansLock;
  std::unordered_map<uint32_t, std::shared_ptr<StreamQueue>> moreSegmentsChans SPEDRA_GUARDED_BY(moreSegmentsChansLock);

  msync::Mutex opsLock_;
  msync::CondVar opsChanged_;  // operationCount changed
  int64_t operationCount SPEDRA_GUARDED_BY(opsLock_) = 0;

  // Raised when the read loop ends.
  mchan::Event unprocessableSegment;
  // Raised when the read loop ends or the service stops.
  mchan::Event wake_;

  // Gives back one stream's place in the service's counts (set before the
  // read loop starts, constant after).
  std::function<void()> streamReleased;

  std::chrono::system_clock::time_point authExpires{};
  std::vector<char> sizeBuf = std::vector<char>(4);
  // The one frame buffer of the connection (allocated by the read loop).
  std::vector<char> fullBuf;

  std::shared_ptr<StreamQueue> moreSegmentsChanFor(uint32_t id) SPEDRA_EXCLUDES(moreSegmentsChansLock) {
    msync::ReaderLock lock(&moreSegmentsChansLock);
    auto it = moreSegmentsChans.find(id);
    return it == moreSegmentsChans.end() ? nullptr : it->second;
  }
  // Takes the place reserved for a new stream (peers_ of the service); an
  // id whose old stream is still listed keeps that one place.
  void AddStream(uint32_t id, std::shared_ptr<StreamQueue> queue) SPEDRA_EXCLUDES(moreSegmentsChansLock) {
    bool replaced = false;
    {
      msync::WriterLock lock(&moreSegmentsChansLock);
      auto [it, added] = moreSegmentsChans.try_emplace(id, queue);
      if (!added) {
        it->second = std::move(queue);
        replaced = true;
      }
    }
    if (replaced && streamReleased) streamReleased();
  }
  // Removes the entry of `id` when it is still `queue`, and closes it.
  void RemoveStream(uint32_t id, const std::shared_ptr<StreamQueue>& queue) SPEDRA_EXCLUDES(moreSegmentsChansLock) {
    bool removed = false;
    {
      msync::WriterLock lock(&moreSegmentsChansLock);
      auto it = moreSegmentsChans.find(id);
      if (it != moreSegmentsChans.end() && it->second == queue) {
        moreSegmentsChans.erase(it);
        removed = true;
      }
    }
    queue->Close();
    if (removed && streamReleased) streamReleased();
  }
  int64_t OpenStreams() SPEDRA_EXCLUDES(moreSegmentsChansLock) {
    msync::ReaderLock lock(&moreSegmentsChansLock);
    return static_cast<int64_t>(moreSegmentsChans.size());
  }
  void CloseAllStreams() SPEDRA_EXCLUDES(moreSegmentsChansLock) {
    size_t closed = 0;
    {
      msync::WriterLock lock(&moreSegmentsChansLock);
      for (auto& [id, q] : moreSegmentsChans) q->Close();
      closed = moreSegmentsChans.size();
      moreSegmentsChans.clear();
    }
    if (streamReleased) {
      for (size_t i = 0; i < closed; ++i) streamReleased();
    }
  }

  void AddOperation() SPEDRA_EXCLUDES(opsLock_) {
    msync::MutexLock lock(&opsLock_);
    ++operationCount;
  }
  void EndOperation() SPEDRA_EXCLUDES(opsLock_) {
    msync::MutexLock lock(&opsLock_);
    --operationCount;
    opsChanged_.SignalAll();
  }
};

}  // namespace spedra::pbservice
