// Scale benchmark of the cache store's commit path, with LMDB in the same
// run:
//   put phases  1,000,000 puts of 100 bytes at full speed into an empty
//               store, then 600,000 into a new namespace (keys that sort
//               after all others): put rate, largest batch, longest commit,
//               the uncommitted backlog over time, and the time from the
//               last answer until everything is committed; then the
//               store's stop.
//   size        database bytes per item, beside an LMDB file holding the
//               same records (one named database per bucket).
//   serving     the test service program started on the store: start-up
//               time to the first served get, and one-in-flight get
//               latency at 10,000 and at all the items, each beside plain
//               open-and-reads of the same store's item files, in two
//               passes: items as the kernel's caches hold them, then the
//               same items again.
//   inserts     100,000 inserts of random keys into one bucket in one
//               transaction, cairn against LMDB doing the same.
// Prints one JSON line per figure; the targets are judged in the same line.
//
//   scale_bench [--smoke] [--dir DIR] [--puts N] [--second N] [--inserts N] [--threads N] [--gets N]
//               [--inserts-only] [--serve-only] [--large-first] [--server PATH]
//               [--seed N]
// --serve-only serves the stores an earlier run left in DIR again (a full
// run takes long and writes gigabytes); --large-first serves the large
// store first; --server serves with another build's service program;
// --seed picks other random items.
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/service_process.h"
#include "cairn/db.h"
#include "herdly/signal.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/item_paths.h"
#include "pkg/mcache/records.h"
#include "pkg/mcache/test_peer_test.h"
#include "pkg/mio/io.h"
#include "pkg/mio/md5.h"
#include "pkg/pb/conn.h"

namespace {

using namespace spedra;
using Clock = std::chrono::steady_clock;
using Peer = mcache::CacheTestPeer;

struct Args {
  bool smoke = false;
  std::string dir = "/tmp/scale_bench";
  int64_t puts = 1000000;
  int64_t second = 600000;
  int64_t inserts = 100000;
  int64_t small = 10000;
  int threads = 32;
  int64_t gets = 3000;
  // Only the inserts phase.
  bool inserts_only = false;
  // Only the serving phase, on the stores a full run left in dir (--puts
  // gives the large store's items in its namespace "first").
  bool serve_only = false;
  // The large store served before the small one.
  bool large_first = false;
  // The service program; another build's, to compare two builds on one store.
  std::string server = SCALE_BENCH_SERVER;
  // Picks the random items of the serving phase: a repeated --serve-only
  // run with another seed meets items the last one did not warm.
  uint64_t seed = 5;
};

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "scale_bench: " << what << std::endl;
  _exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Key(const std::string& ns, int64_t i) { return mio::MD5String(ns + "/" + std::to_string(i)); }

std::shared_ptr<mcache::Cache> OpenStore(const std::string& dir) {
  mcache::Config cfg;
  cfg.Instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
  cfg.OrgID = "org";
  cfg.Dir = dir;
  cfg.DirSplit = 2;
  cfg.MaxPending = 100;  // the agent's default
  cfg.MinFreeBytes = -1;
  cfg.EvictUntilFreeBytes = -1;
  cfg.MonitorInterval = mtime::Minute;
  auto c = mcache::Cache::New(cfg);
  if (!c) Die("store: " + c.error().Message());
  return *c;
}

void Put(mcache::Cache& c, const std::string& ns, const std::string& key, const std::string& value) {
  auto f =
      c.Create(ns, key, mtime::Time(), mtime::Time(), 0, 0, static_cast<int64_t>(value.size()), nullptr, nullptr, 0);
  if (!f) Die("create: " + f.error().Message());
  if (auto w = (*f)->Write(std::span<const char>(value.data(), value.size())); !w) Die("write: " + w.error().Message());
  if (auto st = (*f)->Close(); !st) Die("close: " + st.error().Message());
}

// One batch's breakdown as JSON (milliseconds; counts as they are).
// The element at quantile `q` (0..1) of a sorted, non-empty list.
template <typename T>
const T& AtQuantile(const std::vector<T>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

std::string BreakdownJson(int64_t entries, Clock::duration took, const mcache::BatchTimes& t) {
  auto ms = [](double ns) { return ns / 1e6; };
  return fmt::format(
      "{{\"entries\":{},\"total_ms\":{:.1f},\"prepare_ms\":{:.1f},\"intent_ms\":{:.1f},\"build_ms\":{:.1f},\"checks_"
      "ms\":{:.1f},\"moves_ms\":{:.1f},"
      "\"commit_ms\":{:.1f},\"spill_ms\":{:.1f},\"grow_ms\":{:.1f},\"page_write_ms\":{:.1f},"
      "\"page_sync_ms\":{:.1f},\"item_sync_wait_ms\":{:.1f},\"meta_ms\":{:.1f},\"item_sync_ms\":{:.1f},"
      "\"files_synced\":{},\"dirs_synced\":{},\"leaf_pages\":{},\"branch_pages\":{},\"freelist_pages\":{},"
      "\"grows\":{}}}",
      entries, Millis(took), ms(t.prepare), ms(t.intent), ms(t.build), ms(t.checks), ms(t.moves), ms(t.commit),
      ms(t.spill), ms(t.grow), ms(t.pageWrite), ms(t.pageSync), ms(t.itemSyncWait), ms(t.meta), ms(t.itemSync),
      t.filesSynced, t.dirsSynced, t.leafPages, t.branchPages, t.freelistPages, t.grows);
}

// The distribution of a phase's commit times, the breakdown of its longest
// commits and of the mean (the counts of the mean per batch).
void PrintCommitBreakdown(const std::string& label, const mcache::BatchStats& stats) {
  std::vector<mcache::BatchStats::Batch> batches(stats.recent.begin(), stats.recent.end());
  if (batches.empty()) return;
  std::sort(batches.begin(), batches.end(), [](const auto& x, const auto& y) { return x.took < y.took; });
  auto at = [&](double q) { return Millis(AtQuantile(batches, q).took); };
  mcache::BatchTimes sum;
  int64_t entries = 0;
  Clock::duration took{0};
  for (const auto& b : batches) {
    entries += b.entries;
    took += b.took;
    sum += b.times;
  }
  const auto n = static_cast<int64_t>(batches.size());
  const mcache::BatchTimes mean = sum.Per(n);
  std::string longest;
  for (size_t i = 0; i < std::min<size_t>(3, batches.size()); ++i) {
    const auto& b = batches[batches.size() - 1 - i];
    longest += (i == 0 ? "" : ",") + BreakdownJson(b.entries, b.took, b.times);
  }
  std::cout << fmt::format(
                   "{{\"phase\":\"commits\",\"label\":\"{}\",\"batches\":{},\"p50_ms\":{:.1f},\"p99_ms\":{:.1f},"
                   "\"max_ms\":{:.1f},\"grow_steps\":{},\"mean\":{},\"longest\":[{}]}}",
                   label, n, at(0.5), at(0.99), Millis(batches.back().took), sum.grows,
                   BreakdownJson(entries / n, took / n, mean), longest)
            << std::endl;
}

// One put phase at full speed; the store's worker runs throughout.
void PutPhase(const Args& a, mcache::Cache& c, const std::string& label, const std::string& ns, int64_t count) {
  const std::string value(100, 'v');
  // The figures of this phase alone.
  Peer::ResetBatchStats(c);
  const mcache::BatchStats before = Peer::BatchStatsOf(c);
  std::atomic<int64_t> next{0};
  std::atomic<bool> done{false};
  std::vector<std::pair<double, int64_t>> series;
  int64_t max_backlog = 0;
  const auto start = Clock::now();
  std::thread sampler([&] {
    while (!done.load()) {
      const int64_t b = Peer::Uncommitted(c);
      max_backlog = std::max(max_backlog, b);
      series.emplace_back(Seconds(Clock::now() - start), b);
      std::this_thread::sleep_for(std::chrono::milliseconds(a.smoke ? 20 : 250));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < a.threads; ++t) {
    workers.emplace_back([&] {
      for (int64_t i = next++; i < count; i = next++) Put(c, ns, Key(ns, i), value);
    });
  }
  for (auto& w : workers) w.join();
  const auto last_answer = Clock::now();
  while (Peer::Uncommitted(c) > 0 || Peer::PendingCount(c) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto all_committed = Clock::now();
  done = true;
  sampler.join();
  const mcache::BatchStats after = Peer::BatchStatsOf(c);
  const double longest_ms = std::chrono::duration<double, std::milli>(after.longest).count();
  const double settle = Seconds(all_committed - last_answer);
  const int64_t bound = mcache::kMaxUncommitted;
  std::string samples;
  for (size_t i = 0; i < series.size(); ++i) {
    samples += fmt::format("{}[{:.2f},{}]", i == 0 ? "" : ",", series[i].first, series[i].second);
  }
  std::cout << fmt::format(
                   "{{\"phase\":\"put\",\"label\":\"{}\",\"puts\":{},\"seconds\":{:.2f},\"puts_per_s\":{:.0f},"
                   "\"batches\":{},\"largest_batch\":{},\"longest_commit_ms\":{:.1f},\"mean_commit_ms\":{:.1f},"
                   "\"max_backlog\":{},\"backlog_bound\":{},\"committed_after_last_answer_s\":{:.3f},"
                   "\"commits_under_1s\":{},\"backlog_within_bound\":{},\"committed_within_5s\":{},"
                   "\"backlog\":[{}]}}",
                   label, count, Seconds(last_answer - start),
                   static_cast<double>(count) / Seconds(last_answer - start), after.batches - before.batches,
                   after.maxEntries, longest_ms,
                   after.batches > before.batches
                       ? std::chrono::duration<double, std::milli>(after.total - before.total).count() /
                             static_cast<double>(after.batches - before.batches)
                       : 0.0,
                   max_backlog, bound, settle, longest_ms < 1000, max_backlog <= bound, settle <= 5.0, samples)
            << std::endl;
  PrintCommitBreakdown(label, after);
}

// --- LMDB ----------------------------------------------------------------------

void Check(int rc, const char* what) {
  if (rc != 0) Die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

struct Lmdb {
  explicit Lmdb(const std::string& dir) {
    std::filesystem::create_directories(dir);
    Check(mdb_env_create(&env), "env_create");
    Check(mdb_env_set_maxdbs(env, 8), "set_maxdbs");
    Check(mdb_env_set_mapsize(env, size_t{16} << 30), "set_mapsize");
    Check(mdb_env_open(env, dir.c_str(), 0, 0664), "env_open");
  }
  ~Lmdb() { mdb_env_close(env); }
  MDB_env* env = nullptr;
};

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// The store's records, copied into LMDB: one named database per bucket,
// the nested "creation" buckets as keys prefixed by their namespace and a
// NUL.
void SizePhase(const std::string& store_dir, const std::string& lmdb_dir, int64_t items) {
  const std::string db_path = store_dir + "/cachedb/cairn.db";
  auto db = cairn::Open(db_path, 0664, nullptr);
  if (!db) Die("cairn open: " + db.error().Message());
  Lmdb l(lmdb_dir);
  MDB_txn* txn = nullptr;
  Check(mdb_txn_begin(l.env, nullptr, 0, &txn), "txn_begin");
  MDB_dbi dbi[5];
  const char* names[] = {"meta", "cache", "expiration", "eviction", "creation"};
  for (int i = 0; i < 5; ++i) Check(mdb_dbi_open(txn, names[i], MDB_CREATE, &dbi[i]), "dbi_open");
  int64_t in_txn = 0;
  auto put = [&](MDB_dbi d, std::string_view k, std::string_view v) {
    MDB_val key = Val(k), val = Val(v);
    Check(mdb_put(txn, d, &key, &val, 0), "put");
    if (++in_txn == 100000) {
      Check(mdb_txn_commit(txn), "commit");
      Check(mdb_txn_begin(l.env, nullptr, 0, &txn), "txn_begin");
      in_txn = 0;
    }
  };
  auto st = (*db)->View([&](cairn::Tx& tx) -> merrors::Status {
    for (int i = 0; i < 5; ++i) {
      cairn::Bucket* b = tx.Bucket(names[i]);
      if (b == nullptr) continue;
      cairn::Cursor c = b->Cursor();
      for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
        if (p.value) {
          put(dbi[i], *p.key, *p.value);
          continue;
        }
        cairn::Bucket* nested = b->Nested(*p.key);
        if (nested == nullptr) continue;
        cairn::Cursor nc = nested->Cursor();
        for (cairn::Pair q = nc.First(); q.key; q = nc.Next()) {
          std::string k(*p.key);
          k.push_back('\0');
          k.append(*q.key);
          put(dbi[i], k, q.value.value_or(""));
        }
      }
    }
    return {};
  });
  if (!st) Die("cairn read: " + st.error().Message());
  Check(mdb_txn_commit(txn), "commit");
  (void)(*db)->Close();
  const int64_t cairn_bytes = FileBytes(db_path);
  const int64_t lmdb_bytes = FileBytes(lmdb_dir + "/data.mdb");
  std::cout
      << fmt::format(
             "{{\"phase\":\"size\",\"items\":{},\"cairn_bytes\":{},\"lmdb_bytes\":{},\"cairn_bytes_per_item\":{:.0f},"
             "\"lmdb_bytes_per_item\":{:.0f},\"ratio_cairn_to_lmdb\":{:.2f}}}",
             items, cairn_bytes, lmdb_bytes, static_cast<double>(cairn_bytes) / static_cast<double>(items),
             static_cast<double>(lmdb_bytes) / static_cast<double>(items),
             static_cast<double>(cairn_bytes) / static_cast<double>(std::max<int64_t>(lmdb_bytes, 1)))
      << std::endl;
}

// --- The service ------------------------------------------------------------------

bool GetOnce(pb::Conn& conn, const std::string& ns, const std::string& key) {
  auto got = conn.Get(pb::Context(), ns, key);
  if (!got) return false;
  std::string buf(64 << 10, '\0');
  uint64_t total = 0;
  for (;;) {
    auto r = got->content->Read(std::span<char>(buf.data(), buf.size()));
    if (!r) {
      if (mio::IsEOF(r.error())) break;
      return false;
    }
    total += *r;
  }
  (void)got->content->Close();
  return total == got->size;
}

// CPU time of each of a process's threads, in clock ticks, by "name/tid":
// what the service's threads do beside the gets.
std::map<std::string, int64_t> ThreadTicks(pid_t pid) {
  std::map<std::string, int64_t> ticks;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ... utime stime are fields 14 and 15; comm may hold spaces.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    ticks[line.substr(open + 1, close - open - 1) + "/" + e.path().filename().string()] = utime + stime;
  }
  return ticks;
}

// The dirty and writeback kilobytes of the machine: a serve phase that runs
// while the kernel still writes the put phases' files competes with it.
std::string WritebackJson() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  int64_t kb = 0, dirty = 0, writeback = 0;
  std::string unit;
  while (in >> name >> kb) {
    std::getline(in, unit);
    if (name == "Dirty:") dirty = kb;
    if (name == "Writeback:") writeback = kb;
  }
  return fmt::format("\"dirty_kb\":{},\"writeback_kb\":{}", dirty, writeback);
}

// A plain open and read of an item's committed file: what the disk and the
// kernel's caches cost a get before the store and the service do anything.
bool PlainRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
  }
  ::close(fd);
  return n == 0;
}

struct Latencies {
  std::vector<double> us;
  double Pct(double p) const { return us.empty() ? 0 : AtQuantile(us, p); }
};

struct Passes {
  Latencies gets;
  Latencies plain;
};

struct Served {
  Passes cold;
  Passes warm;
};

// A pass's percentiles, its keys prefixed.
std::string PassJson(const std::string& prefix, const Passes& p) {
  return fmt::format(
      "\"{0}get_p50_us\":{1:.0f},\"{0}get_p90_us\":{2:.0f},\"{0}get_p99_us\":{3:.0f},\"{0}plain_read_p50_us\":{4:.0f},"
      "\"{0}plain_read_p90_us\":{5:.0f},\"{0}plain_read_p99_us\":{6:.0f},\"{0}get_to_plain_read_p50\":{7:.2f}",
      prefix, p.gets.Pct(0.5), p.gets.Pct(0.9), p.gets.Pct(0.99), p.plain.Pct(0.5), p.plain.Pct(0.9), p.plain.Pct(0.99),
      p.gets.Pct(0.5) / std::max(p.plain.Pct(0.5), 1e-9));
}

// Start-up to the first served get, then one-in-flight gets of random items,
// each beside a plain open-and-read of another random item of the same
// store, alternated so that both meet the same disk and the same caches.
Served ServePhase(const Args& a, const std::string& label, const std::string& dir, const std::string& ns,
                  int64_t items) {
  const std::string before = WritebackJson();
  const auto start = Clock::now();
  benchcommon::ServiceProcess service(a.server, dir);
  const auto listening = Clock::now();
  auto conn = pb::NewStandardConn(service.Addr(), {});
  while (!GetOnce(*conn, ns, Key(ns, 0))) {
    if (Clock::now() - start > std::chrono::minutes(5)) Die("the service never served");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto serving = Clock::now();
  const mcache::ItemPaths paths(dir, "org", 2);
  Served s;
  const auto ticks_before = ThreadTicks(service.Pid());
  const auto gets_start = Clock::now();
  // Two passes over the same items: the first meets whatever the kernel's
  // caches hold of them, the second what the first left there, which shows
  // the store's and the service's own cost at this size.
  for (Passes* pass : {&s.cold, &s.warm}) {
    std::mt19937_64 rng(a.seed);
    std::mt19937_64 plain_rng(a.seed + 1000003);
    for (int64_t i = 0; i < a.gets; ++i) {
      const std::string key = Key(ns, static_cast<int64_t>(rng() % static_cast<uint64_t>(items)));
      const std::string path =
          paths.committedPath(ns, Key(ns, static_cast<int64_t>(plain_rng() % static_cast<uint64_t>(items))));
      auto get = [&] {
        const auto t0 = Clock::now();
        if (!GetOnce(*conn, ns, key)) Die("get failed: " + key);
        pass->gets.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      };
      auto plain = [&] {
        const auto t0 = Clock::now();
        if (!PlainRead(path)) Die("plain read failed: " + path);
        pass->plain.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      };
      // Each goes first half the time: the first of a pair may read from
      // the disk what both need (directory and inode table blocks).
      if (i % 2 == 0) {
        get();
        plain();
      } else {
        plain();
        get();
      }
    }
    std::sort(pass->gets.us.begin(), pass->gets.us.end());
    std::sort(pass->plain.us.begin(), pass->plain.us.end());
  }
  const double gets_s = Seconds(Clock::now() - gets_start);
  const auto ticks_after = ThreadTicks(service.Pid());
  (void)conn->Close();
  // The service's busiest threads while the gets ran, in CPU milliseconds.
  std::vector<std::pair<int64_t, std::string>> busy;
  for (const auto& [name, t] : ticks_after) {
    const auto it = ticks_before.find(name);
    busy.emplace_back(t - (it == ticks_before.end() ? 0 : it->second), name);
  }
  std::sort(busy.rbegin(), busy.rend());
  std::string threads;
  const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < std::min<size_t>(5, busy.size()); ++i) {
    threads += fmt::format("{}\"{}\":{:.0f}", i == 0 ? "" : ",", busy[i].second,
                           static_cast<double>(busy[i].first) * ms_per_tick);
  }
  std::cout << fmt::format(
                   "{{\"phase\":\"serve\",\"label\":\"{}\",\"items\":{},\"start_to_listening_ms\":{:.0f},"
                   "\"start_to_serving_ms\":{:.0f},\"gets\":{},{},{},\"phase_s\":{:.2f},"
                   "\"service_thread_cpu_ms\":{{{}}},\"before\":{{{}}}}}",
                   label, items, Millis(listening - start), Millis(serving - start), s.cold.gets.us.size(),
                   PassJson("", s.cold), PassJson("warm_", s.warm), gets_s, threads, before)
            << std::endl;
  return s;
}

// One pass's large store against its small store: the gets' ratio, the plain
// reads' beside it (what of the difference the disk and the kernel's caches
// account for), and what the store and the service add above a plain read
// in each.
std::string ScaleJson(const std::string& prefix, const Passes& small, const Passes& large) {
  const double gets = large.gets.Pct(0.5) / std::max(small.gets.Pct(0.5), 1e-9);
  const double plain = large.plain.Pct(0.5) / std::max(small.plain.Pct(0.5), 1e-9);
  const double added_small = small.gets.Pct(0.5) - small.plain.Pct(0.5);
  const double added_large = large.gets.Pct(0.5) - large.plain.Pct(0.5);
  return fmt::format(
      "\"{0}get_p50_large_to_small\":{1:.2f},\"{0}within_1_2x\":{2},\"{0}plain_read_p50_large_to_small\":{3:.2f},"
      "\"{0}get_p50_above_plain_small_us\":{4:.0f},\"{0}get_p50_above_plain_large_us\":{5:.0f},"
      "\"{0}above_plain_large_to_small\":{6:.2f}",
      prefix, gets, gets <= 1.2, plain, added_small, added_large, added_large / std::max(added_small, 1e-9));
}

void PrintServeComparison(const Served& small, const Served& large) {
  std::cout << fmt::format("{{\"phase\":\"serve_scale\",{},{}}}", ScaleJson("", small.cold, large.cold),
                           ScaleJson("warm_", small.warm, large.warm))
            << std::endl;
}

// --- Inserts into one bucket in one transaction -------------------------------------

void InsertPhase(const Args& a) {
  std::mt19937_64 rng(9);
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(a.inserts));
  for (int64_t i = 0; i < a.inserts; ++i) keys.push_back(mio::MD5String(std::to_string(rng())));
  const std::string value(100, 'v');
  const std::string cairn_path = a.dir + "/inserts.db";
  std::filesystem::remove(cairn_path);
  double cairn_s = 0;
  double cairn_put_s = 0;
  double spill_ms = 0;
  double write_ms = 0;
  int64_t pages = 0;
  {
    auto db = cairn::Open(cairn_path, 0664, nullptr);
    if (!db) Die("cairn open: " + db.error().Message());
    const auto t0 = Clock::now();
    auto tx = (*db)->Begin(true);
    if (!tx) Die("cairn begin: " + tx.error().Message());
    auto b = (*tx)->CreateBucket("cache");
    if (!b) Die("cairn bucket: " + b.error().Message());
    for (const auto& k : keys) {
      if (auto p = (*b)->Put(k, value); !p) Die("cairn put: " + p.error().Message());
    }
    cairn_put_s = Seconds(Clock::now() - t0);
    if (auto st = (*tx)->Commit(); !st) Die("cairn commit: " + st.error().Message());
    cairn_s = Seconds(Clock::now() - t0);
    const cairn::TxStats ts = (*tx)->Stats();
    spill_ms = static_cast<double>(ts.SpillTime) / 1e6;
    write_ms = static_cast<double>(ts.WriteTime) / 1e6;
    pages = ts.PageCount;
    (void)(*db)->Close();
  }
  const std::string lmdb_dir = a.dir + "/inserts.lmdb";
  std::filesystem::remove_all(lmdb_dir);
  double lmdb_s = 0;
  {
    Lmdb l(lmdb_dir);
    const auto t0 = Clock::now();
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(l.env, nullptr, 0, &txn), "txn_begin");
    MDB_dbi dbi;
    Check(mdb_dbi_open(txn, "cache", MDB_CREATE, &dbi), "dbi_open");
    for (const auto& k : keys) {
      MDB_val key = Val(k), val = Val(value);
      Check(mdb_put(txn, dbi, &key, &val, 0), "put");
    }
    Check(mdb_txn_commit(txn), "commit");
    lmdb_s = Seconds(Clock::now() - t0);
  }
  const double ratio = lmdb_s / cairn_s;  // cairn's rate over LMDB's
  std::cout << fmt::format(
                   "{{\"phase\":\"inserts\",\"inserts\":{},\"cairn_s\":{:.3f},\"cairn_puts_s\":{:.3f},\"cairn_spill_"
                   "ms\":{:.0f},\"cairn_write_ms\":{:.0f},\"cairn_pages\":{},\"lmdb_s\":{:.3f},\"cairn_per_s\":{:.0f},"
                   "\"lmdb_per_s\":{:.0f},\"ratio_cairn_to_lmdb\":{:.2f},\"at_least_half_of_lmdb\":{}}}",
                   a.inserts, cairn_s, cairn_put_s, spill_ms, write_ms, pages, lmdb_s,
                   static_cast<double>(a.inserts) / cairn_s, static_cast<double>(a.inserts) / lmdb_s, ratio,
                   ratio >= 0.5)
            << std::endl;
}

// The small store of the serving phase, made when it is missing.
void MakeSmallStore(const Args& a, const std::string& small) {
  if (std::filesystem::exists(small + "/cachedb/cairn.db")) return;
  auto c = OpenStore(small);
  const std::string value(100, 'v');
  for (int64_t i = 0; i < a.small; ++i) Put(*c, "first", Key("first", i), value);
  if (auto st = c->Cleanup(); !st) Die("cleanup: " + st.error().Message());
}

void ServeBoth(const Args& a) {
  const std::string small = a.dir + "/small";
  MakeSmallStore(a, small);
  Served s, l;
  if (a.large_first) {
    l = ServePhase(a, "large store", a.dir + "/store", "first", a.puts);
    s = ServePhase(a, "small store", small, "first", a.small);
  } else {
    s = ServePhase(a, "small store", small, "first", a.small);
    l = ServePhase(a, "large store", a.dir + "/store", "first", a.puts);
  }
  PrintServeComparison(s, l);
}

void Run(const Args& a) {
  if (a.serve_only) {
    if (!std::filesystem::exists(a.dir + "/store/cachedb/cairn.db")) Die("--serve-only: no store in " + a.dir);
    ServeBoth(a);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(a.dir, ec);
  std::filesystem::create_directories(a.dir);
  InsertPhase(a);
  if (a.inserts_only) return;

  const std::string big = a.dir + "/store";
  {
    auto c = OpenStore(big);
    auto signals = herdly::NewSignalQueue(1);
    std::thread worker([&] { (void)c->Run(herdly::SignalReceiver(signals)); });
    PutPhase(a, *c, "empty store", "first", a.puts);
    PutPhase(a, *c, "new namespace", "second", a.second);
    // A burst whose backlog the stop has to commit.
    std::vector<std::thread> burst;
    std::atomic<int64_t> next{0};
    const std::string value(100, 'v');
    for (int t = 0; t < a.threads; ++t) {
      burst.emplace_back([&] {
        for (int64_t i = next++; i < mcache::kMaxUncommitted; i = next++) Put(*c, "third", Key("third", i), value);
      });
    }
    for (auto& t : burst) t.join();
    signals->Close();
    worker.join();
    const int64_t backlog = Peer::Uncommitted(*c);
    const auto t0 = Clock::now();
    if (auto st = c->Cleanup(); !st) Die("cleanup: " + st.error().Message());
    const double stop_s = Seconds(Clock::now() - t0);
    std::cout << fmt::format("{{\"phase\":\"stop\",\"backlog\":{},\"stop_s\":{:.3f},\"stop_within_5s\":{}}}", backlog,
                             stop_s, stop_s <= 5.0)
              << std::endl;
  }
  const int64_t items = a.puts + a.second + mcache::kMaxUncommitted;
  SizePhase(big, a.dir + "/records.lmdb", items);

  ServeBoth(a);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&] { return i + 1 < argc ? std::atoll(argv[++i]) : 0; };
    if (arg == "--smoke") {
      a.smoke = true;
      a.puts = 20000;
      a.second = 12000;
      a.inserts = 20000;
      a.small = 2000;
      a.gets = 200;
      a.threads = 8;
    } else if (arg == "--dir" && i + 1 < argc) {
      a.dir = argv[++i];
    } else if (arg == "--puts") {
      a.puts = number();
    } else if (arg == "--second") {
      a.second = number();
    } else if (arg == "--inserts") {
      a.inserts = number();
    } else if (arg == "--threads") {
      a.threads = static_cast<int>(number());
    } else if (arg == "--inserts-only") {
      a.inserts_only = true;
    } else if (arg == "--gets") {
      a.gets = number();
    } else if (arg == "--serve-only") {
      a.serve_only = true;
    } else if (arg == "--large-first") {
      a.large_first = true;
    } else if (arg == "--seed") {
      a.seed = static_cast<uint64_t>(number());
    } else if (arg == "--server" && i + 1 < argc) {
      a.server = argv[++i];
    } else {
      std::cerr << "usage: scale_bench [--smoke] [--dir DIR] [--puts N] [--second N] [--inserts N] [--threads N] "
                   "[--gets N] [--inserts-only] [--serve-only] [--large-first] [--server PATH] [--seed N]\n";
      return 2;
    }
  }
  Run(a);
  return 0;
}
