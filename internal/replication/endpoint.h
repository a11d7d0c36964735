// Replication endpoints: the peers that the put forwarder sends to and the
// item retriever copies from, written as
//   protobuf://host:port[/namespace]   or   protobuftls://host:port[/namespace]
// and listed, separated by white space, in the settings ProtobufForwardPuts
// and ProtobufRetrieveItems (and in a pull request).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::replication {

struct ProtobufEndpoint {
  std::string host;    // the authority exactly as written
  bool tls = false;    // scheme "protobuftls"
  std::string nspace;  // the decoded path without its leading "/"; empty: every namespace
};

// Parses one endpoint. The scheme is matched without regard to case; any
// scheme but the two above fails with "unknown scheme %q".
merrors::Result<ProtobufEndpoint> parseProtobufEndpoint(std::string_view text);

// The endpoint texts of a setting: the words between runs of white space.
std::vector<std::string> SplitEndpoints(std::string_view setting);

// Whether `addr` is "host:port" with a non-empty host and a port from 1 to
// 65535, and nothing else (no scheme, path, user or white space): the form
// accepted from a request that names a peer.
bool ValidHostPort(std::string_view addr);

}  // namespace spedra::replication
