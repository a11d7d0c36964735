// The worker set, the legacy cache server child and the stop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "herdly/workercmd/worker_command.h"
#include "herdly/workerwrappers/wrappers.h"
#include "internal/agent/agent.h"
#include "internal/maintenance/maintenance.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/thread.h"
#include "product.h"

namespace spedra::agent {

namespace {

namespace ww = herdly::workerwrappers;

// The first run of every periodic worker comes about a minute after start.
constexpr mtime::Duration kFirstRunDelay{60'000'000'000};
// The longest line of the legacy server read whole.
constexpr size_t kMaxLegacyLine = 65535;

// Wraps a worker so that it runs periodically. A period of zero or less is raised to one
// nanosecond, so the repeater is handed a positive one.
std::shared_ptr<herdly::Worker> Fuzzy(mtime::Duration period, std::shared_ptr<herdly::Worker> w) {
  if (period.Nanoseconds() < 1) period = mtime::Duration(1);
  return ww::NewFuzzyRepeater(kFirstRunDelay, period, std::move(w));
}

// How long the pipe readers may go on after the child is gone: a
// grandchild that inherited the pipe could otherwise hold them for ever.
constexpr std::chrono::seconds kReaderDrain{2};
// Bounds how long an idle reader takes to notice that it should stop.
constexpr int kReaderPollMs = 100;

// Logs every line of `fd` until it ends or `stop` is set, then closes it.
// A longer line is logged in pieces of kMaxLegacyLine bytes.
void LogLines(int fd, const mlog::Logger& logger, bool is_error, const std::atomic<bool>& stop) {
  // Holds the unfinished line between reads: after "ab\ncd" the line "ab" is logged and "cd" waits
  // for its newline.
  std::string pending;
  char buf[8192];
  auto emit = [&](std::string_view line) {
    const std::string msg = "legacy-cache-server: " + std::string(line);
    if (is_error) {
      logger.Error(msg);
    } else {
      logger.Info(msg);
    }
  };
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // Waiting with a timeout instead of blocking in read lets the loop look at `stop` even when
    // the pipe is silent.
    const int ready = ::poll(&p, 1, kReaderPollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    // The logged lines are removed in one go after the scan, as erasing inside it would shift the
    // positions that `start` and `nl` refer to.
    pending.erase(0, start);
    // What remains has no newline. Of 70000 bytes the first 65535 are logged and 4465 stay
    // pending, which keeps the buffer bounded for output without line ends.
    while (pending.size() > kMaxLegacyLine) {
      emit(std::string_view(pending).substr(0, kMaxLegacyLine));
      pending.erase(0, kMaxLegacyLine);
    }
  }
  // A last line without a newline is still logged, whether the pipe ended, failed or was stopped.
  if (!pending.empty()) emit(pending);
  ::close(fd);
}

}  // namespace

// Chooses the workers by configuration flags and by which optional members are set, and names them
// for the director. `legacy` may be null, and is then left out even if LegacyEnabled is on.
std::vector<NamedWorker> StandardAgent::workerSet(std::shared_ptr<herdly::Worker> legacy) {
  const config::Config& c = *cfg_;
  std::vector<NamedWorker> set;
  const bool serving = c.VersaEnabled || c.PXMV2Enabled;
  if (serving) {
    set.emplace_back("cache", cache_);
    set.emplace_back("config updater", Fuzzy(c.ConfigQueryInterval, configUpdater_));
    set.emplace_back("cpu monitor", cpuMonitor_);
  }
  set.emplace_back("protocol router", protocolRouter_);
  if (c.VersaEnabled) {
    set.emplace_back("log uploader", Fuzzy(c.MetricReportInterval, logUploader_));
    set.emplace_back("users uploader", Fuzzy(c.MetricReportInterval, usersUploader_));
    set.emplace_back("prefetcher", prefetcher_);
    set.emplace_back("pubnub versa", pubnubVersa_);
    set.emplace_back("pubnub versa spedra", pubnubVersaSpedra_);
    set.emplace_back("agent info uploader", Fuzzy(c.InfoUpdateInterval, agentInfoUploader_));
  }
  // These three depend on their pointers alone, not on the flags above.
  if (pubnubVersionOnly_) set.emplace_back("pubnub version", pubnubVersionOnly_);
  if (putForwarder_) set.emplace_back("put forwarder", putForwarder_);
  if (itemRetriever_) set.emplace_back("item retriever", itemRetriever_);
  if (c.LegacyEnabled && legacy) set.emplace_back("legacy cache server", std::move(legacy));
  set.emplace_back("metrics updater", Fuzzy(c.MetricsUpdateInterval, metricsUpdater_));
  set.emplace_back("metrics uploader", Fuzzy(c.MetricReportInterval, metricsUploader_));
  // The callback goes through `this`, so the agent must outlive this worker.
  set.emplace_back("maintenance window",
                   maintenance::New(instrm_->Logger(), masterShutdownChan_, maintenance::Next(c.MaintenanceStart),
                                    [this] { return restartReasonsReader(); }));
  return set;
}

// Starts the optional legacy child with a log reader for each of its two output pipes, runs the
// workers until the director returns, then winds the readers down. The errors of the workers come
// back as one. A failure to create a pipe ends Run before any worker is added.
merrors::Status StandardAgent::Run(herdly::SignalReceiver signals) {
  instrm_->Logger().Info(
      "sysinfo",
      {mlog::String("component", "agent"), mlog::Int("pid", getpid()), mlog::String("agentversion", Version),
       mlog::String("compiler", "g++"), mlog::String("compilerversion", __VERSION__), mlog::String("os", "linux"),
       mlog::String("arch", "amd64"), mlog::Int("maxprocs", static_cast<int64_t>(MaxProcs())),
       mlog::Int("numcpu", static_cast<int64_t>(std::thread::hardware_concurrency()))});
  zdxSendAgentStatus("start");
  // A director that is already set is kept, and `signals` is then not used.
  if (!director_) director_ = herdly::NewDirector(options_.SignalGenerator, signals);

  std::shared_ptr<herdly::Worker> legacy;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  std::vector<std::thread> readers;
  // Both flags are shared with the reader threads, which hold their own references to them.
  auto readers_done = std::make_shared<std::atomic<int>>(0);
  auto stop_readers = std::make_shared<std::atomic<bool>>(false);
  if (cfg_->LegacyEnabled) {
    const mlog::Logger logger = instrm_->Logger();
    // O_CLOEXEC closes these descriptors in programs the process executes. A stray copy of a write
    // end there would keep the readers from seeing the end of the pipe.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      auto err = merrors::Error::Os("pipe", "", errno);
      logger.Error("legacy cache server failed to pipe stdout", {mlog::Err(err)});
      return merrors::Fail(err);
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      // errno is captured before the close calls below, which could overwrite it.
      auto err = merrors::Error::Os("pipe", "", errno);
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      logger.Error("legacy cache server failed to pipe stderr", {mlog::Err(err)});
      return merrors::Fail(err);
    }
    // The flag marks the stderr pipe, whose lines are logged as errors; those of stdout are logged
    // as information.
    for (const std::pair<int, bool>& end : {std::pair{out_pipe[0], false}, std::pair{err_pipe[0], true}}) {
      const int fd = end.first;
      const bool is_error = end.second;
      // The thread takes over the read end, which LogLines closes. If the thread cannot start, the
      // end is closed below and `readers` stays shorter, so the later wait does not count on it.
      auto t = msync::StartThread([fd, logger, is_error, readers_done, stop_readers] {
        LogLines(fd, logger, is_error, *stop_readers);
        ++*readers_done;
      });
      if (t) {
        readers.push_back(std::move(*t));
      } else {
        ::close(fd);  // the child's writes then fail instead of blocking
      }
    }
    herdly::workercmd::Command cmd;
    cmd.path = "node";
    cmd.args = {mfilepath::Join({cfg_->InstallDir, "node_modules", ".bin", "orvane-cache-server"}), "-P",
                mfilepath::Join({persistPath_, "legacy_cache"})};
    // The command is given the write ends, but Run closes its own copies after Execute.
    cmd.standard_output = herdly::workercmd::Output::Fd(out_pipe[1]);
    cmd.standard_error = herdly::workercmd::Output::Fd(err_pipe[1]);
    cmd.dir = persistPath_;
    legacy = herdly::workercmd::NewWorkerCommand("legacy cache server", std::move(cmd));
  }

  for (auto& [name, worker] : workerSet(legacy)) director_->AddWorker(name, worker);
  // Blocks while the workers run. The pipe handling below relies on the child being gone by the
  // time this returns.
  std::vector<merrors::Error> errs = director_->Execute();

  if (cfg_->LegacyEnabled) {
    // The child is gone (the director cleaned it up); our copies of the
    // write ends are the last, so the readers now see the end.
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The readers get up to two seconds to reach the end by themselves, so that the last output is
    // still logged. After that the flag makes them leave, an idle one within about 100 ms.
    const auto until = std::chrono::steady_clock::now() + kReaderDrain;
    while (*readers_done < static_cast<int>(readers.size()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *stop_readers = true;
    // A std::thread destroyed while joinable terminates the process, so the join cannot be left
    // out.
    for (auto& t : readers) t.join();
  }
  if (errs.empty()) return {};
  // The messages go to the log as a list, while the errors themselves are merged into the one
  // returned.
  std::vector<std::string> texts;
  merrors::ErrSlice slice;
  for (const auto& e : errs) {
    texts.push_back(e.Message());
    slice.Add(e);
  }
  logger_.Error("agnt failed to cleanly Execute", {mlog::Strings("execute errors", texts)});
  return merrors::Fail(slice.ToError());
}

// Carries on after a failed step and returns the collected errors, so a listener that will not
// close does not keep the cache from being cleaned up.
merrors::Status StandardAgent::Cleanup() {
  merrors::ErrSlice errs;
  if (listener_) {
    if (auto st = listener_->Close(); !st) errs.Add(st.error());
    // Dropped even if Close failed, so a second Cleanup does not close it again.
    listener_.reset();
  }
  if (cache_) {
    if (auto st = cache_->Cleanup(); !st) errs.Add(st.error());
  }
  // Downloads and the start-up key fetch end before the agent does.
  joinBackground();
  (void)logger_.Sync();  // the log is where a failure would go
  if (errs.Empty()) return {};
  return merrors::Fail(errs.ToError());
}

}  // namespace spedra::agent
