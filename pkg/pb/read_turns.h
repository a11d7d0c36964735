// ReadTurns: whose turn it is to read a client socket, and where what is
// read goes. Every request is a stream with a bounded queue of segments;
// its owner (the caller waiting for its answer, or a Get's content reader)
// takes what is queued, and when nothing is and nobody reads the socket, it
// takes the turn and reads itself, handing every segment of another stream
// to that stream's queue, until a segment of its own has come. It then
// gives the turn to another owner that waits with nothing queued, so that
// an answer usually wakes only the thread that asked for it. A standby
// reader (a thread of the socket) takes the turn only to drain the answers
// of streams whose owners gave up on them (an early-closed Get, a cancelled
// request), so that the service never stalls on them; on sockets whose
// reads cannot be woken (TLS) it holds the turn for good, as a plain reader
// thread would.
//
// This is only the bookkeeping: no I/O, no waiting. The socket's wrapper
// (client_socket.h) calls every method under one lock and acts on what they
// say: it reads when a turn says kRead, waits when it says kWait or
// kWaitRoom, and carries out the wake-ups given to its Waker. The same
// class runs in the model test that walks every interleaving.
//
// Rules the model test checks: at most one reader at a time; a segment is
// queued only for a registered stream, in arrival order, never beyond a
// queue's capacity (the reader then waits for room, as it would with a
// plain reader thread); an owner waiting with nothing queued always has a
// reader or a wake-up coming; a failure or a removal ends every wait it
// concerns.
//
// Thread safety: none of its own; the wrapper's lock guards every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace spedra::pb {

class ReadTurnsTestPeer;

template <typename Segment>
class ReadTurns {
 public:
  // One request's stream. Its owner holds it (and may extend it with its
  // own waiting state); the table holds it while it is registered.
  struct Stream {
    Stream(uint32_t stream_id, size_t queue_capacity) : id(stream_id), capacity(queue_capacity) {}
    const uint32_t id;
    const size_t capacity;
    std::deque<Segment> queue;
    bool closed = false;   // nothing more comes: removed, or the socket ended
    bool ended = false;    // its last segment (without continues flag) was read
    bool waiting = false;  // its owner waits, with nothing queued
  };
  using StreamPtr = std::shared_ptr<Stream>;

  // The wake-ups the bookkeeping asks for; the wrapper carries them out
  // (under its lock or after it, in any order).
  class Waker {
   public:
    virtual ~Waker() = default;
    // The owner of `stream` waits (for a segment, a turn or room): wake it.
    virtual void WakeOwner(Stream* stream) = 0;
    // The standby waits for a turn or for room: wake it.
    virtual void WakeStandby() = 0;
    // Whoever reads should stop the read it waits in and look again.
    virtual void WakeReader() = 0;
  };

  enum class Turn {
    kSegment,  // the front segment was taken
    kClosed,   // nothing queued and nothing more comes
    kDone,     // the owner gave up (its context ended)
    kRead,     // the owner now reads the socket
    kWait,     // the owner must wait (a wake-up will come)
  };
  enum class Lead {
    kRead,      // read one more frame
    kStop,      // the turn is over (it was handed on)
    kWaitRoom,  // wait: a queue is full and its owner has not taken from it
  };
  enum class Standby { kRead, kWait, kExit };

  // `turns`: owners may read (reads can be woken); otherwise the standby
  // reads from its first turn on and never lets go.
  ReadTurns(bool turns, Waker& waker) : turns_(turns), waker_(waker) {}

  // Registers a stream: from now on its segments are queued for it.
  void Add(const StreamPtr& stream) {
    if (failed_) {
      stream->closed = true;
      return;
    }
    table_[stream->id] = stream;
  }

  // Its owner is done with it. When its last segment has not come, what
  // still comes for it is drained (it becomes an orphan until `expiry`).
  template <typename Time>
  void Remove(Stream* stream, Time expiry) {
    auto it = table_.find(stream->id);
    if (it != table_.end() && it->second.get() == stream) table_.erase(it);
    // Closed from another thread while its owner waits or reads: let it
    // see that.
    if (stream->waiting) {
      Unwait(stream);
      waker_.WakeOwner(stream);
    }
    WakeIfHolder(stream);
    if (handed_ == stream) {
      handed_ = nullptr;
      HandOn();
    }
    const bool was_closed = stream->closed;
    stream->closed = true;
    stream->queue.clear();
    if (stalled_ && stalled_for_.get() == stream) {
      stalled_.reset();
      stalled_for_.reset();
      WakeHolderForRoom();
    }
    if (!was_closed && !stream->ended && !failed_ && orphans_.size() < kMaxOrphans) {
      orphans_[stream->id] = static_cast<int64_t>(expiry);
      HandOn();
    }
  }

  // An owner wants its next segment. `done`: it gives up (its context
  // ended). `may_wait` false: a look without waiting (kWait then means
  // nothing is there yet, and the owner is not counted as waiting).
  Turn OwnerTurn(Stream* stream, bool done, bool may_wait, Segment* out) {
    if (!stream->queue.empty()) {
      Leave(stream);
      *out = std::move(stream->queue.front());
      stream->queue.pop_front();
      if (stalled_ && stalled_for_.get() == stream) {
        // The reader waits for this room: the segment moves in at once.
        stream->queue.push_back(std::move(*stalled_));
        stalled_.reset();
        stalled_for_.reset();
        WakeHolderForRoom();
      }
      return Turn::kSegment;
    }
    if (stream->closed) {
      Leave(stream);
      return Turn::kClosed;
    }
    if (done) {
      Leave(stream);
      return Turn::kDone;
    }
    if (turns_ && holder_ == Holder::kNone && !failed_) {
      Unwait(stream);
      handed_ = nullptr;
      holder_ = Holder::kOwner;
      holder_stream_ = stream;
      return Turn::kRead;
    }
    if (!may_wait) return Turn::kWait;
    // Handed the turn, it finds it taken: the new reader hands it on.
    if (handed_ == stream) handed_ = nullptr;
    if (turns_ && holder_ == Holder::kStandby) {
      // It lets go for an owner, wherever it waits.
      waker_.WakeReader();
      if (holder_waits_room_) waker_.WakeStandby();
    }
    if (!stream->waiting) {
      stream->waiting = true;
      waiters_.push_back(stream);
    }
    return Turn::kWait;
  }

  // The reader asks whether to go on. `stream`: the owner that reads (null
  // for the standby). `done`: that owner gives up, or the standby is told
  // to stop. `buffered`: a whole frame is already in hand, so reading it
  // costs no wait. `may_wait` false: never kWaitRoom (the turn ends
  // instead).
  Lead LeaderTurn(Stream* stream, bool done, bool buffered, bool may_wait) {
    holder_waits_room_ = false;
    if (stalled_) {
      Stream* target = stalled_for_.get();
      if (target->queue.size() < target->capacity) {
        Queue(target, std::move(*stalled_));
        stalled_.reset();
        stalled_for_.reset();
      } else {
        const bool leave = stream != nullptr ? (!stream->queue.empty() || stream->closed || done)
                                             : (done || (turns_ && !waiters_.empty()));
        if (leave || failed_ || !may_wait) {
          Release();
          return Lead::kStop;
        }
        holder_waits_room_ = true;
        return Lead::kWaitRoom;
      }
    }
    if (failed_) {
      Release();
      return Lead::kStop;
    }
    if (buffered) return Lead::kRead;
    const bool stop = stream != nullptr ? (!stream->queue.empty() || stream->closed || done)
                                        : (done || (turns_ && (!waiters_.empty() || orphans_.empty())));
    if (stop) {
      Release();
      return Lead::kStop;
    }
    return Lead::kRead;
  }

  // The reader ends its turn of its own accord (a look without waiting
  // found nothing more).
  void EndTurn() { Release(); }

  // The reader has read a segment.
  void Deliver(Segment segment) {
    auto it = table_.find(segment.id());
    if (it == table_.end()) {
      auto orphan = orphans_.find(segment.id());
      if (orphan != orphans_.end() && !segment.continues()) orphans_.erase(orphan);
      return;
    }
    Stream* stream = it->second.get();
    // Nothing follows a stream's last segment: a misbehaving peer's extra
    // ones must not fill its queue and hold up the socket.
    if (stream->ended) return;
    if (!segment.continues()) stream->ended = true;
    if (stream->queue.size() >= stream->capacity) {
      stalled_ = std::move(segment);
      stalled_for_ = it->second;
      return;
    }
    Queue(stream, std::move(segment));
  }

  // The socket ended (a failed read, a close): every stream is closed and
  // every wait ends; the reader stops at its next look.
  void Fail() {
    if (failed_) return;
    failed_ = true;
    for (auto& [id, stream] : table_) {
      stream->closed = true;
      if (stream->waiting) {
        stream->waiting = false;
        waker_.WakeOwner(stream.get());
      }
    }
    table_.clear();
    waiters_.clear();
    handed_ = nullptr;
    orphans_.clear();
    stalled_.reset();
    stalled_for_.reset();
    WakeHolderForRoom();
    waker_.WakeReader();
    waker_.WakeStandby();
  }

  // The owner of `stream` gives up (its context ended): wake it wherever
  // it waits.
  void Poke(Stream* stream) {
    if (stream->waiting) {
      Unwait(stream);
      waker_.WakeOwner(stream);
    }
    WakeIfHolder(stream);
  }

  // The standby asks for a turn. `stop`: it is told to end.
  Standby StandbyTurn(bool stop) {
    if (failed_ || stop) return Standby::kExit;
    if (holder_ != Holder::kNone) return Standby::kWait;
    if (!turns_ || (waiters_.empty() && handed_ == nullptr && !orphans_.empty())) {
      holder_ = Holder::kStandby;
      return Standby::kRead;
    }
    return Standby::kWait;
  }

  // Forgets orphans whose answers did not come in time; gives the earliest
  // expiry left (or nothing).
  template <typename Time>
  std::optional<int64_t> ExpireOrphans(Time now) {
    std::optional<int64_t> next;
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      if (it->second <= static_cast<int64_t>(now)) {
        it = orphans_.erase(it);
        continue;
      }
      if (!next || it->second < *next) next = it->second;
      ++it;
    }
    return next;
  }

  bool failed() const { return failed_; }
  bool reading() const { return holder_ != Holder::kNone; }
  size_t registered() const { return table_.size(); }
  size_t orphans() const { return orphans_.size(); }
  bool stalled() const { return stalled_.has_value(); }

 private:
  friend class ReadTurnsTestPeer;
  enum class Holder { kNone, kOwner, kStandby };

  // Answers of abandoned streams are drained for at most this many
  // streams; beyond, they are dropped whenever someone reads.
  static constexpr size_t kMaxOrphans = 1024;

  void Queue(Stream* stream, Segment segment) {
    stream->queue.push_back(std::move(segment));
    if (stream->waiting) {
      Unwait(stream);
      waker_.WakeOwner(stream);
    }
  }

  // An owner goes without the turn: when the turn was handed to it, it is
  // handed on.
  void Leave(Stream* stream) {
    Unwait(stream);
    if (handed_ != stream) return;
    handed_ = nullptr;
    HandOn();
  }

  void Unwait(Stream* stream) {
    if (!stream->waiting) return;
    stream->waiting = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), stream));
  }

  // When the owner of `stream` reads: stop the read or the wait for room
  // it is in, so that it looks again.
  void WakeIfHolder(Stream* stream) {
    if (holder_ != Holder::kOwner || holder_stream_ != stream) return;
    waker_.WakeReader();
    if (holder_waits_room_) waker_.WakeOwner(stream);
  }

  void WakeHolderForRoom() {
    if (!holder_waits_room_) return;
    if (holder_ == Holder::kOwner) waker_.WakeOwner(holder_stream_);
    if (holder_ == Holder::kStandby) waker_.WakeStandby();
  }

  // Ends the turn and hands it on.
  void Release() {
    holder_ = Holder::kNone;
    holder_stream_ = nullptr;
    holder_waits_room_ = false;
    HandOn();
  }

  // With the turn free: to an owner that waits with nothing queued (it
  // takes the turn when it runs, or hands it on when it goes without), else
  // to the standby when abandoned answers are due.
  void HandOn() {
    if (failed_ || !turns_ || holder_ != Holder::kNone || handed_ != nullptr) return;
    if (!waiters_.empty()) {
      Stream* next = waiters_.front();
      Unwait(next);
      handed_ = next;
      waker_.WakeOwner(next);
      return;
    }
    if (!orphans_.empty()) waker_.WakeStandby();
  }

  const bool turns_;
  Waker& waker_;
  std::unordered_map<uint32_t, StreamPtr> table_;
  std::deque<Stream*> waiters_;                    // owners waiting with nothing queued, in arrival order
  std::unordered_map<uint32_t, int64_t> orphans_;  // abandoned stream id -> until when drained
  Holder holder_ = Holder::kNone;
  Stream* holder_stream_ = nullptr;  // with kOwner
  Stream* handed_ = nullptr;         // woken to take the free turn, not yet run
  bool holder_waits_room_ = false;   // the reader waits in kWaitRoom
  // A segment read for a full queue, delivered before anything else.
  std::optional<Segment> stalled_;
  StreamPtr stalled_for_;
  bool failed_ = false;
};

}  // namespace spedra::pb
