// The performance commands: `cache perf get/head/put` and the hidden older
// suite `tool perf`. The benchmark tools are not built yet; each answers
// with the not-built error (after its argument check) until they land.
#include "cmd/orvane-spedra/common.h"

namespace spedra::orvane_spedra {

namespace {

struct CachePerfGetCLI : mcli::Command {
  CacheOptions client;
  CachePerfOptions perf;
  int64_t MaxKey = 0;
};

struct CachePerfHeadCLI : mcli::Command {
  CacheOptions client;
  CachePerfOptions perf;
  int64_t MaxKey = 0;
};

struct CachePerfPutCLI : mcli::Command {
  CacheOptions client;
  CachePerfOptions perf;
  int64_t Size = 131072;
};

struct DeprecatedPerfCLI : mcli::Command {
  ProtobufOptions client;
  int64_t Concurrency = 100;
  int64_t Connections = 10;
  int64_t Count = 10000;
  bool Eviction = false;
  std::string Namespace;
  int64_t Size = 131072;
};

CachePerfGetCLI cachePerfGetCLI;
CachePerfHeadCLI cachePerfHeadCLI;
CachePerfPutCLI cachePerfPutCLI;
DeprecatedPerfCLI deprecatedPerfCLI;

int CachePerfFunc(mcli::Command& cmd) {
  if (cmd.Args.empty() || cmd.Args.size() > 2) return 1;
  return NotBuiltYet(cmd);
}

int DeprecatedPerfFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  return NotBuiltYet(cmd);
}

constexpr const char* kMaxKeyHelp =
    "Keys are the requests' sequence numbers; --max-key resets the sequence at that limit, so a limit of 2 gives "
    "the keys 1, 2, 1, 2 and so on.";

}  // namespace

void RegisterPerfCommands(const Groups& g) {
  g.cache_perf->Help =
      "\n{{.Command}} <subcommand> [args]...\n\n"
      "These are quick cache performance tests. For more intricate and heavier tests, see the \"tool load-test\" "
      "and \"tool load-test-client\" commands.\n\n"
      "A connectivity test that changes no stored items is a put and a get to an address alone:\n\n"
      "    {{.Command}} put 127.0.0.1:10080\n"
      "    {{.Command}} get 127.0.0.1:10080\n\n"
      "Each sends 10,000 requests to the memory-discard namespace: the puts are thrown away and the gets are "
      "answered with random data. If a run ends too soon to tell much, lengthen it with --at-least 15s or a larger "
      "--count.\n\n"
      "A true test of the disk path first puts into a named namespace and then gets from it. Gets that outnumber "
      "the earlier puts must cap their keys with --max-key; after a default put run of 10,000 keys:\n\n"
      "    {{.Command}} put 127.0.0.1:10080 perftest\n"
      "    {{.Command}} get --count 50000 --max-key 10000 127.0.0.1:10080 perftest\n";

  const std::string keys =
      "An omitted namespace means \"memory-discard\". The keys are the sequence numbers of the requests: a run "
      "with --count 3 uses the keys \"1\", \"2\" and \"3\".";
  g.cache_perf->AddSubcommand("get", &cachePerfGetCLI);
  cachePerfGetCLI.QuickHelp = "Performance test get requests.";
  cachePerfGetCLI.Help = "\n{{.Command}} <ip:port> [namespace]\n\n" + keys +
                         " With --max-key the key is capped, counts above it rotating back to \"1\".\n\n"
                         "The memory-discard namespace does no disk reads on the service side: it answers each get "
                         "with random content of as many bytes as the key's number (1 byte for the key \"1\", 2 "
                         "bytes for \"2\"), so it tests network connectivity only.\n";
  cachePerfGetCLI.client.Register(cachePerfGetCLI);
  cachePerfGetCLI.perf.Register(cachePerfGetCLI);
  cachePerfGetCLI.AddInt({"--max-key"}, kMaxKeyHelp, "", &cachePerfGetCLI.MaxKey);
  cachePerfGetCLI.Func = CachePerfFunc;

  g.cache_perf->AddSubcommand("head", &cachePerfHeadCLI);
  cachePerfHeadCLI.QuickHelp = "Performance test head requests.";
  cachePerfHeadCLI.Help = "\n{{.Command}} <ip:port> [namespace]\n\n" + keys +
                          " With --max-key the key is capped, counts above it rotating back to \"1\".\n\n"
                          "The memory-discard namespace does no disk reads on the service side and treats every "
                          "integer key as present.\n";
  cachePerfHeadCLI.client.Register(cachePerfHeadCLI);
  cachePerfHeadCLI.perf.Register(cachePerfHeadCLI);
  cachePerfHeadCLI.AddInt({"--max-key"}, kMaxKeyHelp, "", &cachePerfHeadCLI.MaxKey);
  cachePerfHeadCLI.Func = CachePerfFunc;

  g.cache_perf->AddSubcommand("put", &cachePerfPutCLI);
  cachePerfPutCLI.QuickHelp = "Performance test put requests.";
  cachePerfPutCLI.Help = "\n{{.Command}} <ip:port> [namespace]\n\n" + keys +
                         "\n\nThe memory-discard namespace saves nothing to disk on the service side, so neither "
                         "disk space nor good cached items are at risk.\n";
  cachePerfPutCLI.client.Register(cachePerfPutCLI);
  cachePerfPutCLI.perf.Register(cachePerfPutCLI);
  cachePerfPutCLI.AddInt({"--size"}, "Size of each value.", "131072", &cachePerfPutCLI.Size);
  cachePerfPutCLI.Func = CachePerfFunc;

  g.tool->AddHiddenSubcommand("perf", &deprecatedPerfCLI);
  deprecatedPerfCLI.QuickHelp = "Performance tester.";
  deprecatedPerfCLI.Help = "\n{{.Command}} <ip:port>\n\nPerformance tester for the PXMV2 endpoint.\n";
  deprecatedPerfCLI.client.Register(deprecatedPerfCLI);
  deprecatedPerfCLI.AddInt({"--concurrency"}, "Maximum number of concurrent requests.", "100",
                           &deprecatedPerfCLI.Concurrency);
  deprecatedPerfCLI.AddInt({"--connections"}, "Maximum number of concurrent connections.", "10",
                           &deprecatedPerfCLI.Connections);
  deprecatedPerfCLI.AddInt({"--count"}, "Number of requests, of each type, to perform.", "10000",
                           &deprecatedPerfCLI.Count);
  deprecatedPerfCLI.AddBool({"--eviction"}, "Run eviction test suite.", "", &deprecatedPerfCLI.Eviction);
  deprecatedPerfCLI.AddString({"--namespace"}, "Nae to use for performance testing.", "perf",
                              &deprecatedPerfCLI.Namespace);
  deprecatedPerfCLI.AddInt({"--size"}, "Size of each value.", "131072", &deprecatedPerfCLI.Size);
  deprecatedPerfCLI.Func = DeprecatedPerfFunc;
}

}  // namespace spedra::orvane_spedra
