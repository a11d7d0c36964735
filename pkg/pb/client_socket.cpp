/*
 * Shares one connection among threads that each wait for their own stream's segments, with one of
 * them reading at a time. Under mu_, turns_state_ rules who waits and who reads, and the loops
 * here act on its answers; ReadOne does the reading and releases the lock meanwhile, so state must
 * be asked for again after it. Wake-ups caused by the bookkeeping collect in wakes_ until a thread
 * takes them, either to signal after unlocking or just before it waits. A read failure is noted
 * under the lock and told through the callback later.
 */
#include "pkg/pb/client_socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "pkg/msync/thread.h"

namespace spedra::pb {
namespace {

using Clock = std::chrono::steady_clock;

// The bookkeeping keeps times as plain tick counts of the steady clock; At turns them back into
// time points for waits and deadlines.
int64_t Now() { return Clock::now().time_since_epoch().count(); }

Clock::time_point At(int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

}  // namespace

merrors::Result<std::shared_ptr<ClientSocket>> ClientSocket::Start(mnet::ConnPtr conn, size_t max_frame,
                                                                   FailCallback on_fail) {
  int wake_fd = -1;
  if (conn->CanWakeReads()) {
    // Non-blocking, because DrainWake may read it while the counter is zero and must not hang.
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return merrors::Failf("eventfd: {}", merrors::ErrnoText(errno));
  }
  std::shared_ptr<ClientSocket> socket(new ClientSocket(std::move(conn), max_frame, std::move(on_fail), wake_fd));
  // The thread's copy of the pointer keeps the socket alive until StandbyLoop returns, so dropping
  // the other pointers does not destroy it. If the thread does not start, the last pointer goes
  // here and the destructor closes the eventfd.
  if (auto st = msync::StartDetachedThread([socket] { socket->StandbyLoop(); }); !st) {
    return merrors::Fail(st.error());
  }
  return socket;
}

// Members are built in the order of their declaration: turns_state_ needs turns_ and wakes_, and
// reader_ needs conn_, so those must stay declared earlier.
ClientSocket::ClientSocket(mnet::ConnPtr conn, size_t max_frame, FailCallback on_fail, int wake_fd)
    : conn_(std::move(conn)),
      on_fail_(std::move(on_fail)),
      turns_(wake_fd >= 0),
      wake_fd_(wake_fd),
      turns_state_(turns_, wakes_),
      reader_(*conn_, max_frame) {}

ClientSocket::~ClientSocket() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Leaves wakes_ empty, so each wake-up is carried out once. Without tell, a noted failure stays
// for a later reader to report.
ClientSocket::Pending ClientSocket::TakePending(bool tell) {
  Pending out;
  std::swap(out.wakes.owners, wakes_.owners);
  out.wakes.standby = std::exchange(wakes_.standby, false);
  out.wakes.reader = std::exchange(wakes_.reader, false);
  if (tell) out.tell_fail = std::exchange(fail_to_tell_, false);
  return out;
}

void ClientSocket::Signal(const Wakes& wakes) {
  for (const auto& owner : wakes.owners) owner->cv.Signal();
  if (wakes.standby) standby_cv_.Signal();
  if (wakes.reader) {
    const uint64_t one = 1;
    // A full counter already wakes the reader.
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void ClientSocket::Wake(Pending& pending) {
  Signal(pending.wakes);
  // The waiters are signalled first, so a slow callback does not hold them up. The callback may be
  // empty.
  if (pending.tell_fail && on_fail_) on_fail_();
}

void ClientSocket::WakeNow() {
  // Taken without `tell`: a failure is told by a reader on its way out.
  Signal(TakePending().wakes);
}

void ClientSocket::DrainWake() {
  uint64_t count = 0;
  // Empty or not, the counter is zero afterwards.
  (void)!::read(wake_fd_, &count, sizeof count);
}

// Enters and leaves with mu_ held. Wake-ups gathered so far go out before the read, which may last
// long, so that nobody sleeps through it.
bool ClientSocket::ReadOne(mnet::Deadline deadline, bool look) {
  Pending pending = TakePending();
  mu_.Unlock();
  Wake(pending);
  conn_->SetReadDeadline(deadline);
  Rpc::Segment seg = pool_.Take();
  // A look takes precedence, as it must not wait; otherwise a socket with turns passes its eventfd
  // so that the read can be interrupted.
  auto got = reader_.Next(seg, look ? SegmentReader::kLook : turns_ ? wake_fd_ : SegmentReader::kWait);
  const bool stopped = got && *got == SegmentReader::Got::kStopped;
  // A count left behind would stop the next read at once. The change behind a drained wake-up was
  // made under mu_, so the caller can still find it when it asks for its turn again.
  if (stopped && !look && turns_) DrainWake();
  mu_.Lock();
  if (!got) {
    // Noted before Fail() marks the state, so a failure is told once, and one that follows Close
    // not at all.
    if (!closed_ && !turns_state_.failed()) fail_to_tell_ = true;
    turns_state_.Fail();
    return false;
  }
  if (stopped) {
    // No frame was completed, so the buffers go back to the pool.
    pool_.Give(std::move(seg));
    return false;
  }
  turns_state_.Deliver(std::move(seg));
  return true;
}

void ClientSocket::Add(const StreamPtr& stream) {
  msync::MutexLock lock(&mu_);
  turns_state_.Add(stream);
}

void ClientSocket::Remove(const StreamPtr& stream) {
  msync::UniqueLock lock(&mu_);
  // The expiry is an absolute tick count: now plus 60 seconds, which is 60,000,000,000 ticks where
  // the clock counts nanoseconds.
  turns_state_.Remove(stream.get(), Now() + Clock::duration(kOrphanDrain).count());
  Pending pending = TakePending();
  lock.Unlock();
  Wake(pending);
}

void ClientSocket::Poke(const StreamPtr& stream) {
  msync::UniqueLock lock(&mu_);
  turns_state_.Poke(stream.get());
  Pending pending = TakePending();
  lock.Unlock();
  Wake(pending);
}

void ClientSocket::Close() {
  msync::UniqueLock lock(&mu_);
  // Set under the same hold of mu_ as the close, so a reader whose read breaks because of it finds
  // closed_ true once it has the lock again.
  closed_ = true;
  // The socket is being dropped: a failure to close it changes nothing.
  (void)conn_->Close();
  turns_state_.Fail();
  Pending pending = TakePending();
  lock.Unlock();
  Wake(pending);
}

bool ClientSocket::Ended() {
  msync::UniqueLock lock(&mu_);
  if (turns_state_.failed()) return true;
  // A reader finds out by itself.
  if (!turns_ || turns_state_.reading() || !conn_->PeerEnded()) return false;
  turns_state_.Fail();
  Pending pending = TakePending();
  lock.Unlock();
  Wake(pending);
  return true;
}

size_t ClientSocket::Registered() {
  msync::MutexLock lock(&mu_);
  return turns_state_.registered();
}

// Gathered wake-ups go out first, or their threads could sleep as long as this one. A return
// proves nothing, as it may be a timeout; the caller asks for its turn again.
void ClientSocket::WaitOwner(Stream& stream, const Context& ctx) {
  WakeNow();
  if (ctx.HasDeadline()) {
    (void)stream.cv.WaitUntil(&mu_, ctx.Deadline());
  } else {
    stream.cv.Wait(&mu_);
  }
}

ClientSocket::Got ClientSocket::Receive(const StreamPtr& stream, Rpc::Segment& out, const Context& ctx) {
  // Cancelling the context pokes the stream and so ends a wait. It is registered before mu_ is
  // taken, since Poke locks it too.
  auto reg = ctx.OnCancel([self = shared_from_this(), stream] { self->Poke(stream); });
  const mnet::Deadline read_deadline = ctx.HasDeadline() ? ctx.Deadline() : mnet::kNoDeadline;
  msync::UniqueLock lock(&mu_);
  Got result = Got::kClosed;
  // A flag ends the loop because break inside the switch leaves just the switch.
  for (bool over = false; !over;) {
    switch (turns_state_.OwnerTurn(stream.get(), ctx.Done(), true, &out)) {
      case Turns::Turn::kSegment:
        result = Got::kSegment;
        over = true;
        break;
      case Turns::Turn::kClosed:
        result = Got::kClosed;
        over = true;
        break;
      case Turns::Turn::kDone:
        result = Got::kDone;
        over = true;
        break;
      case Turns::Turn::kWait:
        WaitOwner(*stream, ctx);
        break;
      case Turns::Turn::kRead:
        // While it leads, this thread reads frames for other streams as well. After kStop,
        // OwnerTurn is asked again and hands out its own segment or the reason there is none.
        for (bool reading = true; reading;) {
          switch (turns_state_.LeaderTurn(stream.get(), ctx.Done(), reader_.HasBufferedFrame(), true)) {
            case Turns::Lead::kRead:
              (void)ReadOne(read_deadline, false);
              break;
            case Turns::Lead::kWaitRoom:
              WaitOwner(*stream, ctx);
              break;
            case Turns::Lead::kStop:
              reading = false;
              break;
          }
        }
        break;
    }
  }
  Pending pending = TakePending(true);
  lock.Unlock();
  Wake(pending);
  return result;
}

ClientSocket::Got ClientSocket::Look(const StreamPtr& stream, Rpc::Segment& out) {
  msync::UniqueLock lock(&mu_);
  auto turn = turns_state_.OwnerTurn(stream.get(), false, false, &out);
  if (turn == Turns::Turn::kRead) {
    for (;;) {
      auto lead = turns_state_.LeaderTurn(stream.get(), false, reader_.HasBufferedFrame(), false);
      // Having to wait for room ends the look too, since it must not block.
      if (lead != Turns::Lead::kRead) break;
      if (!ReadOne(mnet::kNoDeadline, true)) {
        // Nothing was there, but the turn is still held and must be given back so that another
        // thread can read.
        if (!turns_state_.failed()) turns_state_.EndTurn();
        break;
      }
    }
    turn = turns_state_.OwnerTurn(stream.get(), false, false, &out);
    // Handed the turn once more: nothing more is read in a look.
    if (turn == Turns::Turn::kRead) turns_state_.EndTurn();
  }
  // Stays so when another thread is reading or nothing has arrived.
  Got result = Got::kNothing;
  if (turn == Turns::Turn::kSegment) result = Got::kSegment;
  if (turn == Turns::Turn::kClosed) result = Got::kClosed;
  Pending pending = TakePending(true);
  lock.Unlock();
  Wake(pending);
  return result;
}

void ClientSocket::StandbyLoop() {
  msync::UniqueLock lock(&mu_);
  for (;;) {
    std::optional<int64_t> next = turns_state_.ExpireOrphans(Now());
    const auto turn = turns_state_.StandbyTurn(closed_);
    if (turn == Turns::Standby::kExit) break;
    if (turn == Turns::Standby::kWait) {
      WakeNow();
      // While given-up streams are still registered, the thread must wake in time to expire the
      // next one; otherwise it sleeps until signalled.
      if (next) {
        (void)standby_cv_.WaitUntil(&mu_, At(*next));
      } else {
        standby_cv_.Wait(&mu_);
      }
      continue;
    }
    for (bool reading = true; reading;) {
      // The null stream marks the standby, which reads for no stream of its own.
      switch (turns_state_.LeaderTurn(nullptr, closed_, reader_.HasBufferedFrame(), true)) {
        case Turns::Lead::kRead:
          // Draining for streams given up on: only until the last of them
          // expires. Without turns it is the only reader, for good.
          (void)ReadOne(turns_ && next ? mnet::Deadline(At(*next)) : mnet::kNoDeadline, false);
          // Worked out afresh after each read, since time has passed and the set of given-up
          // streams may have changed while the lock was released.
          next = turns_state_.ExpireOrphans(Now());
          break;
        case Turns::Lead::kWaitRoom:
          WakeNow();
          standby_cv_.Wait(&mu_);
          break;
        case Turns::Lead::kStop:
          reading = false;
          break;
      }
    }
  }
  // The standby is a reader too, so a failure still untold is reported on its way out.
  Pending pending = TakePending(true);
  lock.Unlock();
  Wake(pending);
}

}  // namespace spedra::pb
