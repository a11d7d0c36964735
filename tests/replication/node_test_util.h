// Node: one agent for the replication tests, a StandardPBService over a
// store of its own in a temporary directory, on a loopback port that
// stays the same across Stop and Start; and the items the tests put and
// compare.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/pbservice/harness_test_util.h"
#include "internal/pbservice/service.h"
#include "internal/replication/endpoint.h"
#include "internal/replication/pull.h"
#include "internal/replication/send_item.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mio/io.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"

namespace spedra::replication::testing {

class Node : public pbservice::testing::StoreDir {
 public:
  Node() : StoreDir("replication_node") {
    cache = store;
    service_cfg.Instrm = instrm;
    service_cfg.AgentCfg = running;
    service_cfg.PersistPath = dir;
    service_cfg.Replication = {ValidHostPort, SendItem, PullOnce};
  }
  ~Node() { Stop(); }

  // Serves (again) on the node's port; the first start picks a free one.
  void Start() {
    pbservice::Config cfg = service_cfg;
    cfg.Cache = served_cache ? served_cache : cache;
    service = pbservice::NewStandardPBService(cfg);
    auto l = mnet::ListenTCP(port == 0 ? "127.0.0.1:0" : "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(l) << l.error().Message();
    listener = *l;
    port = listener->Addr()->port;
    serve = std::thread([svc = service, l = listener] { (void)svc->Serve(l); });
  }
  // An immediate stop: the port refuses connections until Start.
  void Stop() {
    if (service) (void)service->Close();
    if (serve.joinable()) serve.join();
    service.reset();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<pb::Conn> Conn() const { return pb::NewStandardConn(addr(), pb::ConnConfig{}); }
  double Metric(std::string_view name) const { return instrm->Counter("protobuf", name)->Read(); }

  std::shared_ptr<mcache::Store> cache;
  // What the service serves from, when not the store itself.
  std::shared_ptr<mcache::Store> served_cache;
  pbservice::Config service_cfg;
  std::shared_ptr<pbservice::StandardPBService> service;
  mnet::ListenerPtr listener;
  std::thread serve;
  int port = 0;
};

struct Item {
  std::string ns;
  std::string key;
  std::string content;
  mtime::Time creation;
  uint64_t blobHash = 0;
};

// `n` items named prefix-<i> over the namespaces, each created at its own
// time; sizes mostly below 4 KiB, every `bigEvery`-th one up to `bigMax`.
inline std::vector<Item> MakeItems(const std::string& prefix, int n, const std::vector<std::string>& namespaces,
                                   uint32_t seed, int bigEvery = 0, size_t bigMax = 0) {
  std::mt19937 rng(seed);
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) {
    Item it;
    it.ns = namespaces[static_cast<size_t>(i) % namespaces.size()];
    it.key = prefix + "-" + std::to_string(i);
    size_t size = rng() % 4096;
    if (i % 97 == 0) size = 0;
    if (bigEvery > 0 && i % bigEvery == bigEvery - 1) size = 64 * 1024 + rng() % (bigMax - 64 * 1024);
    it.content.resize(size);
    for (char& c : it.content) c = static_cast<char>(rng());
    it.creation = mtime::Unix(1700000000 + i, static_cast<int64_t>(rng() % 1000000000));
    it.blobHash = pb::BlobHash(it.content);
    out.push_back(std::move(it));
  }
  return out;
}

class StringReader : public mio::Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// Puts the items through the node's service, from `threads` threads.
inline void PutAll(const Node& node, const std::vector<Item>& items, int threads = 8) {
  auto conn = node.Conn();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < items.size(); i += static_cast<size_t>(threads)) {
        const Item& it = items[i];
        StringReader r(it.content);
        auto st = conn->Put(pb::Context::Background(), it.ns, it.key, it.creation, it.content.size(), it.blobHash, r);
        EXPECT_TRUE(st) << it.key << ": " << st.error().Message();
      }
    });
  }
  for (auto& t : ts) t.join();
}

// Whether the store holds the item with the same bytes, blob hash and
// creation time; the reason when it does not.
inline std::string Differs(mcache::Cache& store, const Item& it) {
  auto f = store.OpenWithoutUpdatingAccessTime(it.ns, it.key);
  if (!f) return it.key + ": " + f.error().Message();
  auto bytes = mio::ReadAll(**f);
  auto bh = (*f)->BlobHash();
  const int64_t creation = (*f)->Creation().UnixNano();
  (void)(*f)->Close();
  if (!bytes) return it.key + ": " + bytes.error().Message();
  if (*bytes != it.content) return it.key + ": other bytes";
  if (!bh || *bh != it.blobHash) return it.key + ": other blob hash";
  if (creation != it.creation.UnixNano()) return it.key + ": other creation time";
  return "";
}

inline bool Holds(mcache::Cache& store, const Item& it) {
  auto f = store.OpenWithoutUpdatingAccessTime(it.ns, it.key);
  if (!f) return false;
  (void)(*f)->Close();
  return true;
}

// Waits up to a minute for `done`.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace spedra::replication::testing
