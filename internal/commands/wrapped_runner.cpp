// The host process: the agent as the only worker of a director.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>

#include <fmt/format.h>

#include "herdly/director.h"
#include "herdly/shutdown_signal.h"
#include "herdly/workerwrappers/wrappers.h"
#include "internal/commands/run.h"
#include "internal/utils/log.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mfs/read_file.h"
#include "pkg/mlog/rotating_file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"
#include "signal_generator.h"

namespace spedra::commands {

namespace {

// The dashboard's log ring when the agent logs to standard output alone.
constexpr int kStdoutRingLines = 10000;

merrors::Status WriteHostPidFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return merrors::Fail(merrors::Error::Os("open", path, errno));
  const bool ok = std::fprintf(f, "%d", static_cast<int>(::getpid())) > 0;
  if (std::fclose(f) != 0 || !ok) return merrors::Fail(merrors::Error::Os("write", path, EIO));
  return {};
}

// Takes the host's lock: the wrun pid file of the persist directory, locked
// for the life of the process. A second host on the same directory would
// write its own ports into the first one's configuration and fight over the
// store, so it stops here, before it writes anything. The descriptor is
// never closed: the lock must outlive every thread of the agent, and the
// end of the process lets it go. Where the file cannot be opened or locked
// (a file system without flock) the host goes on as it always did.
merrors::Status LockHost(const std::string& pid_path, const std::string& persist) {
  const int fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {};  // the pid file's own step reports it
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno != EWOULDBLOCK) return {};
  auto holder = mfs::ReadAll(fd, pid_path);
  ::close(fd);
  std::string pid = holder ? *holder : "";
  const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  return merrors::Failf(
      "another agent{} is running in the persist directory {}; this one stops before it changes "
      "anything",
      digits ? " (pid " + pid + ")" : "", mtext::Quote(persist));
}

}  // namespace

merrors::Result<std::shared_ptr<herdly::SignalQueue>> NewHostSignalQueue() {
  auto os_signals = herdly::NewDefaultShutdownSignal();
  if (!os_signals) return merrors::Fail(os_signals.error());
  auto master = herdly::NewSignalQueue(0);
  auto relay = msync::StartThread([os = *os_signals, master] {
    while (auto s = os.Recv()) {
      if (!master->Send(*s)) break;
    }
  });
  if (!relay) return merrors::Fail(relay.error());
  relay->detach();
  return master;
}

merrors::Result<std::unique_ptr<WrappedRunner>> WrappedRunner::NewWrappedRunner(
    std::string persist, std::optional<int64_t> http_port, std::optional<int64_t> protobuf_port,
    std::optional<bool> debug, std::optional<bool> auto_updates, bool log_stdout, bool log_stdout_also,
    std::shared_ptr<herdly::SignalQueue> master_shutdown_chan) {
  auto cfg = config::GetConfigAs(persist.empty() ? "." : persist, config::DefaultFileName(), false);
  if (!cfg) return merrors::Fail(cfg.error());
  auto w = std::make_unique<WrappedRunner>();
  w->flagDebug_ = debug;
  w->flagPersist_ = std::move(persist);
  w->flagHTTPPort_ = http_port;
  w->flagProtobufPort_ = protobuf_port;
  w->flagAutoUpdates_ = auto_updates;
  w->flagLogStdout_ = log_stdout;
  w->flagLogStdoutAlso_ = log_stdout_also;
  w->masterShutdownChan_ = std::move(master_shutdown_chan);
  w->cfg_ = *cfg;
  return w;
}

merrors::Status WrappedRunner::Run(herdly::SignalReceiver signals) {
  const std::string pid_path = mfilepath::Join({config::RuntimePath(*cfg_), "orvane-spedra-wrun.pid"});
  if (auto st = LockHost(pid_path, cfg_->PersistPath()); !st) return st;
  mlog::RotatingFileOptions o;
  o.filename = mfilepath::Join({config::LogPath(*cfg_), "orvane-spedra.log"});
  auto file = std::make_shared<mlog::RotatingFile>(std::move(o));
  // The log's last lines are flushed by the close; a failure has nowhere
  // left to be reported.
  cleanup::Cleanup close_file([file] { (void)file->Close(); });
  std::shared_ptr<mlog::Sink> out = file;
  int ring = 0;
  if (flagLogStdoutAlso_) {
    out = std::make_shared<mlog::TeeSink>(file, mlog::StdoutSink());
  } else if (flagLogStdout_) {
    out = mlog::StdoutSink();
    ring = kStdoutRingLines;
  }
  const std::vector<std::string> all = ProcessArgs();
  utils::Log(*out, "tool wrun start", std::nullopt,
             {"pid", static_cast<int64_t>(::getpid()), "cmd", fmt::format("{}", fmt::join(all, " "))});

  agent::Overrides ov;
  ov.Debug = flagDebug_;
  ov.HTTPPort = flagHTTPPort_;
  ov.ProtobufPort = flagProtobufPort_;
  ov.AutoUpdates = flagAutoUpdates_;
  ov.LoggerOut = out;
  ov.MemLogLines = ring;
  auto a = agent::StandardAgent::New(masterShutdownChan_, flagPersist_, "", nullptr, 0, 0, ov, AgentOptions);
  if (!a) {
    std::cerr << "agent.New: " << a.error().Message() << "\n";
    return merrors::Fail(a.error());
  }
  if (auto st = WriteHostPidFile(pid_path); !st) {
    utils::Log(*out, "unable to create a wrun pid file", st.error(), {});
    return st;
  }
  // The README only describes the persist directory and is written again
  // at every start: a disk too full for it must not keep the agent (and
  // its store, which makes room) from starting.
  if (auto st = cfg_->GenerateReadmeFile(); !st) utils::Log(*out, "unable to generate README file", st.error(), {});
  auto director = herdly::NewDirector(spedra::SignalGenerator, std::move(signals));
  namespace ww = herdly::workerwrappers;
  director->AddWorker("agent", ww::NewTimeoutWorker(mtime::Duration(30LL * 60 * 1'000'000'000),
                                                    mtime::Duration(10LL * 1'000'000'000), ww::NewIgnoreHUPWorker(*a)));
  const std::vector<merrors::Error> errs = director->Execute();
  if (errs.empty()) return {};
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.Message());
  const std::string list = fmt::format("[{}]", fmt::join(texts, " "));
  const merrors::Error err(fmt::format("wrun execute returned errors: {}", list));
  utils::Log(*out, "tool wrun exited", err, {"errs", list});
  return merrors::Fail(err);
}

}  // namespace spedra::commands
