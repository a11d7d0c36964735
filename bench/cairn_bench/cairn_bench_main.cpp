// Benchmark of the tracking database engine on the cache store's workload,
// against LMDB and SQLite on the same disk in the same run. Every commit of
// every engine is durable. Prints one JSON line per figure.
//
//   cairn_bench [--smoke] [--repeat N] [--dir DIR] [--engines cairn,lmdb,sqlite]
//
// With --repeat N (default 3, 1 for --smoke) the engines run in turn N
// times, each on a fresh file, and every figure is the median.
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "bench/cairn_bench/lmdb_engine.h"
#include "bench/cairn_bench/sqlite_engine.h"
#include "bench/cairn_bench/workload.h"
#ifdef SPEDRA_BENCH_HAVE_CAIRN
#include "bench/cairn_bench/cairn_engine.h"
#endif

#include <sys/uio.h>

namespace {
// Runs the same workload against up to three storage engines and prints how they compare. The sync
// and write functions defined here stand in for libc's, forward to the kernel and feed shared
// atomic counters, which the workload reads through SyncCount, WriteBytes and SyncNanos. Main
// parses the options, gives each chosen engine a turn per repetition and collects one Figures per
// run, then walks the kFigures table to print medians and ratios. The counters are process-wide
// and are not reset between engines, so the engines must run one after another and the workload
// has to take differences.
std::atomic<uint64_t> g_syncs{0};
std::atomic<uint64_t> g_sync_ns{0};
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
std::atomic<uint64_t> g_written{0};
// A failed call returns -1 and adds nothing; a short write adds only the bytes the kernel
// accepted. Relaxed ordering is enough because the counter publishes no other data.
void CountWrite(ssize_t n) {
  if (n > 0) g_written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}
}  // namespace

// Every engine's durable syncs and file writes pass through these (the executable's
// definitions take precedence over libc's for the shared libraries too).
extern "C" int fdatasync(int fd) {
  // Counted before the call, so a sync that fails is counted too. The raw system call is needed
  // here: calling fdatasync by name would recurse into this function.
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  uint64_t t = NowNs();
  int r = static_cast<int>(syscall(SYS_fdatasync, fd));
  g_sync_ns.fetch_add(NowNs() - t, std::memory_order_relaxed);
  return r;
}
extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  uint64_t t = NowNs();
  int r = static_cast<int>(syscall(SYS_fsync, fd));
  g_sync_ns.fetch_add(NowNs() - t, std::memory_order_relaxed);
  return r;
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  ssize_t r = syscall(SYS_pwrite64, fd, buf, n, off);
  CountWrite(r);
  return r;
}
// Forwards to pwrite, which does the counting, so a write through this name is still added once.
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }
extern "C" ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  // The kernel takes the offset as a low and a high word. With a 64-bit unsigned long the low word
  // holds all of it, which is why the high word is 0.
  ssize_t r = syscall(SYS_pwritev, fd, iov, cnt, static_cast<unsigned long>(off), 0ul);
  CountWrite(r);
  return r;
}
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t r = syscall(SYS_write, fd, buf, n);
  CountWrite(r);
  return r;
}
extern "C" ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  ssize_t r = syscall(SYS_writev, fd, iov, cnt);
  CountWrite(r);
  return r;
}

namespace spedra::cairnbench {

// A running total since the process started. RunWorkload reads it before and after the batched
// load, so syncs made while an engine opens or by an earlier engine do not enter the figure.
uint64_t SyncCount() { return g_syncs.load(std::memory_order_relaxed); }
uint64_t WriteBytes() { return g_written.load(std::memory_order_relaxed); }
uint64_t SyncNanos() { return g_sync_ns.load(std::memory_order_relaxed); }

namespace {

namespace fs = std::filesystem;

std::string Num(double v) {
  char b[64];
  // Six significant digits, in exponent form for large values: 1234567 becomes 1.23457e+06, which
  // JSON accepts as a number.
  snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// One printed figure, tied to its Figures field by a member pointer. Exactly one of value and
// count must be set, since Value falls back to count whenever value is null.
struct Figure {
  const char* name;
  const char* unit;
  double Figures::*value = nullptr;
  uint64_t Figures::*count = nullptr;
  // Smallest acceptable ratio of cairn's median to the peer's: 0.8 asks for at least 80% of LMDB's
  // rate. The test is "at least", so a target only makes sense where higher is better.
  double target_vs_lmdb = 0;  // 0: none
  double target_vs_sqlite = 0;
  bool lower_is_better = false;
};

// Rows are filled by position, so a new or moved field in Figure shifts the meaning of each row.
// The nullptr in fourth place is the unused count pointer, needed to reach the targets behind it.
const Figure kFigures[] = {
    {"batched_commits", "commits/s", &Figures::commits_per_s, nullptr, 0.8, 2.0},
    {"batched_items", "items/s", &Figures::items_per_s, nullptr, 0.8, 2.0},
    {"syncs_per_commit", "syncs", &Figures::syncs_per_commit, nullptr, 0, 0, true},
    {"commit_ms", "ms", &Figures::commit_ms, nullptr, 0, 0, true},
    {"sync_ms_per_commit", "ms", &Figures::sync_ms_per_commit, nullptr, 0, 0, true},
    {"write_bytes_per_commit", "bytes", &Figures::write_bytes_per_commit, nullptr, 0, 0, true},
    {"access_commits", "commits/s", &Figures::access_commits_per_s},
    {"access_items", "items/s", &Figures::access_items_per_s},
    {"point_reads", "reads/s", &Figures::point_reads_per_s, nullptr, 0.5},
    {"reads_in_tx", "reads/s", &Figures::reads_in_tx_per_s, nullptr, 0.5},
    {"scan_forward", "rows/s", &Figures::scan_forward_rows_per_s, nullptr, 0.5},
    {"scan_backward", "rows/s", &Figures::scan_backward_rows_per_s, nullptr, 0.5},
    {"deletes", "items/s", &Figures::delete_items_per_s},
    {"file_size_loaded", "bytes", nullptr, &Figures::file_bytes_loaded, 0, 0, true},
    {"file_size_after_churn", "bytes", nullptr, &Figures::file_bytes_after_churn, 0, 0, true},
    {"used_size_after_churn", "bytes", nullptr, &Figures::used_bytes_after_churn, 0, 0, true},
};

double Value(const Figures& f, const Figure& fig) {
  return fig.value ? f.*fig.value : static_cast<double>(f.*fig.count);
}

// The median of each figure over the repetitions.
double Median(const std::vector<Figures>& runs, const Figure& fig) {
  // Each figure is sorted by itself, so two medians may come from different runs. Runs of 3, 9 and
  // 5 give 5; an even number, such as 10, 20, 30 and 40, gives the mean of the middle two, 25.
  std::vector<double> v;
  for (const auto& f : runs) v.push_back(Value(f, fig));
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Usage() {
  std::cerr << "usage: cairn_bench [--smoke] [--repeat N] [--dir DIR] [--engines cairn,lmdb,sqlite]\n";
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  Config cfg;
  bool smoke = false;
  // 0 means the option was not given. The option itself is raised to at least 1, so the default
  // chosen further down cannot override a user's value.
  int repeat = 0;
  std::string dir = std::string(SPEDRA_BINARY_DIR) + "/bench_tmp/cairn_bench";
  std::set<std::string> engines = {"cairn", "lmdb", "sqlite"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--engines" && i + 1 < argc) {
      engines.clear();
      std::stringstream ss(argv[++i]);
      for (std::string e; std::getline(ss, e, ',');) engines.insert(e);
    } else {
      return Usage();
    }
  }
  // Applied after all options are read, so the place of --smoke on the command line does not
  // matter. The 1000 items make 10 batches of 100; one delete of 200 leaves 800, enough for churn
  // rounds of 200.
  if (smoke) {
    cfg.items = 1000;
    cfg.access_commits = 5;
    cfg.point_reads = 5000;
    cfg.reads_in_tx = 10000;
    cfg.scan_rounds = 1;
    cfg.delete_txs = 1;
    cfg.delete_size = 200;
    cfg.churn_rounds = 2;
    cfg.churn_size = 200;
  }
  if (repeat == 0) repeat = smoke ? 1 : 3;
#ifndef SPEDRA_BENCH_HAVE_CAIRN
  engines.erase("cairn");
#endif

  // Whatever the directory already holds is deleted here, and the directory itself goes at the
  // end, so --dir must name one whose contents can be lost.
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct statfs sfs;
  bool tmpfs = statfs(dir.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994;
  std::cout << "{\"bench\":\"cairn\",\"setup\":true,\"dir\":\"" << dir << "\",\"tmpfs\":" << (tmpfs ? "true" : "false")
            << ",\"items\":" << cfg.items << ",\"batch\":" << cfg.batch << ",\"repeat\":" << repeat
            << ",\"smoke\":" << (smoke ? "true" : "false") << "}\n";
  if (tmpfs) std::cerr << "warning: " << dir << " is on tmpfs; syncs cost nothing there\n";

  // Ordered by engine name, which fixes the order of the columns in each output line. Only engines
  // that ran have an entry.
  std::map<std::string, std::vector<Figures>> runs;
  try {
    for (int r = 0; r < repeat; ++r) {
      std::string rdir = dir + "/run" + std::to_string(r);
      fs::create_directories(rdir);
#ifdef SPEDRA_BENCH_HAVE_CAIRN
      if (engines.count("cairn")) {
        // The engine lives only in this block, so it is closed before the next one opens and
        // before the run's directory is removed.
        CairnEngine e(rdir + "/cairn.db");
        runs["cairn"].push_back(RunWorkload(e, cfg));
      }
#endif
      if (engines.count("lmdb")) {
        // LMDB is given a directory, which has to exist before the environment is opened; the
        // other two create a file.
        fs::create_directories(rdir + "/lmdb");
        LmdbEngine e(rdir + "/lmdb");
        runs["lmdb"].push_back(RunWorkload(e, cfg));
      }
      if (engines.count("sqlite")) {
        SqliteEngine e(rdir + "/sqlite.db");
        runs["sqlite"].push_back(RunWorkload(e, cfg));
      }
      fs::remove_all(rdir);
    }
  } catch (const std::exception& ex) {
    // One failure ends the benchmark with status 1: no figures are printed, even for runs that
    // finished, and the files stay on disk.
    std::cerr << "cairn_bench: " << ex.what() << "\n";
    return 1;
  }

  for (const Figure& fig : kFigures) {
    std::ostringstream line;
    line << "{\"bench\":\"cairn\",\"figure\":\"" << fig.name << "\",\"unit\":\"" << fig.unit << "\"";
    for (const auto& [name, r] : runs) line << ",\"" << name << "\":" << Num(Median(r, fig));
    if (fig.value == &Figures::syncs_per_commit) {
      line << ",\"note\":\"fsync and fdatasync calls; LMDB also writes its meta page through an "
              "O_DSYNC descriptor, which is not counted\"";
    }
    auto c = runs.find("cairn");
    for (const char* peer : {"lmdb", "sqlite"}) {
      auto p = runs.find(peer);
      // No ratio without both engines, nor when the peer's median is 0, which would be the
      // divisor.
      if (c == runs.end() || p == runs.end() || Median(p->second, fig) == 0) continue;
      // With cairn at 900 and LMDB at 1000 the ratio is 0.9, which meets a target of 0.8; against
      // SQLite at 500 it is 1.8, which misses 2.0.
      double ratio = Median(c->second, fig) / Median(p->second, fig);
      line << ",\"cairn_vs_" << peer << "\":" << Num(ratio);
      // Made into a string so that the text is compared and not the two pointers.
      double target = std::string(peer) == "lmdb" ? fig.target_vs_lmdb : fig.target_vs_sqlite;
      if (target > 0) {
        line << ",\"target_vs_" << peer << "\":" << Num(target) << ",\"meets_" << peer
             << "\":" << (ratio >= target ? "true" : "false");
      }
    }
    line << "}";
    std::cout << line.str() << "\n";
  }
  std::cout.flush();
  fs::remove_all(dir);
  return 0;
}

}  // namespace spedra::cairnbench

int main(int argc, char** argv) { return spedra::cairnbench::Main(argc, argv); }
