/*
 * Writes items of generated content to the numbered keys of a prefix, over one connection shared
 * by all workers. For each key RunJob hands out, the request lambda takes a size from the
 * item-size table and streams that many pseudo-random bytes through a counting reader into Put.
 * The table is shared and only read, while the counters are atomics because workers update them at
 * once.
 */
#include <atomic>
#include <cstring>
#include <random>

#include "internal/loadtest/job_runner.h"
#include "internal/loadtest/jobs.h"
#include "pkg/mio/callback_reader.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/conn.h"

namespace spedra::loadtest {

namespace {

// Pseudo-random content made while it is sent: no buffer of the item's
// size is ever held.
class GeneratedContent : public mio::Reader {
 public:
  GeneratedContent(uint64_t seed, uint64_t size) : gen_(seed), left_(size) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return merrors::Fail(merrors::ErrEOF);
    // A read gives at most what is left of the item, so the reader yields exactly the size it was
    // built with and then reports the end.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
    // Each generator draw fills 8 bytes and the last copy is cut to fit: a read of 20 bytes copies
    // 8, 8 and 4. The unused bytes of a draw are dropped.
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = gen_();
      std::memcpy(buf.data() + i, &v, std::min<size_t>(8, n - i));
    }
    left_ -= n;
    return n;
  }

 private:
  std::mt19937_64 gen_;
  uint64_t left_;
};

class PutJob : public Job {
 public:
  explicit PutJob(PutJobConfig cfg) : cfg_(std::move(cfg)) {
    ApplyJobDefaults(cfg_.namespacePrefix, cfg_.span, cfg_.timeout, cfg_.concurrency, cfg_.progressInterval);
    if (!cfg_.errored) cfg_.errored = [](const std::string&, const std::string&, uint64_t, const merrors::Error&) {};
  }

  void run(const StopSignalPtr& shutdownChan) override {
    // One connection for all workers, opened at the first request.
    auto conn = pb::NewStandardConn(cfg_.target, pb::ConnConfig{});
    const ItemSizeTable& table = *cfg_.itemSizes;
    auto request = [&](const KeyRequest& req) {
      const uint64_t c = putCount_.fetch_add(1);
      // The shared put counter walks the table, so any 10,000 puts in a row use each entry once,
      // whichever workers make them. The first put takes entry 1, and the one with c = 9999 wraps
      // to entry 0.
      const uint64_t size = table[(c + 1) % kItemSizesLen];
      const auto seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
      GeneratedContent content(seed, size);
      // Bytes are added as the content is read, not on success, so a put that fails partway can
      // leave bytes in the count.
      mio::CallbackReader counted(content, [this](size_t n) { byteCount_.fetch_add(n); });
      auto st = conn->Put(req.ctx, *req.nspace, req.key, mtime::Now(), size, 0, counted);
      if (!st) {
        errorCount_.fetch_add(1);
        cfg_.errored(*req.nspace, req.key, size, st.error());
        return;
      }
      successCount_.fetch_add(1);
    };
    auto report = [&] {
      if (cfg_.progress) cfg_.progress(putCount_.load(), successCount_.load(), byteCount_.load(), errorCount_.load());
    };
    RunJob({cfg_.count, false, cfg_.span, cfg_.timeout, cfg_.concurrency, cfg_.progressInterval}, cfg_.namespacePrefix,
           shutdownChan, putCount_, request, report);
    (void)conn->Close();
  }

 private:
  PutJobConfig cfg_;
  std::atomic<uint64_t> putCount_{0};
  std::atomic<uint64_t> successCount_{0};
  std::atomic<uint64_t> byteCount_{0};
  std::atomic<uint64_t> errorCount_{0};
};

}  // namespace

merrors::Result<std::unique_ptr<Job>> newPutJob(PutJobConfig cfg) {
  // The null test must come first. The exact length matters because run indexes the table modulo
  // kItemSizesLen without a further check.
  if (!cfg.itemSizes || cfg.itemSizes->size() != kItemSizesLen) {
    return merrors::Failf("a put job needs an item-size table of {} entries", kItemSizesLen);
  }
  return std::unique_ptr<Job>(new PutJob(std::move(cfg)));
}

}  // namespace spedra::loadtest
