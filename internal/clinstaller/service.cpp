// The service definitions: the systemd unit and the System V init script,
// written, registered and started with the system's own tools, and removed
// again before every installation and at un-installation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/clinstaller/clinstaller.h"
#include "internal/config/config.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"
#include "product.h"

namespace spedra::clinstaller {

namespace {

const std::string kSlug(ProductSlug);
const std::string kUnitName = kSlug + ".service";

std::string UnitPath(const Data& d) { return d.host->root + "/etc/systemd/system/" + kUnitName; }
std::string ScriptPath(const Data& d) { return d.host->root + "/etc/init.d/" + kSlug; }

std::string Find(const Data& d, std::string_view name, std::string_view fallback) {
  std::string p = d.host->look_path(name);
  return p.empty() ? std::string(fallback) : p;
}

enum class Manager { kNone, kSystemd, kSystemV };

Manager ChooseManager(const Data& d) {
  if (!d.host->look_path("systemctl").empty()) return Manager::kSystemd;
  if (!d.host->look_path("service").empty()) return Manager::kSystemV;
  return Manager::kNone;
}

// Inside a double-quoted systemd word: backslash escapes for quote and
// backslash, and the specifier and variable signs doubled.
std::string SystemdQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

merrors::Status osExec(Data& data, const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecResult r = data.host->run(argv);
  if (!r.output.empty()) {
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    data.sendUpdate("Output from " + mtext::Quote(joined) + ": " + mtext::Quote(r.output));
  }
  return r.status;
}

// Truncating create with mode 0666 less umask; never follows a symlink, so
// a planted link cannot redirect the root-owned write.
merrors::Status WriteFileNoFollow(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return merrors::Fail(merrors::Error::Os("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return merrors::Fail(merrors::Error::Os("close", path, errno));
  return {};
}

struct ServiceValues {
  config::ConfigPtr cfg;
  std::string storage_dir;
  std::string runtime_dir;
  std::string user;
};

merrors::Result<ServiceValues> LoadValues(const Data& data) {
  auto cfg = config::GetConfigAs(data.StorageDirectory, config::DefaultFileName(), false);
  if (!cfg) return merrors::Fail(cfg.error());
  ServiceValues v;
  v.cfg = *cfg;
  auto abs = AbsPath((*cfg)->PersistPath());
  if (!abs) return merrors::Fail(abs.error());
  v.storage_dir = *abs;
  v.cfg->PretendPath(mfilepath::Join({v.storage_dir, config::DefaultFileName()}));
  v.runtime_dir = v.cfg->JoinPath(v.cfg->RuntimeDir);
  v.user = data.AsUser.empty() ? "root" : data.AsUser;
  return v;
}

// Writes the definition to the manager's path, else to the example path.
// Returns whether the manager's own path was written.
merrors::Result<bool> WriteDefinition(Data& data, const std::string& path, const std::string& example,
                                      const std::string& text) {
  auto st = WriteFileNoFollow(path, text);
  if (st) return true;
  data.sendUpdate("Unable to create service entry at: " + path + " error: " + st.error().Message());
  data.sendUpdate("If you'd like to install it yourself, an example service file is saved at: " + example);
  auto st2 = WriteFileNoFollow(example, text);
  if (!st2) return merrors::Fail(st2.error());
  return false;
}

merrors::Status createServiceSystemd(Data& data) {
  auto v = LoadValues(data);
  if (!v) return merrors::Fail(v.error());
  auto exe = resolveExePath(data);
  if (!exe) return merrors::Fail(exe.error());
  auto text = SystemdUnit(*exe, v->storage_dir, v->user);
  if (!text) return merrors::Fail(text.error());
  std::string path = UnitPath(data);
  std::string example = mfilepath::Join({v->runtime_dir, kUnitName});
  auto real = WriteDefinition(data, path, example, *text);
  if (!real) return merrors::Fail(real.error());
  if (!*real) return data.permsNormal(example);
  if (::chmod(path.c_str(), 0644) != 0) return merrors::Fail(merrors::Error::Os("chmod", path, errno));
  data.sendUpdate("Starting service.");
  std::string systemctl = Find(data, "systemctl", "/bin/systemctl");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"daemon-reload"}, {"enable", kUnitName}, {"start", kUnitName}}) {
    auto st = osExec(data, systemctl, args);
    if (!st) return st;
  }
  data.serviceStarted = true;
  return {};
}

merrors::Status createServiceSystemV(Data& data) {
  auto v = LoadValues(data);
  if (!v) return merrors::Fail(v.error());
  auto exe = resolveExePath(data);
  if (!exe) return merrors::Fail(exe.error());
  InitScriptValues iv{*exe, v->storage_dir, v->runtime_dir, v->cfg->JoinPath(v->cfg->LogDir), v->user};
  auto text = InitScript(iv);
  if (!text) return merrors::Fail(text.error());
  std::string path = ScriptPath(data);
  std::string example = mfilepath::Join({v->runtime_dir, "init.d-" + kSlug});
  auto real = WriteDefinition(data, path, example, *text);
  if (!real) return merrors::Fail(real.error());
  if (!*real) return data.permsExecutable(example);
  if (::chmod(path.c_str(), 0755) != 0) return merrors::Fail(merrors::Error::Os("chmod", path, errno));
  data.sendUpdate("Starting service.");
  std::string chkconfig = Find(data, "chkconfig", "/sbin/chkconfig");
  if (auto st = osExec(data, chkconfig, {"--add", kSlug}); !st) return st;
  if (auto st = osExec(data, chkconfig, {"--level", "235", kSlug, "on"}); !st) return st;
  std::string service = Find(data, "service", "/sbin/service");
  if (auto st = osExec(data, service, {kSlug, "restart"}); !st) return st;
  data.serviceStarted = true;
  return {};
}

void createServiceSystemdUninstall(Data& data, bool for_reinstall) {
  std::string systemctl = Find(data, "systemctl", "/bin/systemctl");
  if (auto st = osExec(data, systemctl, {"stop", kUnitName}); !st) {
    if (!for_reinstall) data.sendWarning("Could not stop service: " + st.error().Message());
    return;
  }
  if (auto st = osExec(data, systemctl, {"disable", kUnitName}); !st) {
    data.sendWarning("Could not disable service: " + st.error().Message());
    return;
  }
  std::string path = UnitPath(data);
  if (::unlink(path.c_str()) != 0) {
    data.sendWarning("Could not remove: " + path + " error: " + merrors::Error::Os("remove", path, errno).Message());
    return;
  }
  if (auto st = osExec(data, systemctl, {"daemon-reload"}); !st) {
    data.sendWarning("Could not update systemd service info: " + st.error().Message());
  }
}

void createServiceSystemVUninstall(Data& data, bool for_reinstall) {
  std::string service = Find(data, "service", "/sbin/service");
  std::string chkconfig = Find(data, "chkconfig", "/sbin/chkconfig");
  if (auto st = osExec(data, service, {kSlug, "stop"}); !st) {
    if (!for_reinstall) data.sendWarning("Could not stop service: " + st.error().Message());
    return;
  }
  if (auto st = osExec(data, chkconfig, {kSlug, "off"}); !st) {
    data.sendWarning("Could not disable service: " + st.error().Message());
    return;
  }
  if (auto st = osExec(data, chkconfig, {"--del", kSlug}); !st) {
    data.sendWarning("Could not remove service: " + st.error().Message());
    return;
  }
  std::string path = ScriptPath(data);
  if (::unlink(path.c_str()) != 0) {
    data.sendWarning("Could not remove: " + path + " error: " + merrors::Error::Os("remove", path, errno).Message());
  }
}

bool IsRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

merrors::Result<std::string> SystemdUnit(std::string_view exe, std::string_view storage_dir, std::string_view user) {
  for (auto [what, s] : {std::pair<std::string_view, std::string_view>{"executable path", exe},
                         {"storage directory", storage_dir},
                         {"user", user}}) {
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) return merrors::Failf("{} holds a control character: {}", what, mtext::Quote(s));
    }
  }
  for (unsigned char c : user) {
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$') {
      return merrors::Failf("invalid user name: {}", mtext::Quote(user));
    }
  }
  std::string out;
  out += "[Unit]\n";
  out += "Description=Orvane Spedra Service\n";
  out += "After=network.target\n";
  out += "\n";
  out += "[Service]\n";
  out += "Type=simple\n";
  out += "Restart=always\n";
  out += "User=" + std::string(user) + "\n";
  out += "LimitNOFILE=1048576\n";
  out += "ExecStart=" + SystemdQuote(exe) + " run --persist " + SystemdQuote(storage_dir) + "\n";
  out += "\n";
  out += "[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

merrors::Result<std::string> InitScript(const InitScriptValues& v) {
  for (const std::string* s : {&v.agent, &v.storage_dir, &v.runtime_dir, &v.log_dir, &v.user}) {
    for (unsigned char c : *s) {
      if (c < 0x20 || c == 0x7f)
        return merrors::Failf("init script value holds a control character: {}", mtext::Quote(*s));
    }
  }
  std::string o;
  o += "#!/bin/sh\n\n";
  o += "# chkconfig:        235 30 90\n";
  o += "# description: Orvane Spedra\n\n";
  o += "if [ \"$1\" = \"-fg\" ]; then\n  shift\n  FOREGROUND=true\nelse\n  FOREGROUND=false\nfi\n\n";
  o += "BN=$(basename \"$0\" .sh)\n\n";
  o += "# NOTE: the following values are provided by the installer\n";
  o += "AGENT=" + ShellQuote(v.agent) + "\n";
  o += "PRODUCT_SLUG=" + ShellQuote(kSlug) + "\n";
  o += "STORAGEDIR=" + ShellQuote(v.storage_dir) + "\n";
  o += "RUNTIMEDIR=" + ShellQuote(v.runtime_dir) + "\n";
  o += "LOGDIR=" + ShellQuote(v.log_dir) + "\n";
  o += "ASUSER=" + ShellQuote(v.user) + "\n\n";
  o += "PIDFN=\"${RUNTIMEDIR}/${PRODUCT_SLUG}.pid\"\n";
  o += "LOGFN=\"${LOGDIR}/${BN}-init.d.log\"\n\n";
  o += R"SH(readpid() {
  pid=""
  if [ -f "$PIDFN" ]; then
    pid=$(cat "$PIDFN")
  fi
}

# The pid file may name a process that reused the number: only a process
# running this agent's monitor on this storage directory counts.
isagent() {
  [ -n "$1" ] || return 1
  [ -r "/proc/$1/cmdline" ] || return 1
  tr '\0' '\n' < "/proc/$1/cmdline" | grep -qxF -- "$STORAGEDIR" || return 1
  tr '\0' '\n' < "/proc/$1/cmdline" | grep -qxF -- "run" || return 1
  return 0
}

start() {
  readpid
  if [ -z "$pid" ] || [ "$pid" = "$$" ] || ! kill -0 "$pid" 2>/dev/null; then
    # The log directory may belong to the service user: a planted link
    # must not make root truncate another file.
    if [ -L "$LOGFN" ]; then
      echo "refusing to write the log through a symbolic link: $LOGFN" >&2
      exit 1
    fi
    if [ "$FOREGROUND" = "true" ]; then
      exec /sbin/runuser -u "$ASUSER" -- "$AGENT" run --persist "$STORAGEDIR" > "$LOGFN" 2>&1
    else
      nohup /sbin/runuser -u "$ASUSER" -- "$AGENT" run --persist "$STORAGEDIR" > "$LOGFN" 2>&1 &
    fi
  else
    echo "${PRODUCT_SLUG} is running as $pid"
  fi
}

status() {
  readpid
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    echo "${PRODUCT_SLUG} is running as $pid"
  else
    echo "${PRODUCT_SLUG} is not running" >&2
    exit 1
  fi
}

stop() {
  readpid
  if [ -n "$pid" ]; then
    if isagent "$pid"; then
      kill "$pid"
    else
      echo "${PRODUCT_SLUG}: pid $pid is not the agent; not signalling it" >&2
    fi
  fi
}

case "$1" in
  start)
    start
    ;;
  status)
    status
    ;;
  stop)
    stop
    ;;
  restart)
    stop
    sleep 1
    start
    ;;
  *)
    echo "Usage: $0 { start | status | stop | restart }"
    exit 1
    ;;
esac

exit 0
)SH";
  return o;
}

merrors::Result<std::string> resolveExePath(const Data& data) {
  if (!data.ExecutableDirectory.empty()) {
    std::string p = mfilepath::JoinPath(data.ExecutableDirectory, kSlug);
    if (IsRegularFile(p)) return AbsPath(p);
  }
  std::string found = data.host->look_path(kSlug);
  if (!found.empty()) return AbsPath(found);
  return AbsPath(data.host->argv0);
}

merrors::Status createService(Data& data, bool dry_run) {
  data.step++;
  Manager m = ChooseManager(data);
  if (m == Manager::kNone) {
    data.sendUpdate(
        "Skipping creating a service; seems to be a Linux system but cannot find systemctl nor service "
        "executables.");
    return {};
  }
  data.sendUpdate(m == Manager::kSystemd ? "Creating systemd service definition." : "Creating System V init script.");
  if (dry_run) return {};
  return m == Manager::kSystemd ? createServiceSystemd(data) : createServiceSystemV(data);
}

merrors::Status createServiceUninstallHelper(Data& data, bool dry_run, bool for_reinstall) {
  data.step++;
  Manager m = ChooseManager(data);
  if (m == Manager::kNone) {
    if (!for_reinstall) {
      data.sendUpdate(
          "Skipping removing any service; seems to be a Linux system but cannot find systemctl nor service "
          "executables.");
    }
    return {};
  }
  if (m == Manager::kSystemd) {
    data.sendUpdate(for_reinstall ? "Removing any previous systemd spedra service definition."
                                  : "Removing systemd service definition.");
  } else {
    data.sendUpdate(for_reinstall ? "Removing any previous System V spedra init script."
                                  : "Removing System V init script.");
  }
  if (dry_run) return {};
  if (m == Manager::kSystemd) {
    createServiceSystemdUninstall(data, for_reinstall);
  } else {
    createServiceSystemVUninstall(data, for_reinstall);
  }
  return {};
}

}  // namespace spedra::clinstaller
