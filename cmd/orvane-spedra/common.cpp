/*
 * Binds the shared option blocks to command line flags and gives handlers one way to prompt, fail
 * and end. Each Register method ties flags to the fields of its own block, so parsing fills the
 * record that embeds it. Failures go through errexit, which writes to standard error and leaves by
 * Exit; promptPassword uses the same route, so its callers see only a password that was read.
 */
#include "cmd/orvane-spedra/common.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "pkg/mcli/terminal.h"

namespace spedra::orvane_spedra {

namespace {

constexpr std::string_view kAdminRequiredText =
    "This process does not appear to be running as admin/root and will need such privileges.\n"
    "Please re-run with elevated privileges or use the --skip-admin-check option to run anyway.";

}  // namespace

void PersistOptions::Register(mcli::Command& cmd) {
  // The default text names the environment variable first and, after the comma, the value used
  // without it: the current directory.
  cmd.AddString({"--persist"}, "Path where persisted data is stored; i.e. where the orvane-spedra.cfg file is.",
                "env:ORVANE_SPEDRA_PERSIST,.", &Persist);
}

void AgentOptions::Register(mcli::Command& cmd) {
  // Register is not virtual and hides the base's method, so the base has to be called by name;
  // without this line the command would have no --persist.
  PersistOptions::Register(cmd);
  // The target is an optional, which can hold "not given" apart from an explicit --no-debug.
  cmd.AddOptionalBool({"--debug"}, "Enable debug output. Use --no-debug to disable.", "env:ORVANE_SPEDRA_DEBUG",
                      &Debug);
  cmd.AddBool({"--log-stdout"}, "Logs to stdout rather than handling log files and rotations itself.",
              "env:ORVANE_SPEDRA_LOG_STDOUT", &LogStdout);
  cmd.AddBool({"--log-stdout-also"}, "Logs to stdout as well as handling log files and rotations itself.",
              "env:ORVANE_SPEDRA_LOG_STDOUT_ALSO", &LogStdoutAlso);
}

void RunOptions::Register(mcli::Command& cmd) {
  AgentOptions::Register(cmd);
  cmd.AddOptionalBool({"--auto-updates"},
                      "Indicates whether automatic updates should be enabled. Use --no-auto-updates to disable.",
                      "env:ORVANE_SPEDRA_AUTO_UPDATES", &AutoUpdates);
  // An empty optional means that no port was given, which stays distinct from any number, 0
  // included.
  cmd.AddOptionalInt({"--http-port"},
                     "Port to listen on for HTTP requests; this will override all other methods to set the port.",
                     "env:ORVANE_SPEDRA_HTTP_PORT", &HTTPPort);
  cmd.AddOptionalInt({"--protobuf-port"},
                     "Port to listen on for protobuf requests; this will override all other methods to set the port.",
                     "env:ORVANE_SPEDRA_PROTOBUF_PORT", &ProtobufPort);
}

namespace {

constexpr const char* kUserHelp =
    "User to authenticate as, if needed. Format: env/login/project/url -- common example: "
    "/studiouser/3b6c1d2e-9a47-4f0e-8c15-7d2a9e4b6f30/";
// Skipping verification also applies to the credential requests, so the
// help says where the password may then go.
constexpr const char* kInsecureSkipVerifyHelp =
    "Ignore cert verification failures from TLS/SSL. Any password asked for is then also sent to a peer whose "
    "identity is not verified.";
constexpr const char* kAgentJWTHelp =
    "Use the agent-jwt auth procedures with the endpoint given; usually something like "
    "https://host:port/api/agent-jwt";

}  // namespace

// These variables carry CLIENT in their names, so ORVANE_SPEDRA_DEBUG, which switches on an
// agent's debug output, leaves the client's --debug alone.
void ProtobufOptions::Register(mcli::Command& cmd) {
  cmd.AddString({"--user"}, kUserHelp, "env:ORVANE_SPEDRA_CLIENT_USER", &User);
  cmd.AddString({"--agent-jwt"}, kAgentJWTHelp, "env:ORVANE_SPEDRA_CLIENT_AGENT_JWT", &AgentJWT);
  cmd.AddBool({"--tls", "--ssl"}, "Use TLS/SSL.", "env:ORVANE_SPEDRA_CLIENT_TLS", &TLS);
  cmd.AddBool({"--insecure-skip-verify"}, kInsecureSkipVerifyHelp, "env:ORVANE_SPEDRA_CLIENT_INSECURE_SKIP_VERIFY",
              &InsecureSkipVerify);
  cmd.AddBool({"--debug"}, "Enable debug output.", "env:ORVANE_SPEDRA_CLIENT_DEBUG", &Debug);
}

// Same flags, help texts and variables as in ProtobufOptions, but hidden by the last argument and
// without --debug. A change to one list usually belongs in the other as well.
void CacheOptions::Register(mcli::Command& cmd) {
  cmd.AddString({"--user"}, kUserHelp, "env:ORVANE_SPEDRA_CLIENT_USER", &User, true);
  cmd.AddString({"--agent-jwt"}, kAgentJWTHelp, "env:ORVANE_SPEDRA_CLIENT_AGENT_JWT", &AgentJWT, true);
  cmd.AddBool({"--tls", "--ssl"}, "Use TLS/SSL.", "env:ORVANE_SPEDRA_CLIENT_TLS", &TLS, true);
  cmd.AddBool({"--insecure-skip-verify"}, kInsecureSkipVerifyHelp, "env:ORVANE_SPEDRA_CLIENT_INSECURE_SKIP_VERIFY",
              &InsecureSkipVerify, true);
}

void CachePerfOptions::Register(mcli::Command& cmd) {
  // The default texts 100, 10 and 10000 repeat the field initialisers in common.h; change both
  // together.
  cmd.AddInt({"--concurrency"}, "Maximum number of concurrent requests.", "100", &Concurrency);
  cmd.AddInt({"--connections"}, "Maximum number of concurrent connections.", "10", &Connections);
  cmd.AddInt({"--count"}, "Number of requests to perform.", "10000", &Count);
  cmd.AddDuration({"--at-least"},
                  "Runs for at least the duration given. Durations are given as 10s, 5m, etc. If the test "
                  "completes the --count given before the --at-least time limit, it will just rerun through the "
                  "same count again.",
                  "", &AtLeast);
  cmd.AddDuration({"--timeout"},
                  "Time to wait for responses before returning errors. Durations are given as 10s, 5m, etc.", "10s",
                  &Timeout);
  cmd.AddBool({"--errors"}, "Output any error messages.", "", &Errors);
  cmd.AddBool({"--json"}, "Output results encoded with JSON.", "", &JSON);
}

// _exit runs no static destructors or atexit handlers and flushes no buffers, so output still held
// in memory would be lost without these calls. The C++ streams go first because they may pass
// their text on to the C buffers.
void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void errexit(const merrors::Error& err) {
  // Flushed before the message is written, so that on a shared terminal the normal output comes
  // ahead of the error.
  std::cout.flush();
  if (merrors::Is(err, ErrAdminRequired)) {
    std::cerr << kAdminRequiredText << "\n";
  } else {
    std::cerr << err.Message() << "\n";
  }
  Exit(1);
}

void errexit(const merrors::Status& st) {
  // The inner call picks the overload that does not return; a status without error falls through
  // to the caller.
  if (!st) errexit(st.error());
}

std::string promptPassword(bool twice) {
  auto read_one = [](std::string_view prompt) {
    std::cout.flush();
    bool prompted = false;
    // ReadPassword calls back to show the prompt, and the flag records whether it did, so the
    // prompt is printed once either way.
    auto pw = mcli::ReadPassword(STDIN_FILENO, [&]() {
      std::cerr << prompt << std::flush;
      prompted = true;
    });
    // Without a terminal the prompt still shows, with the failure after it.
    if (!prompted) std::cerr << prompt;
    // The user's Enter is not echoed, so the line is ended here; an error message below then
    // starts on a line of its own.
    std::cerr << "\n" << std::flush;
    if (!pw) errexit(pw.error());
    return std::move(*pw);
  };
  std::string first = read_one("Password: ");
  if (twice) {
    const std::string again = read_one("   Again: ");
    // A mismatch ends the process; there is no second try.
    if (again != first) errexit(merrors::Error("passwords did not match"));
  }
  return first;
}

std::string CommandName(const mcli::Command& cmd) {
  const std::string& root = cmd.Root().Path;
  // With root "orvane-spedra" (13 characters) and path "orvane-spedra cache get", the result
  // starts at index 14: "cache get". Requiring a longer path keeps that index within the string;
  // the root itself falls through and returns its whole path.
  if (cmd.Path.size() > root.size() && cmd.Path.compare(0, root.size(), root) == 0) {
    return cmd.Path.substr(root.size() + 1);
  }
  return cmd.Path;
}

}  // namespace spedra::orvane_spedra
