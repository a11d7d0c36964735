// The put forwarder between three agents: A forwards to B (every
// namespace) and to C (namespace "x" only); a peer that is down is skipped
// for the punishment time once it failed too often, then receives again.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/replication/put_forwarder.h"
#include "tests/replication/node_test_util.h"

namespace spedra::replication {
namespace {

using testing::Differs;
using testing::Eventually;
using testing::Holds;
using testing::Item;
using testing::MakeItems;
using testing::Node;
using testing::PutAll;

// A forwarder of `from`'s store to `endpoints`.
std::shared_ptr<PutForwarder> Forwarder(Node& from, std::vector<std::string> endpoints, mtime::Clock now = nullptr) {
  PutForwarderConfig cfg;
  cfg.Instrm = from.instrm;
  cfg.Cache = from.store;
  cfg.Endpoints = std::move(endpoints);
  cfg.AgentCfg = from.running;
  cfg.Now = std::move(now);
  return NewPutForwarder(std::move(cfg));
}

TEST(PutForwarderTest, ForwardsCommittedItemsByNamespace) {
  Node a, b, c;
  a.Start();
  b.Start();
  c.Start();
  auto fwd = Forwarder(a, {"protobuf://" + b.addr(), "  ", "protobuf://" + c.addr() + "/x", "ftp://nowhere:1"});
  ASSERT_TRUE(fwd->Init());
  auto signals = herdly::NewSignalQueue(1);
  std::thread run([&] { EXPECT_TRUE(fwd->Run(herdly::SignalReceiver(signals))); });

  // 1000 items, a few of them large (up to 5 MiB), in three namespaces.
  const std::vector<Item> items = MakeItems("item", 1000, {"x", "y", "z"}, 1, 100, 5 << 20);
  PutAll(a, items);
  size_t inX = 0;
  for (const Item& it : items) inX += it.ns == "x";
  ASSERT_TRUE(Eventually([&] { return a.Metric("forwarder_puts") >= static_cast<double>(items.size() + inX); }))
      << a.Metric("forwarder_puts");

  for (const Item& it : items) {
    EXPECT_EQ(Differs(*b.store, it), "");
    if (it.ns == "x") {
      EXPECT_EQ(Differs(*c.store, it), "");
    } else {
      EXPECT_FALSE(Holds(*c.store, it)) << it.key;
    }
  }
  EXPECT_EQ(a.Metric("forwarder_errors"), 0);
  EXPECT_EQ(a.Metric("forwarder_supercededs"), 0);
  EXPECT_EQ(fwd->Dropped(), 0);
  uint64_t bytes = 0;
  for (const Item& it : items) bytes += it.content.size() * (it.ns == "x" ? 2 : 1);
  EXPECT_EQ(a.Metric("forwarder_bytes"), static_cast<double>(bytes));

  // An item that a peer already holds counts as superseded.
  fwd->forward(items[0].ns, items[0].key);
  EXPECT_EQ(a.Metric("forwarder_supercededs"), 2);

  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGINT)));
  run.join();
}

// A clock that moves only when the test says so.
struct FakeClock {
  std::atomic<int64_t> ns{1700000000LL * 1000000000LL};
  mtime::Clock Fn() {
    return [this] { return mtime::Unix(0, ns.load()); };
  }
  void Advance(mtime::Duration d) { ns.fetch_add(d.Nanoseconds()); }
};

TEST(PutForwarderTest, SkipsAFailingPeerForThePunishmentTime) {
  Node a, b;
  a.Start();
  b.Start();
  a.running->Update([](config::Config& cfg) {
    cfg.ProtobufForwardPutsErrorRateLimit = 2;
    cfg.ProtobufForwardPutsErrorRateInterval = mtime::Minute;
    cfg.ProtobufForwardPutsErrorRatePunishment = mtime::Minute * 10;
  });
  FakeClock clock;
  auto fwd = Forwarder(a, {"protobuf://" + b.addr()}, clock.Fn());
  ASSERT_TRUE(fwd->Init());
  const std::vector<Item> items = MakeItems("p", 6, {"n"}, 2);
  PutAll(a, items, 1);

  b.Stop();
  // Two failures within the limit, the third one punishes.
  for (int i = 0; i < 3; ++i) fwd->forward(items[i].ns, items[i].key);
  EXPECT_EQ(a.Metric("forwarder_errors"), 3);
  EXPECT_EQ(a.Metric("forwarder_puts"), 3);
  fwd->forward(items[3].ns, items[3].key);
  EXPECT_EQ(a.Metric("forwarder_puts"), 3) << "a punished peer is not tried";

  b.Start();
  clock.Advance(mtime::Minute * 9);
  fwd->forward(items[4].ns, items[4].key);
  EXPECT_FALSE(Holds(*b.store, items[4])) << "still punished";
  clock.Advance(mtime::Minute * 2);
  fwd->forward(items[4].ns, items[4].key);
  fwd->forward(items[5].ns, items[5].key);
  EXPECT_EQ(Differs(*b.store, items[4]), "");
  EXPECT_EQ(Differs(*b.store, items[5]), "");
  EXPECT_EQ(a.Metric("forwarder_puts"), 5);
  EXPECT_EQ(a.Metric("forwarder_errors"), 3);
  EXPECT_FALSE(Holds(*b.store, items[3])) << "nothing is retried";
}

TEST(PutForwarderTest, NegativeErrorLimitNeverSkips) {
  Node a, b;
  a.Start();
  b.Start();
  a.running->Update([](config::Config& cfg) { cfg.ProtobufForwardPutsErrorRateLimit = -1; });
  auto fwd = Forwarder(a, {"protobuf://" + b.addr()});
  ASSERT_TRUE(fwd->Init());
  const std::vector<Item> items = MakeItems("n", 1, {"n"}, 3);
  PutAll(a, items, 1);
  b.Stop();
  for (int i = 0; i < 100; ++i) fwd->forward(items[0].ns, items[0].key);
  EXPECT_EQ(a.Metric("forwarder_errors"), 100);
  EXPECT_EQ(a.Metric("forwarder_puts"), 100);
}

TEST(PutForwarderTest, SameHostWithAndWithoutNamespaceGetsTheItemTwice) {
  Node a, b;
  a.Start();
  b.Start();
  auto fwd = Forwarder(a, {"protobuf://" + b.addr() + "/x", "protobuf://" + b.addr()});
  ASSERT_TRUE(fwd->Init());
  const std::vector<Item> items = MakeItems("t", 1, {"x"}, 4);
  PutAll(a, items, 1);
  fwd->forward(items[0].ns, items[0].key);
  EXPECT_EQ(Differs(*b.store, items[0]), "");
  EXPECT_EQ(a.Metric("forwarder_puts"), 2);
  EXPECT_EQ(a.Metric("forwarder_supercededs"), 1);
}

TEST(PutForwarderTest, AFullQueueDropsAndCountsInsteadOfBlocking) {
  Node a, b;
  a.Start();
  b.Start();
  // One worker behind a queue of one, towards a peer that accepts and never
  // answers: every further key is dropped.
  auto silent = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::vector<mnet::ConnPtr> held;
  std::thread accept([&] {
    while (auto c = (*silent)->Accept()) held.push_back(*c);
  });
  a.running->Update([](config::Config& cfg) {
    cfg.ProtobufForwardPutsConcurrency = -1;
    cfg.ProtobufForwardPutsQueue = 1;
  });
  auto fwd = Forwarder(a, {"protobuf://" + (*silent)->Addr()->String()});
  ASSERT_TRUE(fwd->Init());
  auto signals = herdly::NewSignalQueue(1);
  std::thread run([&] { EXPECT_TRUE(fwd->Run(herdly::SignalReceiver(signals))); });
  PutAll(a, MakeItems("d", 20, {"n"}, 5), 1);
  EXPECT_TRUE(Eventually([&] { return fwd->Dropped() >= 15; })) << fwd->Dropped();
  // The stop ends the put that waits on the silent peer.
  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGINT)));
  run.join();
  (void)(*silent)->Close();
  accept.join();
}

}  // namespace
}  // namespace spedra::replication
