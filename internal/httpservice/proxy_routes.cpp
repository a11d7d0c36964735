// The proxy to the Versa service for every request of the https front end
// that no route of the agent takes.

#include <fmt/format.h>

#include "pkg/mhttp/answers.h"
#include "internal/httpservice/service.h"
#include "pkg/mtext/quote.h"

namespace spedra::httpservice {

void Standard::routeVersa(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  const std::string host = r.host.substr(0, r.host.find(':'));
  const std::string agent_host = agentHostName();
  if (!agent_host.empty() && agent_host != host) {
    logger_.Debug("400 because of host mismatch", {mlog::String("r.Host", r.host), mlog::String("host", host),
                                                   mlog::String("service.agentHostName", agent_host)});
    mhttp::Error(w, fmt::format("Invalid Host for proxied requests. {} != {}", mtext::Quote(host), mtext::Quote(agent_host)),
          400);
    return;
  }
  if (!versaUpstream_ || versaUpstream_->doProxy(w, r) == ProxyOutcome::kAborted) st.aborted = true;
  st.stream = kStreamProxied;
}

}  // namespace spedra::httpservice
