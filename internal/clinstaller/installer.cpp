// The installation and un-installation sequences, their two passes, and the
// machine seams (search path, tool runner, re-run as administrator).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/clinstaller/clinstaller.h"
#include "internal/config/config.h"
#include "internal/config/file_update.h"
#include "internal/localaccounts/accounts.h"
#include "internal/zdxcli/senders.h"
#include "pkg/mcert/selfsigned.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"
#include "pkg/sysstat/sysstat.h"
#include "product.h"

// Carries out an installation or removal described by decoded data, running the same step sequence
// twice. The first pass is a dry run on a copy and only counts steps; the second uses that count
// as its total and does the work, unless the caller wanted a dry run as well. Each step advances
// d.step even in a dry run, so both passes number alike. Installation stops at the first failing
// step, while removal turns nearly all failures into warnings. Tool lookup, sleeping, registration
// and analytics go through the Host the caller supplies.
extern char** environ;

namespace spedra::clinstaller {

namespace {

const std::string kSlug(ProductSlug);
// 10 GiB (10 * 1024^3 bytes). Less free space than this under the cache directory gives a warning,
// not a failure.
constexpr uint64_t kLowDiskFree = 10737418240ULL;
// Polls made by WaitForAgent. Each miss is followed by a one-second sleep, so the wait lasts about
// ten seconds.
constexpr int kReadyTries = 10;

// The absolute, cleaned path with symbolic links resolved as far as the
// path exists, so that two spellings of one directory compare equal.
std::string Canonical(const std::string& p) {
  // AbsPath fails for a relative path when the working directory cannot be read; the lexically
  // cleaned form stands in then, so callers always get something to compare.
  auto abs = AbsPath(p);
  std::string a = abs ? *abs : mfilepath::Clean(p);
  char* real = ::realpath(a.c_str(), nullptr);
  if (real == nullptr) return a;
  std::string r = real;
  ::free(real);
  return r;
}

// Creates each prefix of the path in turn: "/a/b" leads to mkdir of "/a" and then of "/a/b". The
// slash at index 0 is skipped because the prefix before it is empty.
merrors::Status MkdirAll(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); i++) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      cur = dir.substr(0, i);
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return merrors::Fail(merrors::Error::Os("mkdir", cur, errno));
      }
    }
  }
  // EEXIST also comes back when a plain file has the name, so this last check makes sure the path
  // really ended up as a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return merrors::Fail(merrors::Error::Os("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return merrors::Fail(merrors::Error::Os("mkdir", dir, ENOTDIR));
  return {};
}

merrors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream library does not promise to set errno, so a zero is reported as ENOENT rather than
  // as an error with no cause.
  if (!in) return merrors::Fail(merrors::Error::Os("open", path, errno == 0 ? ENOENT : errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return merrors::Fail(merrors::Error::Os("read", path, EIO));
  return text;
}

// Writes beside the target and renames, so a running copy is never
// truncated under the service.
merrors::Status WriteAtomic(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary file lies in the target's own directory because rename cannot cross file
  // systems. The process id keeps two installers running at once from sharing a name.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW makes the open fail if a symbolic link already has this name. The mode is narrowed
  // by the umask and applies only when the file is created, which is why callers follow up with
  // one of the d.perms methods.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", tmp, errno));
  size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked for, so the loop goes on from done until the whole
    // text is out.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return merrors::Fail(merrors::Error::Os("write", tmp, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the rename waits until close has
  // succeeded.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return merrors::Fail(merrors::Error::Os("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return merrors::Fail(merrors::Error::Os("rename", path, e));
  }
  return {};
}

// Compares device and inode, so a symbolic or hard link to the same file counts as equal whatever
// the spelling. If either path cannot be examined the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Removes a file, a link or a whole tree, contents before their directory. A path that is already
// gone counts as success. Using lstat means that a link to a directory is unlinked itself and its
// target left alone.
merrors::Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return merrors::Fail(merrors::Error::Os("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // Links inside are removed, never followed.
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return merrors::Fail(merrors::Error::Os("open", path, errno));
    std::vector<std::string> names;
    // The names are collected and the stream closed before recursing, so a deep tree does not hold
    // one descriptor open per level and entries are not deleted while the directory is being read.
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // One entry that cannot be removed does not stop the others. The first error is the one
    // reported, and rmdir is skipped then because the directory is not empty.
    std::optional<merrors::Error> first;
    for (const auto& n : names) {
      auto r = RemoveAll(fmt::format("{}/{}", path, n));
      if (!r && !first) first = r.error();
    }
    if (first) return merrors::Fail(*first);
    if (::rmdir(path.c_str()) != 0) return merrors::Fail(merrors::Error::Os("unlinkat", path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return merrors::Fail(merrors::Error::Os("unlinkat", path, errno));
  return {};
}

// An absolute RuntimeDir from the configuration is used as it stands; a relative or empty one is
// joined to the storage directory.
std::string RuntimeDirOf(const config::Config& cfg, const std::string& storage_abs) {
  if (!cfg.RuntimeDir.empty() && cfg.RuntimeDir[0] == '/') return cfg.RuntimeDir;
  return mfilepath::JoinPath(storage_abs, cfg.RuntimeDir);
}

// Derives the environment from the start of the token; rfind with position 0 can match only at the
// beginning. A token starting with "staging" gives "staging", and an empty one gives "production".
std::string Environment(const Data& d) {
  if (d.VersaRegistrationToken.rfind("development", 0) == 0) return "unittest";
  if (d.VersaRegistrationToken.rfind("staging", 0) == 0) return "staging";
  return "production";
}

std::string VersionText() { return std::string(Version) + "/i2"; }

void SendEvent(Data& d, const zdxcli::Payload& p) {
  // send_event may be left empty by a Host, in which case events are dropped silently.
  if (d.host->send_event) d.host->send_event(p, Environment(d), VersionText());
}

std::string ConfigFile(const Data& d) { return mfilepath::JoinPath(d.StorageDirectory, config::DefaultFileName()); }

using Step = std::function<merrors::Status(Data&, bool)>;

// Success passes through unchanged. A failure gets the step name in front, as in "tls error: ...",
// and keeps the original error as its cause.
merrors::Status Wrap(std::string_view name, merrors::Status st) {
  if (st) return st;
  return merrors::Fail(merrors::Error::WithCause(std::string(name) + " error: " + st.error().Message(), st.error()));
}

// --- Installation steps. ---

merrors::Status installExecutable(Data& d, bool dry_run) {
  d.step++;
  auto dir = AbsPath(d.ExecutableDirectory);
  if (!dir) return merrors::Fail(dir.error());
  d.sendUpdate("Installing " + kSlug + " in: " + *dir);
  // The path is resolved above this return, so the counting pass catches a bad one before anything
  // on disk has changed.
  if (dry_run) return {};
  if (auto st = MkdirAll(*dir); !st) return st;
  if (auto st = d.permsDir(*dir); !st) return st;
  std::string target = mfilepath::Join({*dir, kSlug});
  std::string source = d.host->argv0;
  // argv0 may be a bare command name that the shell found through PATH, so a failed read is
  // followed by a search for its base name. If the second read fails too, the first error is
  // returned, since it names what was actually started.
  auto bytes = ReadFile(source);
  if (!bytes) {
    std::string found = d.host->look_path(mfilepath::Base(source));
    if (found.empty()) return merrors::Fail(bytes.error());
    source = found;
    auto again = ReadFile(found);
    if (!again) return merrors::Fail(bytes.error());
    bytes = std::move(again);
  }
  // Re-installing from the installed path: nothing to copy.
  if (SameFile(source, target)) return d.permsExecutable(target);
  if (auto st = WriteAtomic(target, *bytes, 0755); !st) return st;
  return d.permsExecutable(target);
}

merrors::Status prepStorageDirectory(Data& d, bool dry_run) {
  d.step++;
  auto dir = AbsPath(d.StorageDirectory);
  if (!dir) return merrors::Fail(dir.error());
  d.sendUpdate("Initializing storage directory at: " + *dir);
  std::string cfg_file = mfilepath::Join({*dir, config::DefaultFileName()});
  struct stat st;
  bool exists = ::stat(cfg_file.c_str(), &st) == 0;
  // ENOENT is the normal case of a first installation. Other stat failures, such as denied access,
  // end the step, in a dry run as well.
  if (!exists && errno != ENOENT) return merrors::Fail(merrors::Error::Os("stat", cfg_file, errno));
  if (exists) {
    d.sendWarning((d.OverwriteExistingConfiguration ? "Overwriting existing configuration at: "
                                                    : "Not overwriting existing configuration at: ") +
                  cfg_file);
  }
  if (dry_run) return {};
  if (auto s = MkdirAll(*dir); !s) return s;
  if (auto s = d.permsDir(*dir); !s) return s;
  if (d.OverwriteExistingConfiguration) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The old file is moved aside, not deleted, and the nanosecond timestamp gives repeated
    // overwrites separate names. With the name free, the update below does not carry over the old
    // settings. A missing file is fine here, so ENOENT from the rename is ignored.
    std::string aside = cfg_file + "." + std::to_string(ns.count());
    if (::rename(cfg_file.c_str(), aside.c_str()) == 0) {
      d.sendWarning("Renamed existing configuration to: " + aside);
    } else if (errno != ENOENT) {
      return merrors::Fail(merrors::Error::Os("rename", cfg_file, errno));
    }
  }
  // These three settings are written even when an existing configuration is kept. NoAutoUpdates
  // stores the inverse of the installer's AutomaticUpdates.
  auto cfg = config::UpdateFile(*dir, config::DefaultFileName(), [&d](config::Config& c) {
    c.ZDXOptIn = d.UsageStatistics;
    c.Debug = d.Debug;
    c.NoAutoUpdates = !d.AutomaticUpdates;
    return merrors::Status();
  });
  if (!cfg) return merrors::Fail(cfg.error());
  // The directories come from the saved configuration and not from defaults, because a
  // configuration that was kept may name its own.
  for (const std::string* sub : {&(*cfg)->BinaryDir, &(*cfg)->LogDir, &(*cfg)->RuntimeDir}) {
    if (auto s = d.permsDir((*cfg)->JoinPath(*sub)); !s) return s;
  }
  return d.permsConfig(cfg_file);
}

// Both sides are canonical, so a trailing slash or a link leading to the storage directory does
// not count as a separate cache. When this is false, installation skips the cache step and removal
// does not treat the cache as a tree of its own.
bool SeparateCache(const Data& d) {
  return !d.CacheDirectory.empty() && Canonical(d.CacheDirectory) != Canonical(d.StorageDirectory);
}

merrors::Status prepCacheDirectory(Data& d, bool dry_run) {
  d.step++;
  auto dir = AbsPath(d.CacheDirectory);
  if (!dir) return merrors::Fail(dir.error());
  d.sendUpdate("Initializing cache directory at: " + *dir);
  if (!dry_run) {
    if (auto s = MkdirAll(*dir); !s) return s;
    if (auto s = d.permsDir(*dir); !s) return s;
  }
  // The space check runs in a dry run too. Neither a failed measurement nor a low figure stops the
  // installation.
  auto usage = sysstat::DiskUsage(*dir);
  if (!usage) {
    d.sendWarning("Could not detect disk free space for: " + *dir + " error: " + usage.error().Message());
  } else if (usage->Free < kLowDiskFree) {
    d.sendWarning("Disk free space is just " + HumanSize(usage->Free) + " for: " + *dir);
  }
  if (dry_run) return {};
  auto cfg = config::UpdateFile(d.StorageDirectory, config::DefaultFileName(), [&dir](config::Config& c) {
    // The absolute form is stored, so the setting does not depend on the directory in which a
    // later process starts.
    c.CacheDir = *dir;
    return merrors::Status();
  });
  if (!cfg) return merrors::Fail(cfg.error());
  return d.permsConfig(ConfigFile(d));
}

merrors::Status pxmv2(Data& d, bool dry_run) {
  d.step++;
  // Returns before reading the configuration, which on a first installation does not exist yet
  // during a dry run.
  if (dry_run) {
    d.sendUpdate("Enabling PXMV2 caching.");
    return {};
  }
  auto cfg = config::GetConfigAs(d.StorageDirectory, config::DefaultFileName(), true);
  // A configuration that cannot be read is not an error at this point; control falls through to
  // EnablePXMV2, whose result then decides.
  if (cfg && (*cfg)->PXMV2Enabled) {
    d.sendUpdate("PXMV2 caching was already enabled.");
    return {};
  }
  d.sendUpdate("Enabling PXMV2 caching.");
  if (auto s = EnablePXMV2(d.StorageDirectory); !s) return s;
  return d.permsConfig(ConfigFile(d));
}

merrors::Status versaHelper(Data& d, bool dry_run) {
  d.step++;
  d.sendUpdate("Enabling Versa caching.");
  if (dry_run) return {};
  if (!d.host->register_versa) return merrors::Failf("Versa registration is not available in this build");
  if (auto s = d.host->register_versa(d.StorageDirectory, d.VersaRegistrationToken); !s) return s;
  // Read back only as a check: if the configuration cannot be loaded after registration, the step
  // fails.
  auto cfg = config::GetConfigAs(d.StorageDirectory, config::DefaultFileName(), false);
  if (!cfg) return merrors::Fail(cfg.error());
  return d.permsConfig(ConfigFile(d));
}

merrors::Status tls(Data& d, bool dry_run) {
  d.step++;
  d.sendUpdate("Setting up tls.");
  if (dry_run) return {};
  auto cfg = config::GetConfigAs(d.StorageDirectory, config::DefaultFileName(), false);
  if (!cfg) return merrors::Fail(cfg.error());
  std::string cert = d.TLSCertPEM, key = d.TLSKeyPEM;
  // The word has to stand in both fields to ask for a generated pair; otherwise both values are
  // taken as paths of existing files.
  if (cert == "self-signed" && key == "self-signed") {
    cert = mfilepath::JoinPath(d.StorageDirectory, "cert.pem");
    key = mfilepath::JoinPath(d.StorageDirectory, "key.pem");
    auto pair = mcert::GenerateSelfSigned(d.TLSHost);
    if (!pair) return merrors::Fail(pair.error());
    if (auto s = WriteAtomic(cert, pair->certificate, 0644); !s) return s;
    // The key file starts out accessible to its owner alone, unlike the certificate, which is
    // meant to be public.
    if (auto s = WriteAtomic(key, pair->private_key, 0600); !s) return s;
    if (auto s = d.permsNormal(cert); !s) return s;
    if (auto s = d.permsConfig(key); !s) return s;
  }
  auto acert = AbsPath(cert);
  if (!acert) return merrors::Fail(acert.error());
  auto akey = AbsPath(key);
  if (!akey) return merrors::Fail(akey.error());
  auto saved = config::UpdateFile(**cfg, [&](config::Config& c) {
    c.CertPEM = *acert;
    c.KeyPEM = *akey;
    // AgentReady takes port 0 as not ready, so clearing it keeps WaitForAgent from announcing a
    // port left by an earlier run.
    c.LastUsedHTTPPort = 0;
    return merrors::Status();
  });
  if (!saved) return merrors::Fail(saved.error());
  return d.permsConfig(ConfigFile(d));
}

merrors::Status dashboardAccount(Data& d, bool dry_run) {
  d.step++;
  d.sendUpdate("Setting up dashboard account for login " + mtext::Quote(d.DashboardLogin) + ".");
  if (dry_run) return {};
  std::string file = mfilepath::JoinPath(d.StorageDirectory, config::DefaultDashboardAccountFileName());
  auto accounts = localaccounts::ReadAccounts(file);
  if (!accounts) {
    // Only a missing file may start an empty set. Any other read error ends the step, because
    // writing afterwards would replace accounts that could not be read.
    if (!merrors::Is(accounts.error(), merrors::ErrNotExist)) return merrors::Fail(accounts.error());
    accounts = localaccounts::Accounts();
  }
  if (auto s = accounts->GetOrAdd(d.DashboardLogin).SetPassword(d.DashboardPassword); !s) return s;
  if (auto s = accounts->Write(file); !s) return s;
  return d.permsNormal(file);
}

merrors::Status clean(Data& d, bool dry_run) {
  d.step++;
  d.sendUpdate("Performing final clean up procedures.");
  if (dry_run) return {};
  auto cfg = config::GetConfigAs(d.StorageDirectory, config::DefaultFileName(), false);
  if (!cfg) return merrors::Fail(cfg.error());
  auto storage = AbsPath(d.StorageDirectory);
  if (!storage) return merrors::Fail(storage.error());
  // The record goes into the runtime directory named by the finished configuration, which need not
  // lie under the storage directory.
  std::string file = mfilepath::Join({RuntimeDirOf(**cfg, *storage), "uninstall.json"});
  // Store cleaned absolute paths: the uninstaller may run from elsewhere,
  // and compares these when deciding what it may remove.
  Data u = d.ForUninstall();
  for (std::string* p : {&u.StorageDirectory, &u.CacheDirectory, &u.ExecutableDirectory}) {
    // An empty cache or executable directory means that none was chosen and has to stay empty.
    // Resolving it would yield the working directory, which the uninstaller would then take for an
    // installed one.
    if (p->empty() && p != &u.StorageDirectory) continue;
    if (auto a = AbsPath(*p); a) *p = *a;
  }
  if (auto s = WriteAtomic(file, u.ToJSON(), 0644); !s) return s;
  if (auto s = d.permsNormal(file); !s) return s;
  d.sendUpdate("Uninstallation information stored at: " + file);
  ::unlink((ConfigFile(d) + ".previous").c_str());
  return {};
}

// Judges readiness from the saved configuration alone. A recorded HTTP port is enough without
// Versa. With VersaEnabled there must also be a KeyPEM, or a CertPEM other than kPlainHTTPOkay, so
// port 8080 with both fields empty is not ready yet.
bool AgentReady(const config::Config& c) {
  if (c.LastUsedHTTPPort == 0) return false;
  if (!c.VersaEnabled) return true;
  return (!c.CertPEM.empty() && c.CertPEM != config::kPlainHTTPOkay) || !c.KeyPEM.empty();
}

// Reads the configuration afresh on every try, because the port is recorded there by another
// process. A failed read is just another miss. When the tries run out it returns without a
// message, as the installation has already been reported complete.
void WaitForAgent(Data& d) {
  for (int i = 0; i < kReadyTries; i++) {
    auto cfg = config::GetConfigAs(d.StorageDirectory, config::DefaultFileName(), false);
    if (cfg && AgentReady(**cfg)) {
      std::vector<std::string> urls = (*cfg)->DashboardURLs(0);
      // Two renderings are built side by side: URLs a and b become "a b" for plain output and
      // ["a","b"] for JSON. The overlaid fields are given as encoded JSON text, so the strings go
      // through JSONString. A list longer than its opening bracket already has an element and
      // needs a comma.
      std::string joined, list = "[";
      for (const auto& u : urls) {
        joined += (joined.empty() ? "" : " ") + u;
        list += (list.size() > 1 ? "," : "") + mtext::JSONString(u);
      }
      list += "]";
      if (d.jsonOutput) {
        d.sendUpdateJSONOverlaid({{"URLs", list}, {"Update", mtext::JSONString("Built-In Dashboard can be found at:")}},
                                 "");
      } else {
        d.sendUpdate("Built-In Dashboard can be found at: " + joined);
      }
      return;
    }
    d.host->sleep(1);
  }
}

merrors::Status installSequence(Data& d, bool dry_run) {
  d.step = 1;
  d.sendUpdate(dry_run ? "Beginning DRY RUN installation." : "Beginning installation.");
  d.step++;
  if (!d.UsageStatistics) {
    d.sendUpdate("Usage statistics are disabled.");
  } else if (dry_run) {
    d.sendUpdate("Usage statistics are enabled [dry run].");
  } else {
    d.sendUpdate("Usage statistics are enabled.");
    SendEvent(d, zdxcli::NewSpedraInstallerStatus("linux-x64", true, false, Environment(d), VersionText()));
  }
  (void)createServiceUninstallHelper(d, dry_run, true);  // reports its failures as warnings
  // The order matters. prepStorageDirectory sets up the configuration that the cache, pxmv2, versa
  // and tls steps then change, the executable is copied before createService runs, and clean comes
  // last so that it reads the final configuration.
  std::vector<std::pair<const char*, Step>> steps;
  if (!d.ExecutableDirectory.empty()) steps.emplace_back("installExecutable", installExecutable);
  steps.emplace_back("prepStorageDirectory", prepStorageDirectory);
  if (SeparateCache(d)) steps.emplace_back("prepCacheDirectory", prepCacheDirectory);
  if (d.PXMV2Enabled) steps.emplace_back("pxmv2", pxmv2);
  if (!d.VersaRegistrationToken.empty()) steps.emplace_back("versa", versaHelper);
  // The tls and dashboardAccount steps each need a pair of values and are left out unless both are
  // set.
  if (!d.TLSCertPEM.empty() && !d.TLSKeyPEM.empty()) steps.emplace_back("tls", tls);
  if (!d.DashboardLogin.empty() && !d.DashboardPassword.empty())
    steps.emplace_back("dashboardAccount", dashboardAccount);
  steps.emplace_back("createService", createService);
  steps.emplace_back("clean", clean);
  for (auto& [name, fn] : steps) {
    // The first failure ends the sequence. Steps already done are not rolled back.
    if (auto st = Wrap(name, fn(d, dry_run)); !st) return st;
  }
  if (d.UsageStatistics && !dry_run) {
    // Starts as an empty list and not as an unset one, because the arrow calls below need a vector
    // to be present.
    zdxcli::StringList types = std::vector<std::string>{};
    if (d.PXMV2Enabled) types->push_back("pxmv2");
    if (!d.VersaRegistrationToken.empty()) types->push_back("versa");
    SendEvent(d, zdxcli::NewSpedraInstallerCompletion("linux-x64", types, true, "", Environment(d), VersionText()));
  }
  d.step++;
  d.sendUpdate(dry_run ? "Installation DRY RUN complete." : "Installation complete.");
  // Comes after the completion message, so a slow agent delays only the dashboard address and
  // cannot fail the installation.
  if (d.serviceStarted) WaitForAgent(d);
  return {};
}

// --- Un-installation steps. ---

void RemoveTree(Data& d, bool dry_run, const std::string& raw, const char* what, const std::vector<std::string>& keep,
                bool keep_may_equal) {
  // Advanced before the early returns, so the step count is the same whichever way the function
  // ends.
  d.step++;
  auto dir = AbsPath(raw);
  if (!dir) {
    d.sendWarning(std::string("Cannot access ") + what + " dir: " + raw + " error: " + dir.error().Message());
    return;
  }
  d.sendUpdate(std::string("Removing ") + what + " directory and all its contents at: " + *dir);
  // Checked in a dry run as well, so a preview shows the same refusals as a real removal.
  if (auto st = CheckRemovable(*dir, keep, keep_may_equal); !st) {
    d.sendWarning(std::string("Not removing ") + what + " dir: " + *dir + " error: " + st.error().Message());
    return;
  }
  if (dry_run) {
    d.sendUpdate("NOTE: WOULD COMPLETELY REMOVE ALL CONTENTS OF " + *dir);
    return;
  }
  if (auto st = RemoveAll(*dir); !st) {
    d.sendWarning(std::string("Could not remove all of ") + what + " dir: " + *dir + " error: " + st.error().Message());
  }
}

merrors::Status uninstallSequence(Data& d, bool dry_run) {
  d.step = 1;
  d.sendUpdate(dry_run ? "Beginning DRY RUN un-installation." : "Beginning un-installation.");
  (void)createServiceUninstallHelper(d, dry_run, false);  // reports its failures as warnings
  // Resolved before anything is removed, since realpath can follow links only in paths that still
  // exist.
  std::string exe_dir = d.ExecutableDirectory.empty() ? "" : Canonical(d.ExecutableDirectory);
  // The cache may neither be nor contain the storage or executable directory; storage in
  // particular is kept unless its removal was requested.
  std::vector<std::string> keep_for_cache{Canonical(d.StorageDirectory)};
  if (!exe_dir.empty()) keep_for_cache.push_back(exe_dir);
  if (SeparateCache(d)) RemoveTree(d, dry_run, d.CacheDirectory, "cache", keep_for_cache, false);
  if (d.RemoveStorageDirectoryOnUninstall) {
    std::vector<std::string> keep;
    if (!exe_dir.empty()) keep.push_back(exe_dir);
    // The final true lets storage be the executable directory itself but not a parent of it: with
    // executables in /opt/s/bin, storage at /opt/s is left in place.
    RemoveTree(d, dry_run, d.StorageDirectory, "storage", keep, true);
  }
  if (!d.ExecutableDirectory.empty()) {
    d.step++;
    auto dir = AbsPath(d.ExecutableDirectory);
    // The one error this sequence returns; its other failures become warnings so that removal can
    // go on.
    if (!dir) return Wrap("installExecutable", merrors::Fail(dir.error()));
    d.sendUpdate("Removing " + kSlug + " from: " + *dir);
    if (!dry_run) {
      std::string file = mfilepath::Join({*dir, kSlug});
      // Only the program file goes. The directory stays, as it may hold other programs.
      if (::unlink(file.c_str()) != 0) {
        d.sendWarning("Failed to remove: " + file + " error: " + merrors::Error::Os("remove", file, errno).Message());
      }
    }
  }
  if (d.UsageStatistics && !dry_run) {
    SendEvent(d, zdxcli::NewSpedraInstallerStatus("linux-x64", true, true, Environment(d), VersionText()));
  }
  d.step++;
  d.sendUpdate(dry_run ? "Un-installation DRY RUN complete." : "Un-installation complete.");
  return {};
}

merrors::Status TwoPasses(const std::string& filename, std::istream& in, std::ostream& out, bool json_output,
                          bool dry_run, Host& host, bool installing) {
  std::string text;
  // An empty name or "-" reads the stream to its end. It can be read only once, so the text is
  // decoded a single time and both passes work from that one record.
  if (filename.empty() || filename == "-") {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    auto r = ReadFile(filename);
    if (!r) return merrors::Fail(r.error());
    text = std::move(*r);
  }
  auto decoded = DecodeData(text);
  if (!decoded) return merrors::Fail(decoded.error());
  Data d = std::move(*decoded);
  d.out = &out;
  d.jsonOutput = json_output;
  d.host = &host;
  d.step = 0;
  d.steps = 0;
  // Only a named file has a mode worth checking; data from the stream is exempt. S_IROTH is the
  // read bit for users outside the owner and group.
  if (installing && !d.DashboardPassword.empty() && filename != "-" && !filename.empty()) {
    struct stat st;
    if (::stat(filename.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
      d.steps = -1;  // outside the counting pass, so the warning shows
      d.sendWarning("The install data at " + filename +
                    " holds a dashboard password and is readable by every user; restrict its mode or remove it.");
      d.steps = 0;
    }
  }
  auto seq = installing ? installSequence : uninstallSequence;
  const char* failed = installing ? "installation failed" : "un-installation failed";
  // A copy takes the counting pass, so its counter and other changes do not leak into the real
  // run. That pass is a dry run whatever the caller asked for.
  Data counting = d;
  auto st = seq(counting, true);
  if (!st) {
    // steps is still 0 here, as in the counting pass, so it is set to -1 for the error to be
    // shown.
    d.steps = -1;
    d.sendError(st.error().Message());
    return merrors::Failf("{}", failed);
  }
  // The counting pass leaves the number of its last step in step, and that becomes the total:
  // ending at 9 means nine steps.
  d.steps = counting.step;
  d.outputStep = 0;
  st = seq(d, dry_run);
  if (!st) {
    d.sendError(st.error().Message());
    return merrors::Failf("{}", failed);
  }
  return {};
}

// The text of a signal, as strsignal gives it, without strsignal's shared
// buffer.
std::string SignalText(int sig) {
  // sigdescr_np returns null for a number it does not know, hence the fallback text. Signal 9
  // gives "Killed".
  const char* text = ::sigdescr_np(sig);
  return text != nullptr ? text : fmt::format("Unknown signal {}", sig);
}

}  // namespace

// Works on the text only: it neither checks that the path exists nor resolves links, which is left
// to Canonical. A relative path fails if the working directory was deleted or its name does not
// fit the buffer.
merrors::Result<std::string> AbsPath(std::string_view p) {
  if (mfilepath::IsAbs(p)) return mfilepath::Clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return merrors::Fail(merrors::Error::Os("getwd", "", errno));
  return mfilepath::JoinPath(buf, p);
}

// Returns the first regular file on PATH with an execute bit set, or an empty string if there is
// none. A name with a slash comes back unchanged, without a check that it exists.
std::string LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view p = path == nullptr ? "" : path;
  size_t start = 0;
  // The comparison includes the end so that an empty last entry is visited: "/bin:" has one at
  // index 5, equal to its size. Empty entries mean the current directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string_view::npos) end = p.size();
    std::string dir(p.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
    start = end + 1;
  }
  return "";
}

// Runs argv[0] as an exact path, without a PATH search, so argv must not be empty. Standard output
// and standard error land in one string in the order they were written to the pipe.
ExecResult RunTool(const std::vector<std::string>& argv) {
  ExecResult res;
  int fds[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2, which do not carry the flag. A
  // stray write end in some child would hold back the end of file that the read loop waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.status = merrors::Fail(merrors::Error::Os("pipe", "", errno));
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A tool that asks for input gets end of file instead of hanging.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals. An empty mask and default handling for the full
  // set keep this process's own signal setup from affecting the tool.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    ::close(fds[0]);
    res.status = merrors::Fail(merrors::Error::Os("fork/exec", argv[0], rc));
    return res;
  }
  char buf[4096];
  // Ends when the write ends are all closed, which is why the parent closed its own above. The
  // pipe is drained before waitpid, because a child with much output would block on a full pipe
  // and never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.status = merrors::Failf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.status = merrors::Failf("signal: {}", SignalText(WTERMSIG(status)));
  }
  return res;
}

Host Host::System(std::string argv0) {
  Host h;
  h.look_path = [](std::string_view n) { return LookPath(n); };
  h.run = RunTool;
  h.argv0 = std::move(argv0);
  h.sleep = [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); };
  h.register_versa = [](const std::string& dir, const std::string& token) {
    // Up to 120 attempts five seconds apart, roughly ten minutes. With the flags off, logging goes
    // to the file only and nothing is written to std::cout.
    return RegisterVersa(dir, token, 120, 5, false, false, false, false, std::cout);
  };
  h.send_event = [](const zdxcli::Payload& p, std::string_view env, std::string_view version) {
    // The agent's own switch is honoured here too, so that no test or
    // opted-out machine reaches the analytics service.
    if (zdxcli::IsEnvZDXDisable()) return;
    auto ip = mnet::OurIPToReachURL(zdxcli::BaseURL(), mtime::Duration(60'000'000'000));
    (void)zdxcli::SendAgentEvent(p, env, "unknown_org_id", version, ip ? *ip : "");  // analytics are best effort
  };
  return h;
}

merrors::Status Install(const std::string& filename, std::istream& in, std::ostream& out, bool json_output,
                        bool dry_run, Host& host) {
  return TwoPasses(filename, in, out, json_output, dry_run, host, true);
}

merrors::Status Uninstall(const std::string& filename, std::istream& in, std::ostream& out, bool json_output,
                          bool dry_run, Host& host) {
  return TwoPasses(filename, in, out, json_output, dry_run, host, false);
}

// Tests the effective user id, which governs file access, and not the real one.
bool AmAdmin() { return ::geteuid() == 0; }

// Rounds down so that free space is not overstated, with one decimal below 10: 1536 gives "1.5K"
// and 10737418240 gives "10G". The bound on u keeps the index within kUnits.
std::string HumanSize(uint64_t bytes) {
  static const char* kUnits = "BKMGTPEZY";
  if (bytes < 1024) return std::to_string(bytes) + "B";
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 8) {
    v /= 1024;
    u++;
  }
  char buf[32];
  if (v < 10) {
    std::snprintf(buf, sizeof buf, "%.1f%c", std::floor(v * 10) / 10, kUnits[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f%c", std::floor(v), kUnits[u]);
  }
  std::string s = buf;
  // Drops a zero decimal, so 2048 becomes "2.0K" and then "2K".
  if (s.size() > 3 && s.compare(s.size() - 3, 2, ".0") == 0) s.erase(s.size() - 3, 2);
  return s;
}

merrors::Status CheckRemovable(const std::string& dir, const std::vector<std::string>& keep, bool keep_may_equal) {
  std::string c = Canonical(dir);
  if (c == "/") return merrors::Failf("refusing to remove the root directory");
  const char* home = std::getenv("HOME");
  // With HOME unset or empty there is nothing to compare, and the test is skipped.
  if (home != nullptr && *home != '\0' && Canonical(home) == c) {
    return merrors::Failf("refusing to remove the home directory {}", c);
  }
  for (const auto& k : keep) {
    std::string kc = Canonical(k);
    if (kc == c && !keep_may_equal) return merrors::Failf("refusing to remove {}, which is also {}", c, kc);
    // The slash test limits the prefix match to whole path components: /opt/s is a parent of
    // /opt/s/bin but not of /opt/sx.
    if (kc.size() > c.size() && kc.compare(0, c.size(), c) == 0 && kc[c.size()] == '/') {
      return merrors::Failf("refusing to remove {}, a parent of {}", c, kc);
    }
  }
  return {};
}

// Copies the executable in args[0] to a temporary file, runs the copy through pkexec or sudo with
// the remaining arguments, and waits for it. args[1] must be the verb. child_status receives a
// nonzero exit code, or -1 after a signal; it stays 0 when the child could not be started, so the
// returned status has to be checked too.
merrors::Status RerunAsAdmin(const std::vector<std::string>& args, Host& host, int* child_status) {
  *child_status = 0;
  if (args.size() < 2) return merrors::Failf("re-run needs the executable and a command");
  auto bytes = ReadFile(args[0]);
  if (!bytes) return merrors::Fail(bytes.error());
  std::string tmpdir = std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string templ = tmpdir + "/" + kSlug + "-XXXXXX";
  // mkstemp fills in the X characters in place, so it needs a writable, zero-terminated buffer.
  // The file it creates has no execute bit, hence the chmod further down.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", templ, errno));
  std::string copy = name.data();
  // A short write counts as failure, because a truncated executable must not be run.
  bool ok = ::write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(copy.c_str());
    return merrors::Fail(merrors::Error::Os("write", copy, e));
  }
  ::chmod(copy.c_str(), 0755);
  const char* display = std::getenv("DISPLAY");
  // pkexec can ask for authorization in a desktop dialog, while sudo asks on the terminal; a set
  // DISPLAY decides between them.
  std::string tool = (display != nullptr && *display != '\0') ? "pkexec" : "sudo";
  std::string tool_path = host.look_path(tool);
  if (tool_path.empty()) tool_path = "/usr/bin/" + tool;
  // The child names the original executable in the service, never this
  // user-writable copy, which goes away once the child has ended.
  std::vector<std::string> argv{tool_path, copy};
  // The size check above guarantees a verb at index 2, so inserting at 3 is valid. For args
  // /opt/x, install, -n the child sees install, --installer-path, /opt/x, -n.
  argv.insert(argv.end(), args.begin() + 1, args.end());
  // After the verb, where the command's own options are read; the parser
  // takes a value option and its value as two arguments.
  argv.insert(argv.begin() + 3, {"--installer-path", args[0]});
  std::vector<char*> cargv;
  // The pointers are taken after the last insertion, since growing argv may move its strings.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, tool_path.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ::unlink(copy.c_str());
    return merrors::Fail(merrors::Error::Os("fork/exec", tool_path, rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(copy.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    *child_status = WEXITSTATUS(status);
    return merrors::Failf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    *child_status = -1;
    return merrors::Failf("signal: {}", SignalText(WTERMSIG(status)));
  }
  return {};
}

merrors::Status EnablePXMV2(const std::string& persist_dir) {
  auto saved = config::UpdateFile(persist_dir, config::DefaultFileName(), [](config::Config& c) {
    c.PXMV2Enabled = true;
    // An agent that already has an id keeps it. Otherwise one is made from the host name: "box"
    // gives the id "box_id" and the name "box".
    if (c.AgentID.empty()) {
      char host[256] = {0};
      // One byte is held back so the zeroed buffer stays terminated even if a long name is cut
      // off. A failed call or an empty name falls back to "pxmv2".
      std::string name = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "pxmv2";
      c.AgentID = name + "_id";
      c.AgentName = name;
      c.OrgID = "unknown_org_id";
    }
    return merrors::Status();
  });
  if (!saved) return merrors::Fail(saved.error());
  return {};
}

}  // namespace spedra::clinstaller
