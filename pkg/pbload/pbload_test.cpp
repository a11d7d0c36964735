#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/msync/mutex.h"
#include "pkg/pbload/content.h"
#include "pkg/pbload/load.h"
#include "pkg/pbload/watchdog.h"

namespace spedra::pbload {
namespace {

using namespace std::chrono_literals;

// The ids every draw got, in draw order.
std::vector<int64_t> IdsOf(const LoadOptions& o, std::vector<int64_t>* seqs = nullptr) {
  // The request function runs on several workers at once, and the map has no locking of its own.
  std::mutex mu;
  // Keyed by sequence number, so iterating yields the draws in order whichever worker finished
  // first.
  std::map<int64_t, int64_t> by_seq;
  auto f = pbload::Run(o, [&](const Draw& d) {
    std::lock_guard lock(mu);
    by_seq[d.seq] = d.id;
    return Outcome{};
  });
  EXPECT_TRUE(f);
  std::vector<int64_t> ids;
  for (auto& [seq, id] : by_seq) {
    ids.push_back(id);
    if (seqs != nullptr) seqs->push_back(seq);
  }
  // Sequence numbers are unique, so the map's size is the number of calls made; equality shows
  // that abandoned draws were not counted.
  EXPECT_EQ(f->requests, static_cast<int64_t>(ids.size()));
  EXPECT_EQ(f->successes, f->requests);
  return ids;
}

TEST(LoadRun, NumbersTheRequestsFromOneToCount) {
  struct Case {
    LoadOptions o;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {LoadOptions(1, 3), {1, 2, 3}}, {LoadOptions(4, 5), {1, 2, 3, 4, 5}}, {LoadOptions(0, 2), {1, 2}},  // one worker
      {LoadOptions(3, 0), {1}},                                                                           // one request
      {LoadOptions(3, -7), {1}},
  };
  for (const auto& c : cases) {
    auto ids = IdsOf(c.o);
    // Id and sequence number come from two separate counters, so with several workers their orders
    // can differ. Only the set of ids is fixed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << "count " << c.o.count << " concurrency " << c.o.concurrency;
  }
}

TEST(LoadRun, AtLeastRerunsTheSameCountAndCountsOnlyRealRequests) {
  std::vector<int64_t> seqs;
  // A single worker makes the order of ids predictable, so the sequence can be compared exactly.
  auto ids = IdsOf(LoadOptions(1, 3, 50ms), &seqs);
  // More than seven draws are needed to see the ids wrap past 3 and start over.
  ASSERT_GT(ids.size(), 7u);
  // 1, 2, 3, then 4, 5, 6, 7 … continue as 2, 3, 1, 2 …
  std::vector<int64_t> want;
  // Index 3 is draw 4 and gives 4 % 3 + 1 = 2; index 5 is draw 6 and gives 1.
  for (size_t i = 0; i < ids.size(); ++i) want.push_back(i < 3 ? int64_t(i) + 1 : int64_t((i + 1) % 3) + 1);
  EXPECT_EQ(ids, want);
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int64_t>(i));
}

TEST(LoadRun, AtMostStopsDrawing) {
  // At 1 ms or more per request, two workers can't come near this count in 30 ms, so only the time
  // limit can end the run.
  auto f = pbload::Run(LoadOptions(2, 1'000'000'000, 0ns, 30ms), [](const Draw&) {
    std::this_thread::sleep_for(1ms);
    return Outcome{};
  });
  ASSERT_TRUE(f);
  EXPECT_LT(f->requests, 1'000'000'000);
  EXPECT_EQ(f->successes, f->requests);
}

TEST(LoadRun, StopEndsEveryWorkerAfterItsRequestInHand) {
  std::atomic<int64_t> made{0};
  LoadOptions o(4, 1'000'000'000);
  o.stop = [&] { return made.load() >= 10; };
  auto f = pbload::Run(o, [&](const Draw&) {
    made.fetch_add(1);
    return Outcome{};
  });
  ASSERT_TRUE(f);
  // Each of the four workers may have drawn once more before it saw the stop.
  EXPECT_GE(f->requests, 10);
  // The stop holds from the tenth request on. At worst nine are made when all four workers pass
  // the check together, which gives 9 + 4 = 13.
  EXPECT_LE(f->requests, 13);
  EXPECT_EQ(f->requests, made.load());
}

TEST(LoadRun, CountsFailuresBytesAndTheFirstError) {
  auto f = pbload::Run(LoadOptions(1, 4), [](const Draw& d) {
    // The bytes equal the id and are set for failing requests too, so the total is 1 + 2 + 3 + 4 =
    // 10.
    Outcome o(static_cast<uint64_t>(d.id));
    if (d.id % 2 == 0) o.error = merrors::Error("even " + std::to_string(d.id));
    return o;
  });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->requests, 4);
  EXPECT_EQ(f->successes, 2);
  EXPECT_EQ(f->failures, 2);
  EXPECT_EQ(f->bytes, 10);
  ASSERT_TRUE(f->first_error);
  // One worker runs the ids in order, so the failure of id 2 is recorded before that of id 4.
  EXPECT_EQ(f->first_error->Message(), "even 2");
}

TEST(Figures, RatesOfNoTimeAreZero) {
  Figures f;
  f.requests = 5;
  // A new Figures has zero elapsed time, which would otherwise be a division by zero.
  EXPECT_EQ(f.PerSecond(5), 0);
  f.elapsed = 2s;
  EXPECT_EQ(f.PerSecond(5), 2.5);
}

TEST(SharedContentReader, ServesTheBufferInOrderAndCountsIt) {
  const std::string content = "abcdefghij";
  std::atomic<int64_t> handed{0};
  SharedContentReader r(content, &handed);
  std::string got;
  // Smaller than the content on purpose: the ten bytes come out as 4, 4 and 2, and the next read
  // reports the end.
  char buf[4];
  for (;;) {
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      EXPECT_TRUE(mio::IsEOF(n.error()));
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(handed.load(), 10);
  // Empty content reports the end at the first read, without ever returning a successful read of 0
  // bytes.
  SharedContentReader empty("", &handed);
  EXPECT_FALSE(empty.Read(std::span<char>(buf, sizeof buf)));
}

// Yields its pieces, then blocks (when `stall`) until closed.
class PieceReader : public mio::ReadCloser {
 public:
  PieceReader(std::vector<std::string> pieces, bool stall) : pieces_(std::move(pieces)), stall_(stall) {}
  // Hands out one whole piece per call, so `p` must be at least as long as the piece; nothing is
  // cut or kept back. Remaining pieces are served even after a close.
  merrors::Result<size_t> Read(std::span<char> p) override {
    msync::MutexLock lock(&mu_);
    if (next_ < pieces_.size()) {
      const std::string& s = pieces_[next_++];
      std::copy(s.begin(), s.end(), p.begin());
      return s.size();
    }
    while (stall_ && !closed_) cv_.Wait(&mu_);
    // A closed stream fails with an error other than the end of the stream, so the reader can't
    // mistake an aborted read for a complete one.
    if (closed_) return merrors::Fail(merrors::Error("read of a closed stream"));
    return merrors::Fail(merrors::ErrEOF);
  }
  merrors::Status Close() override {
    msync::MutexLock lock(&mu_);
    closed_ = true;
    ++closes_;
    // Wakes a Read that is waiting in another thread; without it a stalled read would never notice
    // the close.
    cv_.SignalAll();
    return {};
  }
  int Closes() {
    msync::MutexLock lock(&mu_);
    return closes_;
  }

 private:
  msync::Mutex mu_;
  msync::CondVar cv_;
  // The pieces and the stall flag are set in the constructor and never changed, so they carry no
  // guard annotation.
  std::vector<std::string> pieces_;
  bool stall_;
  size_t next_ SPEDRA_GUARDED_BY(mu_) = 0;
  bool closed_ SPEDRA_GUARDED_BY(mu_) = false;
  int closes_ SPEDRA_GUARDED_BY(mu_) = 0;
};

TEST(DrainContent, ReadsToTheEndAndCloses) {
  Watchdog dog(1);
  ASSERT_TRUE(dog.Start());
  PieceReader r({"abc", "de"}, false);
  Drained d = DrainContent(r, dog, 0, 1s, "a:1");
  EXPECT_EQ(d.bytes, 5u);
  EXPECT_FALSE(d.error);
  // At least one close, not exactly one: the close at the end may follow one made by the watchdog.
  EXPECT_GE(r.Closes(), 1);
}

TEST(DrainContent, AStalledPieceEndsTheReadAtItsLimit) {
  Watchdog dog(2);
  ASSERT_TRUE(dog.Start());
  PieceReader r({"abc"}, true);
  // The read after "abc" blocks until the watchdog closes the stream. The bytes already read still
  // count, and the time limit's message replaces the stream's own error. The address is used only
  // as text.
  Drained d = DrainContent(r, dog, 1, 50ms, "127.0.0.1:9");
  EXPECT_EQ(d.bytes, 3u);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->Message(), "no content from 127.0.0.1:9 within 50ms");
}

TEST(Watchdog, AbortsOnlyArmedSlotsWhoseLimitPassed) {
  Watchdog dog(2);
  ASSERT_TRUE(dog.Start());
  // The three actions add 1, 100 and 1000, so the sum tells which of them ran and how often.
  std::atomic<int> aborted{0};
  dog.Arm(0, 20ms, [&] { aborted += 1; });
  dog.Arm(1, 1h, [&] { aborted += 100; });
  // Five times the short limit, which leaves the watchdog ample time to act while the one-hour
  // slot stays far from its own.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dog.Disarm(0));
  EXPECT_FALSE(dog.Disarm(1));
  EXPECT_EQ(aborted.load(), 1);
  // Arming a slot again after it fired must start afresh: the earlier expiry may not show in the
  // next Disarm.
  dog.Arm(0, 1h, [&] { aborted += 1000; });
  EXPECT_FALSE(dog.Disarm(0));
  dog.Stop();
  EXPECT_EQ(aborted.load(), 1);
}

}  // namespace
}  // namespace spedra::pbload
