/*
 * Builds, loads, normalises and saves the agent's settings record. Loading starts from a copy of
 * the shared defaults, lays the decoded file over it or, when there is no file, takes the service
 * environment from the process environment, then settles the three working directories and finally
 * repairs out-of-range values. Saving encodes the record and hands the bytes to an atomic file
 * replacement. Defaults come from the field table and stay in one immutable record, which
 * normalisation reads back through member pointers. Loading never writes the file, so repaired
 * values stay in memory until a caller saves.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "internal/config/codec.h"
#include "internal/config/endpoints.h"
#include "internal/config/fields.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mfs/read_file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"
#include "product.h"

namespace spedra::config {

namespace {

using mtime::Duration;
using mtime::Minute;

// The member pointer picks the same field in the default record, so the helpers below need no
// default value passed in. The reference stays valid because that record is never destroyed.
template <typename T>
const T& Default(T Config::*m) {
  return DefaultConfig().*m;
}

// 2 * v without overflow.
int64_t DoubleSaturating(int64_t v) {
  // The bounds are checked before multiplying because signed overflow is undefined. INT64_MAX / 2
  // itself still doubles, to INT64_MAX - 1, and one more saturates.
  if (v > INT64_MAX / 2) return INT64_MAX;
  if (v < INT64_MIN / 2) return INT64_MIN;
  return v * 2;
}

// Zero and negative values both count as unset here, in contrast to NonZeroOrDefault, which keeps
// negatives.
void PositiveOrDefault(Config& c, Duration Config::*m) {
  if ((c.*m).Nanoseconds() <= 0) c.*m = Default(m);
}
void PositiveOrDefault(Config& c, int64_t Config::*m) {
  if (c.*m <= 0) c.*m = Default(m);
}
// Replaces only the type's zero value. A negative number survives, so use this for fields where a
// negative setting must reach the consumer unchanged.
template <typename T>
void NonZeroOrDefault(Config& c, T Config::*m) {
  if (c.*m == T{}) c.*m = Default(m);
}
// Zero or negative gives the default, while a small positive value is raised: 0s becomes the
// default, 10s becomes one minute. The floor is applied last, so it also holds for the default.
void AtLeastOneMinute(Config& c, Duration Config::*m) {
  PositiveOrDefault(c, m);
  if (c.*m < Minute) c.*m = Minute;
}
// Accepts 1 to 99; 0, 100 and negatives give the default rather than the nearest bound.
void PercentOrDefault(Config& c, int64_t Config::*m) {
  if (c.*m < 1 || c.*m > 99) c.*m = Default(m);
}

void TrimTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

// The directory of the running executable, resolved; empty when unknown.
std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink adds no terminator and cuts long targets silently, so one byte is held back for the
  // NUL written below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  char resolved[PATH_MAX];
  // If the path cannot be resolved, for example because the running binary was deleted, the raw
  // link text is used instead.
  std::string exe = ::realpath(buf, resolved) != nullptr ? resolved : buf;
  return mfs::DirOf(exe);
}

std::string SlugFile(std::string_view suffix) { return std::string(ProductSlug) + std::string(suffix); }

// Go's os.Stat error text: "stat <path>: <errno text>".
merrors::Error StatError(std::string_view path, int err) {
  // The errno travels as the cause, so callers can still test it after the text has been
  // formatted.
  return merrors::Error::WithCause(fmt::format("stat {}: {}", path, merrors::ErrnoText(err)),
                                   merrors::Error::Errno(err));
}

}  // namespace

const std::string& DefaultFileName() {
  // Built once, on first use, and deliberately never freed, so the returned reference stays usable
  // even during static destruction.
  static const auto* name = new std::string(SlugFile(".cfg"));
  return *name;
}

const std::string& DefaultDashboardAccountFileName() {
  static const auto* name = new std::string(SlugFile("-dashboard.json"));
  return *name;
}

// Fills the record straight from the field table. It must not go through Config(), which copies
// DefaultConfig(): that record is built with this constructor, and the two would otherwise
// recurse.
Config::Config(DefaultTag) {
  for (const auto& d : Fields()) d.Set(*this, d.default_value);
}

Config::Config() : Config(DefaultConfig()) {}

const Config& DefaultConfig() {
  static const auto* config = new Config(Config::DefaultTag{});
  return *config;
}

// Touches neither the environment variable nor the directories, unlike loading. With its path
// empty, Save() on the result fails until PretendPath gives it one.
ConfigPtr NewConfig() {
  auto c = std::make_shared<Config>(DefaultConfig());
  c->is_new_ = true;
  c->persist_path_.clear();
  c->path_.clear();
  c->Normalize();
  return c;
}

// Table fields are copied through their descriptors, but the loading state is copied by hand
// below; a further private member needs its own line here.
ConfigPtr Config::Clone() const {
  auto c = std::make_shared<Config>();
  for (const auto& d : Fields()) d.Copy(*this, *c);
  c->persist_path_ = persist_path_;
  c->path_ = path_;
  c->is_new_ = is_new_;
  return c;
}

void Config::PretendPath(std::string_view pth) {
  path_ = std::string(pth);
  persist_path_ = mfilepath::Dir(pth);
}

std::string Config::JoinPath(std::string_view p) const { return mfilepath::JoinPath(persist_path_, p); }

// Plain joins, like the directory set-up: an absolute directory lies below
// the persist directory too.
std::string BinaryPath(const Config& c) { return mfilepath::Join({c.PersistPath(), c.BinaryDir}); }
std::string LogPath(const Config& c) { return mfilepath::Join({c.PersistPath(), c.LogDir}); }
std::string RuntimePath(const Config& c) { return mfilepath::Join({c.PersistPath(), c.RuntimeDir}); }

// Names are matched exactly, including case. An unknown name fails before any field is assigned,
// so the record is then unchanged.
merrors::Status Config::UpdateEnvironment() {
  // The process sets its environment before it starts threads, so this
  // read cannot race with a change.
  const char* raw = std::getenv(std::string(kEnvironmentVariable).c_str());  // NOLINT(concurrency-mt-unsafe)
  std::string value = raw != nullptr ? raw : "";
  const ServiceEndpoints* endpoints = nullptr;
  if (value.empty() || value == "production") {
    endpoints = &kProductionEndpoints;
    value = "production";
  } else if (value == "staging") {
    endpoints = &kStagingEndpoints;
  } else if (value == "development") {
    endpoints = &kDevelopmentEndpoints;
  } else if (value == "unittest") {
    // Succeeds without touching the record, so the type and URLs already in it stay.
    return {};
  } else {
    return merrors::Failf("unknown environment type: {}", mtext::Quote(value));
  }
  EnvironmentType = value;
  ZOQServiceURL = std::string(endpoints->zoq_service_url);
  VersaURL = std::string(endpoints->versa_url);
  CoreURL = std::string(endpoints->core_url);
  return {};
}

// Bad values are replaced silently; nothing here reports an error. The order matters within the
// cache steps: each eviction target is compared with its minimum, so the minimum must be repaired
// first.
void Config::Normalize() {
  // 1
  if (EnvironmentType != "staging" && EnvironmentType != "production" && EnvironmentType != "development") {
    // Only the name is corrected; the service URLs are not switched to match it.
    EnvironmentType = "production";
  }
  // 2
  if (!VersaEnabled && CertPEM.empty() && (LegacyEnabled || PXMV2Enabled)) {
    CertPEM = std::string(kPlainHTTPOkay);
  }
  // 3
  AtLeastOneMinute(*this, &Config::MetricReportInterval);
  AtLeastOneMinute(*this, &Config::ConfigQueryInterval);
  AtLeastOneMinute(*this, &Config::MetricsUpdateInterval);
  AtLeastOneMinute(*this, &Config::InfoUpdateInterval);
  // 4
  if (MaintenanceDuration < Minute) MaintenanceDuration = mtime::Hour;
  // 5
  PositiveOrDefault(*this, &Config::LogUploadEventsBuffer);
  // 6
  if (InstallDir.empty()) InstallDir = ExecutableDir();
  // 7
  BinaryDir = mfilepath::Clean(BinaryDir);
  LogDir = mfilepath::Clean(LogDir);
  RuntimeDir = mfilepath::Clean(RuntimeDir);
  // An empty CacheDir is left empty instead of being passed to Clean.
  if (!CacheDir.empty()) CacheDir = mfilepath::Clean(CacheDir);
  // 8
  if (CacheDirSplit < 1 || CacheDirSplit > 31) CacheDirSplit = Default(&Config::CacheDirSplit);
  // 9
  AtLeastOneMinute(*this, &Config::CacheMonitorInterval);
  // 10
  if (CacheMinFreeBytes < 1) CacheMinFreeBytes = Default(&Config::CacheMinFreeBytes);
  // 11
  PercentOrDefault(*this, &Config::CacheMinFreePercent);
  // 12
  if (CacheEvictUntilFreeBytes < 1) {
    CacheEvictUntilFreeBytes = Default(&Config::CacheEvictUntilFreeBytes);
  }
  // Eviction must not stop below the level that starts it. With a minimum of 10 GiB and a target
  // of 5 GiB, the target becomes 20 GiB; a target equal to the minimum is kept.
  if (CacheEvictUntilFreeBytes < CacheMinFreeBytes) {
    CacheEvictUntilFreeBytes = DoubleSaturating(CacheMinFreeBytes);
  }
  // 13
  PercentOrDefault(*this, &Config::CacheEvictUntilFreePercent);
  if (CacheEvictUntilFreePercent < CacheMinFreePercent) {
    CacheEvictUntilFreePercent = DoubleSaturating(CacheMinFreePercent);
  }
  // 14-17
  NonZeroOrDefault(*this, &Config::CacheMaxUsedBytes);
  // Only 0 and values above 99 are replaced, so a negative percentage passes through, unlike in
  // steps 11 and 13. The same holds for CacheEvictUntilUsedPercent below.
  if (CacheMaxUsedPercent == 0 || CacheMaxUsedPercent > 99) {
    CacheMaxUsedPercent = Default(&Config::CacheMaxUsedPercent);
  }
  NonZeroOrDefault(*this, &Config::CacheEvictUntilUsedBytes);
  if (CacheEvictUntilUsedPercent == 0 || CacheEvictUntilUsedPercent > 99) {
    CacheEvictUntilUsedPercent = Default(&Config::CacheEvictUntilUsedPercent);
  }
  // 18
  NonZeroOrDefault(*this, &Config::CacheMaxPending);
  // 19
  PositiveOrDefault(*this, &Config::PrefetchMaxPending);
  PositiveOrDefault(*this, &Config::PrefetchConcurrency);
  // 20
  PositiveOrDefault(*this, &Config::DefaultHTTPTimeout);
  PositiveOrDefault(*this, &Config::DefaultHTTPKeepAlive);
  PositiveOrDefault(*this, &Config::DefaultHTTPAttempts);
  PositiveOrDefault(*this, &Config::DefaultHTTPDelay);
  PositiveOrDefault(*this, &Config::DefaultHTTPChunkSize);
  // 21
  if (ZOQServiceURL.empty()) ZOQServiceURL = Default(&Config::ZOQServiceURL);
  // Trimming follows the default, so the default URL is trimmed too. All trailing slashes go, not
  // just one.
  TrimTrailingSlashes(ZOQServiceURL);
  PositiveOrDefault(*this, &Config::ZOQServiceTimeout);
  PositiveOrDefault(*this, &Config::ZOQServiceKeepAlive);
  PositiveOrDefault(*this, &Config::ZOQServiceAttempts);
  PositiveOrDefault(*this, &Config::ZOQServiceDelay);
  PositiveOrDefault(*this, &Config::ZOQServiceChunkSize);
  // 22
  if (VersaURL.empty()) VersaURL = Default(&Config::VersaURL);
  TrimTrailingSlashes(VersaURL);
  PositiveOrDefault(*this, &Config::VersaTimeout);
  PositiveOrDefault(*this, &Config::VersaKeepAlive);
  PositiveOrDefault(*this, &Config::VersaAttempts);
  PositiveOrDefault(*this, &Config::VersaDelay);
  PositiveOrDefault(*this, &Config::VersaChunkSize);
  // 23
  if (CoreURL.empty()) CoreURL = Default(&Config::CoreURL);
  TrimTrailingSlashes(CoreURL);
  // 24
  NonZeroOrDefault(*this, &Config::ProtobufPerStreamBuffer);
  NonZeroOrDefault(*this, &Config::ProtobufForwardPutsQueue);
  NonZeroOrDefault(*this, &Config::ProtobufForwardPutsConcurrency);
  NonZeroOrDefault(*this, &Config::ProtobufForwardPutsErrorRateLimit);
  NonZeroOrDefault(*this, &Config::ProtobufForwardPutsErrorRateInterval);
  NonZeroOrDefault(*this, &Config::ProtobufForwardPutsErrorRatePunishment);
  NonZeroOrDefault(*this, &Config::ProtobufRetrieveItemsConcurrency);
  NonZeroOrDefault(*this, &Config::ProtobufRetrieveItemsInterval);
}

// Decides which directory a setting really means. A known file found under the current setting
// proves it is in use and keeps it; otherwise "." or empty gives way to the default. So BinaryDir
// "." stays "." if the binary already lies in the persist directory, and becomes "bin" if not.
merrors::Result<std::string> Config::CheckAndCreateDirectory(bool dry_run, std::string_view dir,
                                                             std::string_view default_dir,
                                                             const std::vector<std::string>& known) const {
  for (const auto& file : known) {
    std::string p = mfilepath::Join({persist_path_, dir, file});
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return std::string(dir);
    // Only a missing file moves on to the next name. Any other failure, such as a denied search
    // permission, ends the load, since it leaves open whether the file exists.
    if (errno != ENOENT) return merrors::Fail(StatError(p, errno));
  }
  std::string chosen = (dir == "." || dir.empty()) ? std::string(default_dir) : std::string(dir);
  // A dry run still returns the chosen name, so the record comes out the same as in a real run.
  if (!dry_run) {
    std::string p = mfilepath::Join({persist_path_, chosen});
    if (auto st = mfs::MkdirAll(p, 0755); !st) return merrors::Fail(st.error());
  }
  return chosen;
}

merrors::Status Config::SetupFilesystem(bool dry_run) {
  struct Layout {
    std::string Config::*field;
    std::string_view default_dir;
    std::vector<std::string> known;
  };
  // The listed names are the files whose presence pins each directory. An empty suffix gives the
  // bare product slug.
  const Layout layouts[] = {
      {&Config::BinaryDir, "bin", {SlugFile(""), SlugFile("-next"), SlugFile("-previous")}},
      {&Config::LogDir, "log", {SlugFile(".run.log"), SlugFile(".log")}},
      {&Config::RuntimeDir, "runtime", {SlugFile(".pid"), SlugFile("-wrun.pid"), SlugFile(".metrics")}},
  };
  for (const auto& l : layouts) {
    auto dir = CheckAndCreateDirectory(dry_run, this->*l.field, l.default_dir, l.known);
    if (!dir) return merrors::Fail(dir.error());
    // Stored back so that BinaryPath, LogPath and RuntimePath follow the choice. If a later layout
    // fails, earlier fields are already changed; the loader then drops the record.
    this->*l.field = *dir;
  }
  return {};
}

merrors::Result<ConfigPtr> GetConfigAs(std::string_view persist_dir, std::string_view file_name, bool dry_run) {
  // Starting from the defaults means that a key absent from the file keeps its built-in value.
  auto c = std::make_shared<Config>(DefaultConfig());
  c->persist_path_ = std::string(persist_dir);
  c->path_ = mfilepath::Join({persist_dir, file_name});
  const std::string& path = c->path_;

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (err != ENOENT) {
      return merrors::Failf("open error for {}: {}", mtext::Quote(path),
                            merrors::Error::Os("open", path, err).Message());
    }
    struct stat st {};
    // ENOENT from open can mean a missing file or a missing directory. Only the first makes a new
    // configuration; a missing persist directory is an error and is not created here.
    if (::stat(c->persist_path_.c_str(), &st) != 0 && errno == ENOENT) {
      merrors::Error cause = StatError(c->persist_path_, ENOENT);
      return merrors::Fail(merrors::Error::WithCause(
          fmt::format("persist directory does not exist for {}: {}", mtext::Quote(path), cause.Message()), cause));
    }
    c->is_new_ = true;
    // The environment variable counts only for a new configuration; an existing file keeps the
    // type and URLs it holds.
    if (auto st2 = c->UpdateEnvironment(); !st2) return merrors::Fail(st2.error());
  } else {
    auto text = mfs::ReadAll(fd, path);
    ::close(fd);  // read-only: a close error changes nothing
    if (!text) {
      return merrors::Failf("json Decode error for {}: {}", mtext::Quote(path), text.error().Message());
    }
    // The outcome value is not examined: an empty file loads as plain defaults, with IsNew() still
    // false.
    auto decoded = DecodeConfigJSON(*text, *c);
    if (!decoded) {
      return merrors::Failf("json Decode error for {}: {}", mtext::Quote(path), decoded.error().Message());
    }
  }
  if (auto st = c->SetupFilesystem(dry_run); !st) return merrors::Fail(st.error());
  c->Normalize();
  return c;
}

merrors::Result<ConfigPtr> GetConfig(std::string_view persist_dir) {
  return GetConfigAs(persist_dir, DefaultFileName(), false);
}

std::string Config::FileBytes() const { return EncodeConfigJSON(*this) + "\n"; }

merrors::Status Config::SaveAs(std::string_view pth_view) const {
  // Reached through Save() when the record has no path, as after NewConfig.
  if (pth_view.empty()) return merrors::Failf("refusing to save to empty location");
  const std::string pth(pth_view);
  const std::string dir = mfs::DirOf(pth);
  if (auto st = mfs::MkdirAll(dir, 0755); !st) return merrors::Fail(st.error());

  // Owner-only mode, since the record can hold DashboardPassword and KeyPEM.
  auto file = mfs::AtomicFile::Create(pth, 0600);
  if (!file) {
    const merrors::Error& cause = file.error().error;
    // EACCES ("permission denied") alone: EPERM, though also tagged
    // merrors::ErrPermission, reads "operation not permitted" and has
    // always taken the general text below.
    if (cause.ErrnoValue() == EACCES) {
      return merrors::Fail(merrors::Error::WithCause(
          fmt::format("Permission denied while trying to create a temporary file in directory "
                      "{}; which would eventually be moved to {}: {}",
                      mtext::Quote(dir), mtext::Quote(pth), cause.Message()),
          cause));
    }
    return merrors::Fail(merrors::Error::WithCause(
        fmt::format("CreateTemp for {} failed with *fs.PathError: {}", mtext::Quote(pth), cause.Message()), cause));
  }
  // A failed write or close removes the temporary file (AtomicFile does).
  if (auto w = file->Write(EncodeConfigJSON(*this)); !w) return merrors::Fail(w.error().error);
  // The encoder already ends with one newline; this second one makes the file equal to
  // FileBytes().
  if (auto w = file->Write("\n"); !w) {
    return merrors::Failf("Write {} error: {}", mtext::Quote(pth), w.error().error.Message());
  }
  auto committed = file->Commit(mfs::KeepPrevious::kYes);
  if (!committed) {
    const mfs::SaveError& e = committed.error();
    // Write and close failures inside the commit share the "Close" wording; errors from its other
    // steps are passed on with their own text.
    if (e.step == mfs::Step::kWrite || e.step == mfs::Step::kClose) {
      return merrors::Failf("Close {} error: {}", mtext::Quote(pth), e.error.Message());
    }
    return merrors::Fail(e.error);
  }
  return {};
}

}  // namespace spedra::config
