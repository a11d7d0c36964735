// `tool load-test` (the controller) and `tool load-test-client`. The
// load-test tools are not built yet; both answer with the not-built error
// (after their argument check) until they land.
#include "cmd/orvane-spedra/common.h"

namespace spedra::orvane_spedra {

namespace {

struct LoadTestCLI : mcli::Command {
  bool Debug = false;
  bool Create = false;
};

struct LoadTestClientCLI : mcli::Command {
  bool Debug = false;
};

LoadTestCLI loadTestCLI;
LoadTestClientCLI loadTestClient;

int LoadTestFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  return NotBuiltYet(cmd);
}

int LoadTestClientFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  return NotBuiltYet(cmd);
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
      "\"test_id\":\"loadtest-1\"}\n";
  loadTestCLI.AddBool({"--debug"}, "Output debug information.", "", &loadTestCLI.Debug);
  loadTestCLI.AddBool({"--create"}, "Create the config file with default values, if the file does not already exist.",
                      "", &loadTestCLI.Create);
  loadTestCLI.Func = LoadTestFunc;

  g.tool->AddSubcommand("load-test-client", &loadTestClient);
  loadTestClient.QuickHelp = "Load testing client.";
  loadTestClient.Help =
      "\n{{.Command}} <addr>\n\n"
      "The addr is [ip]:port, where :0 means all addresses and a random port, :12345 all addresses on port "
      "12345, and 127.0.0.1:12345 only that address.\n\n"
      "A load testing client is a simple HTTP server that accepts requests to launch load testing jobs. A load "
      "testing controller would normally contact one or more clients to launch jobs against a single running "
      "cache service.\n\n"
      "To start a client and post an ad hoc put job to it:\n\n"
      "    {{.Command}} :12345\n"
      "    curl -d '{\"name\":\"put\",\"target\":\"127.0.0.1:10080\",\"span\":\"2m\"}' http://127.0.0.1:12345/job\n\n"
      "Such a job sends data to the target as fast as it can for two minutes, with the defaults otherwise (each "
      "put 4096 bytes, a concurrency of one), and answers with JSON progress lines as it goes.\n\n"
      "The controller: \"tool load-test --create loadtest.cfg\" writes a fresh loadtest.cfg with all defaults and "
      "their documentation, and \"tool load-test loadtest.cfg\" runs the test it describes.\n";
  loadTestClient.AddBool({"--debug"}, "Enable debug output.", "", &loadTestClient.Debug);
  loadTestClient.Func = LoadTestClientFunc;
}

}  // namespace spedra::orvane_spedra
