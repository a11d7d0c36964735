// The model test of the read hand-over: two or three callers share a
// socket whose reads they take in turns, with the standby reader beside
// them, while the service's answers arrive, a caller gives up, a content
// reader is closed from another thread and the socket is closed or ends.
// Every interleaving of their steps is walked (a step is one call into
// ReadTurns under the socket's lock, a read, a wake-up or an event), and
// in every state the rules hold: one reader at most, queues within their
// bounds and in order, and no state where someone waits for good. The
// wake-ups are those a condition variable gives: one that comes before its
// owner waits is lost.
#include "pkg/pb/read_turns.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace spedra::pb {

// A segment of the model: the stream it belongs to and its place in it.
struct ModelSegment {
  uint32_t stream = 0;
  int seq = 0;
  bool more = false;
  uint32_t id() const { return stream; }
  bool continues() const { return more; }
};

class ReadTurnsTestPeer {
 public:
  // Everything that tells two states of the bookkeeping apart.
  static std::string Describe(const ReadTurns<ModelSegment>& t) {
    std::string out = "h" + std::to_string(static_cast<int>(t.holder_));
    out += t.holder_stream_ != nullptr ? std::to_string(t.holder_stream_->id) : "-";
    out += t.holder_waits_room_ ? "R" : "r";
    out += t.failed_ ? "F" : "f";
    out += t.handed_ != nullptr ? "H" + std::to_string(t.handed_->id) : "h";
    out += " w";
    for (auto* s : t.waiters_) out += std::to_string(s->id) + ",";
    std::set<uint32_t> orphans;
    for (auto& [id, until] : t.orphans_) orphans.insert(id);
    out += " o";
    for (auto id : orphans) out += std::to_string(id) + ",";
    std::set<uint32_t> table;
    for (auto& [id, s] : t.table_) table.insert(id);
    out += " t";
    for (auto id : table) out += std::to_string(id) + ",";
    if (t.stalled_) out += " s" + std::to_string(t.stalled_->stream) + ":" + std::to_string(t.stalled_->seq);
    return out;
  }

  // Makes `to` hold the state of `from`, with `stream(id)` standing for
  // the stream of that id in `to`'s world.
  template <typename StreamOf>
  static void Copy(const ReadTurns<ModelSegment>& from, ReadTurns<ModelSegment>& to, StreamOf stream) {
    auto map = [&](const ReadTurns<ModelSegment>::Stream* s) { return s == nullptr ? nullptr : stream(s->id).get(); };
    to.table_.clear();
    for (auto& [id, s] : from.table_) to.table_[id] = stream(id);
    to.waiters_.clear();
    for (auto* s : from.waiters_) to.waiters_.push_back(map(s));
    to.orphans_ = from.orphans_;
    to.holder_ = from.holder_;
    to.holder_stream_ = map(from.holder_stream_);
    to.handed_ = map(from.handed_);
    to.holder_waits_room_ = from.holder_waits_room_;
    to.stalled_ = from.stalled_;
    to.stalled_for_ = from.stalled_for_ ? stream(from.stalled_for_->id) : nullptr;
    to.failed_ = from.failed_;
  }
};

namespace {

using Turns = ReadTurns<ModelSegment>;

// What one caller does.
struct Caller {
  int frames = 1;              // segments the service sends for its stream
  int takes = 1;               // segments it takes before it lets the stream go
  bool looks = false;          // a look without waiting first (a put between pieces)
  bool may_give_up = false;    // its context may end (Poke)
  bool may_be_closed = false;  // its content reader may be closed from another thread
};

struct Config {
  std::string name;
  bool turns = true;
  size_t capacity = 1;
  std::vector<Caller> callers;
  bool close = false;     // the Conn may be closed (the socket fails at once)
  bool peer_end = false;  // the service may end the socket (a reader finds out)
  bool spurious = false;  // waits may end without a wake-up
};

enum class Pc {
  kSend,         // registers its stream and sends its request
  kLook,         // a look without waiting (OwnerTurn)
  kLookLead,     // in a look: asks whether to go on reading (LeaderTurn)
  kLookReading,  // in a look: takes a frame that is there, else ends the turn
  kTurn,         // asks for its next segment (OwnerTurn)
  kWaiting,      // waits for a wake-up
  kLead,         // asks whether to go on reading (LeaderTurn)
  kReading,      // waits in the socket
  kRoom,         // waits for room in a full queue
  kRemove,       // lets its stream go
  kDone,
};

enum class SbPc { kTurn, kWaiting, kLead, kReading, kRoom, kExit };

// One whole system: the bookkeeping, its streams, the threads' places and
// the service's side. Built afresh and driven by a list of choices.
class World : public Turns::Waker {
 public:
  explicit World(const Config& cfg) : cfg_(cfg), turns_(cfg.turns, *this) {
    for (size_t i = 0; i < cfg.callers.size(); ++i) {
      C c;
      c.plan = cfg.callers[i];
      c.stream = std::make_shared<Turns::Stream>(static_cast<uint32_t>(i + 1), cfg.capacity);
      callers_.push_back(std::move(c));
    }
  }

  // A world in the same state as `other`, with streams of its own.
  World(const World& other) : World(other.cfg_) {
    for (size_t i = 0; i < callers_.size(); ++i) {
      C& c = callers_[i];
      const C& o = other.callers_[i];
      auto stream = c.stream;
      c = o;
      c.stream = stream;
      c.stream->queue = o.stream->queue;
      c.stream->closed = o.stream->closed;
      c.stream->ended = o.stream->ended;
      c.stream->waiting = o.stream->waiting;
    }
    ReadTurnsTestPeer::Copy(other.turns_, turns_, [&](uint32_t id) -> const std::shared_ptr<Turns::Stream>& {
      return callers_[id - 1].stream;
    });
    socket_ = other.socket_;
    sb_ = other.sb_;
    sb_woken_ = other.sb_woken_;
    reader_woken_ = other.reader_woken_;
    closed_ = other.closed_;
    dead_ = other.dead_;
  }
  World& operator=(const World&) = delete;

  void WakeOwner(Turns::Stream* s) override { callers_[s->id - 1].woken = true; }
  void WakeStandby() override { sb_woken_ = true; }
  void WakeReader() override { reader_woken_ = true; }

  // The steps that can be taken now, as labels.
  std::vector<std::string> Enabled() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < callers_.size(); ++i) {
      const C& c = callers_[i];
      const std::string n = std::to_string(i);
      switch (c.pc) {
        case Pc::kWaiting:
        case Pc::kRoom:
          if (c.woken) out.push_back("wake" + n);
          if (cfg_.spurious) out.push_back("spur" + n);
          break;
        case Pc::kReading:
          if (Readable()) out.push_back("read" + n);
          if (reader_woken_) out.push_back("woken" + n);
          if (dead_) out.push_back("fail" + n);
          break;
        case Pc::kLookReading:
          if (Readable()) out.push_back("read" + n);
          if (dead_) out.push_back("fail" + n);
          if (!Readable() && !dead_) out.push_back("nothing" + n);
          break;
        case Pc::kLead:
          out.push_back("step" + n);
          if (Readable()) out.push_back("buffered" + n);
          break;
        case Pc::kDone:
          break;
        default:
          out.push_back("step" + n);
          break;
      }
      if (c.plan.may_give_up && !c.gave_up && c.pc != Pc::kSend && c.pc != Pc::kDone) out.push_back("giveup" + n);
      if (c.plan.may_be_closed && !c.closed_outside && c.pc != Pc::kSend && c.pc != Pc::kDone) {
        out.push_back("closeout" + n);
      }
    }
    switch (sb_) {
      case SbPc::kWaiting:
      case SbPc::kRoom:
        if (sb_woken_) out.push_back("sbwake");
        if (cfg_.spurious) out.push_back("sbspur");
        break;
      case SbPc::kReading:
        if (Readable()) out.push_back("sbread");
        if (reader_woken_) out.push_back("sbwoken");
        if (dead_) out.push_back("sbfail");
        break;
      case SbPc::kExit:
        break;
      case SbPc::kLead:
        out.push_back("sbstep");
        if (Readable()) out.push_back("sbbuffered");
        break;
      default:
        out.push_back("sbstep");
    }
    for (size_t i = 0; i < callers_.size(); ++i) {
      if (CanArrive(i)) out.push_back("arrive" + std::to_string(i));
    }
    if (cfg_.close && !closed_) out.push_back("close");
    if (cfg_.peer_end && !dead_) out.push_back("peerend");
    return out;
  }

  void Take(const std::string& step) {
    if (step.rfind("arrive", 0) == 0) {
      const int i = std::stoi(step.substr(6));
      C& c = callers_[i];
      socket_.push_back(ModelSegment{c.stream->id, c.sent, c.sent + 1 < c.plan.frames});
      ++c.sent;
    } else if (step == "close") {
      closed_ = true;
      dead_ = true;
      turns_.Fail();
    } else if (step == "peerend") {
      dead_ = true;
    } else if (step.rfind("sb", 0) == 0) {
      Standby(step.substr(2));
    } else {
      size_t digit = step.find_first_of("0123456789");
      Step(step.substr(0, digit), std::stoi(step.substr(digit)));
    }
  }

  // The rules that hold in every state; empty when they do.
  std::string Broken() const {
    int readers = 0;
    for (const C& c : callers_) {
      if (c.pc == Pc::kLead || c.pc == Pc::kReading || c.pc == Pc::kRoom || c.pc == Pc::kLookLead ||
          c.pc == Pc::kLookReading) {
        ++readers;
      }
      if (c.stream->queue.size() > cfg_.capacity) return "a queue beyond its bound";
      for (size_t k = 0; k < c.stream->queue.size(); ++k) {
        if (c.stream->queue[k].seq != c.taken + static_cast<int>(k)) return "a queue out of order";
      }
    }
    if (sb_ == SbPc::kLead || sb_ == SbPc::kReading || sb_ == SbPc::kRoom) ++readers;
    if (readers > 1) return "two readers";
    if (readers == 1 && !turns_.reading()) return "a reader without the turn";
    return "";
  }

  // At a state where nothing can happen any more: every caller is done,
  // with every segment it wanted unless it gave up or its socket ended.
  std::string BrokenAtEnd() const {
    for (size_t i = 0; i < callers_.size(); ++i) {
      const C& c = callers_[i];
      if (c.pc != Pc::kDone) return "caller " + std::to_string(i) + " waits for good";
      const bool cut = c.gave_up || c.closed_outside || closed_ || dead_;
      if (!cut && c.taken != c.plan.takes) return "caller " + std::to_string(i) + " missed a segment";
    }
    if (sb_ == SbPc::kReading) return "the standby reads for good";
    if (!dead_ && !socket_.empty()) return "answers of abandoned streams left unread";
    return "";
  }

  std::string Key() const {
    std::string k = ReadTurnsTestPeer::Describe(turns_);
    for (const C& c : callers_) {
      k += "|" + std::to_string(static_cast<int>(c.pc)) + (c.woken ? "W" : "w") + (c.gave_up ? "G" : "g") +
           (c.closed_outside ? "X" : "x") + std::to_string(c.taken) + "q";
      for (auto& s : c.stream->queue) k += std::to_string(s.seq);
      k += c.stream->closed ? "C" : "c";
      k += c.stream->ended ? "E" : "e";
      k += std::to_string(c.sent);
    }
    k += "|sb" + std::to_string(static_cast<int>(sb_)) + (sb_woken_ ? "W" : "w");
    k += "|s";
    for (auto& seg : socket_) k += std::to_string(seg.stream) + ":" + std::to_string(seg.seq) + ",";
    k += std::string(reader_woken_ ? "W" : "w") + (closed_ ? "C" : "c") + (dead_ ? "D" : "d");
    return k;
  }

 private:
  struct C {
    Caller plan;
    std::shared_ptr<Turns::Stream> stream;
    Pc pc = Pc::kSend;
    bool woken = false;
    bool gave_up = false;
    bool closed_outside = false;
    int taken = 0;
    int sent = 0;  // frames the service has sent for it
  };

  // The service sends a caller's frames, in their order, once its request
  // is out; frames of different callers interleave in any order.
  bool CanArrive(size_t i) const {
    const C& c = callers_[i];
    return !dead_ && c.pc != Pc::kSend && c.sent < c.plan.frames;
  }
  bool Readable() const { return !socket_.empty(); }

  ModelSegment NextFrame() {
    ModelSegment seg = socket_.front();
    socket_.pop_front();
    return seg;
  }

  void Step(const std::string& what, int i) {
    C& c = callers_[i];
    Turns::Stream* s = c.stream.get();
    if (what == "giveup") {
      c.gave_up = true;
      turns_.Poke(s);
    } else if (what == "closeout") {
      c.closed_outside = true;
      turns_.Remove(s, kNever);
    } else if (what == "wake" || what == "spur") {
      c.woken = false;
      c.pc = c.pc == Pc::kRoom ? Pc::kLead : Pc::kTurn;
    } else if (what == "woken") {
      reader_woken_ = false;
      c.pc = Pc::kLead;
    } else if (what == "fail") {
      turns_.Fail();
      c.pc = c.pc == Pc::kLookReading ? Pc::kLookLead : Pc::kLead;
    } else if (what == "nothing") {
      turns_.EndTurn();
      c.pc = Pc::kTurn;
    } else if (what == "read") {
      turns_.Deliver(NextFrame());
      c.pc = c.pc == Pc::kLookReading ? Pc::kLookLead : Pc::kLead;
    } else if (what == "buffered") {
      Lead(c, s, true, true);
    } else {
      Next(c, s);
    }
  }

  // The plain step of a caller from where it is.
  void Next(C& c, Turns::Stream* s) {
    switch (c.pc) {
      case Pc::kSend:
        turns_.Add(c.stream);
        c.pc = c.plan.looks ? Pc::kLook : Pc::kTurn;
        break;
      case Pc::kLook:
      case Pc::kTurn: {
        const bool look = c.pc == Pc::kLook;
        c.woken = false;  // a wake-up before the wait is lost
        ModelSegment seg;
        switch (turns_.OwnerTurn(s, c.gave_up, !look, &seg)) {
          case Turns::Turn::kSegment:
            ++c.taken;
            c.pc = c.taken >= c.plan.takes || !seg.more ? Pc::kRemove : Pc::kTurn;
            break;
          case Turns::Turn::kClosed:
          case Turns::Turn::kDone:
            c.pc = Pc::kRemove;
            break;
          case Turns::Turn::kRead:
            c.pc = look ? Pc::kLookLead : Pc::kLead;
            break;
          case Turns::Turn::kWait:
            c.pc = look ? Pc::kTurn : Pc::kWaiting;
            break;
        }
        break;
      }
      case Pc::kLookLead:
        switch (turns_.LeaderTurn(s, c.gave_up, false, false)) {
          case Turns::Lead::kRead:
            c.pc = Pc::kLookReading;
            break;
          case Turns::Lead::kStop:
            c.pc = Pc::kTurn;
            break;
          case Turns::Lead::kWaitRoom:
            ADD_FAILURE() << "a look waits for room";
            c.pc = Pc::kRoom;
            break;
        }
        break;
      case Pc::kLead:
        Lead(c, s, false, true);
        break;
      case Pc::kRemove:
        turns_.Remove(s, kNever);
        c.pc = Pc::kDone;
        break;
      default:
        ADD_FAILURE() << "no step from " << static_cast<int>(c.pc);
    }
  }

  void Lead(C& c, Turns::Stream* s, bool buffered, bool may_wait) {
    c.woken = false;  // it waits only in kRoom; a wake-up before that is lost
    switch (turns_.LeaderTurn(s, c.gave_up, buffered, may_wait)) {
      case Turns::Lead::kRead:
        c.pc = Pc::kReading;
        break;
      case Turns::Lead::kStop:
        c.pc = Pc::kTurn;
        break;
      case Turns::Lead::kWaitRoom:
        c.pc = Pc::kRoom;
        break;
    }
  }

  void Standby(const std::string& what) {
    if (what == "wake" || what == "spur") {
      sb_woken_ = false;
      sb_ = sb_ == SbPc::kRoom ? SbPc::kLead : SbPc::kTurn;
      return;
    }
    if (what == "woken") {
      reader_woken_ = false;
      sb_ = SbPc::kLead;
      return;
    }
    if (what == "fail") {
      turns_.Fail();
      sb_ = SbPc::kLead;
      return;
    }
    if (what == "read") {
      turns_.Deliver(NextFrame());
      sb_ = SbPc::kLead;
      return;
    }
    const bool buffered = what == "buffered";
    switch (sb_) {
      case SbPc::kTurn:
        sb_woken_ = false;
        switch (turns_.StandbyTurn(closed_)) {
          case Turns::Standby::kRead:
            sb_ = SbPc::kLead;
            break;
          case Turns::Standby::kWait:
            sb_ = SbPc::kWaiting;
            break;
          case Turns::Standby::kExit:
            sb_ = SbPc::kExit;
            break;
        }
        break;
      case SbPc::kLead:
        sb_woken_ = false;
        switch (turns_.LeaderTurn(nullptr, closed_, buffered, true)) {
          case Turns::Lead::kRead:
            sb_ = SbPc::kReading;
            break;
          case Turns::Lead::kStop:
            sb_ = SbPc::kTurn;
            break;
          case Turns::Lead::kWaitRoom:
            sb_ = SbPc::kRoom;
            break;
        }
        break;
      default:
        ADD_FAILURE() << "no standby step";
    }
  }

  static constexpr int64_t kNever = 1;  // orphans never expire here

  const Config& cfg_;
  Turns turns_;
  std::deque<ModelSegment> socket_;  // sent and not yet read, in order
  std::vector<C> callers_;
  SbPc sb_ = SbPc::kTurn;
  bool sb_woken_ = false;
  bool reader_woken_ = false;
  bool closed_ = false;
  bool dead_ = false;
};

struct Walk {
  size_t states = 0;
  size_t ends = 0;
  std::string failure;
};

// Walks every interleaving from the start, by depth; states already seen
// are not walked again.
void WalkAll(const Config& cfg, Walk& walk) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> path;
  std::function<void(const World&)> visit = [&](const World& w) {
    if (!walk.failure.empty()) return;
    if (!seen.insert(w.Key()).second) return;
    ++walk.states;
    std::string why = w.Broken();
    auto next = w.Enabled();
    std::vector<std::string> real;
    for (const auto& s : next) {
      if (s.rfind("spur", 0) != 0 && s != "sbspur") real.push_back(s);
    }
    if (why.empty() && real.empty()) {
      ++walk.ends;
      why = w.BrokenAtEnd();
    }
    if (!why.empty()) {
      walk.failure = why + " after:";
      for (const auto& s : path) walk.failure += " " + s;
      return;
    }
    for (const auto& s : next) {
      World after(w);
      after.Take(s);
      path.push_back(s);
      visit(after);
      path.pop_back();
    }
  };
  visit(World(cfg));
}

const Caller kAnswer{1, 1, false, true, false};  // a head that may give up
const Caller kPlain{1, 1, false, false, false};  // a head
const Caller kGet2{2, 2, false, false, true};    // a get of two pieces, closable from outside
const Caller kGet3{3, 3, false, false, false};   // a get of three pieces
const Caller kEarly{3, 1, false, false, false};  // a get closed after its first piece
const Caller kPut{1, 1, true, true, false};      // a put that looks between pieces

// One walk per case, so that they run side by side.
class ReadTurnsModel : public ::testing::TestWithParam<Config> {};

TEST_P(ReadTurnsModel, EveryInterleavingKeepsTheRules) {
  Walk walk;
  WalkAll(GetParam(), walk);
  EXPECT_EQ(walk.failure, "");
  EXPECT_GT(walk.ends, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTurnsModel,
    ::testing::Values(Config{"TwoAnswersAGiveUpAndAClose", true, 1, {kAnswer, kPlain}, true, false, false},
                      Config{"TwoAnswersThePeerEnds", true, 1, {kAnswer, kPlain}, false, true, false},
                      Config{"TwoAnswersWithSpuriousWakeUps", true, 1, {kAnswer, kPlain}, true, false, true},
                      Config{"ThreeCallersAGiveUpAndAClose", true, 1, {kAnswer, kPlain, kPlain}, true, false, false},
                      Config{"AGetInPiecesClosedFromOutside", true, 1, {kGet2, kAnswer}, true, false, false},
                      Config{"AGetClosedEarlyDrainsThroughTheStandby", true, 1, {kEarly, kAnswer}, false, false, false},
                      Config{"AFullQueueHoldsTheReader", true, 1, {kGet3, kGet2}, true, false, false},
                      Config{"APutLooksBetweenPieces", true, 1, {kPut, kAnswer}, true, false, false},
                      Config{"QueuesOfTwoAGetAndAnEarlyClose", true, 2, {kGet3, kEarly}, false, true, false},
                      Config{"AStandbyThatReadsForGood", false, 1, {kAnswer, kGet2}, true, false, false}),
    [](const ::testing::TestParamInfo<Config>& p) { return p.param.name; });

}  // namespace
}  // namespace spedra::pb
