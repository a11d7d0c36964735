#include "internal/pbservice/service_conn.h"

#include <fmt/format.h>

#include <cerrno>

#include "internal/pbservice/limits.h"

namespace spedra::pbservice {

merrors::Status PBServiceConn::Send(const Rpc::Segment& segment) {
  // The length and the body go out in one write (one syscall, one packet
  // for small answers); the encoding happens before the lock is taken.
  const size_t size = segment.ByteSizeLong();
  std::string frame(4 + size, '\0');
  if (size > UINT32_MAX || !segment.SerializeToArray(frame.data() + 4, static_cast<int>(size))) {
    return merrors::Failf("error marshaling segment: {}\n{}", "message could not be encoded",
                          segment.ShortDebugString());
  }
  pb::PutUint32LE(frame.data(), static_cast<uint32_t>(size));
  return WriteFrame(frame, true);
}

merrors::Status PBServiceConn::SendChunk(std::string& frame, uint32_t id, uint64_t offset, std::string_view piece,
                                         uint64_t blobHash, bool continues) {
  if (!pb::EncodeChunkFrame(frame, id, pb::ChunkView{offset, piece, pb::CRC32(piece), blobHash}, continues)) {
    return merrors::Failf("error marshaling segment: {}", "segment too large");
  }
  return SendFrame(frame);
}

merrors::Status PBServiceConn::SendFrame(std::string_view frame) { return WriteFrame(frame, true); }

merrors::Status PBServiceConn::SendUncounted(std::string_view frame) { return WriteFrame(frame, false); }

merrors::Status PBServiceConn::WriteFrame(std::string_view frame, bool counted) {
  if (reader_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    msync::MutexLock queue(&queueLock_);
    queued_.append(frame);
  } else {
    msync::MutexLock lock(&lock_);
    if (auto st = WriteQueuedLocked(); !st) return st;
    // A failed write is counted as a failed length write: not at all.
    if (auto st = conn_->Write(frame); !st) return st;
  }
  if (counted) CountFrame(frame.size());
  return {};
}

merrors::Status PBServiceConn::WriteQueuedLocked() {
  // What the read loop queued goes first: it may be an earlier frame of
  // the same stream (the refusal of a piece before its put's answer).
  std::string queued;
  {
    msync::MutexLock queue(&queueLock_);
    queued.swap(queued_);
  }
  if (queued.empty()) return {};
  return conn_->Write(queued);
}

void PBServiceConn::CountFrame(size_t bytes) {
  metricBytesOut_->Add(static_cast<double>(bytes));
  metricSegmentsOut_->Add(1);
}

bool PBServiceConn::CanSendFileHere() const {
  return conn_->CanSendFile() && reader_.load(std::memory_order_relaxed) != std::this_thread::get_id();
}

merrors::Status PBServiceConn::SendFileFrame(const pb::PieceFrame& frame, int fd, int64_t offset, size_t count,
                                             bool more) {
  {
    msync::MutexLock lock(&lock_);
    if (auto st = WriteQueuedLocked(); !st) return st;
    if (auto st = conn_->SendFile(frame.head, fd, offset, count, frame.tail, more); !st) return st;
  }
  CountFrame(frame.head.size() + count + frame.tail.size());
  return {};
}

void PBServiceConn::SetReader(std::function<bool()> startWriter) {
  startWriter_ = std::move(startWriter);
  reader_.store(std::this_thread::get_id());
}

merrors::Status PBServiceConn::FlushQueued() {
  {
    msync::MutexLock queue(&queueLock_);
    if (queued_.empty() || writerRunning_) return {};
  }
  // What the socket takes at once goes from here, without waking a
  // writer; never waiting for the write lock, nor in the write.
  if (lock_.TryLock()) {
    std::string batch;
    {
      msync::MutexLock queue(&queueLock_);
      batch.swap(queued_);
    }
    auto n = conn_->WriteSome(batch);
    if (!n) {
      lock_.Unlock();
      return merrors::Fail(n.error());
    }
    batch.erase(0, *n);
    {
      // Only this thread adds to the queue: it is still empty, and keeps
      // the batch's buffer for the next answers.
      msync::MutexLock queue(&queueLock_);
      queued_.swap(batch);
    }
    lock_.Unlock();
  }
  {
    msync::MutexLock queue(&queueLock_);
    if (queued_.empty() || writerRunning_) return {};
    writerRunning_ = true;
  }
  if (startWriter_ && startWriter_()) return {};
  // No writer task: the queue goes out from here.
  (void)DrainQueued();
  return {};
}

merrors::Status PBServiceConn::DrainQueued() {
  std::string batch;
  for (;;) {
    msync::MutexLock lock(&lock_);
    {
      msync::MutexLock queue(&queueLock_);
      if (queued_.empty()) {
        writerRunning_ = false;
        return {};
      }
      batch.swap(queued_);
    }
    merrors::Status st = conn_->Write(batch);
    batch.clear();
    if (!st) {
      msync::MutexLock queue(&queueLock_);
      queued_.clear();
      writerRunning_ = false;
      return st;
    }
  }
}

size_t PBServiceConn::QueuedBytes() {
  msync::MutexLock queue(&queueLock_);
  return queued_.size();
}

Rpc::Segment PBServiceConn::ReusedSegment() { return recycled_.Take(); }

void PBServiceConn::RecycleSegment(Rpc::Segment&& segment) { recycled_.Give(std::move(segment)); }

std::unique_ptr<google::protobuf::Message> PBServiceConn::ReusedRequest(
    const google::protobuf::Descriptor* type, const std::function<std::unique_ptr<google::protobuf::Message>()>& make) {
  {
    msync::MutexLock lock(&requestsLock_);
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if ((*it)->GetDescriptor() == type) {
        std::unique_ptr<google::protobuf::Message> m = std::move(*it);
        requests_.erase(it);
        return m;
      }
    }
  }
  return make();
}

void PBServiceConn::RecycleRequest(std::unique_ptr<google::protobuf::Message> request) {
  // Decoding into it clears it first (keeping its buffers), so what it
  // held does not leak into the next request.
  msync::MutexLock lock(&requestsLock_);
  if (requests_.size() < kMaxRecycledRequests) requests_.push_back(std::move(request));
}

merrors::Status PBServiceConn::sendError(uint32_t id, Rpc::Error::ErrorCode code, std::string_view details) {
  Rpc::Error e;
  e.set_code(code);
  e.set_details(std::string(details));
  Rpc::Segment segment;
  segment.set_id(id);
  std::string value;
  if (!e.SerializeToString(&value)) return merrors::Failf("proto.Marshal error: {}", "cannot encode Rpc.Error");
  segment.mutable_payload()->set_type_url(pb::TypeURL<Rpc::Error>());
  segment.mutable_payload()->set_value(std::move(value));
  return Send(segment);
}

void logNetworkError(const mlog::Logger& logger, std::string_view message, const merrors::Error& err) {
  if (merrors::Is(err, mnet::ErrNetClosed)) return;
  if (const int e = err.ErrnoValue(); e == EPIPE || e == ECONNRESET) return;
  logger.Error(message, {mlog::Err(err)});
}

}  // namespace spedra::pbservice
