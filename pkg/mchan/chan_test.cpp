/*
 * Checks a channel and an event shared between threads, where a channel capacity of zero means a
 * direct hand-over to a waiting receiver. Sleeps only give a peer time to block first; the
 * expected results hold whichever thread gets there first.
 */
#include "pkg/mchan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace spedra::mchan {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> c(3);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_FALSE(c.TrySend(4));
  c.Close();
  // Closing refuses new items but keeps the three queued ones, so nullopt comes only once they are
  // drained.
  EXPECT_FALSE(c.Send(5));
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), 3);
  EXPECT_EQ(c.Recv(), std::nullopt);
}

TEST(ChanTest, HandOverWaitsForReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));  // nobody waiting
  EXPECT_FALSE(c.SendFor(1, 20ms));
  EXPECT_EQ(c.Size(), 0u);  // the timed-out item was withdrawn
  std::atomic<bool> sent{false};
  std::thread t([&] {
    c.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  full.Send(1);
  Chan<int> empty(0);
  std::thread s([&] { EXPECT_FALSE(full.Send(2)); });
  std::thread r([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  // A thread that starts after the close gets the same result, so the sleep only decides which
  // path is exercised.
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  s.join();
  r.join();
}

TEST(ChanTest, ManyProducersConsumersLoseNothing) {
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> c(cap);
    std::atomic<long> sum{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i) {
      consumers.emplace_back([&] {
        while (auto v = c.Recv()) sum += *v;
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(c.Send(i));
      });
    }
    for (auto& t : producers) t.join();
    // The producers must be joined first, since a Send after the close returns false; without the
    // close the consumers' loops would not end.
    c.Close();
    for (auto& t : consumers) t.join();
    // Each producer's 1 to 1000 sums to 500500, so four give 2002000.
    EXPECT_EQ(sum.load(), 4L * 1000 * 1001 / 2) << "capacity " << cap;
  }
}

TEST(EventTest, SetWakesWaiters) {
  Event e;
  EXPECT_FALSE(e.WaitFor(5ms));
  std::thread t([&] { e.Wait(); });
  e.Set();
  t.join();
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.WaitFor(0ms));
}

}  // namespace
}  // namespace spedra::mchan
