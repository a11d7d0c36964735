// Uniform treatment of every HTTP exchange: request ids and counting
// bodies.
//
// A Uniform stamps "X-Request-Id" (the peer's id when it sent one,
// otherwise the given id or a new version-4 UUID) and wraps bodies and
// response writers in the counting Body and ResponseWriter of counting.h.
// NewUniform builds one from three hooks that run first (a null hook
// leaves its argument as it is); AgentUniform() also stamps the agent's
// version header and default User-Agent.
//
// Uniforms hold no mutable state: one instance may be used by any number
// of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::mhttp {

// The request id header.
inline constexpr char IDHeader[] = "X-Request-Id";

// A new random (version 4) UUID, 36 lower-case hexadecimal characters
// with hyphens.
std::string NewUUID();

class Uniform {
 public:
  virtual ~Uniform() = default;
  // A new request for method and URL; a present body is wrapped in a new
  // Body. "X-Request-Id" is set to `id`, or a new UUID when `id` is empty,
  // replacing whatever the hook set. A bad method or URL is returned as
  // mhttp::NewRequest reports it.
  virtual merrors::Result<mhttp::Request> NewRequest(std::string_view method, std::string_view url,
                                                     std::shared_ptr<ReadCloser> body, std::string_view id) = 0;
  // Applies the request hook, keeps a peer's "X-Request-Id" (sets `id` or
  // a new UUID when it is empty) and wraps a present body. Returns
  // `request`.
  virtual mhttp::Request& Request(mhttp::Request& request, std::string_view id) = 0;
  // The same for a response.
  virtual mhttp::Response& Response(mhttp::Response& response, std::string_view id) = 0;
  // Applies the writer hook, sets "X-Request-Id" on the writer's header
  // set when it has none, and wraps the writer (which must outlive the
  // wrapper).
  virtual std::unique_ptr<mhttp::ResponseWriter> ResponseWriter(HTTPResponseWriter& writer, std::string_view id) = 0;
};

using RequestHook = std::function<void(mhttp::Request&)>;
using ResponseHook = std::function<void(mhttp::Response&)>;
using ResponseWriterHook = std::function<void(HTTPResponseWriter&)>;

// A standard Uniform with these hooks; null hooks change nothing.
std::shared_ptr<Uniform> NewUniform(RequestHook init_request, ResponseHook init_response,
                                    ResponseWriterHook init_response_writer);

// The agent's Uniform: requests get "X-Orvane-Spedra" set to the version
// and, when they have none, the agent's User-Agent; responses and
// response writers get "X-Orvane-Spedra". One shared instance.
std::shared_ptr<Uniform> AgentUniform();

}  // namespace spedra::mhttp
