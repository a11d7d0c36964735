/*
 * Builds one table that describes the settings of Config: name, member pointer, default value,
 * help text and flags for each. Small typed helpers funnel each entry through Make, and
 * BuildFields lists them in a fixed order. Fields() runs that build on its first call and keeps
 * the result for the life of the process, so FindField can hand out plain pointers into it. The
 * descriptor methods reach the right member of a Config by visiting the stored member pointer, so
 * generic code can read, write, copy and compare settings without knowing their types.
 */
#include "internal/config/fields.h"

#include <fmt/format.h>

#include <deque>

#include "internal/config/endpoints.h"

namespace spedra::config {

namespace {

using mtime::Duration;
using mtime::Hour;
using mtime::Minute;
using mtime::Second;

// Each flag is a bit of its own, so flags combine with | and a further one would take the value 8.
// With kNone a field does yield a restart reason, is shown unredacted and is always written; a new
// entry without flags gets that behaviour.
enum Flags : unsigned {
  kNone = 0,
  kNoRestart = 1,  // never yields a restart reason
  kRedact = 2,     // "[redacted]" in a redacted copy
  kOmitEmpty = 4,  // not written when empty or false
};

// Built names and help texts live as long as the table.
std::string_view Intern(std::string s) {
  // The deque matters: push_back on a deque leaves references to existing elements valid, so views
  // handed out earlier stay good. A vector would move its strings when it grows, and a short one
  // such as "VersaDelay" may keep its characters inside the string object, which would leave its
  // view dangling. The pool has no lock; its calls come from BuildFields, which runs under the
  // guarded static initialisation in Fields(). It is never deleted.
  static auto* pool = new std::deque<std::string>();
  pool->push_back(std::move(s));
  return pool->back();
}

constexpr std::string_view TrimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The type T is deduced from the member pointer alone, and nothing here compares it with the type
// held in def. Both must agree, because Set takes the value out by the member's exact type. The
// typed helpers below ensure this by fixing both types in their signatures; a direct call has to
// see to it itself.
template <typename T>
FieldDescriptor Make(std::string_view name, T Config::*member, FieldValue def, std::string_view help, unsigned flags) {
  FieldDescriptor d;
  d.name = name;
  d.member = member;
  d.default_value = std::move(def);
  d.help = help;
  // This bit is inverted while the two below are taken as they are. For kNoRestart | kRedact |
  // kOmitEmpty, which is 7, the results are restart false, redacted true and omit_empty true; for
  // kNone they are true, false and false.
  d.restart = (flags & kNoRestart) == 0;
  d.redacted = (flags & kRedact) != 0;
  d.omit_empty = (flags & kOmitEmpty) != 0;
  return d;
}

FieldDescriptor Str(std::string_view name, std::string Config::*m, std::string_view def, std::string_view help,
                    unsigned flags = kNone) {
  // The explicit std::string is needed because a string_view does not convert to one implicitly.
  // It also gives the descriptor its own copy of the default, whereas name and help are passed on
  // as views and must point to literals or interned text.
  return Make(name, m, std::string(def), help, flags);
}
// The int64_t parameter widens a plain literal such as 100 before it becomes a FieldValue, so the
// default has the same type as the member.
FieldDescriptor Int(std::string_view name, int64_t Config::*m, int64_t def, std::string_view help,
                    unsigned flags = kNone) {
  return Make(name, m, def, help, flags);
}
// There is no parameter for the default: a switch made here starts as false. A setting that should
// be active by default therefore needs a negative name, as NoAutoUpdates has, or a direct call of
// Make.
FieldDescriptor Bool(std::string_view name, bool Config::*m, std::string_view help, unsigned flags = kNone) {
  return Make(name, m, false, help, flags);
}
FieldDescriptor Dur(std::string_view name, Duration Config::*m, Duration def, std::string_view help,
                    unsigned flags = kNone) {
  return Make(name, m, def, help, flags);
}

// The order of the entries is the order in which users of Fields() meet them. Names must be
// unique, since FindField stops at the first match and a second entry of the same name could not
// be found through it.
std::vector<FieldDescriptor> BuildFields() {
  // The LL suffix keeps the arithmetic in 64 bits. One GiB is 1073741824, and the 5 * kGiB used
  // below is 5368709120, which no longer fits in 32 bits.
  const int64_t kGiB = 1024LL * 1024 * 1024;
  std::vector<FieldDescriptor> f;
  // Matches the number of entries: 74 pushed singly and 21 from the three client groups. It only
  // avoids reallocation while the table is built; a longer table would still work.
  f.reserve(95);
  f.push_back(Str("AgentID", &Config::AgentID, "",
                  "The agent's identifier, assigned by the upstream product service at "
                  "registration. It is used only with that service."));
  f.push_back(Str("AgentName", &Config::AgentName, "",
                  "The agent's display name, assigned by the upstream product service.", kRedact));
  f.push_back(Str("DashboardPassword", &Config::DashboardPassword, "",
                  "bcrypt hash of a single dashboard password. The dashboard login accepts "
                  "it only while the dashboard account file holds no accounts.",
                  kNoRestart | kRedact | kOmitEmpty));
  // This default belongs together with the three URL defaults further down, which come from
  // kProductionEndpoints. Changing one without the other would make a fresh record name one
  // environment and point to another.
  f.push_back(Str("EnvironmentType", &Config::EnvironmentType, "production",
                  "Which service environment the endpoints belong to: production, staging or "
                  "development. Any other value is treated as production."));
  f.push_back(Str("IP", &Config::IP, "", "Address to bind the listeners to. Empty binds all addresses.", kRedact));
  // The agent writes this value itself, hence kNoRestart: otherwise its own record of the bound
  // address would count as a reason to restart. The same holds for the two last used ports, while
  // the ports chosen by the user do yield a reason.
  f.push_back(Str("LastUsedIP", &Config::LastUsedIP, "",
                  "The address the agent is bound to, or was last bound to. Written by the "
                  "agent, read by tools, and used to keep the same address after a restart.",
                  kNoRestart | kRedact));
  f.push_back(Int("HTTPPort", &Config::HTTPPort, 0,
                  "HTTP port chosen by the user; 0 lets the agent choose. The agent tries the "
                  "chosen port, the last used one, 80 and 8080 (443 and 8443 with TLS), then "
                  "any free port."));
  f.push_back(Int("LastUsedHTTPPort", &Config::LastUsedHTTPPort, 0,
                  "The HTTP port the agent is, or last was, bound to. Written by the agent.", kNoRestart));
  f.push_back(Int("ProtobufPort", &Config::ProtobufPort, 0,
                  "Port of the Protobuf cache protocol (the editor's asset-import protocol, "
                  "version 2) chosen by the user; 0 lets the agent choose. The agent tries the "
                  "chosen port, the last used one, 10080 and 18080 (10443 and 18443 with TLS), "
                  "then any free port."));
  f.push_back(Int("LastUsedProtobufPort", &Config::LastUsedProtobufPort, 0,
                  "The Protobuf port the agent is, or last was, bound to. Written by the agent.", kNoRestart));
  f.push_back(Str("AgentAuth", &Config::AgentAuth, "",
                  "The credential the agent uses with the Versa service. The configuration "
                  "poll of Versa agents refreshes it.",
                  kNoRestart | kRedact));
  f.push_back(Str("JWTPublicKey", &Config::JWTPublicKey, "",
                  "Public key that verifies the tokens of incoming requests (Versa requests "
                  "and authenticated Protobuf requests).",
                  kNoRestart));
  f.push_back(Str("JWTPublicKeyFile", &Config::JWTPublicKeyFile, "",
                  "Path of a file that holds that key instead of JWTPublicKey.", kNoRestart));
  f.push_back(Str("LocalJWTPublicKeyFile", &Config::LocalJWTPublicKeyFile, "",
                  "Deprecated. Path of the public key file for locally signed tokens."));
  f.push_back(Str("LocalJWTPrivateKeyFile", &Config::LocalJWTPrivateKeyFile, "",
                  "Deprecated. Path of the private key file for locally signed tokens."));
  f.push_back(Str("OrgID", &Config::OrgID, "",
                  "Organisation identifier the agent serves. Set when Versa caching is "
                  "enabled; part of the upstream request paths and of the cache store's "
                  "settings."));
  f.push_back(Str("AgentHostName", &Config::AgentHostName, "",
                  "Host name the agent is reached by. It should match the agent's TLS "
                  "certificate; set automatically for Versa agents.",
                  kRedact));
  f.push_back(Str("CertPEM", &Config::CertPEM, "",
                  "Path of the PEM file of the agent's TLS certificate, or plain-http-okay "
                  "for no certificate with plain HTTP accepted (set automatically for agents "
                  "without Versa caching)."));
  f.push_back(Str("KeyPEM", &Config::KeyPEM, "", "Path of the PEM file of the certificate's private key."));
  f.push_back(Bool("IgnoreVersaGeneratedCert", &Config::IgnoreVersaGeneratedCert,
                   "Use the local PEM files instead of the certificate that the product "
                   "service generates."));
  f.push_back(Dur("MetricReportInterval", &Config::MetricReportInterval, 10 * Minute,
                  "Period of metric uploads to the product service."));
  f.push_back(Dur("ConfigQueryInterval", &Config::ConfigQueryInterval, 24 * Hour,
                  "Period of configuration polls of the product service."));
  f.push_back(Dur("MetricsUpdateInterval", &Config::MetricsUpdateInterval, Minute,
                  "Period of the recalculation of local system metrics (disk usage, network "
                  "counters)."));
  f.push_back(Dur("InfoUpdateInterval", &Config::InfoUpdateInterval, 10 * Minute,
                  "Period of the recalculation of agent information (such as the local "
                  "address used towards upstream services)."));
  // Calls Make directly because no helper covers TimeOnly. The default is a TimeOnly object, so it
  // matches the type of the member as Set requires.
  f.push_back(Make("MaintenanceStart", &Config::MaintenanceStart, mtime::TimeOnly(),
                   "Start of the daily window in which the agent may restart itself for an "
                   "upgrade or a configuration change.",
                   kNone));
  f.push_back(Dur("MaintenanceDuration", &Config::MaintenanceDuration, Hour, "Length of the maintenance window."));
  f.push_back(Bool("ZDXOptIn", &Config::ZDXOptIn,
                   "Opt in to analytics events (installs, uninstalls, launches, crashes, "
                   "efficiency statistics)."));
  f.push_back(
      Str("ZDXAgentUUID", &Config::ZDXAgentUUID, "", "Random local agent UUID sent with analytics events.", kRedact));
  f.push_back(Bool("Debug", &Config::Debug, "Debug logging, including every request made and served.", kNoRestart));
  f.push_back(Int("LogUploadEventsBuffer", &Config::LogUploadEventsBuffer, 100,
                  "Number of log lines uploaded per MetricReportInterval (Versa agents); the "
                  "size of the log uploader's ring."));
  f.push_back(Str("InstallDir", &Config::InstallDir, "",
                  "Directory chosen at installation; used by the uninstaller and the "
                  "reinstaller."));
  f.push_back(Bool("NoAutoUpdates", &Config::NoAutoUpdates,
                   "Skip automatic downloads of new versions and upgrades in the maintenance "
                   "window."));
  f.push_back(Bool("VersaEnabled", &Config::VersaEnabled, "Cache Versa source assets (set by register versa)."));
  f.push_back(
      Bool("PXMV2Enabled", &Config::PXMV2Enabled, "Serve the Protobuf cache protocol (set by register pxmv2)."));
  f.push_back(Bool("LegacyEnabled", &Config::LegacyEnabled, "Launch the legacy cache server."));
  f.push_back(Str("BinaryDir", &Config::BinaryDir, ".",
                  "Directory of the executables (orvane-spedra, orvane-spedra-next, "
                  "orvane-spedra-previous), relative to the persist directory.",
                  kNoRestart));
  f.push_back(Str("LogDir", &Config::LogDir, ".",
                  "Directory of the log files (orvane-spedra.log, orvane-spedra.run.log).", kNoRestart));
  f.push_back(Str("RuntimeDir", &Config::RuntimeDir, ".",
                  "Directory of the runtime files (orvane-spedra.pid, orvane-spedra-wrun.pid, "
                  "orvane-spedra.metrics).",
                  kNoRestart));
  f.push_back(Str("CacheDir", &Config::CacheDir, "",
                  "Cache directory; it receives the cachedb and cachedbpending layers. A "
                  "relative path is relative to the persist directory, and the empty value "
                  "means the persist directory itself."));
  f.push_back(Int("CacheDirSplit", &Config::CacheDirSplit, 2,
                  "Number of leading characters of an item's hash used as an extra directory "
                  "level (with 2, an item 6bf8db6db66cfb270a51826c5ec961d2 lies under a "
                  "directory 6b)."));
  f.push_back(Dur("CacheMonitorInterval", &Config::CacheMonitorInterval, Minute,
                  "How often the eviction thresholds are tested."));
  // Start and stop thresholds form a pair with a gap between them. With the defaults a pass starts
  // below 1 GiB free and goes on until 5 GiB are free, so it gains about 4 GiB and does not start
  // again at once. A stop value at or below the start value would lose that gap.
  f.push_back(Int("CacheMinFreeBytes", &Config::CacheMinFreeBytes, kGiB,
                  "Eviction starts when the free bytes of the disk drop below this."));
  // Here -1 means off, which is not the same as 0. The percentage limits and the limits on used
  // bytes are off by default, which leaves the two free-byte thresholds as the active pair.
  f.push_back(Int("CacheMinFreePercent", &Config::CacheMinFreePercent, -1,
                  "Eviction starts when the free percentage of the disk drops below this; -1 "
                  "turns it off."));
  f.push_back(Int("CacheEvictUntilFreeBytes", &Config::CacheEvictUntilFreeBytes, 5 * kGiB,
                  "An eviction pass stops when the free bytes reach this."));
  f.push_back(Int("CacheEvictUntilFreePercent", &Config::CacheEvictUntilFreePercent, -1,
                  "An eviction pass stops when the free percentage reaches this; -1 turns it "
                  "off."));
  f.push_back(Int("CacheMaxUsedBytes", &Config::CacheMaxUsedBytes, -1,
                  "Eviction starts when the cache uses more bytes than this; -1 turns it off."));
  f.push_back(Int("CacheMaxUsedPercent", &Config::CacheMaxUsedPercent, -1,
                  "Eviction starts when the cache uses more than this percentage of the disk; "
                  "-1 turns it off."));
  f.push_back(Int("CacheEvictUntilUsedBytes", &Config::CacheEvictUntilUsedBytes, -1,
                  "An eviction pass stops when the cache uses at most this many bytes; -1 "
                  "turns it off."));
  f.push_back(Int("CacheEvictUntilUsedPercent", &Config::CacheEvictUntilUsedPercent, -1,
                  "An eviction pass stops when the cache uses at most this percentage; -1 "
                  "turns it off."));
  f.push_back(Int("CacheMaxPending", &Config::CacheMaxPending, 100,
                  "How many items may wait for durable storage (the cache store's commit "
                  "batch).",
                  kNoRestart));
  f.push_back(Bool("CacheNoAccessTimes", &Config::CacheNoAccessTimes,
                   "Do not track access times; eviction then goes by creation time, oldest "
                   "first.",
                   kNoRestart));
  f.push_back(Int("PrefetchMaxPending", &Config::PrefetchMaxPending, 10000,
                  "How many downloads the prefetcher may queue (Versa agents)."));
  f.push_back(Int("PrefetchConcurrency", &Config::PrefetchConcurrency, 4, "How many prefetches run at once."));
  f.push_back(Str("HTTPProxy", &Config::HTTPProxy, "",
                  "Proxy for outgoing HTTP. When set, the agent sets the HTTP_PROXY "
                  "environment variable from it."));
  f.push_back(Str("HTTPSProxy", &Config::HTTPSProxy, "",
                  "Proxy for outgoing HTTPS. When set, the agent sets HTTPS_PROXY from it."));

  // The three clients share the same settings.
  auto client = [&f](std::string_view prefix, std::string_view who, Duration timeout, Duration Config::*t,
                     Duration Config::*ka, bool Config::*skip, bool Config::*h2, int64_t Config::*attempts,
                     Duration Config::*delay, int64_t Config::*chunk) {
    // Joins prefix and suffix, so "Versa" and "Timeout" give "VersaTimeout". The joined string is
    // a temporary; without Intern the returned view would dangle as soon as the lambda returns.
    auto name = [prefix](std::string_view suffix) { return Intern(std::string(prefix) + std::string(suffix)); };
    // The text arrives as a parameter, so fmt cannot check it at compile time and needs
    // fmt::runtime. Each text must hold a single {} for the client's name, and a literal brace
    // would have to be doubled. A malformed text throws fmt::format_error while the table is being
    // built, on the first use of Fields().
    auto help = [who](std::string_view text) { return Intern(fmt::format(fmt::runtime(text), who)); };
    f.push_back(Dur(name("Timeout"), t, timeout, help("How long an outgoing request of the {} may stall.")));
    f.push_back(Dur(name("KeepAlive"), ka, 10 * Second, help("Keep-alive period of the {}'s connections.")));
    f.push_back(Bool(name("InsecureSkipVerify"), skip, help("The {} does not verify server certificates.")));
    f.push_back(Bool(name("AutoEnableHTTP2"), h2, help("The {} uses HTTP/2 where possible.")));
    f.push_back(Int(name("Attempts"), attempts, 5, help("Attempts of a retryable request of the {}.")));
    f.push_back(Dur(name("Delay"), delay, Second, help("Delay before the first retry of the {}.")));
    f.push_back(Int(name("ChunkSize"), chunk, 65536, help("In-memory buffer size of the {}'s transfers.")));
  };
  // Adds seven entries, from DefaultHTTPTimeout to DefaultHTTPChunkSize. The member pointers are
  // matched to the names by position only. Timeout, keep-alive and delay share one type, as do the
  // two switches and the two integers, so swapping a pair still compiles but ties a name to the
  // wrong member.
  client("DefaultHTTP", "default HTTP client", 10 * Second, &Config::DefaultHTTPTimeout, &Config::DefaultHTTPKeepAlive,
         &Config::DefaultHTTPInsecureSkipVerify, &Config::DefaultHTTPAutoEnableHTTP2, &Config::DefaultHTTPAttempts,
         &Config::DefaultHTTPDelay, &Config::DefaultHTTPChunkSize);
  f.push_back(Str("ZOQServiceURL", &Config::ZOQServiceURL, TrimSlash(kProductionEndpoints.zoq_service_url),
                  "Base URL of the upstream product service (registration, configuration, "
                  "updates, token keys, uploads)."));
  client("ZOQService", "product service client", 10 * Second, &Config::ZOQServiceTimeout, &Config::ZOQServiceKeepAlive,
         &Config::ZOQServiceInsecureSkipVerify, &Config::ZOQServiceAutoEnableHTTP2, &Config::ZOQServiceAttempts,
         &Config::ZOQServiceDelay, &Config::ZOQServiceChunkSize);
  f.push_back(
      Str("VersaURL", &Config::VersaURL, TrimSlash(kProductionEndpoints.versa_url), "Base URL of the Versa service."));
  // The timeout is the one default that differs between the groups: 10 minutes here against 10
  // seconds for the other two clients. Keep-alive, attempts, delay and chunk size are fixed inside
  // the lambda, so changing them there changes all three.
  client("Versa", "Versa client", 10 * Minute, &Config::VersaTimeout, &Config::VersaKeepAlive,
         &Config::VersaInsecureSkipVerify, &Config::VersaAutoEnableHTTP2, &Config::VersaAttempts, &Config::VersaDelay,
         &Config::VersaChunkSize);
  f.push_back(Str("CoreURL", &Config::CoreURL, TrimSlash(kProductionEndpoints.core_url),
                  "Base URL of the core authentication service, which validates bearer "
                  "tokens when ProtobufAuthRequired is true."));
  f.push_back(Int("ProtobufPerStreamBuffer", &Config::ProtobufPerStreamBuffer, 16,
                  "In-memory buffer of each request stream of a Protobuf connection."));
  f.push_back(Bool("ProtobufTLSRequired", &Config::ProtobufTLSRequired,
                   "The Protobuf service accepts only TLS connections. Used together with "
                   "ProtobufAuthRequired; supported by newer editor versions only."));
  f.push_back(Bool("ProtobufAuthRequired", &Config::ProtobufAuthRequired,
                   "The Protobuf service requires authentication; needs ProtobufTLSRequired."));
  f.push_back(Bool("ProtobufBlobHashRequired", &Config::ProtobufBlobHashRequired,
                   "Every item stored or served needs a blob hash. Stored items without one "
                   "are removed as they are requested."));
  f.push_back(Bool("ProtobufBlobHashValidateGets", &Config::ProtobufBlobHashValidateGets,
                   "Compute the blob hash while sending and discard an item whose recorded "
                   "hash differs. Items without a hash (0) are not validated unless "
                   "ProtobufBlobHashRequired."));
  f.push_back(Bool("ProtobufBlobHashValidatePuts", &Config::ProtobufBlobHashValidatePuts,
                   "Compute the blob hash of incoming data and discard it when it differs "
                   "from the hash sent. Items without a hash (0) are not validated unless "
                   "ProtobufBlobHashRequired."));
  f.push_back(Str("ProtobufForwardPuts", &Config::ProtobufForwardPuts, "",
                  "Targets to forward every new item to, separated by blanks. Each is a URL "
                  "with the scheme protobuf or protobuftls (TLS), a host and port, and an "
                  "optional path of one namespace (all namespaces when omitted), as in "
                  "\"protobuftls://host:port/namespace\" or \"protobuf://host1:1234 "
                  "protobuf://host2:5678\"."));
  f.push_back(Int("ProtobufForwardPutsQueue", &Config::ProtobufForwardPutsQueue, 100000,
                  "Most puts queued for forwarding; when the queue is full, puts are not "
                  "forwarded. Also the capacity of the cache store's committed-key queue."));
  f.push_back(Int("ProtobufForwardPutsConcurrency", &Config::ProtobufForwardPutsConcurrency, 100,
                  "Most forwarded puts running at once."));
  // Works with the two durations that follow. With the defaults, a target that exceeds 60 errors
  // within one minute is ignored for an hour.
  f.push_back(Int("ProtobufForwardPutsErrorRateLimit", &Config::ProtobufForwardPutsErrorRateLimit, 60,
                  "Errors allowed within ProtobufForwardPutsErrorRateInterval before a target "
                  "is ignored."));
  f.push_back(Dur("ProtobufForwardPutsErrorRateInterval", &Config::ProtobufForwardPutsErrorRateInterval, Minute,
                  "The span within which those errors are counted."));
  f.push_back(Dur("ProtobufForwardPutsErrorRatePunishment", &Config::ProtobufForwardPutsErrorRatePunishment, Hour,
                  "How long a target that exceeded the limit is ignored."));
  f.push_back(Str("ProtobufRetrieveItems", &Config::ProtobufRetrieveItems, "",
                  "Targets to retrieve new items from, in the same form as "
                  "ProtobufForwardPuts."));
  f.push_back(Int("ProtobufRetrieveItemsConcurrency", &Config::ProtobufRetrieveItemsConcurrency, 100,
                  "Most items retrieved at once."));
  f.push_back(Dur("ProtobufRetrieveItemsInterval", &Config::ProtobufRetrieveItemsInterval, 10 * Minute,
                  "Wait after retrieving all new items before looking for newer ones."));
  // With kOmitEmpty the default false is not written, so the setting shows up in written output
  // only once it is true. The flag leaves restart alone, so a change of this field still yields a
  // restart reason.
  f.push_back(Bool("PolicyRequired", &Config::PolicyRequired,
                   "A valid access policy (policy_model.conf and policy_rules.csv in the "
                   "persist directory) must be active; in effect only in test builds.",
                   kOmitEmpty));
  return f;
}

}  // namespace

// The switch has no default label, which lets compilers warn when a new FieldKind is added without
// a name here. The empty string after it is reached only by a value outside the listed kinds.
std::string_view FieldDescriptor::TypeName() const {
  switch (Kind()) {
    case FieldKind::kString:
      return "string";
    case FieldKind::kInt:
      return "int";
    case FieldKind::kBool:
      return "bool";
    case FieldKind::kDuration:
      return "Duration";
    case FieldKind::kTimeOnly:
      return "TimeOnly";
  }
  return "";
}

// Returns a copy, so later changes to the Config do not show in it. The lambda states FieldValue
// as its return type because std::visit needs the same type from every alternative, while the
// members differ in type.
FieldValue FieldDescriptor::Get(const Config& c) const {
  return std::visit([&c](auto m) -> FieldValue { return c.*m; }, member);
}

void FieldDescriptor::Set(Config& c, const FieldValue& v) const {
  std::visit(
      [&c, &v](auto m) {
        using T = std::remove_reference_t<decltype(c.*m)>;
        // The types must match exactly, with no conversion: giving a Duration or a bool to an
        // integer field throws std::bad_variant_access before the member is touched. The reference
        // is stripped from T above because c.*m is an lvalue, and std::get needs the plain type.
        c.*m = std::get<T>(v);
      },
      member);
}

// Assigns member to member without building a FieldValue, so a type mismatch cannot arise. The
// flags play no part: a redacted field is copied with its real value.
void FieldDescriptor::Copy(const Config& from, Config& to) const {
  std::visit([&](auto m) { to.*m = from.*m; }, member);
}

// Compares with the member type's own ==, also for fields marked redacted or exempt from restarts.
// A caller that looks for restart reasons has to check the restart flag as well.
bool FieldDescriptor::Equal(const Config& a, const Config& b) const {
  return std::visit([&](auto m) { return a.*m == b.*m; }, member);
}

const std::vector<FieldDescriptor>& Fields() {
  // The language guarantees that one thread builds the table while others wait, and after that it
  // is const and can be read without a lock. It is allocated and never freed, so references and
  // pointers into it stay valid even in destructors that run at process exit.
  static const auto* fields = new std::vector<FieldDescriptor>(BuildFields());
  return *fields;
}

// Scans the table from the start and compares exactly, including case: "HTTPPort" is found,
// "httpport" gives nullptr. Callers must test for nullptr; any other result stays valid for the
// life of the process.
const FieldDescriptor* FindField(std::string_view name) {
  for (const auto& d : Fields()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Works on the bare value and knows nothing of the field's flags, so a caller that shows redacted
// fields must replace the text itself. Strings come back unquoted, which makes an empty one an
// empty result.
std::string PlainText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    // Integers and switches need separate overloads: true must give "true" and not "1". Integers
    // keep their sign, so a limit that is turned off reads "-1".
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const mtime::Duration& d) const { return d.String(); }
    std::string operator()(const mtime::TimeOnly& t) const { return t.String(); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace spedra::config
