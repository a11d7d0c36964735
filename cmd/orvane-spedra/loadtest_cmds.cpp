// `tool load-test` (the controller) and `tool load-test-client`. Both
// build their own production logger on standard error and run one worker
// under a director over the process's shutdown signals.
#include "cmd/orvane-spedra/common.h"
#include "herdly/director.h"
#include "herdly/shutdown_signal.h"
#include "internal/loadtest/client.h"
#include "internal/loadtest/controller.h"
#include "pkg/mlog/production.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pendingherdly/server.h"
#include "signal_generator.h"

namespace spedra::orvane_spedra {

namespace {

// Runs a load-test controller or a load-test client as one director worker and turns whatever
// errors it leaves into the exit status. The registration at the end binds each option to a field
// of a file-level command object and attaches the function that later reads it. Both functions
// follow the same order: check the argument count, block the shutdown signals, build the logger,
// then hand a worker to Direct and wait for its errors. They part at the end, where the controller
// accepts a worker that ended by itself and the client does not.
struct LoadTestCLI : mcli::Command {
  bool Debug = false;
  bool Create = false;
};

struct LoadTestClientCLI : mcli::Command {
  bool Debug = false;
};

// Static lifetime matters here: the command tree keeps pointers to these objects, and the options
// write into their fields. The functions read the flags from these names because the
// mcli::Command& they are given has no Debug or Create.
LoadTestCLI loadTestCLI;
LoadTestClientCLI loadTestClient;

// Runs `worker` as `name` under a director over the default shutdown
// signals; the errors it reports.
std::vector<merrors::Error> Direct(const std::string& name, std::shared_ptr<herdly::Worker> worker) {
  // Without a signal source the worker could not be told to stop, so a failure here ends the
  // command before the director exists.
  auto signals = herdly::NewDefaultShutdownSignal();
  if (!signals) errexit(signals.error());
  auto director = herdly::NewDirector(SignalGenerator, *signals);
  director->AddWorker(name, std::move(worker));
  // Blocks until the worker has ended; the caller decides which of the returned errors count as
  // failure.
  return director->Execute();
}

// Joins all errors into one, so that a single exit reports every one of them. Callers must pass at
// least one error: [[noreturn]] holds only because errexit does not return when it is given a real
// error.
[[noreturn]] void ExitWithErrors(const std::vector<merrors::Error>& errs) {
  merrors::ErrSlice all;
  for (const auto& e : errs) all.Add(e);
  errexit(all.ToError());
}

int LoadTestFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  const std::string& path = cmd.Args[0];
  // Writing the default file needs no worker, so this path leaves before signals are blocked or a
  // logger is built. The return is reached only if Save succeeded.
  if (loadTestCLI.Create) {
    errexit(loadtest::defaultTestConfig().Save(path, false));
    return 0;
  }
  herdly::BlockShutdownSignals();
  const mlog::Logger logger =
      mlog::NewProductionLogger(mlog::StderrSink(), loadTestCLI.Debug ? mlog::Level::kDebug : mlog::Level::kInfo);
  std::vector<merrors::Error> errs = Direct("loadtest", loadtest::NewTest(path, logger));
  // A test that finishes before any stop signal ends its worker by itself.
  if (errs.size() == 1 && merrors::Is(errs[0], herdly::ErrStoppedUnexpectedly)) errs.clear();
  // Only a lone ErrStoppedUnexpectedly was cleared above. If it comes together with a second
  // error, both are still here and both are reported.
  if (!errs.empty()) ExitWithErrors(errs);
  return 0;
}

// An address without a host listens on loopback only: a client runs jobs
// for anyone who can reach it.
std::string ClientListenAddress(const std::string& addr) {
  if (!addr.empty() && addr[0] == ':') return "127.0.0.1" + addr;
  return addr;
}

int LoadTestClientFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  herdly::BlockShutdownSignals();
  // Listening starts before the director does, so a bad address or a port in use ends the command
  // here with its own error.
  auto listener = mnet::ListenTCP(ClientListenAddress(cmd.Args[0]));
  if (!listener) errexit(listener.error());
  const mlog::Logger logger =
      mlog::NewProductionLogger(mlog::StderrSink(), loadTestClient.Debug ? mlog::Level::kDebug : mlog::Level::kInfo);
  const std::vector<merrors::Error> errs =
      Direct("http", pendingherdly::NewServerWorker(loadtest::NewClient(logger), *listener));
  // No error is forgiven here, ErrStoppedUnexpectedly included: a server has no natural end, so
  // stopping without a signal is a failure.
  if (!errs.empty()) ExitWithErrors(errs);
  return 0;
}

}  // namespace

void RegisterLoadTestCommands(const Groups& g) {
  g.tool->AddSubcommand("load-test", &loadTestCLI);
  loadTestCLI.QuickHelp = "Load testing coordinator.";
  loadTestCLI.Help =
      "\n{{.Command}} <loadtest.cfg>\n\n"
      "NOTE: The load-test infrastructure does not yet calculate, send or validate blob hashes.\n\n"
      "Manages load-testing jobs run on load-test-client instances and gathers and reports their results. Use "
      "--create to write a new file with default values as a starting point:\n\n"
      "    {{.Command}} --create loadtest.cfg\n\n"
      "After checking the clients and the target in that file, run:\n\n"
      "    orvane-spedra tool load-test loadtest.cfg\n\n"
      "which launches the jobs on the clients, which start their requests against the target. The output is JSON "
      "log lines with the messages \"put jobs started\", \"put jobs progress\", \"put jobs complete\", \"get jobs "
      "started\", \"get jobs progress\" and \"get jobs complete\", such as:\n\n"
      "    {\"level\":\"info\",\"ts\":\"2020-04-30T12:58:29.188-0700\",\"msg\":\"put jobs started\","
      "\"test_id\":\"loadtest_171ccab4743\",\"put_job_count\":1}\n"
      "    {\"level\":\"info\",\"ts\":\"2020-04-30T13:02:29.190-0700\",\"msg\":\"get jobs complete\","
      "\"test_id\":\"loadtest_171ccab4743\",\"elapsed\":120.002,\"get_job_count\":10,\"count\":52000,...}\n";
  loadTestCLI.AddBool({"--debug"}, "Output debug information.", "", &loadTestCLI.Debug);
  // Each option writes through the pointer given last, which must lie in the same object that the
  // command's function reads.
  loadTestCLI.AddBool({"--create"}, "Create the config file with default values, if the file does not already exist.",
                      "", &loadTestCLI.Create);
  loadTestCLI.Func = LoadTestFunc;

  g.tool->AddSubcommand("load-test-client", &loadTestClient);
  loadTestClient.QuickHelp = "Load testing client.";
  loadTestClient.Help =
      "\n{{.Command}} <addr>\n\n"
      "The addr is [ip]:port. Without an ip the client listens on the loopback address only: :0 means loopback "
      "and a random port, :12345 loopback port 12345; 127.0.0.1:12345 is that address only, and 0.0.0.0:12345 "
      "every address on port 12345.\n\n"
      "A load testing client is a simple HTTP server that accepts requests to launch load testing jobs. A load "
      "testing controller would normally contact one or more clients to launch jobs against a single running "
      "cache service. The client runs jobs for anyone who can reach it, against any address it can reach: give "
      "it an address other than loopback only on a network you trust.\n\n"
      "To start a client and post an ad hoc put job to it:\n\n"
      "    {{.Command}} :12345\n"
      "    curl -d '{\"job\":\"put\",\"target\":\"127.0.0.1:10080\",\"span\":\"2m\"}' http://127.0.0.1:12345/job\n\n"
      "Such a job sends data to the target as fast as it can for two minutes, with the defaults otherwise (each "
      "put 4096 bytes, a concurrency of one), and answers with JSON progress lines as it goes, such as:\n\n"
      "    {\"job_id\":1,\"msg\":\"launched put job\",\"ts\":\"2020-04-30T12:58:29-07:00\"}\n"
      "    {\"byte_count\":77824,\"error_count\":0,\"job_id\":1,\"msg\":\"put job progress\",\"put_count\":19,"
      "\"success_count\":19,\"ts\":\"2020-04-30T12:58:44-07:00\"}\n\n"
      "A job without a span runs at most 24 hours, and makes at most 1,000,000,000 requests.\n\n"
      "The controller: \"tool load-test --create loadtest.cfg\" writes a fresh loadtest.cfg with all defaults and "
      "their documentation, and \"tool load-test loadtest.cfg\" runs the test it describes, logging lines such "
      "as:\n\n"
      "    {\"level\":\"info\",\"ts\":\"2020-04-30T12:58:29.188-0700\",\"msg\":\"put jobs started\","
      "\"test_id\":\"loadtest_171ccab4743\",\"put_job_count\":1}\n";
  loadTestClient.AddBool({"--debug"}, "Enable debug output.", "", &loadTestClient.Debug);
  loadTestClient.Func = LoadTestClientFunc;
}

}  // namespace spedra::orvane_spedra
