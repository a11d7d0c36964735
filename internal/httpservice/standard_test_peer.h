// Reaches the internals of Standard from this folder's tests.
#pragma once

#include <string>

#include "internal/httpservice/service.h"

namespace spedra::httpservice {

class StandardTestPeer {
 public:
  static std::string url(const Standard& s) { return s.url(); }
  static std::string agentHostName(const Standard& s) { return s.agentHostName(); }
  static void SetParseReqAuthInfo(Standard& s, ParseReqAuthInfoFunc f) { s.parseReqAuthInfo_ = std::move(f); }
  // An extra route, for handlers that later work adds.
  static merrors::Status AddRoute(Standard& s, std::string_view method, std::string_view path, Handle h) {
    return s.router_.Add(method, path, std::move(h));
  }
  static merrors::Status canAgentRestartAtPort(const Standard& s, int64_t port) {
    return s.canAgentRestartAtPort(port);
  }
};

}  // namespace spedra::httpservice
