// ClientSocket: one socket of a client Conn after its set-up, and the
// streams of the requests sent on it. Whoever waits for a segment reads the
// socket itself when nobody else does (ReadTurns, read_turns.h, keeps whose
// turn it is), so that an answer usually wakes only the thread that asked
// for it; a standby thread per socket drains the answers of streams given
// up on and, on sockets whose reads cannot be woken (TLS), reads for
// everyone as a plain reader thread would.
//
//   auto sock = ClientSocket::Start(conn, kMaxClientFrameSize, on_fail);
//   auto stream = ClientSocket::NewStream(id, 16);
//   (*sock)->Add(stream);                  // before the request goes out
//   Rpc::Segment seg;
//   (*sock)->Receive(*stream, seg, ctx);   // kSegment, kClosed or kDone
//   (*sock)->Remove(*stream);
//
// Thread safety: every method may be called from any thread. A stream has
// one owner at a time (Receive and Look are never called for one stream at
// once); Remove and Poke may come from another thread meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"
#include "pkg/pb/conn_context.h"
#include "pkg/pb/piece_codec.h"
#include "pkg/pb/read_turns.h"
#include "pkg/pb/segment_reader.h"
#include "rpc.pb.h"

namespace spedra::pb {

class ClientSocket : public std::enable_shared_from_this<ClientSocket> {
  using Turns = ReadTurns<Rpc::Segment>;

 public:
  struct Stream : Turns::Stream, std::enable_shared_from_this<Stream> {
    using Turns::Stream::Stream;
    msync::CondVar cv;  // its owner waits here (under the socket's lock)
  };
  using StreamPtr = std::shared_ptr<Stream>;

  // Told once, on the thread that found out, when reading the socket failed
  // (not after Close).
  using FailCallback = std::function<void()>;

  // How long the answers of a stream given up on are still drained.
  static constexpr std::chrono::seconds kOrphanDrain{60};

  // Starts the standby thread; its failure to start is the error.
  static merrors::Result<std::shared_ptr<ClientSocket>> Start(mnet::ConnPtr conn, size_t max_frame,
                                                              FailCallback on_fail);
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  static StreamPtr NewStream(uint32_t id, size_t capacity) { return std::make_shared<Stream>(id, capacity); }

  mnet::Conn& conn() const { return *conn_; }

  // From now on the stream's segments are queued for it (on a socket that
  // has failed it is closed at once).
  void Add(const StreamPtr& stream) SPEDRA_EXCLUDES(mu_);
  // Its owner is done with it; what still comes for it is dropped. Ends a
  // Receive of it on another thread.
  void Remove(const StreamPtr& stream) SPEDRA_EXCLUDES(mu_);

  enum class Got {
    kSegment,  // `out` holds the stream's next segment
    kClosed,   // nothing more comes: the socket ended or the stream was removed
    kDone,     // the context ended first
    kNothing,  // (Look) nothing there yet
  };
  // Waits for the stream's next segment, until the context ends.
  Got Receive(const StreamPtr& stream, Rpc::Segment& out, const Context& ctx) SPEDRA_EXCLUDES(mu_);
  // The stream's next segment when it is there already; reads what the
  // socket holds without waiting for more.
  Got Look(const StreamPtr& stream, Rpc::Segment& out) SPEDRA_EXCLUDES(mu_);

  // Ends the wait of the stream's owner, which then looks at its context.
  void Poke(const StreamPtr& stream) SPEDRA_EXCLUDES(mu_);

  // Gives a consumed segment's buffers back for the next frames read.
  void Recycle(Rpc::Segment&& segment) { pool_.Give(std::move(segment)); }

  // Closes the socket: every stream is closed and every wait ends.
  void Close() SPEDRA_EXCLUDES(mu_);

  size_t Registered() SPEDRA_EXCLUDES(mu_);

  // Whether the socket has ended: a reader found out, or, while nobody
  // reads it, the peer has closed it (looked at without waiting). Then
  // every stream is closed, as when a reader finds out.
  bool Ended() SPEDRA_EXCLUDES(mu_);

 private:
  ClientSocket(mnet::ConnPtr conn, size_t max_frame, FailCallback on_fail, int wake_fd);

  // Gathers the bookkeeping's wake-ups under the lock; they are carried
  // out once it is released, so that a woken thread does not block on it
  // at once (or under it, just before this thread waits itself).
  struct Wakes : Turns::Waker {
    void WakeOwner(Turns::Stream* stream) override {
      owners.push_back(static_cast<Stream*>(stream)->shared_from_this());
    }
    void WakeStandby() override { standby = true; }
    void WakeReader() override { reader = true; }
    std::vector<StreamPtr> owners;
    bool standby = false;
    bool reader = false;
  };

  // The wake-ups gathered so far, to be carried out by Wake once the lock
  // is released; with `tell`, also a failure of the socket to tell. Only
  // the readers (Receive, Look, the standby) tell it, on their way out and
  // without any other lock held: Close and Ended run under the Conn's.
  struct Pending {
    Wakes wakes;
    bool tell_fail = false;
  };
  Pending TakePending(bool tell = false) SPEDRA_REQUIRES(mu_);
  void Wake(Pending& pending) SPEDRA_EXCLUDES(mu_);
  // Wakes whom `wakes` names; calls nothing back, so it may run under the lock.
  void Signal(const Wakes& wakes);
  // Carries out the wake-ups gathered so far under the lock, before this
  // thread waits itself.
  void WakeNow() SPEDRA_REQUIRES(mu_);
  // An owner waits on its stream's condition until woken or its deadline.
  void WaitOwner(Stream& stream, const Context& ctx) SPEDRA_REQUIRES(mu_);
  // With the turn: reads towards one frame (releasing the lock meanwhile)
  // and hands it on. False when the read stopped early (woken, a deadline,
  // nothing there in a look) or failed.
  bool ReadOne(mnet::Deadline deadline, bool look) SPEDRA_REQUIRES(mu_);
  void StandbyLoop() SPEDRA_EXCLUDES(mu_);
  void DrainWake();

  const mnet::ConnPtr conn_;
  const FailCallback on_fail_;
  const bool turns_;   // reads can be woken, so callers take turns
  const int wake_fd_;  // an eventfd that ends a read in progress; -1 without turns
  SegmentPool pool_;

  msync::Mutex mu_;
  Wakes wakes_ SPEDRA_GUARDED_BY(mu_);
  Turns turns_state_ SPEDRA_GUARDED_BY(mu_);
  msync::CondVar standby_cv_;
  bool closed_ SPEDRA_GUARDED_BY(mu_) = false;        // by Close
  bool fail_to_tell_ SPEDRA_GUARDED_BY(mu_) = false;  // a read failed; on_fail_ not yet called
  // Belongs to whoever holds the turn; the turn passes under mu_.
  SegmentReader reader_;
};

}  // namespace spedra::pb
