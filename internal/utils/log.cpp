#include "internal/utils/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"

extern char** environ;

namespace spedra::utils {

namespace {

std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// The value as JSON; texts with the HTML-safe escaping.
std::string JSONValue(const LogValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return mtext::JSONString(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ",";
            mtext::AppendJSONString(out, v[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, LogValue::Time>) {
          return "\"" + TimeText(v) + "\"";
        } else {
          return fmt::format("{}", v);
        }
      },
      value.v);
}

// The plain printed form, as in the odd-list message.
std::string PlainValue(const LogValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return "[" + fmt::format("{}", fmt::join(v, " ")) + "]";
        } else if constexpr (std::is_same_v<T, LogValue::Time>) {
          return TimeText(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value.v);
}

}  // namespace

std::string FormatLogLine(std::string_view msg, const std::optional<merrors::Error>& err,
                          const std::vector<LogValue>& keyvalues, std::chrono::system_clock::time_point now) {
  std::map<std::string, std::string> pairs;  // sorted by key bytes, later pairs win
  std::chrono::system_clock::time_point ts = now;
  if (keyvalues.size() % 2 != 0) {
    std::vector<std::string> printed;
    for (const auto& v : keyvalues) printed.push_back(PlainValue(v));
    pairs["keyvalues"] = mtext::JSONString(
        fmt::format("programmer error; keyvalues len should be even: len(keyvalues)=={} keyvalues==[{}]",
                    keyvalues.size(), fmt::join(printed, " ")));
  } else {
    for (size_t i = 0; i < keyvalues.size(); i += 2) {
      const std::string key = PlainValue(keyvalues[i]);
      if (key == "ts") {
        if (const auto* t = std::get_if<LogValue::Time>(&keyvalues[i + 1].v)) {
          ts = *t;
          continue;
        }
      }
      pairs[key] = JSONValue(keyvalues[i + 1]);
    }
  }
  std::string line = "{\"level\":";
  line += err ? "\"error\"" : "\"info\"";
  line += ",\"ts\":" + mtext::Quote(TimeText(ts)) + ",\"msg\":" + mtext::Quote(msg);
  if (err) line += ",\"error\":" + mtext::Quote(err->Message());
  for (const auto& [k, v] : pairs) {
    line += ",";
    mtext::AppendJSONString(line, k);
    line += ":" + v;
  }
  line += "}\n";
  return line;
}

void Log(mlog::Sink& w, std::string_view msg, const std::optional<merrors::Error>& err,
         const std::vector<LogValue>& keyvalues) {
  (void)w.Write(FormatLogLine(msg, err, keyvalues, std::chrono::system_clock::now()));
}

merrors::Result<std::string> RunVersion(const std::string& path, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return merrors::Fail(merrors::Error::Os("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path;
  std::string arg1 = "-version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return merrors::Fail(merrors::Error::Os("fork/exec", path, rc));
  }
  // A version is a short text; more than this is not an answer.
  constexpr size_t kMaxOutput = 4096;
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    const ssize_t got = ::read(fds[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return merrors::Failf("{} -version gave no answer within {} ms", path, timeout.count());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return merrors::Failf(
        "{} -version failed: {}", path,
        WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status)) : "killed by a signal");
  }
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::string();
  const auto last = out.find_last_not_of(" \t\r\n\v\f");
  return out.substr(first, last - first + 1);
}

}  // namespace spedra::utils
