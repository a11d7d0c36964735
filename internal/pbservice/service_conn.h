// PBServiceConn: the server side of one pxmv2 connection as the
// connection loop and the request handlers share it. Every answer leaves
// through it as one whole frame, so that the frames of concurrent streams
// never interleave; it also keeps the decoded segments and requests that
// the reader reuses.
//
// Thread safety: Send and the other senders may be called from the read
// loop and from any number of request threads at once. The read loop's
// own answers are queued, written by the read loop as far as the socket
// takes them at once and the rest by a writer task (SetReader,
// FlushQueued); everything else goes out directly, after what is queued.
// Lock order: the write lock (lock_) before the queue's (queueLock_); the
// read loop never waits for lock_ (it only tries it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/i15n/instrumentation.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"
#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"

namespace spedra::pbservice {

using StreamQueue = mchan::Chan<Rpc::Segment>;

// The server side of one connection, shared by its reader and its request
// tasks. Send writes one whole frame under the write lock.
class PBServiceConn {
 public:
  PBServiceConn(mnet::ConnPtr conn, uint32_t connID, std::shared_ptr<i15n::Counter> bytesOut,
                std::shared_ptr<i15n::Counter> segmentsOut)
      : conn_(std::move(conn)),
        connID_(connID),
        metricBytesOut_(std::move(bytesOut)),
        metricSegmentsOut_(std::move(segmentsOut)) {}

  merrors::Status Send(const Rpc::Segment& segment) SPEDRA_EXCLUDES(lock_);
  merrors::Status sendError(uint32_t id, Rpc::Error::ErrorCode code, std::string_view details) SPEDRA_EXCLUDES(lock_);
  // Sends the Chunk {offset, piece, CRC-32 of piece, blobHash} of stream
  // id, encoded straight into `frame` (reused across pieces): the same
  // bytes and counts as Send of that segment, without the copies.
  merrors::Status SendChunk(std::string& frame, uint32_t id, uint64_t offset, std::string_view piece, uint64_t blobHash,
                            bool continues) SPEDRA_EXCLUDES(lock_);
  // Writes one frame already encoded (length field and segment), counted
  // as Send counts it.
  merrors::Status SendFrame(std::string_view frame) SPEDRA_EXCLUDES(lock_);
  // Whether SendFileFrame works from this thread: a plain socket, and not
  // the read loop (whose frames are queued for its writer).
  bool CanSendFileHere() const;
  // Writes the frame head + `count` bytes of the file `fd` from `offset` +
  // tail, the file's bytes straight from the page cache; the same bytes
  // and counts as SendFrame of the whole frame. `more`: the stream's next
  // frame follows at once.
  merrors::Status SendFileFrame(const pb::PieceFrame& frame, int fd, int64_t offset, size_t count, bool more)
      SPEDRA_EXCLUDES(lock_);

  // Segments whose buffers the reader decodes the next frames into: a
  // 64 KiB piece otherwise costs a fresh allocation, its page faults and a
  // free on another thread. Consumers hand segments back when done.
  Rpc::Segment ReusedSegment();
  void RecycleSegment(Rpc::Segment&& segment);
  // Likewise decoded requests (a PutRequest holds its first piece): one of
  // type `type` given back, or a new one made by `make`.
  std::unique_ptr<google::protobuf::Message> ReusedRequest(
      const google::protobuf::Descriptor* type, const std::function<std::unique_ptr<google::protobuf::Message>()>& make)
      SPEDRA_EXCLUDES(requestsLock_);
  void RecycleRequest(std::unique_ptr<google::protobuf::Message> request) SPEDRA_EXCLUDES(requestsLock_);
  // Writes a frame without counting it (the authentication answer).
  merrors::Status SendUncounted(std::string_view frame) SPEDRA_EXCLUDES(lock_);

  // The answers the read loop gives on its own thread are queued, and
  // written there only as far as the socket takes them without waiting: a
  // peer that stops reading while it writes must not stop the read loop
  // (its requests then wait in the socket, and the peer's writes with
  // them). A writer task drains what is left, sending what has gathered
  // in one write; answers of other threads go out directly,
  // after what is queued, so that frames of one stream keep their order.
  //
  // SetReader names the read loop's thread and how it starts a writer
  // task (false: none could start; the queue is then written at once, on
  // the calling thread). Called by the read loop before any answer.
  void SetReader(std::function<bool()> startWriter);
  // Writes what the socket takes at once of the waiting answers, when no
  // other thread writes, and starts the writer for the rest when none
  // runs. A failed write is given back (what was queued is dropped).
  // Read loop only.
  merrors::Status FlushQueued() SPEDRA_EXCLUDES(lock_, queueLock_);
  // The writer task's work: writes the queue until it is empty; the first
  // write error ends it (what is queued is dropped).
  merrors::Status DrainQueued() SPEDRA_EXCLUDES(lock_, queueLock_);
  size_t QueuedBytes() SPEDRA_EXCLUDES(queueLock_);

  mnet::Conn& conn() { return *conn_; }
  const mnet::ConnPtr& connPtr() const { return conn_; }
  uint32_t connID() const { return connID_; }
  uint8_t rank() const { return rank_.load(); }
  void setRank(uint8_t r) { rank_.store(r); }

 private:
  // One whole frame to the connection, under the write lock.
  merrors::Status WriteFrame(std::string_view frame, bool counted) SPEDRA_EXCLUDES(lock_);
  // Writes what the read loop queued, ahead of a frame of another thread.
  merrors::Status WriteQueuedLocked() SPEDRA_REQUIRES(lock_) SPEDRA_EXCLUDES(queueLock_);
  void CountFrame(size_t bytes);

  // The write lock: every frame goes out whole under it, so that frames of
  // concurrent streams never interleave. Held for one write, nothing else.
  msync::Mutex lock_;
  // The read loop's answers waiting to be written (taken after lock_; the
  // read loop takes it alone too, and never waits for lock_).
  msync::Mutex queueLock_;
  std::string queued_ SPEDRA_GUARDED_BY(queueLock_);
  bool writerRunning_ SPEDRA_GUARDED_BY(queueLock_) = false;
  // The read loop's thread, whose frames are queued; set once.
  std::atomic<std::thread::id> reader_{};
  // Used by the read loop's thread only.
  std::function<bool()> startWriter_;
  const mnet::ConnPtr conn_;
  const uint32_t connID_;
  std::atomic<uint8_t> rank_{0};
  const std::shared_ptr<i15n::Counter> metricBytesOut_;
  const std::shared_ptr<i15n::Counter> metricSegmentsOut_;
  pb::SegmentPool recycled_;
  msync::Mutex requestsLock_;
  std::vector<std::unique_ptr<google::protobuf::Message>> requests_ SPEDRA_GUARDED_BY(requestsLock_);
};

// Logs `err` under `message` unless it is an ordinary end of a peer: a
// closed connection (mnet::ErrNetClosed), a broken pipe, a reset.
void logNetworkError(const mlog::Logger& logger, std::string_view message, const merrors::Error& err);

}  // namespace spedra::pbservice
