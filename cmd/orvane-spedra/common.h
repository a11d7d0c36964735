// What every command of the orvane-spedra executable shares: the option
// blocks that records embed, the error exit `errexit`, the password prompt
// `promptPassword`, and the groups of the command tree that registrations add to.
//
// Everything here runs on the main thread of a command process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/mcli/command.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace spedra::orvane_spedra {

// --persist, default $ORVANE_SPEDRA_PERSIST, else ".".
struct PersistOptions {
  std::string Persist;
  void Register(mcli::Command& cmd);
};

// persistOptions and the logging switches of agent processes.
struct AgentOptions : PersistOptions {
  std::optional<bool> Debug;
  bool LogStdout = false;
  bool LogStdoutAlso = false;
  void Register(mcli::Command& cmd);
};

// agentOptions and the overrides of `run` and `tool wrun`.
struct RunOptions : AgentOptions {
  std::optional<bool> AutoUpdates;
  std::optional<int64_t> HTTPPort;
  std::optional<int64_t> ProtobufPort;
  void Register(mcli::Command& cmd);
};

// Client options of the cache tools (credentials, TLS, debug).
struct ProtobufOptions {
  std::string User;
  std::string AgentJWT;
  bool TLS = false;
  bool InsecureSkipVerify = false;
  bool Debug = false;
  void Register(mcli::Command& cmd);
};

// The first four client options, hidden, for the `cache` leaf commands.
struct CacheOptions {
  std::string User;
  std::string AgentJWT;
  bool TLS = false;
  bool InsecureSkipVerify = false;
  void Register(mcli::Command& cmd);
};

// The shared options of the `cache perf` commands.
struct CachePerfOptions {
  int64_t Concurrency = 100;
  int64_t Connections = 10;
  int64_t Count = 10000;
  mtime::Duration AtLeast;
  mtime::Duration Timeout;
  bool Errors = false;
  bool JSON = false;
  void Register(mcli::Command& cmd);
};

// The failure of a command that needs an administrator's rights it could
// not get; errexit explains it.
inline constexpr merrors::Sentinel ErrAdminRequired{"admin required"};

// The error exit of every handler: the error's text and a newline on
// standard error, status 1 (ErrAdminRequired gets its explanation).
[[noreturn]] void errexit(const merrors::Error& err);
// Returns when `st` holds no error; otherwise errexit.
void errexit(const merrors::Status& st);
// Ends the process with `status` after flushing the standard streams.
[[noreturn]] void Exit(int status);

// "Password: " on standard error, one line read from standard input without
// echo; with `twice` a second entry that must match. Failures end the
// process through errexit.
std::string promptPassword(bool twice);

// The command path without the program name ("cache get").
std::string CommandName(const mcli::Command& cmd);

// The groups that registrations put their commands into. `policy` and
// `local_account` are reachable only in test builds.
struct Groups {
  mcli::Command* root;
  mcli::Command* cache;
  mcli::Command* cache_perf;
  mcli::Command* config;
  mcli::Command* dashboard;
  mcli::Command* policy;
  mcli::Command* tool;
  mcli::Command* local_account;
};

// Registrations, one per file of commands. `program` is the first process
// argument, for help texts that name the program as typed.
void RegisterRootCommands(const Groups& g);
void RegisterConfigCommands(const Groups& g);
void RegisterDashboardCommands(const Groups& g);
void RegisterCertCommand(const Groups& g);
void RegisterCairnCommand(const Groups& g);
void RegisterZdxCommand(const Groups& g);
void RegisterPolicyCommands(const Groups& g);
void RegisterLocalAccountCommands(const Groups& g);
void RegisterRunCommands(const Groups& g);
void RegisterCacheClientCommands(const Groups& g, std::string_view program);
void RegisterInstallCommands(const Groups& g);
void RegisterRegistrationCommands(const Groups& g);
void RegisterPerfCommands(const Groups& g);
void RegisterLoadTestCommands(const Groups& g);

// Builds the whole tree once and returns its root.
mcli::Command& BuildTree(std::string_view program);

}  // namespace spedra::orvane_spedra
