// The item retriever: B copies what A created since its last pass, keeps
// its marker in the store's meta records, copies nothing twice after a
// restart, and keeps nothing of a peer that sends bytes which do not match
// their hash.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "internal/replication/item_retriever.h"
#include "pkg/mcache/store_wrapper_test.h"
#include "pkg/mcache/test_peer_test.h"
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

// Tallies of the retriever's callback. The counters are atomic because its workers may report from
// several threads. Fn() captures this, so the object must outlive every retriever given the
// callback.
struct Calls {
  std::atomic<int> items{0}, supercededs{0}, errors{0};
  std::atomic<int64_t> bytes{0};
  RetrieverCallback Fn() {
    return [this](const std::string&, const std::string&, const std::string&, const mtime::Time&, bool superceded,
                  int64_t itemBytes, const std::optional<merrors::Error>& err) {
      // Each call counts as an item, whether it was copied, superseded or failed, so items is the
      // total and the other counts are parts of it.
      items.fetch_add(1);
      supercededs.fetch_add(superceded ? 1 : 0);
      errors.fetch_add(err ? 1 : 0);
      bytes.fetch_add(itemBytes);
    };
  }
};

// One pass of a fresh retriever on `into` over `endpoints`.
void RunOnce(Node& into, const std::vector<std::string>& endpoints, Calls& calls, int64_t pageSize = 0) {
  ItemRetrieverConfig cfg;
  cfg.Instrm = into.instrm;
  cfg.Cache = into.cache;
  cfg.Endpoints = endpoints;
  cfg.AgentCfg = into.running;
  cfg.Callback = calls.Fn();
  cfg.KeysSinceCount = pageSize;
  cfg.ListNamespacesCount = pageSize;
  // A new retriever has no memory of earlier passes. Whatever it knows of them must come from the
  // marker records in the cache of `into`.
  auto r = NewItemRetriever(cfg);
  ASSERT_TRUE(r->Init());
  // Nothing is ever sent on this queue, so the pass ends by itself once the endpoints are done.
  auto signals = herdly::NewSignalQueue(1);
  ASSERT_TRUE(r->RunOnce(herdly::SignalReceiver(signals)));
  ASSERT_TRUE(r->Cleanup());
}

// Reads the position that the retriever stored for one namespace of one peer. A failed read fails
// the test but still returns, with j possibly left null.
nlohmann::json Marker(Node& node, const std::string& host, const std::string& ns) {
  nlohmann::json j;
  auto st = node.cache->MetaJSON(MarkerMetaKey(host, ns), j);
  // error() may be asked for only when the status is a failure, hence the condition.
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return j;
}

TEST(ItemRetrieverTest, CopiesNewItemsOnceAndKeepsMarkers) {
  Node a, b;
  a.Start();
  b.Start();
  std::vector<Item> items = MakeItems("r", 60, {"x", "y", "z"}, 11, 20, 1 << 20);
  PutAll(a, items);
  // A local copy that is as new as the peer's stays.
  PutAll(b, {items[0]}, 1);

  Calls first;
  // Pages of 7 namespaces and keys: several pages, the last one short.
  RunOnce(b, {"protobuf://" + a.addr(), "protobuf://" + a.addr() + "/empty", "bogus://x:1"}, first, 7);
  for (const Item& it : items) EXPECT_EQ(Differs(*b.store, it), "");
  // The callback hears of all 60 items, including the one b already has. The metric
  // retriever_items leaves that one out: 60 - 1 = 59.
  EXPECT_EQ(first.items, 60);
  EXPECT_EQ(first.supercededs, 1);
  EXPECT_EQ(first.errors, 0);
  EXPECT_EQ(b.Metric("retriever_items"), 59);
  EXPECT_EQ(b.Metric("retriever_supercededs"), 1);
  int64_t bytes = 0;
  // Starts at 1 because items[0] was superseded and so brought no bytes.
  for (size_t i = 1; i < items.size(); ++i) bytes += static_cast<int64_t>(items[i].content.size());
  EXPECT_EQ(first.bytes, bytes);
  EXPECT_EQ(b.Metric("retriever_bytes"), static_cast<double>(bytes));

  // The marker of each namespace is its newest key.
  for (const std::string ns : {"x", "y", "z"}) {
    const Item* last = nullptr;
    for (const Item& it : items) {
      // The last match wins, which relies on the items of a namespace standing in order of
      // creation.
      if (it.ns == ns) last = &it;
    }
    EXPECT_EQ(Marker(b, a.addr(), ns).dump(), MarkerRecord({last->key, last->creation}).dump()) << ns;
  }
  // A namespace without keys gets a marker too, with an empty Key.
  EXPECT_EQ(Marker(b, a.addr(), "empty").dump(), R"({"Key":"","Timestamp":-6795364578871345152})");

  // A restart goes on from the markers: nothing is asked for twice.
  const double gets = b.Metric("retriever_items");
  Calls second;
  RunOnce(b, {"protobuf://" + a.addr(), "protobuf://" + a.addr() + "/empty"}, second);
  EXPECT_EQ(second.items, 0);
  EXPECT_EQ(b.Metric("retriever_items"), gets);

  // Only what is new since.
  std::vector<Item> more = MakeItems("s", 5, {"y"}, 12);
  // A marker is a point in time, so the new items are moved a day ahead to be sure they lie past
  // the marker of y.
  for (Item& it : more) it.creation = it.creation.Add(mtime::Hour * 24);
  PutAll(a, more, 1);
  Calls third;
  RunOnce(b, {"protobuf://" + a.addr()}, third);
  // 5 and not 65: the first 60 are behind their markers.
  EXPECT_EQ(third.items, 5);
  for (const Item& it : more) EXPECT_EQ(Differs(*b.store, it), "");
}

// Keys as long as the store takes make listing pages of tens of
// megabytes: a retriever pass and a pull still copy the whole namespace.
TEST(ItemRetrieverTest, ListingPagesOfLongKeysAreRead) {
  Node a, b, c;
  // Three thousand immediate commits of long keys: their syncs say nothing
  // here and would make the test as slow as the disk is busy.
  for (Node* n : {&a, &b, &c}) {
    mcache::CacheTestPeer::SyncCommitted(*n->store) = [](const std::vector<std::string>&,
                                                         const std::vector<std::string>&) { return merrors::Status(); };
    mcache::CacheTestPeer::Db(*n->store).NoSync = true;
  }
  a.Start();
  b.Start();
  std::vector<Item> items;
  for (int i = 0; i < 1000; ++i) {
    Item it;
    it.ns = "long";
    // 19,996 letters and four digits make keys of exactly 20,000 bytes, about 20 MB for the
    // thousand of them. The zero padding keeps the length constant and makes key order the same as
    // creation order.
    it.key.assign(20000 - 4, 'k');
    it.key += fmt::format("{:04d}", i);
    it.content = "v" + std::to_string(i);
    it.creation = mtime::Unix(1700000000 + i, 0);
    it.blobHash = pb::BlobHash(it.content);
    items.push_back(std::move(it));
  }
  PutAll(a, items);

  Calls calls;
  // c is never started: the retriever works directly on its cache, and only a has to answer
  // requests.
  RunOnce(c, {"protobuf://" + a.addr()}, calls);
  EXPECT_EQ(calls.errors.load(), 0);
  EXPECT_EQ(calls.items.load(), 1000);
  // Only the four digits are printed, since the full key would flood the output.
  for (const Item& it : items) ASSERT_EQ(Differs(*c.store, it), "") << it.key.substr(it.key.size() - 4);

  std::string last;
  std::vector<std::string> errors;
  b.Conn()->Pull(pb::Context::Background(), {"protobuf://" + a.addr() + "/long"},
                 [&](const std::string& detail, const std::optional<merrors::Error>& err) {
                   if (err) errors.push_back(err->Message());
                   last = detail;
                 });
  // The message is evaluated only when the check fails, and then errors has a first element.
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto j = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << last;
  EXPECT_EQ(j["msg"], "pull completed");
  EXPECT_EQ(j["keys"], 1000);
  EXPECT_EQ(j["errors"], 0);
  for (const Item& it : items) ASSERT_EQ(Differs(*b.store, it), "") << it.key.substr(it.key.size() - 4);
}

TEST(ItemRetrieverTest, AFailedListingIsReported) {
  Node b;
  auto dead = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(dead);
  const std::string addr = (*dead)->Addr()->String();
  (void)(*dead)->Close();
  Calls calls;
  // The first endpoint fails when its namespaces are listed, the second when the keys of x are.
  // Each failure reaches the callback once as an item with an error, and the pass itself still
  // succeeds.
  RunOnce(b, {"protobuf://" + addr, "protobuf://" + addr + "/x"}, calls);
  EXPECT_EQ(calls.items, 2);
  EXPECT_EQ(calls.errors, 2);
  EXPECT_EQ(b.Metric("retriever_errors"), 2);
}

// A reader of a stored item that hands out other bytes than it holds.
class CorruptingFile : public mcache::File {
 public:
  explicit CorruptingFile(std::shared_ptr<mcache::File> inner) : inner_(std::move(inner)) {}
  merrors::Result<uint64_t> BlobHash() override { return inner_->BlobHash(); }
  merrors::Status Close() override { return inner_->Close(); }
  merrors::Status CloseWithBlobHash(uint64_t h) override { return inner_->CloseWithBlobHash(h); }
  mtime::Time Creation() override { return inner_->Creation(); }
  int64_t ExpectedSize() const override { return inner_->ExpectedSize(); }
  merrors::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    // XOR with a value other than zero always changes the byte: 'a' (0x61) becomes ';' (0x3b). The
    // length stays the same, so only the hash can reveal the change. At the end of the data
    // nothing was read and buf is left alone.
    if (n && *n > 0) buf[0] = static_cast<char>(buf[0] ^ 0x5a);
    return n;
  }
  merrors::Status SetExpectedSize(int64_t size) override { return inner_->SetExpectedSize(size); }
  merrors::Result<size_t> Write(std::span<const char> buf) override { return inner_->Write(buf); }

 private:
  std::shared_ptr<mcache::File> inner_;
};

// Serves stored items through CorruptingFile.
class CorruptingCache : public mcache::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  // Only opening is changed, so listings still offer the items as usual. A failed open is passed
  // on as it is.
  merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view ns, std::string_view key) override {
    auto f = StoreWrapper::Open(ns, key);
    if (!f) return f;
    return std::shared_ptr<mcache::File>(std::make_shared<CorruptingFile>(*f));
  }
};

TEST(ItemRetrieverTest, BytesThatDoNotMatchTheirHashLeaveNoItem) {
  Node a, b;
  a.served_cache = std::make_shared<CorruptingCache>(a.cache);
  a.Start();
  b.Start();
  // One piece and several pieces.
  std::vector<Item> items = MakeItems("c", 2, {"x"}, 13);
  items[0].content = "a few bytes";
  // The content was replaced, so the hash from MakeItems no longer fits. Without a new one the
  // item would be wrong at its source and the test would prove nothing about the transfer.
  items[0].blobHash = pb::BlobHash(items[0].content);
  items[1].content.assign(300 * 1024, 'q');
  items[1].blobHash = pb::BlobHash(items[1].content);
  for (const Item& it : items) {
    // Written straight to the store of a, not through the corrupting cache, so what lies there is
    // intact.
    auto f = a.store->Create(it.ns, it.key, it.creation, {}, 0, 0, static_cast<int64_t>(it.content.size()), nullptr,
                             nullptr, it.blobHash);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(std::span<const char>(it.content.data(), it.content.size())));
    ASSERT_TRUE((*f)->Close());
  }
  Calls calls;
  RunOnce(b, {"protobuf://" + a.addr()}, calls);
  // Both items are tried and both fail, and neither may remain in b, even in part.
  EXPECT_EQ(calls.items, 2);
  EXPECT_EQ(calls.errors, 2);
  for (const Item& it : items) EXPECT_FALSE(Holds(*b.store, it)) << it.key;
}

TEST(ItemRetrieverTest, ItemsLeftUncopiedByAStopAreAskedForAgain) {
  Node a, b;
  a.Start();
  b.running->Update([](config::Config& cfg) { cfg.ProtobufRetrieveItemsConcurrency = 2; });
  const std::vector<Item> items = MakeItems("u", 3, {"x"}, 15);
  PutAll(a, items, 1);
  // The whole listing is queued (the marker moves past it) while the
  // workers still wait before their first item.
  ItemRetrieverConfig cfg;
  cfg.Instrm = b.instrm;
  cfg.Cache = b.cache;
  cfg.Endpoints = {"protobuf://" + a.addr()};
  cfg.AgentCfg = b.running;
  // Far longer than the test needs, so that no worker copies anything before the stop.
  cfg.PullDelay = mtime::Second * 30;
  auto r = NewItemRetriever(cfg);
  ASSERT_TRUE(r->Init());
  auto signals = herdly::NewSignalQueue(1);
  std::thread run([&] { EXPECT_TRUE(r->RunOnce(herdly::SignalReceiver(signals))); });
  // The stop must fall between the listing and the copying, so the test waits for a sign of the
  // listing before it closes the queue.
  ASSERT_TRUE(Eventually([&] { return b.Metric("retriever_keys_since") >= 2; }));
  // Closing the queue ends the pass early, and RunOnce still reports success.
  signals->Close();
  run.join();
  ASSERT_TRUE(r->Cleanup());
  for (const Item& it : items) EXPECT_FALSE(Holds(*b.store, it));
  // The marker has gone back to the start, although listing had moved it on. If it had stayed, the
  // next pass would never ask for these three items.
  EXPECT_EQ(Marker(b, a.addr(), "x").dump(), R"({"Key":"","Timestamp":-6795364578871345152})");

  Calls calls;
  RunOnce(b, {"protobuf://" + a.addr()}, calls);
  EXPECT_EQ(calls.items, 3);
  for (const Item& it : items) EXPECT_EQ(Differs(*b.store, it), "");
}

TEST(ItemRetrieverTest, RunPassesUntilItsSignal) {
  Node a, b;
  a.Start();
  b.Start();
  b.running->Update([](config::Config& cfg) {
    cfg.ProtobufRetrieveItemsInterval = mtime::Millisecond * 50;
    cfg.ProtobufRetrieveItemsConcurrency = 4;
  });
  ItemRetrieverConfig cfg;
  cfg.Instrm = b.instrm;
  cfg.Cache = b.cache;
  cfg.Endpoints = {"protobuf://" + a.addr() + "/x"};
  cfg.AgentCfg = b.running;
  auto r = NewItemRetriever(cfg);
  ASSERT_TRUE(r->Init());
  auto signals = herdly::NewSignalQueue(1);
  std::thread run([&] { EXPECT_TRUE(r->Run(herdly::SignalReceiver(signals))); });
  std::vector<Item> items = MakeItems("w", 10, {"x"}, 14);
  PutAll(a, {items.begin(), items.begin() + 5}, 1);
  EXPECT_TRUE(Eventually([&] { return Holds(*b.store, items[4]); }));
  // Put only after the first five have arrived, so a later pass has to find these. That shows that
  // Run keeps making passes.
  PutAll(a, {items.begin() + 5, items.end()}, 1);
  EXPECT_TRUE(Eventually([&] { return Holds(*b.store, items[9]); }));
  // A HUP changes nothing.
  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGHUP)));
  // INT is what makes Run return, and it does so without an error.
  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGINT)));
  run.join();
  ASSERT_TRUE(r->Cleanup());
  // The waits above looked only at the last item of each batch, and others may have been still on
  // their way with four workers. After the join and Cleanup all must be there.
  for (const Item& it : items) EXPECT_EQ(Differs(*b.store, it), "");
  // Ten copies for ten items, however many passes were made.
  EXPECT_EQ(b.Metric("retriever_items"), 10);
}

}  // namespace
}  // namespace spedra::replication
