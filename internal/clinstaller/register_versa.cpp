// RegisterVersa: registration with the upstream product service by
// constructing the agent with a registration token; only the saved
// configuration is kept.
#include "internal/agent/agent.h"
#include "internal/clinstaller/clinstaller.h"
#include "internal/config/config.h"
#include "internal/register/register.h"
#include "internal/utils/log.h"
#include "pkg/mlog/rotating_file.h"
#include "pkg/mlog/sink.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::clinstaller {

namespace {

// Prepares a log target and passes it with the prefixed token and register_::Handle to the agent's
// constructor, then lets the agent go. A readable configuration must already exist in persist_dir,
// since its LogDir places the log file. Success is judged by whether construction succeeds.
constexpr int kRotatingBackups = 10;

}  // namespace

merrors::Status RegisterVersa(const std::string& persist_dir, const std::string& token, int attempts,
                              int seconds_between_attempts, bool log_stdout, bool log_stdout_also, bool feedback,
                              bool debug, std::ostream& out) {
  auto cfg = config::GetConfigAs(persist_dir, config::DefaultFileName(), false);
  if (!cfg) return merrors::Fail(cfg.error());
  mlog::RotatingFileOptions opts;
  opts.filename = mfilepath::JoinPath(mfilepath::JoinPath(persist_dir, (*cfg)->LogDir), "orvane-spedra.log");
  opts.max_backups = kRotatingBackups;
  auto file = std::make_shared<mlog::RotatingFile>(opts);
  std::shared_ptr<mlog::Sink> target = file;
  auto stdout_sink = std::make_shared<mlog::FdSink>(1);
  if (log_stdout_also) target = std::make_shared<mlog::TeeSink>(file, stdout_sink);
  // Checked last, so log_stdout wins when both flags are set and the file receives no log lines.
  // With neither flag, the file is the only target.
  if (log_stdout) target = stdout_sink;
  agent::Overrides overrides;
  overrides.Debug = debug;
  overrides.LoggerOut = target;
  auto a = agent::StandardAgent::New(nullptr, persist_dir, "versa:" + token, register_::Handle, attempts,
                                     seconds_between_attempts, overrides);
  if (!a) {
    (void)file->Close();
    return merrors::Fail(a.error());
  }
  if (feedback) {
    // Read again because cfg was loaded before registration and may lack the new identity. If this
    // read fails, the line is printed with empty values and the call still succeeds.
    auto now = config::GetConfigAs(persist_dir, config::DefaultFileName(), true);
    std::string id = now ? (*now)->AgentID : "";
    std::string name = now ? (*now)->AgentName : "";
    out << utils::FormatLogLine("registered versa", std::nullopt, {"agent_id", id, "agent_name", name},
                                std::chrono::system_clock::now());
    out.flush();
  }
  (void)file->Close();
  return {};
}

}  // namespace spedra::clinstaller
