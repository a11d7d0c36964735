// Config: the agent's one settings record and its file, orvane-spedra.cfg
// in the persist directory (a JSON object whose keys are the field names).
//
// Every component reads its settings from a Config. Load one with
// GetConfig(persist_dir) (or GetConfigAs). The file has several writers at
// once (the agent, the dashboard, the command line), so they change it
// through UpdateFile (file_update.h), which applies their change to the
// file as it is now; SaveAs writes a record whole. The file is always
// replaced atomically: readers see the old or the new file, and the old one
// is kept as "orvane-spedra.cfg.previous".
//
// Every field is described once in the field table (fields.h), which drives
// reading and writing the file, `config help`, `config get/set`, restart
// reasons, redaction and cloning.
//
// Thread safety: a Config is a plain value shared by shared_ptr. Nothing in
// it locks; holders that share one between threads guard it themselves.
// DefaultConfig() is immutable and may be read from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time_only.h"

namespace spedra::config {

class Config;
using ConfigPtr = std::shared_ptr<Config>;

// "orvane-spedra.cfg".
const std::string& DefaultFileName();
// "orvane-spedra-dashboard.json".
const std::string& DefaultDashboardAccountFileName();

// The CertPEM marker: no certificate, plain HTTP accepted.
inline constexpr std::string_view kPlainHTTPOkay = "plain-http-okay";
// The text that replaces redacted values.
inline constexpr std::string_view kRedactedText = "[redacted]";
// The environment variable that chooses the service environment.
inline constexpr std::string_view kEnvironmentVariable = "ORVANE_SPEDRA_ENVIRONMENT_TYPE";

// A loaded TLS certificate: the chain (leaf first) and its private key.
struct TLSCertificate {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> private_key;
};

class Config {
 public:
  // A record holding the built-in defaults (not normalised, no paths).
  Config();

  // --- The exported fields, in file order. ---
  std::string AgentID;
  std::string AgentName;
  std::string DashboardPassword;
  std::string EnvironmentType;
  std::string IP;
  std::string LastUsedIP;
  int64_t HTTPPort = 0;
  int64_t LastUsedHTTPPort = 0;
  int64_t ProtobufPort = 0;
  int64_t LastUsedProtobufPort = 0;
  std::string AgentAuth;
  std::string JWTPublicKey;
  std::string JWTPublicKeyFile;
  std::string LocalJWTPublicKeyFile;
  std::string LocalJWTPrivateKeyFile;
  std::string OrgID;
  std::string AgentHostName;
  std::string CertPEM;
  std::string KeyPEM;
  bool IgnoreVersaGeneratedCert = false;
  mtime::Duration MetricReportInterval;
  mtime::Duration ConfigQueryInterval;
  mtime::Duration MetricsUpdateInterval;
  mtime::Duration InfoUpdateInterval;
  mtime::TimeOnly MaintenanceStart;
  mtime::Duration MaintenanceDuration;
  bool ZDXOptIn = false;
  std::string ZDXAgentUUID;
  bool Debug = false;
  int64_t LogUploadEventsBuffer = 0;
  std::string InstallDir;
  bool NoAutoUpdates = false;
  bool VersaEnabled = false;
  bool PXMV2Enabled = false;
  bool LegacyEnabled = false;
  std::string BinaryDir;
  std::string LogDir;
  std::string RuntimeDir;
  std::string CacheDir;
  int64_t CacheDirSplit = 0;
  mtime::Duration CacheMonitorInterval;
  int64_t CacheMinFreeBytes = 0;
  int64_t CacheMinFreePercent = 0;
  int64_t CacheEvictUntilFreeBytes = 0;
  int64_t CacheEvictUntilFreePercent = 0;
  int64_t CacheMaxUsedBytes = 0;
  int64_t CacheMaxUsedPercent = 0;
  int64_t CacheEvictUntilUsedBytes = 0;
  int64_t CacheEvictUntilUsedPercent = 0;
  int64_t CacheMaxPending = 0;
  bool CacheNoAccessTimes = false;
  int64_t PrefetchMaxPending = 0;
  int64_t PrefetchConcurrency = 0;
  std::string HTTPProxy;
  std::string HTTPSProxy;
  mtime::Duration DefaultHTTPTimeout;
  mtime::Duration DefaultHTTPKeepAlive;
  bool DefaultHTTPInsecureSkipVerify = false;
  bool DefaultHTTPAutoEnableHTTP2 = false;
  int64_t DefaultHTTPAttempts = 0;
  mtime::Duration DefaultHTTPDelay;
  int64_t DefaultHTTPChunkSize = 0;
  // ZOQService: the maker's upstream product service (registration,
  // configuration, uploads).
  std::string ZOQServiceURL;
  mtime::Duration ZOQServiceTimeout;
  mtime::Duration ZOQServiceKeepAlive;
  bool ZOQServiceInsecureSkipVerify = false;
  bool ZOQServiceAutoEnableHTTP2 = false;
  int64_t ZOQServiceAttempts = 0;
  mtime::Duration ZOQServiceDelay;
  int64_t ZOQServiceChunkSize = 0;
  std::string VersaURL;
  mtime::Duration VersaTimeout;
  mtime::Duration VersaKeepAlive;
  bool VersaInsecureSkipVerify = false;
  bool VersaAutoEnableHTTP2 = false;
  int64_t VersaAttempts = 0;
  mtime::Duration VersaDelay;
  int64_t VersaChunkSize = 0;
  std::string CoreURL;
  int64_t ProtobufPerStreamBuffer = 0;
  bool ProtobufTLSRequired = false;
  bool ProtobufAuthRequired = false;
  bool ProtobufBlobHashRequired = false;
  bool ProtobufBlobHashValidateGets = false;
  bool ProtobufBlobHashValidatePuts = false;
  std::string ProtobufForwardPuts;
  int64_t ProtobufForwardPutsQueue = 0;
  int64_t ProtobufForwardPutsConcurrency = 0;
  int64_t ProtobufForwardPutsErrorRateLimit = 0;
  mtime::Duration ProtobufForwardPutsErrorRateInterval;
  mtime::Duration ProtobufForwardPutsErrorRatePunishment;
  std::string ProtobufRetrieveItems;
  int64_t ProtobufRetrieveItemsConcurrency = 0;
  mtime::Duration ProtobufRetrieveItemsInterval;
  bool PolicyRequired = false;

  // --- Loading state. ---
  bool IsNew() const { return is_new_; }
  const std::string& Path() const { return path_; }
  const std::string& PersistPath() const { return persist_path_; }
  // Later saves go to pth; relative paths resolve against its directory.
  void PretendPath(std::string_view pth);
  // A relative path joined to the persist directory (cleaned); an absolute
  // one cleaned and returned.
  std::string JoinPath(std::string_view p) const;

  // --- Normalisation and environment. ---
  // Fills defaults and applies minimums and clamps in place; idempotent.
  void Normalize();
  // Sets EnvironmentType and the three service URLs from
  // ORVANE_SPEDRA_ENVIRONMENT_TYPE.
  merrors::Status UpdateEnvironment();

  // --- Saving. ---
  // Writes the record atomically to pth (mode 0600), keeping the old file
  // as pth + ".previous".
  merrors::Status SaveAs(std::string_view pth) const;
  merrors::Status Save() const { return SaveAs(path_); }
  // The exact bytes Save writes (the JSON object, its newline and one more).
  std::string FileBytes() const;

  // A deep copy, the internal fields included.
  ConfigPtr Clone() const;

  // --- Comparison. ---
  // One line per restart-relevant field that differs between this record
  // (running) and `saved` (in force after a restart), in field order.
  std::vector<std::string> RestartReasons(const Config& saved) const;

  // --- Services. ---
  // A copy with identifying values replaced by "[redacted]" and any
  // user:password in the proxy URLs removed; safe to show or log.
  ConfigPtr Redacted() const;
  // Writes the support ZIP archive to path (mode 0600); fails if it exists.
  merrors::Status SupportReport(std::string_view path) const;
  bool HasCertificate() const;
  // The TLS certificate named by CertPEM and KeyPEM, none when there is
  // none, or an error (also when the key does not match the certificate).
  merrors::Result<std::optional<TLSCertificate>> Certificate() const;
  // Stores the chain (Base64 DER certificates, leaf first) and key (Base64
  // DER private key) as PEM files; may set CertPEM and KeyPEM (the caller
  // saves the record).
  merrors::Status SaveBase64Certificate(const std::vector<std::string>& chain, std::string_view key);
  // The `config help` table, all fields or only the named ones.
  merrors::Status Help(std::ostream& out, const std::vector<std::string>& names = {}) const;
  // Same, at a given terminal width (Help uses stdout's, else 80).
  merrors::Status HelpAtWidth(std::ostream& out, const std::vector<std::string>& names, int width) const;
  // One or two dashboard URLs; port 0 means the port in use.
  std::vector<std::string> DashboardURLs(int64_t port) const;
  // Sets a field from text by its exact name (`config set`).
  merrors::Status CLISet(std::string_view name, std::string_view value);
  // Reads a field as text by its exact name, internal fields included
  // (`config get`).
  merrors::Result<std::string> StringValueOfField(std::string_view name) const;
  // Writes README.txt into the persist directory.
  merrors::Status GenerateReadmeFile() const;
  // The README text that GenerateReadmeFile writes.
  merrors::Result<std::string> ReadmeText() const;

 private:
  friend merrors::Result<ConfigPtr> GetConfigAs(std::string_view, std::string_view, bool);
  friend ConfigPtr NewConfig();
  friend const Config& DefaultConfig();
  struct DefaultTag {};
  explicit Config(DefaultTag);

  merrors::Status SetupFilesystem(bool dry_run);
  merrors::Result<std::string> CheckAndCreateDirectory(bool dry_run, std::string_view dir, std::string_view default_dir,
                                                       const std::vector<std::string>& known) const;

  std::string persist_path_;
  std::string path_;
  bool is_new_ = false;
};

// The built-in default record; never changes.
const Config& DefaultConfig();

// Loads file_name in persist_dir, or makes a new configuration when there is
// none. dry_run creates no directory.
merrors::Result<ConfigPtr> GetConfigAs(std::string_view persist_dir, std::string_view file_name, bool dry_run);
// GetConfigAs(persist_dir, DefaultFileName(), false).
merrors::Result<ConfigPtr> GetConfig(std::string_view persist_dir);
// The defaults, normalised, new, without paths.
ConfigPtr NewConfig();

// A proxy URL with its user-info (user:password@) replaced by
// "[redacted]"; other texts unchanged.
std::string RedactProxyURL(std::string_view url);

// The Markdown template of README.txt, with {{.ProductSlug}},
// {{.BinaryExtension}}, {{.BinaryPath}}, {{.LogPath}}, {{.RuntimePath}} and
// {{.PathSeparator}} placeholders.
extern const std::string_view ReadmeTemplateFile;

// The directories of the record's files: the persist directory and
// BinaryDir, LogDir or RuntimeDir joined plainly (an absolute directory
// lies below the persist directory too, as the loader creates it).
std::string BinaryPath(const Config& c);   // orvane-spedra, -next, -previous
std::string LogPath(const Config& c);      // orvane-spedra.log, orvane-spedra.run.log
std::string RuntimePath(const Config& c);  // orvane-spedra.pid, -wrun.pid, .metrics

}  // namespace spedra::config
