// Reads against writes, deletes, batches and namespace drops of the same
// key and of keys that share its stripe: every read returns the content
// and blob hash of one version that was current at some moment of the
// read, and never an item whose delete was answered before it began.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <charconv>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"

namespace spedra::mcache {
namespace {

class ReadConsistencyTest : public StoreFixture {};

// A key of `ns` whose stripe is that of `like`.
std::string KeyInStripeOf(const std::string& like, const std::string& ns) {
  const size_t want = KeyVersions::Index(like);
  for (int i = 0;; ++i) {
    std::string key = "n" + std::to_string(i);
    if (key != NamespaceKeyFromCairnCacheKey(like).second && KeyVersions::Index(cacheKey(ns, key)) == want) return key;
  }
}

// One key's history: operation n (1, 2, ...) is a put of version n or a
// delete, made by one thread. `started` is the last operation begun,
// `answered` the last one answered.
struct History {
  std::string ns, key;
  bool drops = false;  // deletes are drops of the whole namespace
  std::atomic<int> started{0}, answered{0};
  std::array<std::atomic<bool>, 1 << 12> isPut{};
};

std::string Content(const History& h, int op) {
  // Sizes vary, so that a mix of two versions would not go unseen.
  return h.key + "#" + std::to_string(op) + "#" + std::string(static_cast<size_t>(op % 7) * 600, 'x');
}

TEST_F(ReadConsistencyTest, ReadsSeeOneCurrentVersion) {
  for (int64_t maxPending : {3, 0}) {
    SCOPED_TRACE(maxPending);
    if (cache_) {
      ASSERT_TRUE(cache_->Cleanup());
    }
    cache_.reset();
    std::filesystem::remove_all(dir_);
    Config cfg = BaseConfig();
    cfg.MaxPending = maxPending;
    auto c = OpenStore(cfg);
    ASSERT_TRUE(c);
    WorkerThread worker(c);

    const std::string main = cacheKey("ns", "item");
    std::vector<std::unique_ptr<History>> keys;
    auto add = [&](std::string ns, std::string key, bool drops) {
      auto h = std::make_unique<History>();
      h->ns = std::move(ns);
      h->key = std::move(key);
      h->drops = drops;
      keys.push_back(std::move(h));
    };
    add("ns", "item", false);
    add("ns", KeyInStripeOf(main, "ns"), false);
    add("dropped", KeyInStripeOf(main, "dropped"), true);

    constexpr int kOps = 300;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (auto& hp : keys) {
      threads.emplace_back([&, h = hp.get()] {
        std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(h->key)));
        for (int op = 1; op <= kOps; ++op) {
          const bool put = rng() % 3 != 0;
          h->isPut[static_cast<size_t>(op)] = put;
          h->started = op;
          if (put) {
            // Without a digest: a reader following a write in progress
            // holds back its completion past the writer's answer.
            PutOptions o;
            o.creation = mtime::Unix(op, 0);
            auto st = PutItem(*c, h->ns, h->key, Content(*h, op), o);
            ASSERT_TRUE(st) << st.error().Message();
          } else if (h->drops) {
            ASSERT_TRUE(c->DeleteNamespace(h->ns));
          } else {
            ASSERT_TRUE(c->Delete(h->ns, h->key, 0));
          }
          h->answered = op;
        }
      });
    }
    for (int r = 0; r < 4; ++r) {
      threads.emplace_back([&, r] {
        while (!done.load()) {
          for (auto& hp : keys) {
            History& h = *hp;
            const int before = h.answered.load();
            auto f = (r % 2 == 0) ? c->Open(h.ns, h.key) : c->OpenWithoutUpdatingAccessTime(h.ns, h.key);
            std::optional<std::string> body;
            uint64_t blobHash = 0;
            if (f) {
              blobHash = *(*f)->BlobHash();
              auto got = ReadAllAndClose(**f);
              ASSERT_TRUE(got) << got.error().Message();
              body = *got;
            } else {
              ASSERT_TRUE(merrors::Is(f.error(), ErrNotExist)) << f.error().Message();
            }
            const int after = h.started.load();
            // The operation whose result the read saw: between the last one
            // answered before it began and the last one begun before it ended.
            int seen = 0;  // 0: nothing stored yet, or deleted
            if (body) {
              ASSERT_EQ(blobHash, BlobHashOf(*body)) << h.key;
              const size_t a = body->find('#'), b = body->find('#', a + 1);
              ASSERT_NE(b, std::string::npos) << *body;
              std::from_chars(body->data() + a + 1, body->data() + b, seen);
              ASSERT_EQ(*body, Content(h, seen));
              ASSERT_TRUE(h.isPut[static_cast<size_t>(seen)].load());
              ASSERT_GE(seen, before) << h.key << ": a version replaced before the read began";
              ASSERT_LE(seen, after) << h.key;
            } else {
              // A miss: the last answered operation was a delete, or one in
              // the read's time was, or nothing was stored yet.
              bool deletedMeanwhile = before == 0;
              for (int op = std::max(before, 1); op <= after && !deletedMeanwhile; ++op) {
                deletedMeanwhile = !h.isPut[static_cast<size_t>(op)].load();
              }
              ASSERT_TRUE(deletedMeanwhile) << h.key << ": a miss while version " << before << " was stored";
            }
            ++reads;
          }
        }
      });
    }
    for (size_t i = 0; i < keys.size(); ++i) threads[i].join();
    done = true;
    for (size_t i = keys.size(); i < threads.size(); ++i) threads[i].join();
    EXPECT_GT(reads.load(), 0);
    worker.Stop();
    Peer::CommitPending(*c);
    (void)ExpectStoreInvariants(*c);
  }
}

}  // namespace
}  // namespace spedra::mcache
