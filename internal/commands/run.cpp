// The monitor's step: swap, launch, wait.
#include "internal/commands/run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "herdly/forwarder.h"
#include "herdly/workercmd/worker_command.h"
#include "herdly/workerwrappers/wrappers.h"
#include "internal/utils/log.h"
#include "internal/utils/version_run.h"
#include "pkg/mio/max_open_files.h"
#include "pkg/mlog/rotating_file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"
#include "product.h"

namespace spedra::commands {

namespace {

// Runs one step of a service monitor: install a waiting executable, start a child, wait for it,
// then judge whether the new executable may stay. Run drives the rest: it picks the log sink, lets
// Swap move the files, asks ChildExecutable what to launch, and hands the child's outcome and
// running time to WatchAfterSwap, which may restore the old file. watchingSwap_ and
// failuresAfterSwap_ carry that judgement from one Run to the next, so the same RunStep object has
// to serve successive steps. Init comes before Run, because the paths are built on persist_. Apart
// from a pid file failure, Run logs the details of an error and returns the generic ErrRun.
constexpr const char* kProcess = "Orvane Spedra service monitor";

// Durations are built from nanoseconds, and the int64_t parameter keeps the product in 64 bits:
// Minutes(30) is 1,800,000,000,000, far beyond a 32-bit int.
mtime::Duration Minutes(int64_t m) { return mtime::Duration(m * 60 * 1'000'000'000); }
mtime::Duration Seconds(int64_t s) { return mtime::Duration(s * 1'000'000'000); }

// Logs an OS failure of a swap step, except "does not exist".
void LogStepFailure(mlog::Sink& out, std::string_view msg, int err, std::vector<utils::LogValue> pairs) {
  // Absent files are ordinary here: a step without a download has no next file, and a first
  // installation has neither a current nor a previous one.
  if (err == ENOENT) return;
  pairs.insert(pairs.end(), {"process", kProcess});
  utils::Log(out, msg, merrors::Error::Errno(err), pairs);
}

// Resolves a relative path against the working directory, or returns it unchanged when that
// directory cannot be read.
std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return p;
  return mfilepath::Join({buf, p});
}

// Counts the CPUs this process may be scheduled on, so a monitor pinned to two of eight CPUs
// reports 2. If the affinity mask cannot be read, the fallback is the library's hint, which may be
// 0.
int64_t MaxProcs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return CPU_COUNT(&set);
}

merrors::Status WritePidFile(const std::string& path) {
  // O_TRUNC matters when the new pid has fewer digits than the old one; otherwise the old tail
  // would stay behind the new number.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  const std::string text = std::to_string(::getpid());
  const ssize_t w = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno. A short write or a failed close has no saved
  // write error to show and is reported as EIO.
  const int werr = errno;
  if (::close(fd) != 0 || w != static_cast<ssize_t>(text.size())) {
    return merrors::Fail(merrors::Error::Os("write", path, w < 0 ? werr : EIO));
  }
  return {};
}

}  // namespace

const merrors::Error& ErrRun() {
  // Allocated once and deliberately not destroyed, so the reference stays valid even while other
  // static objects are torn down at exit.
  static const merrors::Error* const err = new merrors::Error("run execute returned error");
  return *err;
}

std::vector<std::string> ProcessArgs() {
  // The kernel ends each argument with a NUL byte, so splitting on NUL keeps empty arguments and
  // those with spaces intact. If the file cannot be read the result is empty, and callers must
  // check before using element 0.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool runConfigCheckOkay(const std::string& persist) {
  const std::string dir = persist.empty() ? "." : persist;
  struct stat st {};
  // Taken before the load, so the answer describes the directory as it was found, whatever
  // GetConfigAs does. Any stat failure counts as absent, not just a missing file.
  const bool existed = ::stat(mfilepath::Join({dir, config::DefaultFileName()}).c_str(), &st) == 0;
  auto cfg = config::GetConfigAs(dir, config::DefaultFileName(), false);
  if (!cfg) {
    std::cerr << cfg.error().Message() << "\n";
    std::cerr.flush();
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  }
  if (existed) return true;
  if (persist.empty() || persist == ".") {
    std::cerr << "No orvane-spedra.cfg found in the current working directory.\nPerhaps you need to include a "
                 "--persist <dir> option, or register a protocol first?\n\n";
  } else {
    std::cerr << "No orvane-spedra.cfg found in the persist directory of " << mtext::Quote(persist)
              << ".\nPerhaps you need to register a protocol first?\n\n";
  }
  return false;
}

merrors::Result<std::shared_ptr<RunStep>> RunStep::NewRun(std::string persist, bool log_stdout, bool log_stdout_also) {
  const std::vector<std::string> all = ProcessArgs();
  std::vector<std::string> args;
  for (size_t i = 0; i < all.size(); ++i) {
    // There is no break, so a later match overwrites an earlier one. For "orvane-spedra run
    // --persist /data" the result is {"--persist", "/data"}; without a "run" it stays empty.
    if (all[i] == "run") args.assign(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
  }
  return NewRunArgs(std::move(persist), log_stdout, log_stdout_also, std::move(args));
}

merrors::Result<std::shared_ptr<RunStep>> RunStep::NewRunArgs(std::string persist, bool log_stdout,
                                                              bool log_stdout_also, std::vector<std::string> args) {
  // Loaded before the object exists, so a bad configuration yields an error and no step. It must
  // also precede the move of persist below.
  auto cfg = config::GetConfigAs(persist.empty() ? "." : persist, config::DefaultFileName(), false);
  if (!cfg) return merrors::Fail(cfg.error());
  auto r = std::shared_ptr<RunStep>(new RunStep());
  r->persist_ = std::move(persist);
  r->flagLogStdout_ = log_stdout;
  r->flagLogStdoutAlso_ = log_stdout_also;
  r->args_ = std::move(args);
  r->cfg_ = *cfg;
  return r;
}

merrors::Status RunStep::Init() {
  if (persist_.empty()) persist_ = ".";
  return {};
}

RunStep::Paths RunStep::BinaryPaths() const {
  // All three names share one directory, which lets Swap and the rollback use rename: it replaces
  // the target in one operation but cannot cross file systems.
  const std::string dir = mfilepath::Join({persist_, cfg_->BinaryDir});
  return {mfilepath::Join({dir, "orvane-spedra-previous"}), mfilepath::Join({dir, "orvane-spedra"}),
          mfilepath::Join({dir, "orvane-spedra-next"})};
}

std::shared_ptr<mlog::Sink> RunStep::LogOutput() {
  // Standard output alone returns before any log file is set up. With flagLogStdoutAlso_ set the
  // output goes to both places, whatever flagLogStdout_ says; with neither flag it goes to the
  // file only.
  if (flagLogStdout_ && !flagLogStdoutAlso_) return mlog::StdoutSink();
  if (!runLog_) {
    mlog::RotatingFileOptions o;
    o.filename = mfilepath::Join({persist_, cfg_->LogDir, "orvane-spedra.run.log"});
    runLog_ = std::make_shared<mlog::RotatingFile>(std::move(o));
  }
  if (flagLogStdoutAlso_) return std::make_shared<mlog::TeeSink>(runLog_, mlog::StdoutSink());
  return runLog_;
}

void RunStep::Swap(mlog::Sink& out, const Paths& p) {
  struct stat st {};
  // A missing next file is the normal way out: nothing is logged and the other files are
  // untouched.
  if (::stat(p.next.c_str(), &st) != 0) {
    LogStepFailure(out, "stat error", errno, {"filename", p.next});
    return;
  }
  // The version check executes the file, so it needs its execute bit first. A failure is only
  // logged, since the check below decides anyway.
  if (::chmod(p.next.c_str(), 0755) != 0) LogStepFailure(out, "chmod error", errno, {"filename", p.next});
  // A download that cannot even tell its version would replace a working
  // executable with a broken one; it is refused and removed.
  if (auto v = utils::RunVersion(p.next, kVersionTimeout); !v || v->empty()) {
    utils::Log(out, "refusing orvane-spedra-next", v ? merrors::Error("it printed no version") : v.error(),
               {"filename", p.next, "process", kProcess});
    if (::unlink(p.next.c_str()) != 0) LogStepFailure(out, "remove error", errno, {"filename", p.next});
    return;
  }
  // Reached only after the download passed its check, so a refused one leaves the old rollback
  // copy in place.
  if (::unlink(p.previous.c_str()) != 0) LogStepFailure(out, "remove error", errno, {"filename", p.previous});
  // The order matters: current must move aside before next takes its name, or there would be
  // nothing to roll back to. On a first installation this fails with ENOENT and the swap goes on.
  const bool had_current = ::rename(p.current.c_str(), p.previous.c_str()) == 0;
  if (!had_current) {
    LogStepFailure(out, "rename error", errno, {"filename_from", p.current, "filename_to", p.previous});
  }
  const bool moved = ::rename(p.next.c_str(), p.current.c_str()) == 0;
  if (!moved) LogStepFailure(out, "rename error", errno, {"filename_from", p.next, "filename_to", p.current});
  if (::chmod(p.current.c_str(), 0755) != 0) LogStepFailure(out, "chmod error", errno, {"filename", p.current});
  // Watching makes sense only if a new file is in place and an old one is there to return to.
  // Resetting the count keeps failures of an earlier swap from being charged to this one.
  if (had_current && moved) {
    watchingSwap_ = true;
    failuresAfterSwap_ = 0;
  }
  // Used for the log line alone: if either version cannot be read, as on a first installation, the
  // swap stands and the line is left out.
  auto old_version = utils::RunVersion(Absolute(p.previous), kVersionTimeout);
  auto new_version = utils::RunVersion(Absolute(p.current), kVersionTimeout);
  if (old_version && new_version) {
    utils::Log(out, "upgrading Orvane Spedra versions", std::nullopt,
               {"process", kProcess, "oldVersion", *old_version, "newVersion", *new_version});
  }
}

void RunStep::WatchAfterSwap(mlog::Sink& out, const Paths& p, const std::optional<merrors::Error>& err,
                             std::chrono::steady_clock::duration ran, bool stop_asked) {
  // A child that a stop ended says nothing about the executable.
  if (!watchingSwap_ || stop_asked) return;
  // A child that ends on its own right after its start never served,
  // whatever its status; one that fails a little later did not settle.
  const bool failed = ran < kStartWindow || (err && ran < kSettleTime);
  if (!failed) {
    // One run that passes ends the watch for good, which is what makes the counted failures
    // consecutive.
    watchingSwap_ = false;
    return;
  }
  const double seconds = std::chrono::duration<double>(ran).count();
  const merrors::Error reason =
      err ? *err
          : merrors::Errorf("it ended with status 0 {:.1f}s after its start without being asked to stop", seconds);
  ++failuresAfterSwap_;
  utils::Log(out, "swapped-in executable failed its start", reason,
             {"failures", int64_t{failuresAfterSwap_}, "filename", p.current, "process", kProcess});
  // The first and second failures return here with the watch still on, so later steps try the same
  // file again; the third goes on to the rollback.
  if (failuresAfterSwap_ < kRollbackAfter) return;
  // Cleared before the rename because this is a single attempt: success uses up the previous file,
  // and failure leaves the current one in place with no further tries.
  watchingSwap_ = false;
  const merrors::Error why =
      merrors::Error::WithCause(fmt::format("the swapped-in executable failed {} times right after its start: {}",
                                            failuresAfterSwap_, reason.Message()),
                                reason);
  // Only the file is restored here. The next step's ChildExecutable finds it under the current
  // name and launches it.
  if (::rename(p.previous.c_str(), p.current.c_str()) != 0) {
    utils::Log(out, "rollback error", merrors::Error::Os("rename", p.previous, errno),
               {"filename_from", p.previous, "filename_to", p.current, "process", kProcess});
    return;
  }
  utils::Log(out, "rolled back to orvane-spedra-previous", why,
             {"filename_from", p.previous, "filename_to", p.current, "process", kProcess});
}

std::string RunStep::ChildExecutable(const Paths& p) const {
  struct stat st {};
  // The installed file wins over the monitor's own argv[0], so an agent without an installed copy
  // runs the monitor's executable as its child. Directories are rejected because they pass stat
  // but cannot be executed.
  if (::stat(p.current.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p.current;
  const std::vector<std::string> all = ProcessArgs();
  std::string self = all.empty() ? std::string() : all[0];
  if (!self.empty() && ::stat(self.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return self;
  // A bare name: the child command looks it up in PATH.
  return self;
}

merrors::Status RunStep::Run(herdly::SignalReceiver signals) {
  const std::shared_ptr<mlog::Sink> out = LogOutput();

  const int64_t max_open = mio::MaxOpenFiles();
  // Results below 1 give no warning; 9999 still warns and 10000 does not.
  if (max_open >= 1 && max_open <= 9999) {
    utils::Log(*out,
               "number of open files allowed may be too low; consider configuring your operating system with a "
               "higher limit via ulimit, systemd service file, or a similar mechanism",
               std::nullopt, {"detected limit", max_open});
  }
  const std::vector<std::string> all = ProcessArgs();
  utils::Log(*out, "run start", std::nullopt,
             {"pid",
              static_cast<int64_t>(::getpid()),
              "cmd",
              fmt::format("{}", fmt::join(all, " ")),
              "agentversion",
              std::string(Version),
              "compiler",
              "g++",
              "compilerversion",
              __VERSION__,
              "os",
              "linux",
              "arch",
              "amd64",
              "maxprocs",
              MaxProcs(),
              "numcpu",
              static_cast<int64_t>(std::thread::hardware_concurrency()),
              "process",
              kProcess,
              "maxopenfiles",
              max_open});

  const Paths paths = BinaryPaths();
  // Must come before ChildExecutable, so that a file swapped in now is launched in this same step.
  Swap(*out, paths);

  const std::string exe = ChildExecutable(paths);
  std::vector<std::string> child_args = {"tool", "wrun"};
  // With args_ holding {"--persist", "/data"} the child is started as "tool wrun --persist /data".
  // The copy in shown adds the executable in front and serves only the log.
  child_args.insert(child_args.end(), args_.begin(), args_.end());
  std::vector<std::string> shown = {exe};
  shown.insert(shown.end(), child_args.begin(), child_args.end());
  const std::vector<utils::LogValue> pairs = {"filename", exe, "args", shown, "process", kProcess};

  // The child's standard output passes through a pipe into the run log,
  // so that the rotating writer sees every line.
  int pipe_fds[2] = {-1, -1};
  herdly::workercmd::Command command;
  command.path = exe;
  command.args = child_args;
  // Standard error skips the pipe, so what the child writes there reaches the monitor's own
  // standard error and not the run log.
  command.standard_error = herdly::workercmd::Output::Inherit();
  // In this mode the pipe ends stay -1, and the later tests on them then skip both the copier and
  // the closing.
  if (flagLogStdout_ && !flagLogStdoutAlso_) {
    command.standard_output = herdly::workercmd::Output::Inherit();
  } else if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    command.standard_output = herdly::workercmd::Output::Fd(pipe_fds[1]);
  } else {
    utils::Log(*out, "Orvane Spedra init error", merrors::Error::Os("pipe", "", errno), pairs);
    return merrors::Fail(ErrRun());
  }
  std::optional<std::thread> copier;
  // Every return after this point must go through here, since destroying a thread that was not
  // joined terminates the process. The write end is closed first, because the copier sees end of
  // file only once no writer is left and the join would otherwise hang. The read end is closed
  // after the join, so the copier cannot read from a descriptor number that has been reused.
  auto finish_output = [&] {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
    if (copier) copier->join();
    copier.reset();
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    pipe_fds[0] = -1;
  };

  namespace ww = herdly::workerwrappers;
  auto worker =
      ww::NewTimeoutWorker(Minutes(30), Seconds(10), herdly::workercmd::NewWorkerCommand("run executable", command));
  if (auto st = worker->Init(); !st) {
    utils::Log(*out, "Orvane Spedra init error", st.error(), pairs);
    finish_output();
    return merrors::Fail(ErrRun());
  }
  // Written before the child starts; a failure ends the step without launching anything and
  // returns its own error instead of ErrRun.
  if (auto st = WritePidFile(mfilepath::Join({persist_, cfg_->RuntimeDir, "orvane-spedra.pid"})); !st) {
    utils::Log(*out, "unable to create a pid file", st.error(), {});
    finish_output();
    return st;
  }
  if (pipe_fds[0] >= 0) {
    // The descriptor is captured by value because finish_output changes the array, and the shared
    // sink stays alive as long as the thread. Write errors are ignored on purpose: the pipe has to
    // be drained, or a child with much output would block on it.
    auto t = msync::StartThread([fd = pipe_fds[0], out] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // Zero means that every write end is closed; a read error other than an interruption ends
        // the copying too.
        if (n <= 0) return;
        (void)out->Write(std::string_view(buf, static_cast<size_t>(n)));
      }
    });
    if (!t) {
      utils::Log(*out, "Orvane Spedra init error", t.error(), pairs);
      finish_output();
      return merrors::Fail(ErrRun());
    }
    copier = std::move(*t);
  }

  // Whether the monitor was asked to stop while the child ran.
  auto stop_asked = std::make_shared<std::atomic<bool>>(false);
  auto child_signals = herdly::NewSignalQueue(1);
  herdly::SignalForwarder forwarder;
  if (auto st = forwarder.Start(signals,
                                [child_signals, stop_asked](const herdly::SignalPtr& s, const std::stop_token& stop) {
                                  // A hang-up is passed on but is no request to stop. The flag is
                                  // set before the signal is sent, so it is already true when the
                                  // child can react to it.
                                  if (!s->HupSignal()) stop_asked->store(true);
                                  return herdly::SendUnlessStopped(*child_signals, s, stop);
                                });
      !st) {
    utils::Log(*out, "Orvane Spedra init error", st.error(), pairs);
    finish_output();
    return merrors::Fail(ErrRun());
  }

  // The steady clock does not jump when the system time is set, which would distort the short
  // limits in WatchAfterSwap.
  const auto started = std::chrono::steady_clock::now();
  const merrors::Status ran = worker->Run(herdly::SignalReceiver(child_signals));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Before the next step reads the same queue.
  forwarder.Stop();
  if (!ran) {
    utils::Log(*out, "Orvane Spedra run error", ran.error(), pairs);
    if (auto st = worker->Cleanup(); !st) utils::Log(*out, "Orvane Spedra run-cleanup error", st.error(), pairs);
    // Draining the pipe before the verdict puts the child's last output ahead of any failure or
    // rollback message in the log.
    finish_output();
    WatchAfterSwap(*out, paths, ran.error(), elapsed, stop_asked->load());
    return merrors::Fail(ErrRun());
  }
  const merrors::Status cleaned = worker->Cleanup();
  finish_output();
  // No error is passed even if the cleanup failed, because that says nothing about the child. An
  // end within the start window still counts as a failed start.
  WatchAfterSwap(*out, paths, std::nullopt, elapsed, stop_asked->load());
  if (!cleaned) {
    utils::Log(*out, "Orvane Spedra cleanup error", cleaned.error(), pairs);
    return merrors::Fail(ErrRun());
  }
  utils::Log(*out, "Orvane Spedra exited cleanly", std::nullopt, pairs);
  return {};
}

}  // namespace spedra::commands
