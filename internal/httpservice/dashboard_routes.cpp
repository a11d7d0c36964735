#include "internal/httpservice/dashboard_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dashboardembed/embed.h"
#include "internal/config/codec.h"
#include "internal/config/fields.h"
#include "internal/httpservice/basic_auth.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mfsweb/file_server.h"
#include "pkg/mfsweb/layered_fs.h"
#include "pkg/mhttp/answers.h"
#include "pkg/mhttp/io.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtime/duration.h"
#include "pkg/queue/ring_writer.h"
#include "product.h"
#include "signal_generator.h"

namespace spedra::httpservice {
namespace {

// The most of a configuration update that is read.
constexpr size_t kMaxConfigBodyBytes = 1 << 20;
// How long the port check waits for a connection to the port.
constexpr std::chrono::seconds kPortProbeTimeout{5};

// The record in its file form (every exported field, DashboardPassword and
// PolicyRequired left out when empty), written compactly.
std::string CompactConfigJSON(const config::Config& c) {
  std::string out = "{";
  bool first = true;
  for (const auto& d : config::Fields()) {
    config::FieldValue v = d.Get(c);
    if (d.omit_empty) {
      if (const auto* s = std::get_if<std::string>(&v); s != nullptr && s->empty()) continue;
      if (const auto* b = std::get_if<bool>(&v); b != nullptr && !*b) continue;
    }
    if (!first) out += ',';
    first = false;
    mtext::AppendJSONString(out, d.name);
    out += ':';
    switch (d.Kind()) {
      case config::FieldKind::kString:
        mtext::AppendJSONString(out, std::get<std::string>(v));
        break;
      case config::FieldKind::kInt:
        out += std::to_string(std::get<int64_t>(v));
        break;
      case config::FieldKind::kBool:
        out += std::get<bool>(v) ? "true" : "false";
        break;
      case config::FieldKind::kDuration:
        mtext::AppendJSONString(out, std::get<mtime::Duration>(v).String());
        break;
      case config::FieldKind::kTimeOnly:
        mtext::AppendJSONString(out, std::get<mtime::TimeOnly>(v).String());
        break;
    }
  }
  out += '}';
  return out;
}

// Go's os.MkdirAll(path, 0777).
merrors::Status MkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return merrors::Fail(merrors::Error::Os("mkdir", path, ec.value()));
  if (!std::filesystem::is_directory(path, ec)) return merrors::Fail(merrors::Error::Os("mkdir", path, ENOTDIR));
  return {};
}

// CacheDir as GET /api/config shows it: joined to the persist directory
// and made absolute where that succeeds.
std::string ShownCacheDir(const std::string& persist, const std::string& cache_dir) {
  std::string joined = mfilepath::JoinPath(persist, cache_dir);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(joined, ec);
  return ec ? joined : mfilepath::Clean(absolute.string());
}

// Decodes an update onto a record, as the dashboard posts it: members
// present replace their fields, absent ones stay. What GET showed in place
// of a stored value is no change: the redaction marker never replaces a
// text (nor does an empty text replace one of the two secrets), and the
// cache directory shown as an absolute path stays as stored.
merrors::Status ApplyUpdate(std::string_view body, const std::string& persist, config::Config& c) {
  const config::ConfigPtr stored = c.Clone();
  auto outcome = config::DecodeConfigJSON(body, c);
  if (!outcome) return merrors::Fail(outcome.error());
  if (*outcome == config::DecodeOutcome::kEmpty) return merrors::Failf("unexpected end of JSON input");
  if (!nlohmann::json::accept(body)) return merrors::Failf("invalid character after top-level value");
  for (const auto& d : config::Fields()) {
    if (d.Kind() != config::FieldKind::kString) continue;
    const std::string posted = std::get<std::string>(d.Get(c));
    const bool secret = d.name == "AgentAuth" || d.name == "DashboardPassword";
    if (posted == config::kRedactedText || (secret && posted.empty())) d.Copy(*stored, c);
  }
  if (c.CacheDir != stored->CacheDir && c.CacheDir == ShownCacheDir(persist, stored->CacheDir)) {
    c.CacheDir = stored->CacheDir;
  }
  return {};
}

}  // namespace

const char memOnlyInfoLogLine[] =
    R"({"msg":"These logs are only since the last restart as the spedra is running with --log-stdout enabled. )"
    R"(Older logs will be available if stdout logging is being persisted via some other method, such as docker )"
    R"(logging stdout."})";

DashboardRoutes::DashboardRoutes(const Config& cfg, mlog::Logger logger, std::shared_ptr<const ServiceURL> url)
    : logger_(std::move(logger)),
      persistPath_(cfg.PersistPath),
      configUpdate_(cfg.ConfigUpdate),
      restartReasons_(cfg.RestartReasons),
      masterShutdownChan_(cfg.MasterShutdownChan),
      memLogQueue_(cfg.MemLogQueue),
      agentCfg_(cfg.AgentCfg),
      url_(std::move(url)) {}

// --- Login ---------------------------------------------------------------------------

bool DashboardRoutes::handleUnauthorized(mhttp::HTTPResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"Spedra Dashboard Login\"");
  w.WriteHeader(401);
  (void)w.Write("Unauthorised.\n");  // a client that went away gets nothing either way
  return false;
}

config::ConfigPtr DashboardRoutes::loadConfig(mhttp::HTTPResponseWriter& w) {
  auto cfg = config::GetConfigAs(persistPath_, config::DefaultFileName(), false);
  if (!cfg) {
    logger_.Error("Could not access configuration", {mlog::Err(cfg.error())});
    w.WriteHeader(500);
    return nullptr;
  }
  return *cfg;
}

bool DashboardRoutes::isAuthenticated(mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
  config::ConfigPtr cfg = loadConfig(w);
  if (!cfg) return false;
  return isAuthenticatedWith(*cfg, w, r);
}

bool DashboardRoutes::isAuthenticatedWith(config::Config& cfg, mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
  std::optional<BasicCredentials> creds = BasicAuth(r);
  if (!creds || creds->password.empty()) return handleUnauthorized(w);
  auto accounts =
      localaccounts::ReadAccounts(mfilepath::Join({cfg.PersistPath(), config::DefaultDashboardAccountFileName()}));
  if (!accounts) {
    logger_.Error("could not retrieve dashboard accounts", {mlog::Err(accounts.error())});
    w.WriteHeader(500);
    (void)w.Write(accounts.error().Message());
    return false;
  }
  if (!accounts->empty()) {
    const localaccounts::Account* account = accounts->Find(creds->login);
    if (account == nullptr) {
      logger_.Info("account not found", {mlog::String("username", creds->login)});
      return handleUnauthorized(w);
    }
    if (!account->CheckPassword(creds->password)) {
      logger_.Info("wrong password", {mlog::String("username", creds->login)});
      return handleUnauthorized(w);
    }
    // Once accounts are in use the legacy password goes; the file is only
    // rewritten when there still is one to remove.
    if (!cfg.DashboardPassword.empty()) {
      // A failed save is logged by the agent and tried again at the next
      // login; it does not keep the account out.
      if (configUpdate_) (void)configUpdate_([](config::Config& saved) { saved.DashboardPassword.clear(); });
      cfg.DashboardPassword.clear();
    }
    return true;
  }
  if (!cfg.DashboardPassword.empty()) {
    localaccounts::Account legacy;
    legacy.PasswordBcrypt = cfg.DashboardPassword;
    if (legacy.CheckPassword(creds->password)) return true;
  }
  return handleUnauthorized(w);
}

// --- Restart status answers ------------------------------------------------------------

std::vector<std::string> DashboardRoutes::currentRestartReasons() const {
  return restartReasons_ ? restartReasons_() : std::vector<std::string>{};
}

void DashboardRoutes::sendResponseBody(std::string_view message, const std::vector<std::string>& reasons, int code,
                                       mhttp::HTTPResponseWriter& w, RequestState& st) {
  std::string body = "{\"message\":";
  mtext::AppendJSONString(body, message);
  body += ",\"restartReasons\":[";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) body += ',';
    mtext::AppendJSONString(body, reasons[i]);
  }
  body += "],\"restartRequired\":";
  body += reasons.empty() ? "false" : "true";
  body += '}';
  mhttp::WriteJSON(w, code, body);
  st.stream = kStreamMeta;
}

merrors::Status DashboardRoutes::isPortFree(int64_t port) {
  if (port < 0 || port > 65535) return merrors::Failf("address {}: invalid port", port);
  auto conn = mnet::DialTCP(fmt::format("localhost:{}", port), {.timeout = kPortProbeTimeout});
  if (!conn) return {};  // nobody answers there
  if (auto st = (*conn)->Close(); !st) return st;
  return merrors::Failf("port {} is used by another process", port);
}

merrors::Status DashboardRoutes::canAgentRestartAtPort(int64_t port) const {
  if (port == 0 || !url_->notUsingPort(port)) return {};
  return isPortFree(port);
}

// --- Routes --------------------------------------------------------------------------

void DashboardRoutes::routeDashboardFiles(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  // Built per request (a path and a pointer): the folder is looked at anew
  // every time, so files put there or removed count at once.
  // Without a persist directory only the built-in files are served, never
  // a "dashboard" folder of the working directory.
  const std::string local = persistPath_.empty() ? std::string() : mfilepath::Join({persistPath_, "dashboard"});
  const mfsweb::LayeredFileSystem files(local, &dashboardembed::HTTP());
  mfsweb::ServeFile(w, r, files, st.params.ByName("filepath"));
}

void DashboardRoutes::routeConfig(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  config::ConfigPtr cfg = loadConfig(w);
  if (!cfg) return;
  if (!isAuthenticatedWith(*cfg, w, r)) return;
  if (r.method == "POST") {
    handleUpdateConfig(*cfg, w, r, st);
  } else {
    handleGetConfig(*cfg, w, st);
  }
}

void DashboardRoutes::handleGetConfig(config::Config& cfg, mhttp::HTTPResponseWriter& w, RequestState& st) {
  config::ConfigPtr shown = cfg.Clone();
  shown->CacheDir = ShownCacheDir(persistPath_, cfg.CacheDir);
  if (!shown->AgentAuth.empty()) shown->AgentAuth = config::kRedactedText;
  if (!shown->DashboardPassword.empty()) shown->DashboardPassword = config::kRedactedText;
  mhttp::WriteJSON(w, 200, CompactConfigJSON(*shown));
  st.stream = kStreamMeta;
}

void DashboardRoutes::handleUpdateConfig(config::Config& cfg, mhttp::HTTPResponseWriter& w, mhttp::Request& r,
                                         RequestState& st) {
  std::string body;
  if (r.body) {
    auto read = mhttp::ReadAll(*r.body, kMaxConfigBodyBytes);
    if (!read) {
      logger_.Error(read.error().Message());
      sendResponseBody(read.error().Message(), {}, 400, w, st);
      return;
    }
    body = std::move(*read);
  }
  config::ConfigPtr next = cfg.Clone();
  if (auto decoded = ApplyUpdate(body, persistPath_, *next); !decoded) {
    logger_.Error("Unmarshal error", {mlog::Err(decoded.error())});
    sendResponseBody(decoded.error().Message(), {}, 400, w, st);
    return;
  }
  if (auto port = canAgentRestartAtPort(next->HTTPPort); !port) {
    logger_.Error("validation error", {mlog::Err(port.error())});
    sendResponseBody(port.error().Message(), currentRestartReasons(), 409, w, st);
    return;
  }
  if (next->CacheDir != cfg.CacheDir) {
    // The agent takes a relative cache directory below the persist
    // directory, so that is where it must exist.
    if (auto made = MkdirAll(mfilepath::JoinPath(persistPath_, next->CacheDir)); !made) {
      logger_.Error("New Cache dir cannot be created.", {mlog::Err(made.error())});
      sendResponseBody(made.error().Message(), currentRestartReasons(), 409, w, st);
      return;
    }
  }
  // The posted members go onto the file as it is at the save, so that what
  // another writer saved since this request loaded it is kept. The body
  // decoded above decodes the same way there.
  if (configUpdate_) {
    auto saved = configUpdate_([this, body](config::Config& file) { (void)ApplyUpdate(body, persistPath_, file); });
    if (!saved) {
      // Saying "saved" would hide that nothing reached the file.
      sendResponseBody(saved.error().Message(), currentRestartReasons(), 500, w, st);
      return;
    }
  }
  sendResponseBody("", currentRestartReasons(), 200, w, st);
}

void DashboardRoutes::routeLog(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  if (!isAuthenticated(w, r)) return;
  if (memLogQueue_) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write(std::string(memOnlyInfoLogLine) + "\n");  // a client that went away ends the answer
    queue::RingWriterFunc out([&w](std::string_view line) -> merrors::Result<size_t> {
      std::string text(line);
      if (text.empty() || text.back() != '\n') text += '\n';  // ring lines keep their own newline
      mhttp::IOResult res = w.Write(text);
      if (res.err) return merrors::Fail(*res.err);
      return line.size();
    });
    (void)memLogQueue_->Messages(out, false);  // the count is of no use here
    st.stream = kStreamMeta;
    return;
  }
  const std::string path =
      mfilepath::Join({persistPath_, agentCfg_->Load()->LogDir, std::string(ProductSlug) + ".log"});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    merrors::Error err = merrors::Error::Os("open", path, errno);
    logger_.Error("Could not retrieve log", {mlog::Err(err)});
    sendResponseBody(err.Message(), {}, 500, w, st);
    return;
  }
  cleanup::Cleanup close_file([fd] { ::close(fd); });
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  // Streamed in pieces: the log file can be large.
  std::vector<char> chunk(32 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (w.Write(std::string_view(chunk.data(), static_cast<size_t>(n))).err) break;
  }
  st.stream = kStreamMeta;
}

void DashboardRoutes::routeAccounts(mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState&) {
  config::ConfigPtr cfg = loadConfig(w);
  if (!cfg) return;
  auto accounts =
      localaccounts::ReadAccounts(mfilepath::Join({cfg->PersistPath(), config::DefaultDashboardAccountFileName()}));
  if (!accounts) {
    logger_.Error("could not retrieve dashboard accounts", {mlog::Err(accounts.error())});
    w.WriteHeader(500);
    (void)w.Write(accounts.error().Message());
    return;
  }
  if (accounts->empty()) {
    w.WriteHeader(204);
    return;
  }
  std::map<std::string, const localaccounts::Account*> sorted;
  for (const auto& [login, account] : accounts->map()) sorted[login] = &account;
  std::string body = "{";
  bool first = true;
  for (const auto& [login, account] : sorted) {
    if (!first) body += ',';
    first = false;
    mtext::AppendJSONString(body, login);
    body += ":{\"Login\":";
    mtext::AppendJSONString(body, account->Login);
    body += fmt::format(",\"Admin\":{},\"Rank\":{}}}", account->Admin ? "true" : "false", account->Rank);
  }
  body += '}';
  w.WriteHeader(200);
  (void)w.Write(body);
}

void DashboardRoutes::routeRestart(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  config::ConfigPtr cfg = loadConfig(w);
  if (!cfg) return;
  if (!isAuthenticatedWith(*cfg, w, r)) return;
  if (auto port = canAgentRestartAtPort(cfg->HTTPPort); !port) {
    logger_.Error("Port conflict.", {mlog::Err(port.error())});
    sendResponseBody(fmt::format("Cannot restart. Port {} is used by another process", cfg->HTTPPort),
                     currentRestartReasons(), 500, w, st);
    return;
  }
  w.WriteHeader(200);
  st.stream = kStreamMeta;
  // The send waits until the agent takes the signal; the agent then stops
  // gracefully, letting this request finish.
  if (!masterShutdownChan_ || !masterShutdownChan_->Send(SignalGenerator->SignalGraceful())) {
    logger_.Error("restart signal could not be sent");
  }
}

void DashboardRoutes::routeIsRestartNeeded(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  if (!isAuthenticated(w, r)) return;
  sendResponseBody("", currentRestartReasons(), 200, w, st);
}

}  // namespace spedra::httpservice
