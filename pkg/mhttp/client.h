// The HTTP client every outgoing call of the agent goes through.
//
// Attempt sends a small API call with retries: each try is built afresh
// from the in-memory body, stamped by the context's Uniform (a new
// "X-Request-Id" every time), given the context's per-attempt headers, and
// retried after transport failures and 5xx answers with a jittered wait
// that doubles each time. At most 1 MiB of an answer is read; every
// exchange is logged and its bytes counted through the context.
//
// Do is one plain exchange over the same transport: no retry, no Uniform,
// no logging. It returns once the status and headers are in; the body is a
// stream that the caller reads at its own pace in bounded memory and must
// close. A stop on the request's cancel token ends the wait for the answer
// or the reading of its body at once (ErrCanceled).
//
// The transport (libcurl) speaks http and https only, for targets and for
// redirects (at most 10, and Authorization is not sent on to another
// host), HTTP/1.1 unless HTTP/2 is enabled, reuses connections, and takes
// its proxy from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
// NO_PROXY/no_proxy (read once, at the first request); loopback targets
// never go through a proxy.
//
// Thread safety: one client is shared by any number of threads. Attempt
// keeps its state on the calling thread; the default context is guarded
// by a read-write lock; the connection pool is shared safely. A body
// returned by Do belongs to one reader.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/message.h"
#include "pkg/mtime/duration.h"

namespace spedra::mhttp {

struct ClientConfig {
  mtime::Duration Delay;      // base wait before the second attempt
  int64_t Attempts = 0;       // tries of Attempt (0 or less: none)
  mtime::Duration Timeout;    // connect, TLS, answer headers, 100-continue; 0: none
  mtime::Duration KeepAlive;  // TCP keep-alive period
  bool InsecureSkipVerify = false;
  bool AutoEnableHTTP2 = false;
  int64_t ChunkSize = 0;  // streaming buffer size; below 1 becomes 1024
};

// Carried by Attempt's error "server gave unexpected response status 401:
// <answer>": the credentials were refused (callers fetch new ones).
inline constexpr merrors::Sentinel ErrUnauthorized{"server gave unexpected response status 401"};

// The most of an answer Attempt reads.
inline constexpr size_t kMaxAttemptResponseBytes = 1 << 20;
// The most of a body that goes into a log line.
inline constexpr size_t kMaxLoggedBodyBytes = 4096;

class Client {
 public:
  virtual ~Client() = default;

  // A retried exchange (see above). `target` is relative to the context's
  // base URL unless it has a scheme; `body` absent means no body.
  virtual merrors::Result<std::string> Attempt(const Context& ctx, std::string_view method, std::string_view target,
                                               std::string_view content_type, const std::optional<std::string>& body,
                                               bool require_auth_header, bool debug) = 0;
  // Attempt with "application/json"; the answer decoded into `out`.
  virtual merrors::Status AttemptJSON(const Context& ctx, std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body, nlohmann::json& out,
                                      bool require_auth_header, bool debug) = 0;
  virtual int64_t Attempts() const = 0;
  virtual bool AutoEnableHTTP2() const = 0;
  virtual int64_t ChunkSize() const = 0;
  virtual Context DefaultContext() const = 0;
  virtual mtime::Duration Delay() const = 0;
  // One exchange; the answer's body streams and must be closed.
  virtual merrors::Result<Response> Do(Request request) = 0;
  virtual bool InsecureSkipVerify() const = 0;
  virtual mtime::Duration KeepAlive() const = 0;
  virtual void SetDefaultContext(Context ctx) = 0;
  virtual mtime::Duration Timeout() const = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// A standard client; an absent config counts as all zero.
ClientPtr NewClient(Context default_context, const std::optional<ClientConfig>& cfg);
// A client that forwards to `client` but keeps a default context of its own.
ClientPtr NewContextualClient(Context default_context, ClientPtr client);

// AttemptJSON into any type nlohmann can convert to.
template <typename T>
merrors::Status AttemptJSONInto(Client& client, const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body, T& out, bool require_auth_header, bool debug) {
  nlohmann::json doc;
  if (auto st = client.AttemptJSON(ctx, method, path, body, doc, require_auth_header, debug); !st) return st;
  try {
    out = doc.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("json.Unmarshal error: {}", e.what());
  }
  return {};
}

}  // namespace spedra::mhttp
