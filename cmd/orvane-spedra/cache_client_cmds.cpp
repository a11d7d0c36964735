// The cache client commands: the `cache` leaves that talk to a running
// agent, the `tool` variants over many keys, `tool blob-hash` and the hidden
// older aliases. The client tools are not built yet; each answers with the
// not-built error (after its argument check) until they land.
#include <string>

#include "cmd/orvane-spedra/common.h"

namespace spedra::orvane_spedra {

namespace {

struct CacheCommand : mcli::Command {
  CacheOptions client;
};

struct CacheHeadCLI : CacheCommand {
  bool FullInfo = false;
};

struct CachePutCLI : CacheCommand {
  bool SkipBlobHash = false;
  std::string BlobHash;
};

struct ProtobufCommand : mcli::Command {
  ProtobufOptions client;
};

struct GetMultiCLI : ProtobufCommand {
  std::string Dst;
  bool Discard = false;
};

struct PutMultiCLI : ProtobufCommand {
  bool SkipHash = false;
};

CacheCommand cacheDeleteCLI;
CacheCommand cacheDeleteNamespaceCLI;
CacheCommand cacheGetCLI;
CacheHeadCLI cacheHeadCLI;
CacheCommand cacheInfoCLI;
CacheCommand cacheKeysSinceCLI;
CacheCommand cacheListNamespacesCLI;
CachePutCLI cachePutCLI;
ProtobufCommand pullCLI;
ProtobufCommand pushCLI;
mcli::Command blobHashCLI;
ProtobufCommand deleteMultiCLI;
GetMultiCLI getMultiCLI;
ProtobufCommand headMultiCLI;
PutMultiCLI putMultiCLI;
ProtobufCommand deprecatedDeleteCLI;
ProtobufCommand deprecatedDeleteNamespaceCLI;
ProtobufCommand deprecatedGetCLI;
ProtobufCommand deprecatedHeadCLI;
ProtobufCommand deprecatedInfoCLI;
ProtobufCommand deprecatedPutCLI;

// Handlers: the argument count, then the operation.
int Exactly(mcli::Command& cmd, size_t n) { return cmd.Args.size() != n ? 1 : NotBuiltYet(cmd); }
int AtLeast(mcli::Command& cmd, size_t n) { return cmd.Args.size() < n ? 1 : NotBuiltYet(cmd); }

int CacheDeleteFunc(mcli::Command& cmd) { return Exactly(cmd, 3); }
int CacheDeleteNamespaceFunc(mcli::Command& cmd) { return Exactly(cmd, 2); }
int CacheGetFunc(mcli::Command& cmd) { return Exactly(cmd, 3); }
int CacheHeadFunc(mcli::Command& cmd) { return Exactly(cmd, 3); }
int CacheInfoFunc(mcli::Command& cmd) { return Exactly(cmd, 1); }
int CacheKeysSinceFunc(mcli::Command& cmd) { return Exactly(cmd, 4); }
int CacheListNamespacesFunc(mcli::Command& cmd) { return Exactly(cmd, 1); }
int CachePutFunc(mcli::Command& cmd) { return AtLeast(cmd, 3); }
int PullFunc(mcli::Command& cmd) { return AtLeast(cmd, 2); }
int PushFunc(mcli::Command& cmd) { return Exactly(cmd, 2); }
int BlobHashFunc(mcli::Command& cmd) { return Exactly(cmd, 1); }
int DeleteMultiFunc(mcli::Command& cmd) { return AtLeast(cmd, 3); }
int GetMultiFunc(mcli::Command& cmd) { return AtLeast(cmd, 3); }
int HeadMultiFunc(mcli::Command& cmd) { return AtLeast(cmd, 3); }
int PutMultiFunc(mcli::Command& cmd) { return AtLeast(cmd, 3); }
int DeprecatedDeleteFunc(mcli::Command& cmd) { return Exactly(cmd, 3); }
int DeprecatedDeleteNamespaceFunc(mcli::Command& cmd) { return Exactly(cmd, 2); }
int DeprecatedGetFunc(mcli::Command& cmd) { return Exactly(cmd, 3); }
int DeprecatedHeadFunc(mcli::Command& cmd) { return Exactly(cmd, 3); }
int DeprecatedInfoFunc(mcli::Command& cmd) { return Exactly(cmd, 1); }
int DeprecatedPutFunc(mcli::Command& cmd) { return Exactly(cmd, 4); }

void Leaf(mcli::Command* parent, const std::string& name, mcli::Command* cmd, std::string quick, std::string help,
          int (*func)(mcli::Command&), bool hidden = false) {
  if (hidden) {
    parent->AddHiddenSubcommand(name, cmd);
  } else {
    parent->AddSubcommand(name, cmd);
  }
  cmd->QuickHelp = std::move(quick);
  cmd->Help = std::move(help);
  cmd->Func = func;
}

}  // namespace

void RegisterCacheClientCommands(const Groups& g, std::string_view program) {
  mcli::Command* cache = g.cache;
  Leaf(cache, "delete", &cacheDeleteCLI, "Delete an item from the cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nDelete an item from the cache.\n", CacheDeleteFunc);
  cacheDeleteCLI.client.Register(cacheDeleteCLI);
  Leaf(cache, "delete-namespace", &cacheDeleteNamespaceCLI, "Delete all items under a namespace from the cache.",
       "\n{{.Command}} <ip:port> <namespace>\n\nDelete all items under a namespace from the cache.\n",
       CacheDeleteNamespaceFunc);
  cacheDeleteNamespaceCLI.client.Register(cacheDeleteNamespaceCLI);
  Leaf(cache, "get", &cacheGetCLI, "Get an item from the cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nGet an item from the cache.\n", CacheGetFunc);
  cacheGetCLI.client.Register(cacheGetCLI);
  Leaf(cache, "head", &cacheHeadCLI, "Check the cache for an item's existence.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\n"
       "Checks the cache for the existence of a value for namespace+key.  \n"
       "Output will be the size of the stored value or an error.\n",
       CacheHeadFunc);
  cacheHeadCLI.client.Register(cacheHeadCLI);
  cacheHeadCLI.AddBool({"--full-info"},
                       "Show full information returned by the Head request, in one line per 'key: value' format.", "",
                       &cacheHeadCLI.FullInfo);
  Leaf(cache, "info", &cacheInfoCLI, "Send an info request to the cache.",
       "\n{{.Command}} <ip:port>\n\nSends an info request to the cache server and outputs the response.\n",
       CacheInfoFunc);
  cacheInfoCLI.client.Register(cacheInfoCLI);
  Leaf(cache, "keys-since", &cacheKeysSinceCLI,
       "Lists keys in use in the cache, within a namespace, created after a timestamp.",
       "\n{{.Command}} <ip:port> <namespace> <marker> <timestamp>\n\n"
       "Lists keys in use in the cache within a namespace, created after the marker and timestamp given. Because "
       "keys may hold special characters, the output is JSON: one object per key and timestamp.\n\n"
       "The marker is the last key known with the timestamp given. For example, if the last result of a run was "
       "keyA with 12345, the next run would pass keyA as the marker and 12345 as the timestamp, because another key "
       "may have been created with exactly the same timestamp.\n",
       CacheKeysSinceFunc);
  cacheKeysSinceCLI.client.Register(cacheKeysSinceCLI);
  Leaf(cache, "list-namespaces", &cacheListNamespacesCLI, "Lists namespaces in use in the cache.",
       "\n{{.Command}} <ip:port>\n\n"
       "Lists the namespaces in use in the cache. Because names may hold special characters, the output is in "
       "JSON form, one line per name.\n",
       CacheListNamespacesFunc);
  cacheListNamespacesCLI.client.Register(cacheListNamespacesCLI);
  Leaf(cache, "put", &cachePutCLI, "Put an item into the cache.",
       "\n{{.Command}} <ip:port> <namespace> <key> [file]\n\n"
       "Put an item into the cache.\n\n"
       "The [file] is optional; standard input is used when it is omitted.\n",
       CachePutFunc);
  cachePutCLI.client.Register(cachePutCLI);
  cachePutCLI.AddBool({"--skip-blob-hash"},
                      "Will skip calculating and sending the blob hash of the content; always true when receiving "
                      "content from stdin.",
                      "", &cachePutCLI.SkipBlobHash);
  cachePutCLI.AddString({"--blob-hash"},
                        "Will send a specific value as the blob hash, rather than calculating it or just sending 0.",
                        "", &cachePutCLI.BlobHash);
  Leaf(cache, "pull", &pullCLI, "Retrieve cached data from another agent or agents.",
       "\n{{.Command}} <ip:port> <remote-endpoint> ...\n\n"
       "Retrieves cached data from one or more other agents into the agent at <ip:port>.\n\n"
       "A <remote-endpoint> has the form protobuftls://host:port/namespace where the \"tls\" and the "
       "\"/namespace\" parts are optional. For example, protobuf://1.2.3.4:10080 pulls all keys of all namespaces "
       "from that agent, and protobuftls://1.2.3.4:10443/amazingproject pulls only that namespace, over TLS.\n\n"
       "Only data newer than what was retrieved before is pulled; the newest item pulled is recorded in the "
       "recipient's database as the start of a later pull. The pull can be scheduled externally, or the agent can "
       "be configured to pull by itself; see:\n\n"
       "    " +
           std::string(program) + " config help ProtobufRetrieveItems\n",
       PullFunc);
  pullCLI.client.Register(pullCLI);
  Leaf(cache, "push", &pushCLI, "Send all cached data to another agent.",
       "\n{{.Command}} <ip:port> <ip:port>\n\n"
       "Sends all cached data of the first agent to the second. All namespaces, keys and values are sent, and the "
       "destination accepts what it is missing or what is newer than what it has.\n\n"
       "The destination must be configured to accept put requests from the source, and the source to allow "
       "sending put requests to the destination.\n",
       PushFunc);
  pushCLI.client.Register(pushCLI);

  mcli::Command* tool = g.tool;
  Leaf(tool, "blob-hash", &blobHashCLI, "Calculate the blob hash for content.",
       "\n{{.Command}} <file>\n\n"
       "Calculates the blob hash (XXH64) for the content of <file>, you may use a single dash `-` for <file> to "
       "represent stdin.\n",
       BlobHashFunc);
  Leaf(tool, "delete-multi", &deleteMultiCLI, "Delete multiple items from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key1> [key2]...\n\n"
       "delete-multi will delete each key's value from the cache.\n",
       DeleteMultiFunc);
  deleteMultiCLI.client.Register(deleteMultiCLI);
  Leaf(tool, "get-multi", &getMultiCLI, "Get multiple items from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key1> [key2]...\n\n"
       "get-multi will download each key's value to a file whose name is the key; use --dst <path> to indicate "
       "where the files will be created.\n",
       GetMultiFunc);
  getMultiCLI.client.Register(getMultiCLI);
  getMultiCLI.AddString({"--dst"}, "Path where downloaded data will be stored.", ".", &getMultiCLI.Dst);
  getMultiCLI.AddBool({"--discard"}, "Discards all downloaded data; for testing.", "", &getMultiCLI.Discard);
  Leaf(tool, "head-multi", &headMultiCLI, "Check for value existence of multiple items.",
       "\n{{.Command}} <ip:port> <namespace> <key1> [key2]...\n\n"
       "head-multi will check for the existence of each key.  \n"
       "Each output line will be the namespace, key and size, or an error, for each key.\n",
       HeadMultiFunc);
  headMultiCLI.client.Register(headMultiCLI);
  Leaf(tool, "put-multi", &putMultiCLI, "Put multiple items into cache.",
       "\n{{.Command}} <ip:port> <namespace> <file1> [file2]...\n\n"
       "put-multi will upload each file under the given namespace and will use each file's name as its key.\n",
       PutMultiFunc);
  putMultiCLI.client.Register(putMultiCLI);
  putMultiCLI.AddBool({"--skip-hash"}, "Will skip calculating and sending the hash of the content.", "",
                      &putMultiCLI.SkipHash);

  Leaf(tool, "delete", &deprecatedDeleteCLI, "Delete from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nDelete from cache.\n", DeprecatedDeleteFunc, true);
  deprecatedDeleteCLI.client.Register(deprecatedDeleteCLI);
  Leaf(tool, "delete-namespace", &deprecatedDeleteNamespaceCLI, "Delete all items under namespace from cache.",
       "\n{{.Command}} <ip:port> <namespace>\n\ndelete-namespace will delete all keys in given namespace from cache.\n",
       DeprecatedDeleteNamespaceFunc, true);
  deprecatedDeleteNamespaceCLI.client.Register(deprecatedDeleteNamespaceCLI);
  Leaf(tool, "get", &deprecatedGetCLI, "Get from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nGet from cache.\n", DeprecatedGetFunc, true);
  deprecatedGetCLI.client.Register(deprecatedGetCLI);
  Leaf(tool, "head", &deprecatedHeadCLI, "Check for value existence.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\n"
       "Check cache for the existence of a value for namespace+key.  \n"
       "Output will be the size of the stored value or an error.\n",
       DeprecatedHeadFunc, true);
  deprecatedHeadCLI.client.Register(deprecatedHeadCLI);
  Leaf(tool, "info", &deprecatedInfoCLI, "Send an info request.",
       "\n{{.Command}} <ip:port>\n\nSend an info request to the server and display the response.\n", DeprecatedInfoFunc,
       true);
  deprecatedInfoCLI.client.Register(deprecatedInfoCLI);
  Leaf(tool, "put", &deprecatedPutCLI, "Put into cache.",
       "\n{{.Command}} <ip:port> <namespace> <key> <file>\n\nPut into cache.\n", DeprecatedPutFunc, true);
  deprecatedPutCLI.client.Register(deprecatedPutCLI);
}

}  // namespace spedra::orvane_spedra
