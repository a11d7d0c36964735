/*
 * Runs the background loop that commits pending batches and deletes cached files when the disk
 * runs short of room. Other code hands it work by filling a queue or setting a due time and then
 * ringing the doorbell; Run samples the ring count, looks at its sources of work, and sleeps until
 * a ring or the nearest deadline. A timed pass commits first, works out from the thresholds how
 * much must go, and evicts that amount; an unscheduled pass evicts what writers asked for.
 * Eviction removes expired items, then walks the beta layer's directories, and turns to the items
 * tracked in the database if bytes are still lacking.
 */
#include "pkg/mcache/worker.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "pkg/cleanup/cleanup.h"

#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtime/jitter.h"

namespace spedra::mcache {

namespace {

// How often the loop looks at its signal queue while it waits for other
// work (the queue cannot wake it).
constexpr auto kSignalPoll = std::chrono::milliseconds(50);
// Counts items. The candidate list holds two strings for an item, so cairnEvictions compares its
// length with twice this number.
constexpr size_t kMaxEvictionCandidates = 10000;
// The back-off of a batch that keeps failing.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLastRetry{10000};
// Directory entries read in one go, so that a very large directory is not held in memory whole.
constexpr int kBetaBatch = 10000;
// Split lengths up to this many digits are walked by name; longer ones by
// listing the project directory.
constexpr int64_t kMaxEnumeratedSplit = 4;

// The parts are views into the key's own bytes, so they must be copied before that storage goes
// away. Empty parts are kept: "a", NUL, NUL, "b" gives three parts, and an empty key gives one
// empty part. Callers rely on this when they check the number of parts.
std::vector<std::string_view> SplitNul(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t nul = key.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, nul - start));
    start = nul + 1;
  }
}

// Takes both letter cases, although HexName writes lower case. The exact length keeps other files
// and directories in the layer from being taken for cache entries.
bool IsHexName(std::string_view name, size_t length) {
  if (name.size() != length) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool IsMissing(const merrors::Error& err) { return merrors::Is(err, merrors::ErrNotExist); }

// Oldest access time first, then older modification time, then the first
// met; entries that are not real directories are never picked (the walk
// must not follow links out of the layer).
const mio::FileInfo* PickOldest(const std::vector<mio::FileInfo>& entries, const std::set<std::string>& visited) {
  // The result points into the entries vector, so it is valid only while that vector lives and is
  // unchanged. Null means that nothing unvisited is left.
  const mio::FileInfo* best = nullptr;
  for (const auto& e : entries) {
    if (!e.IsDir() || visited.count(e.name) != 0) continue;
    // Strict comparisons keep the earlier entry when both times are equal.
    if (best == nullptr || e.access_time < best->access_time ||
        (e.access_time == best->access_time && e.mod_time < best->mod_time)) {
      best = &e;
    }
  }
  return best;
}

// Fills from the right, four bits at a time, with zeros on the left. With two digits, 10 becomes
// "0a" and 171 becomes "ab"; bits beyond the given number of digits are dropped.
std::string HexName(uint64_t v, int64_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(static_cast<size_t>(digits), '0');
  for (int64_t i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kDigits[v & 15];
    v >>= 4;
  }
  return s;
}

// Cache keys of a list of namespace, key, namespace, key, ...
std::vector<std::string> CacheKeysOf(const std::vector<std::string>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size() / 2);
  // Testing i + 1 leaves out a last namespace that has no key after it.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) out.push_back(cacheKey(pairs[i], pairs[i + 1]));
  return out;
}

}  // namespace

// Counting the rings, and not just waking the waiter, lets a ring that comes before the wait still
// be noticed.
void WorkerDoorbell::Ring() {
  msync::MutexLock lock(&mu_);
  ++rings_;
  cv_.SignalAll();
}

// Returns at once if the count has moved on from the value the caller sampled earlier. The loop
// absorbs spurious wakeups, and a passed deadline ends it with the count unchanged.
uint64_t WorkerDoorbell::WaitUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  msync::MutexLock lock(&mu_);
  while (rings_ == seen) {
    if (!cv_.WaitUntil(&mu_, deadline)) break;
  }
  return rings_;
}

uint64_t WorkerDoorbell::Rings() {
  msync::MutexLock lock(&mu_);
  return rings_;
}

// The default evict action captures this worker's address, so a copied or moved worker would still
// call into the original object.
EvictionWorker::EvictionWorker(const Thresholds& thresholds, mtime::Duration interval, Tracking& tracking,
                               const ItemPaths& paths, const FileOps& ops, const DiskUsageFunc& diskUsage,
                               mlog::Logger logger, i15n::I15N& instrm, std::function<bool()> commitPending)
    : thresholds_(thresholds),
      monitorInterval(interval),
      tracking_(tracking),
      paths_(paths),
      ops_(ops),
      diskUsage_(diskUsage),
      logger_(std::move(logger)),
      commitPending_(std::move(commitPending)),
      metricBytesEvicted(instrm.Counter("cache", "bytes_evicted")),
      metricFilesEvicted(instrm.Counter("cache", "files_evicted")),
      metricBytesEvictedUnscheduled(instrm.Counter("cache", "bytes_evicted_unscheduled")),
      metricFilesEvictedUnscheduled(instrm.Counter("cache", "files_evicted_unscheduled")),
      evict([this](uint64_t bytes, bool scheduled) { standardEvict(bytes, scheduled); }) {}

void EvictionWorker::SignalCommitPending() {
  // A full queue holds a signal already.
  (void)commitPendingCh.TrySend(true);
  // The ring comes after the send, so that a loop woken by it finds the signal in the queue.
  doorbell_.Ring();
}

void EvictionWorker::RequestEviction(uint64_t bytes) {
  // A full queue drops the request: the writer asks again at its next try.
  (void)evictChan.TrySend(bytes);
  doorbell_.Ring();
}

// Keeps the earliest due time, in nanoseconds of the steady clock, with 0 meaning none. From 500,
// a call with 300 stores 300 and a later call with 400 changes nothing. A failed exchange reloads
// current, so the condition is judged again against the newest value.
void EvictionWorker::CommitBy(int64_t due) {
  int64_t current = commitDue_.load();
  while ((current == 0 || due < current) && !commitDue_.compare_exchange_weak(current, due)) {
  }
  doorbell_.Ring();
}

// Drains the waiting signals first, so that the loop comes to the close without working through
// them. Returns false when the queue was closed before; Run ends once it finds the queue closed
// and empty.
bool EvictionWorker::CloseCommitQueue() {
  while (commitPendingCh.TryRecv()) {
  }
  if (commitPendingCh.Closed()) return false;
  commitPendingCh.Close();
  doorbell_.Ring();
  return true;
}

// Does one piece of work a round and then starts over, so a stop signal is noticed between passes.
// The order sets the priority: stop, commit, requested eviction, timed pass. Ends with an OK
// status in each case.
merrors::Status EvictionWorker::Run(const herdly::SignalReceiver& signals) {
  using Clock = std::chrono::steady_clock;
  running_ = true;
  // Clears the flag on whichever return is taken.
  cleanup::Cleanup stopped([this] { running_ = false; });
  auto next = Clock::now() + mtime::Jitter(monitorInterval).Chrono();
  for (;;) {
    std::optional<herdly::SignalPtr> sig;
    // A deadline of now makes this a poll. Any status other than a timeout ends the loop.
    if (signals.RecvUntil(sig, Clock::now()) != mchan::RecvStatus::kTimeout) return {};

    // Read before looking at the queues, so a ring after the look is not
    // missed by the wait below.
    const uint64_t seen = doorbell_.Rings();
    if (auto v = commitPendingCh.TryRecv()) {
      // A false value in the queue asks the loop to stop, while true asks for a commit.
      if (!*v) return {};
      commitWanted_ = true;
    } else if (commitPendingCh.Closed()) {
      return {};
    }
    // A backlog old enough is committed whether or not its count asked.
    if (const int64_t due = commitDue_.load();
        due != 0 && Clock::now().time_since_epoch() >= std::chrono::nanoseconds(due)) {
      // The exchange clears the due time only if it is still the one just read. An earlier time
      // stored meanwhile by CommitBy survives and is handled in a later round.
      int64_t expected = due;
      (void)commitDue_.compare_exchange_strong(expected, 0);
      commitWanted_ = true;
    }
    // During a back-off the wish stays set and the loop goes on to evictions, which may free the
    // room that the commit needs.
    if (commitWanted_ && Clock::now() >= retryAt_) {
      CommitWithBackoff();
      continue;
    }
    if (auto v = evictChan.TryRecv()) {
      unscheduledPass(*v);
      continue;
    }
    const auto now = Clock::now();
    if (now >= next) {
      scheduledPass();
      // Counted from the end of the pass, so a pass longer than the interval is not followed at
      // once by another.
      next = Clock::now() + mtime::Jitter(monitorInterval).Chrono();
      continue;
    }
    auto until = std::min(next, now + kSignalPoll);
    // Without this a retry could start late, since nothing rings the doorbell when the back-off
    // runs out.
    if (commitWanted_) until = std::min(until, retryAt_);
    if (const int64_t due = commitDue_.load(); due != 0) {
      until = std::min(until,
                       Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(due))));
    }
    // Whatever woke the wait, the queues are looked at again above.
    (void)doorbell_.WaitUntil(seen, until);
  }
}

// The flag is cleared before the call and set again on failure. Failures in a row wait 100, 200,
// 400 ms and so on up to 6400, then 10000 ms each time; a success resets the delay, so the next
// failure starts at 100 ms again.
void EvictionWorker::CommitWithBackoff() {
  commitWanted_ = false;
  if (commitPending_()) {
    backoff_ = std::chrono::milliseconds(0);
    return;
  }
  backoff_ = backoff_.count() == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
  retryAt_ = std::chrono::steady_clock::now() + backoff_;
  commitWanted_ = true;
}

void EvictionWorker::scheduledPass() {
  // Called without a look at retryAt_, so a timed pass tries the commit even in the middle of a
  // back-off. A failure here lengthens that back-off.
  CommitWithBackoff();
  auto [n, reason] = overallBytesToEvict();
  if (n != 0) {
    logger_.Debug(reason + "; starting eviction pass", {mlog::Uint("bytes to evict", n)});
    evict(n, true);
  }
  tracking_.cairnUpdateMetrics();
}

// Merges the requests queued by now into one pass: a first request of 100 with 50 and 25 waiting
// evicts 175 once, instead of walking the layers three times.
void EvictionWorker::unscheduledPass(uint64_t first) {
  uint64_t total = first;
  while (auto v = evictChan.TryRecv()) total += *v;
  if (total == 0) return;
  logger_.Debug("incoming requests need space; starting unscheduled eviction pass",
                {mlog::Uint("bytes to evict", total)});
  evict(total, false);
}

// Two sets of thresholds are at work: the min and max limits decide whether to evict, the
// evictUntil values how much. The gap between them keeps a pass from being needed again right
// away. An error in reading the disk or the database gives zero, so nothing is evicted on unknown
// figures.
std::pair<uint64_t, std::string> EvictionWorker::overallBytesToEvict() {
  auto du = diskUsage_(paths_.Dir());
  if (!du) {
    logger_.Error("diskUsage error", {mlog::Err(du.error())});
    return {0, ""};
  }
  int64_t used = 0;
  auto st = tracking_.db().View([&](cairn::Tx& tx) -> merrors::Status {
    auto v = tracking_.cairnGetMetaInt64(tx, metaBytesKey);
    if (!v) return merrors::Fail(v.error());
    used = *v;
    return {};
  });
  if (!st) {
    logger_.Error("overallBytesToEvict db error", {mlog::Err(st.error())});
    return {0, ""};
  }
  const StoreSpace space = storeSpace_ ? storeSpace_() : StoreSpace{};
  // The cap keeps the unsigned sum within the signed range, where a huge value would otherwise
  // turn negative.
  used += static_cast<int64_t>(std::min<uint64_t>(space.pendingBytes + space.databaseBytes, INT64_MAX / 2));
  const uint64_t total = du->Total;
  // Reserved but unused space counts as free, though never beyond the disk's size: with 1000
  // total, 900 free and 300 reserved, only 100 is added. The inner minimum keeps the subtraction
  // from wrapping if Free exceeds Total.
  const uint64_t reported = du->Free + std::min(space.unusedReservation, du->Total - std::min(du->Free, du->Total));
  // Below zero when even the headroom is not free: the targets then make
  // up for that too.
  const double free_signed = static_cast<double>(reported) - static_cast<double>(space.growthHeadroom);
  // Unsigned, so it stops at zero. It serves the percentage and the log text, while free_signed
  // serves the byte limit and the targets.
  const uint64_t free = reported > space.growthHeadroom ? reported - space.growthHeadroom : 0;
  // At least 1, so that a disk reported with size zero does not cause a division by zero.
  const double total_for_pct = static_cast<double>(std::max<uint64_t>(total, 1));

  std::string reason;
  // A negative threshold switches its check off. The first limit that is broken gives the reason;
  // the amount below does not depend on which one it was.
  if (thresholds_.minFreeBytes >= 0 && free_signed < static_cast<double>(thresholds_.minFreeBytes)) {
    reason = fmt::format("free bytes low {} < {}", free, thresholds_.minFreeBytes);
  } else if (thresholds_.maxUsedBytes >= 0 && used > thresholds_.maxUsedBytes) {
    reason = fmt::format("used bytes high {} > {}", used, thresholds_.maxUsedBytes);
  } else if (const auto free_pct = static_cast<int64_t>(static_cast<double>(free) / total_for_pct * 100);
             thresholds_.minFreePercent >= 0 && free_pct < thresholds_.minFreePercent) {
    // Percentages are cut to whole numbers: 9.9% free counts as 9 and breaks a minimum of 10,
    // while 90.9% used counts as 90 and does not break a maximum of 90.
    reason = fmt::format("percent free low {}% < {}%", free_pct, thresholds_.minFreePercent);
  } else if (const auto used_pct = static_cast<int64_t>(static_cast<double>(used) / total_for_pct * 100);
             thresholds_.maxUsedPercent >= 0 && used_pct > thresholds_.maxUsedPercent) {
    reason = fmt::format("percent used high {} > {}", used_pct, thresholds_.maxUsedPercent);
  } else {
    return {0, ""};
  }

  const double t = static_cast<double>(total);
  const double f = free_signed;
  const double u = static_cast<double>(used);
  // The bytes needed to reach each goal, or 0 where a goal is switched off or already met. With
  // 100 bytes reported free and a headroom of 150, f is -50, so a goal of 200 free bytes asks for
  // 250.
  std::array<double, 4> targets = {
      thresholds_.evictUntilFreeBytes < 0 ? 0 : std::max(0.0, static_cast<double>(thresholds_.evictUntilFreeBytes) - f),
      thresholds_.evictUntilFreePercent < 0
          ? 0
          : std::max(0.0, static_cast<double>(thresholds_.evictUntilFreePercent) / 100 * t - f),
      thresholds_.evictUntilUsedBytes < 0 ? 0 : std::max(0.0, u - static_cast<double>(thresholds_.evictUntilUsedBytes)),
      thresholds_.evictUntilUsedPercent < 0
          ? 0
          : std::max(0.0, u - static_cast<double>(thresholds_.evictUntilUsedPercent) / 100 * t),
  };
  std::sort(targets.begin(), targets.end());
  // Takes the largest target that is no more than the disk's size, so that the other goals are met
  // as well. Targets of 1200 and 300 on a disk of 1000 give 300.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    // The bound is 2 to the 64th: converting a double that large to uint64_t is undefined
    // behaviour.
    if (*it < 0 || *it >= 18446744073709551616.0) continue;
    const auto amount = static_cast<uint64_t>(*it);
    if (amount <= total) return {amount, reason};
  }
  return {0, reason};
}

// Expired items go first and are not counted. The beta layer is then asked for the full amount and
// the tracked items for what is left: if 100 are wanted and beta yields 70, cairnEvict is asked
// for 30. Falling short is logged as an error, and the pass is not repeated here.
void EvictionWorker::standardEvict(uint64_t evictBytes, bool scheduled) {
  cairnEvictExpirations();
  auto [bytes, files] = standardEvictBeta(evictBytes);
  if (bytes < evictBytes) {
    auto [b, f] = cairnEvict(evictBytes - bytes);
    bytes += b;
    files += f;
  }
  metricBytesEvicted->Add(static_cast<double>(bytes));
  metricFilesEvicted->Add(static_cast<double>(files));
  if (!scheduled) {
    metricBytesEvictedUnscheduled->Add(static_cast<double>(bytes));
    metricFilesEvictedUnscheduled->Add(static_cast<double>(files));
  }
  if (bytes < evictBytes) {
    logger_.Error("not enough found to evict!", {mlog::Uint("bytes evicted", bytes), mlog::Uint("files evicted", files),
                                                 mlog::Uint("bytes left to evict", evictBytes - bytes)});
  }
  logger_.Debug("eviction pass complete",
                {mlog::Uint("desired bytes to evict", evictBytes), mlog::Uint("actual bytes evicted", bytes),
                 mlog::Uint("files evicted", files)});
}

// Goes through organisations and, within each, projects, oldest access first, and takes a
// project's split directories in random order. The visited sets make the loops end, since
// directories stay in place after their files are removed and would be picked again.
std::pair<uint64_t, uint64_t> EvictionWorker::standardEvictBeta(uint64_t evictBytes) {
  uint64_t bytes = 0;
  uint64_t files = 0;
  const std::string root = paths_.LayerDir(kBetaLayer);
  std::set<std::string> visited_orgs;
  // Seeded once a thread, so later passes do not pay for the seeding.
  thread_local std::mt19937_64 rng{std::random_device{}()};

  // All entries of a directory (a read error keeps what was read).
  auto list = [&](const std::string& path) -> std::optional<std::vector<mio::FileInfo>> {
    auto d = ops_.osOpen(path);
    if (!d) {
      // A missing beta layer is normal.
      if (path != root || !IsMissing(d.error())) {
        logger_.Error("osOpen error", {mlog::String("path", path), mlog::Err(d.error())});
      }
      return std::nullopt;
    }
    auto entries = (*d)->Readdir(0);
    // A directory opened for reading: nothing is lost by the close.
    (void)(*d)->Close();
    if (!entries) {
      logger_.Error("f.Readdir error", {mlog::String("path", path), mlog::Err(entries.error())});
      return std::vector<mio::FileInfo>{};
    }
    return std::move(*entries);
  };

  // Removes the item files of one directory; true when enough is evicted.
  auto evictDir = [&](const std::string& path, const std::string& org, const std::string& project,
                      const std::string& split) -> bool {
    // Only a real directory: a link could lead out of the layer.
    struct stat sb {};
    // Does not follow a link, unlike stat. A missing directory is passed over quietly, because
    // split names are generated without knowing which of them exist.
    if (::lstat(path.c_str(), &sb) != 0) {
      if (errno != ENOENT) {
        logger_.Error("osOpen", {mlog::String("path", path), mlog::Err(merrors::Error::Os("lstat", path, errno))});
      }
      return false;
    }
    if (!S_ISDIR(sb.st_mode)) return false;
    auto d = ops_.osOpen(path);
    if (!d) {
      if (!merrors::Is(d.error(), merrors::ErrNotExist)) {
        logger_.Error("osOpen", {mlog::String("path", path), mlog::Err(d.error())});
      }
      return false;
    }
    logger_.Debug("evicting from project split dir",
                  {mlog::String("org_fn", org), mlog::String("project_fn", project), mlog::String("split_dir", split)});
    bool enough = false;
    while (!enough) {
      auto batch = (*d)->Readdir(kBetaBatch);
      std::vector<mio::FileInfo> entries;
      if (!batch) {
        if (mio::IsEOF(batch.error())) break;
        logger_.Error("f.Readdir", {mlog::String("path", path), mlog::Err(batch.error())});
      } else {
        entries = std::move(*batch);
      }
      if (entries.empty()) break;
      for (const auto& e : entries) {
        // Leaves alone anything that is not a regular file with a 32-digit hex name, such as
        // subdirectories or links.
        if (!IsHexName(e.name, 32) || !e.IsRegular()) continue;
        const std::string item = mfilepath::Join({path, e.name});
        if (auto rm = ops_.osRemove(item); rm) {
          logger_.Debug("evicted", {mlog::String("path", item), mlog::Int("size", e.size),
                                    mlog::String("mod_time", mtime::FormatRFC3339Nano(e.mod_time))});
          // Only files removed by this call count; one that is already gone adds nothing and is
          // not logged as an error. A negative size counts as zero, so it cannot wrap to a huge
          // total.
          bytes += static_cast<uint64_t>(std::max<int64_t>(e.size, 0));
          ++files;
        } else if (!merrors::Is(rm.error(), merrors::ErrNotExist)) {
          logger_.Error("osRemove", {mlog::String("path", item), mlog::Err(rm.error())});
        }
        // Checked after each file, so the overshoot is at most the last file removed.
        if (bytes >= evictBytes) {
          enough = true;
          break;
        }
      }
      if (!batch) break;
    }
    (void)(*d)->Close();
    return bytes >= evictBytes;
  };

  for (;;) {
    // Listed afresh each round, so access times and new directories that appeared during the walk
    // are taken into account.
    auto orgs = list(root);
    if (!orgs) return {bytes, files};
    const mio::FileInfo* org = PickOldest(*orgs, visited_orgs);
    if (org == nullptr) {
      logger_.Debug("no more orgs to pick from");
      return {bytes, files};
    }
    const std::string org_fn = org->name;
    logger_.Debug("evicting from org", {mlog::String("org_fn", org_fn)});
    visited_orgs.insert(org_fn);
    const std::string org_path = mfilepath::Join({root, org_fn});
    std::set<std::string> visited_projects;
    while (bytes < evictBytes) {
      auto projects = list(org_path);
      if (!projects) break;
      const mio::FileInfo* project = PickOldest(*projects, visited_projects);
      if (project == nullptr) {
        logger_.Debug("no more projects to pick from", {mlog::String("projectsPath", org_path)});
        break;
      }
      const std::string project_fn = project->name;
      logger_.Debug("evicting from project", {mlog::String("org_fn", org_fn), mlog::String("project_fn", project_fn)});
      visited_projects.insert(project_fn);
      const std::string project_path = mfilepath::Join({org_path, project_fn});

      std::vector<std::string> splits;
      if (paths_.DirSplit() <= 0) {
        // The empty name stands for the project directory itself, which holds the items when there
        // are no split directories.
        splits.push_back("");
      } else if (paths_.DirSplit() <= kMaxEnumeratedSplit) {
        // Four bits for a hex digit: 2 digits give 256 names and 4 give 65536. One digit more
        // would give over a million, hence the limit on this method.
        const uint64_t n = uint64_t{1} << (4 * paths_.DirSplit());
        splits.reserve(n);
        for (uint64_t i = 0; i < n; ++i) splits.push_back(HexName(i, paths_.DirSplit()));
      } else if (auto entries = list(project_path)) {
        for (const auto& e : *entries) {
          // The length is capped at 32, the number of digits in an item's name.
          if (e.IsDir() && IsHexName(e.name, static_cast<size_t>(std::min<int64_t>(paths_.DirSplit(), 32)))) {
            splits.push_back(e.name);
          }
        }
      }
      // Spreads the deletions over the splits; a fixed order would empty the same first ones in
      // each pass.
      std::shuffle(splits.begin(), splits.end(), rng);
      bool enough = false;
      for (const auto& split : splits) {
        const std::string split_path = split.empty() ? project_path : mfilepath::Join({project_path, split});
        if (evictDir(split_path, org_fn, project_fn, split)) {
          enough = true;
          break;
        }
      }
      if (enough) break;
    }
    // Otherwise this organisation is used up, and the next oldest is tried.
    if (bytes >= evictBytes) return {bytes, files};
  }
}

// Collects the candidates in cursor order as a flat list of namespace, key, namespace, key. It
// only reads: the deletions follow in transactions of their own, after this view has ended.
merrors::Result<std::vector<std::string>> EvictionWorker::cairnEvictions() {
  std::vector<std::string> out;
  auto st = tracking_.db().View([&](cairn::Tx& tx) -> merrors::Status {
    cairn::Bucket* b = tx.Bucket(evictionBucketName);
    if (b == nullptr) return merrors::Failf("no eviction bucket");
    cairn::Cursor c = b->Cursor();
    for (cairn::Pair p = c.First(); p.key && out.size() < 2 * kMaxEvictionCandidates; p = c.Next()) {
      auto parts = SplitNul(*p.key);
      // The last two of the five parts are the namespace and the key. A malformed entry is skipped
      // and does not use up the limit.
      if (parts.size() != 5) {
        logger_.Warn("weird key in eviction bucket", {mlog::String("key", *p.key)});
        continue;
      }
      // Makes a string of its own, since the part is a view into a key of this transaction.
      out.emplace_back(parts[3]);
      out.emplace_back(parts[4]);
    }
    // The loop ends in the same way at the last entry and on a failed read; this tells the two
    // apart, so a partial list is not returned as a full one.
    if (c.Err()) return merrors::Fail(*c.Err());
    return {};
  });
  if (!st) return merrors::Fail(st.error());
  return out;
}

// Deletes in list order until enough bytes are freed. The check follows the deletion: three items
// of 40 with 100 wanted all go, and 120 is returned. It also means that a first item is tried even
// when enough is 0.
std::pair<uint64_t, uint64_t> EvictionWorker::DeleteEach(const std::vector<std::string>& pairs, uint64_t enough) {
  uint64_t bytes = 0;
  uint64_t files = 0;
  // Names the whole list, as it is not known beforehand how far the loop will get.
  const std::vector<std::string> touches = CacheKeysOf(pairs);
  // Eviction goes on when its intent cannot be written (a full disk, which
  // it relieves): a crash in the middle of it can only leave records whose
  // files are gone, which read as misses.
  const bool logged = tracking_.intent().Begin(touches).has_value();
  // Runs on return, after the last deletion. An intent that was not begun, or that names nothing,
  // is not ended.
  cleanup::Cleanup intent_end([&] {
    if (logged && !touches.empty()) tracking_.intent().End();
  });
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& ns = pairs[i];
    const std::string& key = pairs[i + 1];
    int64_t freed = 0;
    // One transaction for each item, so a failure costs that item alone and the loop goes on with
    // the next.
    auto st = tracking_.db().Update([&](cairn::Tx& tx) -> merrors::Status {
      auto r = tracking_.cairnDeleteTx(tx, ns, key, mtime::Time(), 255);
      if (!r) return merrors::Fail(r.error());
      freed = r->first;
      return {};
    });
    if (!st) {
      logger_.Error("error evicting using cairnDeleteTx",
                    {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(st.error())});
    } else if (freed != 0) {
      // Counted after the transaction has succeeded. An item that freed nothing is not counted as
      // a file either.
      bytes += static_cast<uint64_t>(freed);
      ++files;
    }
    if (bytes >= enough) break;
  }
  return {bytes, files};
}

std::pair<uint64_t, uint64_t> EvictionWorker::cairnEvict(uint64_t evictBytes) {
  auto list = cairnEvictions();
  if (!list) {
    logger_.Error("error calling cairnEvictions", {mlog::Err(list.error())});
    return {0, 0};
  }
  return DeleteEach(*list, evictBytes);
}

merrors::Result<std::vector<std::string>> EvictionWorker::cairnExpirations() {
  // Taken once, so that the whole scan uses the same moment.
  const std::string now = timeDigits(mtime::Now());
  std::vector<std::string> out;
  auto st = tracking_.db().View([&](cairn::Tx& tx) -> merrors::Status {
    cairn::Bucket* b = tx.Bucket(expirationBucketName);
    if (b == nullptr) return merrors::Failf("no expiration bucket");
    cairn::Cursor c = b->Cursor();
    for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
      auto parts = SplitNul(*p.key);
      if (parts.size() != 3) {
        logger_.Warn("weird key in expiration bucket", {mlog::String("key", *p.key)});
        continue;
      }
      // Stopping here relies on the cursor giving the earliest times first. The comparison is of
      // text, which matches time order only for strings of equal width: as text, "9" is greater
      // than "10".
      if (parts[0] > std::string_view(now)) break;
      out.emplace_back(parts[1]);
      out.emplace_back(parts[2]);
    }
    if (c.Err()) return merrors::Fail(*c.Err());
    return {};
  });
  if (!st) return merrors::Fail(st.error());
  return out;
}

// Shares DeleteEach with cairnEvict, but with a limit that is not reached in practice. If the list
// cannot be read, the pass still goes on to evict by size.
void EvictionWorker::cairnEvictExpirations() {
  auto list = cairnExpirations();
  if (!list) {
    logger_.Error("error calling cairnExpirations", {mlog::Err(list.error())});
    return;
  }
  // Every expired item goes; these deletions do not count towards a pass.
  (void)DeleteEach(*list, std::numeric_limits<uint64_t>::max());
}

}  // namespace spedra::mcache
