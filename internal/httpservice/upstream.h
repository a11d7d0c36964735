// The reverse proxy to the Versa service and the chain of transports under
// it, from the editor's side towards the upstream:
//
//   StandardUpstreamController  rewrites the request towards the base URL,
//                               streams the answer back (doProxy)
//   UpstreamTransport           retries body-less idempotent requests after
//                               transport errors and 5xx answers
//   ReverseProxyRoundTripper    one immediate second try of a 5xx answer to
//                               a body-less request; known transport
//                               failures become 502 text answers
//   HTTPTransport               the project's libcurl transport: HTTP/1.1,
//                               no decompression, no Expect of its own,
//                               bodies streamed both ways, no redirects
//                               followed, proxy from HTTP_PROXY/HTTPS_PROXY
//
//   auto proxy = newUpstreamController(base_url, timeout, keep_alive, insecure, http2);
//   proxy->setTransport(std::make_shared<UpstreamTransport>(proxy->getTransport(), attempts, delay, logger));
//   if (proxy->doProxy(w, r) == ProxyOutcome::kAborted) { /* abandon the exchange */ }
//
// Memory per request is one copy buffer (kProxyCopyBufferBytes) and the
// transport's bounded read-ahead, whatever the size of either body.
//
// Thread safety: a controller and its transports are built once and then
// shared by every request thread; setTransport is for construction only.
// doProxy runs on the calling request's thread and uses only its request
// and writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/client_proxy.h"
#include "pkg/mhttp/client_transport.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/murl/url.h"

namespace spedra::httpservice {

// The buffer of one body copy, as large as the read-ahead of the platform
// proxy this one mirrors.
inline constexpr size_t kProxyCopyBufferBytes = 32 * 1024;

// One exchange with the upstream: the answer once its head is in (the body
// streams and must be closed), or the transport's error.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual merrors::Result<mhttp::Response> RoundTrip(const mhttp::Request& request) = 0;
};

enum class ProxyOutcome {
  kAnswered,  // an answer (the upstream's or a 502) went to the writer
  kAborted,   // the body copy broke midway: the caller must abandon the exchange
};

class UpstreamController {
 public:
  virtual ~UpstreamController() = default;
  virtual ProxyOutcome doProxy(mhttp::HTTPResponseWriter& w, mhttp::Request& r) = 0;
  virtual std::shared_ptr<RoundTripper> getTransport() const = 0;
  virtual void setTransport(std::shared_ptr<RoundTripper> transport) = 0;
};

// The libcurl transport of the proxy. `timeout` (15 seconds when zero)
// bounds connecting with TLS, the wait for the answer's head and for a
// "100 Continue"; no limit applies to a whole exchange. `proxies` are
// taken as they are now (the agent sets HTTP_PROXY and HTTPS_PROXY before
// it builds the front end).
std::shared_ptr<RoundTripper> createTransport(mtime::Duration timeout, mtime::Duration keep_alive, bool ignore_tls,
                                              mhttp::ProxySettings proxies = mhttp::ReadProxySettings());

// The proxy towards `target` over ReverseProxyRoundTripper over
// createTransport. The upstream always speaks HTTP/1.1: the transport
// never asks for HTTP/2, whatever `auto_enable_http2` says. A target that
// does not parse leaves the proxy answering 502.
std::shared_ptr<UpstreamController> newUpstreamController(std::string_view target, mtime::Duration timeout,
                                                          mtime::Duration keep_alive, bool insecure_skip_verify,
                                                          bool auto_enable_http2);

class UpstreamTransport : public RoundTripper {
 public:
  UpstreamTransport(std::shared_ptr<RoundTripper> round_tripper, int64_t attempts, mtime::Duration delay,
                    mlog::Logger logger)
      : roundTripper_(std::move(round_tripper)), attempts_(attempts), delay_(delay), logger_(std::move(logger)) {}

  merrors::Result<mhttp::Response> RoundTrip(const mhttp::Request& request) override;

 private:
  const std::shared_ptr<RoundTripper> roundTripper_;
  const int64_t attempts_;
  const mtime::Duration delay_;
  const mlog::Logger logger_;
};

class ReverseProxyRoundTripper : public RoundTripper {
 public:
  explicit ReverseProxyRoundTripper(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}

  merrors::Result<mhttp::Response> RoundTrip(const mhttp::Request& request) override;

 private:
  const std::shared_ptr<RoundTripper> transport_;
};

// A synthetic 502 answer with `message` as its whole text/plain body; the
// body of `replaced` (when given) is closed first.
mhttp::Response newErrorResponse(const mhttp::Request& request, mhttp::Response* replaced, std::string_view message);

// Closes, ignoring the outcome.
void closeQuietly(const std::shared_ptr<mhttp::ReadCloser>& closer);

// Removes the hop-by-hop headers: those the "Connection" values name, then
// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade.
void removeHopByHopHeaders(mhttp::Header& header);

// The request as it goes upstream: scheme and host of the target, the
// paths joined with one "/" between them, the queries joined by "&", Host
// set to the target's host, a zero-length body dropped, hop-by-hop headers
// removed ("Te: trailers" kept) and the editor's address appended to
// "X-Forwarded-For".
mhttp::Request rewriteRequest(const murl::URL& target, const mhttp::Request& in);

}  // namespace spedra::httpservice
