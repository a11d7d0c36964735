// Data: the installation record, its JSON form and the progress output.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/clinstaller/clinstaller.h"
#include "pkg/mtext/json_string.h"

namespace spedra::clinstaller {

namespace {

// One table drives encoding and decoding, in file order.
struct Field {
  // Written to the JSON exactly as it stands; on decoding it is compared without regard to case.
  const char* name;
  // Each entry sets either str or flag and leaves the other null. ToJSON and DecodeData test str
  // and otherwise dereference flag, so an entry with neither would crash.
  std::string Data::*str = nullptr;
  bool Data::*flag = nullptr;
};

// One use yields two entries: SPEDRA_STR(AsUser) gives "AsUser" and "AsUserDoc". The key is made
// from the member's own name, so the two cannot drift apart.
#define SPEDRA_STR(f) \
  Field{#f, &Data::f, nullptr}, Field { #f "Doc", &Data::f##Doc, nullptr }
// The Doc companion of a boolean is still a string entry.
#define SPEDRA_BOOL(f) \
  Field{#f, nullptr, &Data::f}, Field { #f "Doc", &Data::f##Doc, nullptr }

// Built on the first call and shared afterwards. A Data member without an entry here is neither
// written by ToJSON nor read by DecodeData.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      Field{"Doc", &Data::Doc, nullptr},
      SPEDRA_BOOL(UsageStatistics),
      SPEDRA_BOOL(OverwriteExistingConfiguration),
      SPEDRA_STR(AsUser),
      SPEDRA_BOOL(Debug),
      SPEDRA_BOOL(AutomaticUpdates),
      SPEDRA_BOOL(PXMV2Enabled),
      SPEDRA_STR(VersaRegistrationToken),
      SPEDRA_STR(ExecutableDirectory),
      SPEDRA_STR(StorageDirectory),
      SPEDRA_STR(CacheDirectory),
      SPEDRA_STR(DashboardLogin),
      SPEDRA_STR(DashboardPassword),
      SPEDRA_STR(TLSCertPEM),
      SPEDRA_STR(TLSKeyPEM),
      SPEDRA_STR(TLSHost),
      SPEDRA_BOOL(RemoveStorageDirectoryOnUninstall),
  };
  return fields;
}

#undef SPEDRA_STR
#undef SPEDRA_BOOL

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values other than EOF, so bytes of 0x80 and above must
    // pass through unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Yields the uid and the primary gid. getpwnam_r returns its error code instead of setting errno,
// and reports an unknown name as success with a null result, hence two separate checks.
merrors::Result<std::pair<uid_t, gid_t>> LookupUser(const std::string& name) {
  struct passwd pw;
  struct passwd* res = nullptr;
  // The strings in pw point into this buffer, so it must outlive their use; only the numeric ids
  // leave the function.
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0)
    return merrors::Fail(merrors::Error::WithCause("user: lookup username " + name, merrors::Error::Errno(rc)));
  if (res == nullptr) return merrors::Failf("user: unknown user {}", name);
  return std::make_pair(pw.pw_uid, pw.pw_gid);
}

merrors::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return merrors::Fail(merrors::Error::Os("chmod", path, errno));
  return {};
}

}  // namespace

std::string Data::ToJSON() const {
  std::string text = "{\n";
  const auto& fields = Fields();
  for (size_t i = 0; i < fields.size(); i++) {
    const Field& f = fields[i];
    text += "    ";
    mtext::AppendJSONString(text, f.name);
    text += ": ";
    if (f.str != nullptr) {
      mtext::AppendJSONString(text, this->*f.str);
    } else {
      text += (this->*f.flag) ? "true" : "false";
    }
    // JSON allows no trailing comma, so the last field gets only the newline.
    text += i + 1 < fields.size() ? ",\n" : "\n";
  }
  text += "}\n";
  return text;
}

// Starts from a plain Data, not from DefaultData, so fields absent from the text keep the member
// initial values. Unknown keys are ignored. Keys that differ only in case, such as "debug" and
// "Debug", set the same field, and the later one in the text wins because ordered_json keeps the
// input order.
merrors::Result<Data> DecodeData(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("invalid install data: {}", e.what());
  }
  // Valid JSON such as 3 or [] parses without an exception and has to be turned away here.
  if (!j.is_object()) return merrors::Failf("invalid install data: not a JSON object");
  Data d;
  for (const auto& [key, value] : j.items()) {
    for (const Field& f : Fields()) {
      if (!EqualFold(key, f.name)) continue;
      // A null counts as absent: the field keeps its value, whatever its type.
      if (value.is_null()) break;
      if (f.str != nullptr) {
        // get throws on a type mismatch, and this loop is outside the try block, so the type is
        // tested first.
        if (!value.is_string())
          return merrors::Failf("json: cannot unmarshal {} into field {} of type string", value.type_name(), f.name);
        d.*f.str = value.get<std::string>();
      } else {
        // No coercion: 1 or "true" is an error for a boolean field.
        if (!value.is_boolean())
          return merrors::Failf("json: cannot unmarshal {} into field {} of type bool", value.type_name(), f.name);
        d.*f.flag = value.get<bool>();
      }
      break;
    }
  }
  return d;
}

merrors::Status Data::WriteTo(const std::string& filename) const {
  // O_EXCL makes the existence test and the creation one atomic step, so an existing file is never
  // overwritten.
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return merrors::Failf("already exists: {}", filename);
    return merrors::Fail(merrors::Error::Os("open", filename, errno));
  }
  std::string text = ToJSON();
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close, which may change errno. A failed write takes precedence over a failed
  // close in what is reported.
  int e = errno;
  if (::close(fd) != 0 && ok) return merrors::Fail(merrors::Error::Os("close", filename, errno));
  if (!ok) return merrors::Fail(merrors::Error::Os("write", filename, e));
  return {};
}

Data DefaultData() {
  Data d;
  d.Doc =
      "This file is JSON. JSON has no comments, so they are faked by the Doc fields. It defines the parameters of an "
      "installation by the built-in installation routines.";
  d.UsageStatistics = true;
  d.UsageStatisticsDoc = "Send usage statistics to the maker.";
  d.OverwriteExistingConfigurationDoc =
      "Overwrite an existing configuration. When false, only missing files are installed and executables upgraded; "
      "the configuration file is left alone.";
  d.AsUserDoc = "The operating-system account the agent runs as; empty means root.";
  d.DebugDoc = "Start the installed agent in debug mode.";
  d.AutomaticUpdates = true;
  d.AutomaticUpdatesDoc = "The agent updates itself when new versions are released.";
  d.PXMV2EnabledDoc =
      "Enable caching for the editor's asset-import protocol version 2 (pxmv2), used by newer editor versions.";
  d.VersaRegistrationTokenDoc =
      "A non-empty token enables caching for the Versa service. The maker's dashboard gives the token to "
      "subscribers that use Versa with a project.";
  d.ExecutableDirectoryDoc = "Where the executable is installed; empty skips installing it.";
  d.StorageDirectoryDoc =
      "Where the configuration, logs, persisted metrics and other small bookkeeping files are kept. Empty means the "
      "working directory.";
  d.CacheDirectoryDoc = "Where the cached items and the tracking database are kept; empty means the storage directory.";
  d.DashboardLoginDoc = "The primary login of the built-in dashboard; empty sets up no account.";
  d.DashboardPasswordDoc =
      "The password of that login, in plain text here for convenience. Setting it after installation with the "
      "dashboard password command is safer.";
  d.TLSCertPEMDoc =
      "Path of the TLS certificate PEM file, or \"self-signed\" (with TLSKeyPEM \"self-signed\") to "
      "have the installer generate one.";
  d.TLSKeyPEMDoc = "Path of the TLS private key PEM file, or \"self-signed\".";
  d.TLSHostDoc =
      "The host name that the service advertises, which should match the certificate. A blank value means "
      "automatic detection where needed.";
  d.RemoveStorageDirectoryOnUninstallDoc = "Remove everything in the storage directory at un-installation.";
  return d;
}

// Returns a copy and leaves this object untouched. The password is blanked and the token cut down
// to its environment word: "staging-abc" becomes "staging", while "abc" becomes empty.
Data Data::ForUninstall() const {
  Data d = *this;
  d.DashboardPassword.clear();
  std::string env;
  for (const char* word : {"development", "staging"}) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (VersaRegistrationToken.rfind(word, 0) == 0) env = word;
  }
  d.VersaRegistrationToken = env;
  return d;
}

// Overlay values must already be encoded JSON, since they are inserted verbatim; only the keys are
// escaped here. Text output ignores the overlay. With steps at 0 or no stream, nothing is sent.
void Data::sendUpdateJSONOverlaid(const std::map<std::string, std::string>& overlay, const std::string& msg) {
  if (steps == 0 || out == nullptr) return;
  if (jsonOutput) {
    std::map<std::string, std::string> obj{
        {"Update", mtext::JSONString(msg)}, {"Step", std::to_string(step)}, {"Steps", std::to_string(steps)}};
    // An overlay entry may replace Update, Step or Steps. The map sorts by key, so without an
    // overlay the line reads Step, Steps, Update.
    for (const auto& [k, v] : overlay) obj[k] = v;
    std::string line = "{";
    for (const auto& [k, v] : obj) {
      if (line.size() > 1) line += ",";
      mtext::AppendJSONString(line, k);
      line += ":" + v;
    }
    line += "}";
    *out << line << '\n';
  } else {
    std::string prefix = "Step " + std::to_string(step) + "/" + std::to_string(steps) + ": ";
    // Only the first message of a step shows the prefix. At step 2 of 5 that is "Step 2/5: ", ten
    // characters, so later messages of the step are indented by ten spaces to line up.
    if (step != outputStep) {
      outputStep = step;
      *out << prefix << msg << '\n';
    } else {
      *out << std::string(prefix.size(), ' ') << msg << '\n';
    }
  }
  out->flush();
}

// Leaves outputStep alone, so a further update in the same step is still indented after a warning.
void Data::sendWarning(const std::string& msg) {
  if (steps == 0 || out == nullptr) return;
  if (jsonOutput) {
    *out << "{\"Warning\":" << mtext::JSONString(msg) << "}\n";
  } else {
    *out << "Warning: " << msg << '\n';
  }
  out->flush();
}

// Only prints the message; it returns nothing, so stopping the work is up to the caller.
void Data::sendError(const std::string& msg) {
  if (steps == 0 || out == nullptr) return;
  if (jsonOutput) {
    *out << "{\"Error\":" << mtext::JSONString(msg) << "}\n";
  } else {
    *out << "Error: " << msg << '\n';
  }
  out->flush();
}

// An empty AsUser leaves the present owner in place. Otherwise the account is looked up afresh on
// each call, and an unknown name fails before the path is touched.
merrors::Status Data::permsOwner(const std::string& path) const {
  if (AsUser.empty()) return {};
  auto ids = LookupUser(AsUser);
  if (!ids) return merrors::Fail(ids.error());
  // lchown: a link planted in a user-owned directory must not hand another
  // file to the user.
  if (::lchown(path.c_str(), ids->first, ids->second) != 0) {
    return merrors::Fail(merrors::Error::Os("lchown", path, errno));
  }
  return {};
}

merrors::Status Data::permsDir(const std::string& path) const {
  // If the ownership change fails, the mode is left as it was; the two helpers below keep the same
  // order.
  if (auto st = permsOwner(path); !st) return st;
  return Chmod(path, 0755);
}

merrors::Status Data::permsNormal(const std::string& path) const {
  // chmod sets the mode exactly, regardless of the umask in force when the file was created.
  if (auto st = permsOwner(path); !st) return st;
  return Chmod(path, 0644);
}

// Mode 0600 shuts out everyone but the owner and root, so the file must belong to AsUser first or
// that account could not read it.
merrors::Status Data::permsConfig(const std::string& path) const {
  if (auto st = permsOwner(path); !st) return st;
  return Chmod(path, 0600);
}

}  // namespace spedra::clinstaller
