// Benchmark of the cache store: puts and gets per second for 4 KiB and
// 1 MiB items at 1, 8 and 32 threads, through the store and through raw
// files (create a temporary file, write, rename into place; no tracking)
// on the same disk in the same process. Raw puts run twice: without any
// sync, and with the store's durability (the same files, made durable in
// batches of 100 with one syncfs each, the last batch included). A store
// put counts once its batch is committed (the run ends with the last
// batch). Prints one JSON line per figure with the ratio store / raw; puts
// are judged against the durable raw figure.
//
// The raw phase's dirty pages are flushed before the store's phase starts
// (outside the timing), so the store's syncs do not pay for them.
//
//   store_bench [--smoke] [--dir DIR] [--repeat N] [--sizes 4096,...] [--threads 1,...] [--get-rounds N]
//               [--round-figures] [--ops N] [--pause-ms N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "herdly/signal.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/test_peer_test.h"
#include "pkg/mio/md5.h"

namespace {

using namespace spedra;
using Clock = std::chrono::steady_clock;

struct Args {
  bool smoke = false;
  std::string dir = "/tmp/store_bench";
  int repeat = 3;
  std::vector<size_t> sizes{4096, size_t{1} << 20};
  std::vector<int> threads{1, 8, 32};
  int64_t get_rounds = 1;
  bool round_figures = false;
  int64_t ops = 0;       // 0: the default for the size
  int64_t pause_ms = 0;  // between the store's puts and its gets
};

// A comma-separated list of positive numbers.
template <typename T>
std::vector<T> ParseList(const std::string& text) {
  std::vector<T> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = std::min(text.find(',', pos), text.size());
    const long long v = std::atoll(text.substr(pos, comma - pos).c_str());
    if (v > 0) out.push_back(static_cast<T>(v));
    pos = comma + 1;
  }
  return out;
}

// Flushes the file system that holds dir; false when that failed.
bool SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

// Runs fn(thread, index) for ops indexes spread over threads; seconds.
template <typename Fn>
double Timed(int threads, int64_t ops, Fn fn) {
  std::atomic<int64_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int64_t i = next++; i < ops; i = next++) fn(t, i);
    });
  }
  for (auto& th : ts) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "store_bench: " << what << std::endl;
  // Without the exit handlers: other threads may still be running.
  _exit(1);
}

// --- raw files -------------------------------------------------------------

std::string RawPath(const std::string& root, int64_t i) {
  const std::string h = mio::MD5String(std::to_string(i));
  return root + "/" + h.substr(0, 2) + "/" + h;
}

void RawPut(const std::string& root, int64_t i, const std::string& data) {
  const std::string path = RawPath(root, i);
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string tmp = dir + "/." + std::to_string(i) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    std::filesystem::create_directories(dir);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) Die("raw open: " + std::error_code(errno, std::generic_category()).message());
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Die("raw write");
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) Die("raw rename");
}

// Files made durable together, as the store commits its batches.
constexpr int64_t kDurableBatch = 100;

// RawPut, then one syncfs of the file system for every kDurableBatch
// files written; the caller syncs once more at the end for the rest.
void RawDurablePut(const std::string& root, int64_t i, const std::string& data, std::atomic<int64_t>& written) {
  RawPut(root, i, data);
  if ((written.fetch_add(1) + 1) % kDurableBatch == 0 && !SyncDir(root)) Die("raw syncfs");
}

void RawGet(const std::string& root, int64_t i, std::string& buf) {
  const int fd = ::open(RawPath(root, i).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("raw get open");
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// --- the store -------------------------------------------------------------

std::shared_ptr<mcache::Cache> OpenStore(const std::string& dir) {
  mcache::Config cfg;
  cfg.Instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
  cfg.OrgID = "bench";
  cfg.Dir = dir;
  cfg.DirSplit = 2;
  cfg.MaxPending = 100;
  cfg.MinFreeBytes = -1;
  cfg.EvictUntilFreeBytes = -1;
  cfg.MonitorInterval = mtime::Minute;
  auto c = mcache::Cache::New(cfg);
  if (!c) Die("New: " + c.error().Message());
  return *c;
}

void StorePut(mcache::Cache& c, int64_t i, const std::string& data, uint64_t blob_hash) {
  auto f = c.Create("bench", std::to_string(i), {}, {}, 0, 0, static_cast<int64_t>(data.size()), nullptr, nullptr,
                    blob_hash);
  if (!f) Die("Create: " + f.error().Message());
  if (auto w = (*f)->Write(std::span<const char>(data.data(), data.size())); !w) Die("Write: " + w.error().Message());
  if (auto st = (*f)->Close(); !st) Die("Close: " + st.error().Message());
}

void StoreGet(mcache::Cache& c, int64_t i, std::string& buf) {
  auto f = c.Open("bench", std::to_string(i));
  if (!f) Die("Open: " + f.error().Message());
  for (;;) {
    auto r = (*f)->Read(std::span<char>(buf.data(), buf.size()));
    if (!r) break;
  }
  if (auto st = (*f)->Close(); !st) Die("Close: " + st.error().Message());
}

struct Figures {
  double raw_put = 0, raw_durable_put = 0, store_put = 0, raw_get = 0, store_get = 0;
};

Figures RunOnce(const Args& a, size_t size, int threads, int64_t ops) {
  std::string data(size, '\0');
  std::mt19937_64 rng(size * 131 + static_cast<size_t>(threads));
  for (auto& ch : data) ch = static_cast<char>(rng());
  const uint64_t bh = mcache::BlobHashOf(data);
  const std::string base = a.dir + "/run";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  Figures f;

  const std::string raw_root = base + "/raw";
  std::vector<std::string> bufs(static_cast<size_t>(threads), std::string(1 << 20, '\0'));
  f.raw_put = static_cast<double>(ops) / Timed(threads, ops, [&](int, int64_t i) { RawPut(raw_root, i, data); });
  f.raw_get = static_cast<double>(ops) /
              Timed(threads, ops, [&](int t, int64_t i) { RawGet(raw_root, i, bufs[static_cast<size_t>(t)]); });
  // Only for fairness between the phases: a failed flush leaves the
  // following phase more to write, it breaks nothing.
  (void)SyncDir(base);
  const std::string durable_root = base + "/durable";
  std::atomic<int64_t> written{0};
  const auto durable_start = Clock::now();
  (void)Timed(threads, ops, [&](int, int64_t i) { RawDurablePut(durable_root, i, data, written); });
  if (!SyncDir(durable_root)) Die("raw syncfs");  // the last, partial batch
  f.raw_durable_put = static_cast<double>(ops) / std::chrono::duration<double>(Clock::now() - durable_start).count();
  (void)SyncDir(base);

  auto c = OpenStore(base + "/store");
  auto queue = herdly::NewSignalQueue(1);
  // The worker loop always ends with success.
  std::thread worker([&] { (void)c->Run(herdly::SignalReceiver(queue)); });
  const auto start = Clock::now();
  (void)Timed(threads, ops, [&](int, int64_t i) { StorePut(*c, i, data, bh); });
  // Every put's batch belongs to the puts: one commit takes a bounded
  // batch, and answered puts may wait in several. The last call also waits
  // for a batch the worker may still be running.
  do {
    mcache::CacheTestPeer::CommitPending(*c);
  } while (mcache::CacheTestPeer::PendingCount(*c) > 0);
  mcache::CacheTestPeer::CommitPending(*c);
  f.store_put = static_cast<double>(ops) / std::chrono::duration<double>(Clock::now() - start).count();
  if (a.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.pause_ms));
  // Each round reads every item once (more rounds: a longer phase to
  // profile).
  // Timed round by round: the first read of an item after its commit and
  // later ones may differ (printed to stderr with --round-figures).
  double get_seconds = 0;
  for (int64_t round = 0; round < a.get_rounds; ++round) {
    if (a.round_figures) std::fprintf(stderr, "store get round %lld starts\n", static_cast<long long>(round));
    const double s = Timed(threads, ops, [&](int t, int64_t i) { StoreGet(*c, i, bufs[static_cast<size_t>(t)]); });
    if (a.round_figures) {
      std::fprintf(stderr, "store get round %lld: %.1f/s\n", static_cast<long long>(round),
                   static_cast<double>(ops) / s);
    }
    get_seconds += s;
  }
  f.store_get = static_cast<double>(ops * a.get_rounds) / get_seconds;
  queue->Close();
  worker.join();
  if (auto st = c->Cleanup(); !st) Die("Cleanup: " + st.error().Message());
  c.reset();
  std::filesystem::remove_all(base);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      a.smoke = true;
      a.repeat = 1;
    } else if (arg == "--dir" && i + 1 < argc) {
      a.dir = argv[++i];
    } else if (arg == "--repeat" && i + 1 < argc) {
      a.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sizes" && i + 1 < argc) {
      a.sizes = ParseList<size_t>(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      a.threads = ParseList<int>(argv[++i]);
    } else if (arg == "--pause-ms" && i + 1 < argc) {
      a.pause_ms = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--ops" && i + 1 < argc) {
      a.ops = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--round-figures") {
      a.round_figures = true;
    } else if (arg == "--get-rounds" && i + 1 < argc) {
      a.get_rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: store_bench [--smoke] [--dir DIR] [--repeat N] [--sizes 4096,...] [--threads 1,...] "
                   "[--get-rounds N] [--round-figures] [--ops N] [--pause-ms N]\n";
      return 2;
    }
  }
  std::filesystem::create_directories(a.dir);
  for (size_t size : a.sizes) {
    for (int threads : a.threads) {
      const int64_t ops = a.ops > 0 ? a.ops : a.smoke ? (size == 4096 ? 200 : 16) : (size == 4096 ? 20000 : 1500);
      std::vector<double> rp, rdp, sp, rg, sg;
      for (int r = 0; r < a.repeat; ++r) {
        const Figures f = RunOnce(a, size, threads, ops);
        rp.push_back(f.raw_put);
        rdp.push_back(f.raw_durable_put);
        sp.push_back(f.store_put);
        rg.push_back(f.raw_get);
        sg.push_back(f.store_get);
      }
      struct Line {
        const char* op;
        const char* baseline;
        double store, raw;
        double target;  // 0: none
      };
      const bool judged = size == 4096 && threads == 8;
      const Line lines[] = {
          {"put", "raw_files_unsynced", Median(sp), Median(rp), size == 4096 ? (threads == 8 ? 0.5 : 0) : 0.8},
          {"put", "raw_files_durable", Median(sp), Median(rdp), judged ? 0.8 : 0},
          {"get", "raw_files", Median(sg), Median(rg), judged ? 0.5 : 0},
      };
      for (const auto& l : lines) {
        const double ratio = l.raw > 0 ? l.store / l.raw : 0;
        std::printf(
            "{\"bench\":\"store\",\"op\":\"%s\",\"baseline\":\"%s\",\"size\":%zu,\"threads\":%d,"
            "\"ops\":%lld,\"repeat\":%d,\"store_ops_per_sec\":%.1f,\"raw_files_ops_per_sec\":%.1f,"
            "\"ratio\":%.3f",
            l.op, l.baseline, size, threads, static_cast<long long>(ops), a.repeat, l.store, l.raw, ratio);
        if (l.target > 0)
          std::printf(",\"target_ratio\":%.1f,\"meets_target\":%s", l.target, ratio >= l.target ? "true" : "false");
        std::printf(",\"smoke\":%s}\n", a.smoke ? "true" : "false");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
