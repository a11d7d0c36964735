// Reaches the internals of Standard and its route groups from this
// folder's tests.
#pragma once

#include <string>

#include "internal/httpservice/service.h"

namespace spedra::httpservice {

class StandardTestPeer {
 public:
  static std::string url(const Standard& s) { return s.url_->url(); }
  static std::string agentHostName(const Standard& s) { return s.url_->agentHostName(); }
  // Stands in for the identity check of every request and route; before
  // serving.
  static void SetParseReqAuthInfo(Standard& s, ParseReqAuthInfoFunc f) {
    s.identity_->parseReqAuthInfo_ = std::move(f);
  }
  // An extra route, for handlers that later work adds.
  static merrors::Status AddRoute(Standard& s, std::string_view method, std::string_view path, Handle h) {
    return s.router_.Add(method, path, std::move(h));
  }
  static merrors::Status canAgentRestartAtPort(const Standard& s, int64_t port) {
    return s.dashboard_->canAgentRestartAtPort(port);
  }
};

}  // namespace spedra::httpservice
