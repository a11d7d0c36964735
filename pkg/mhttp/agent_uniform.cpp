/*
 * Builds one shared Uniform at the first call, which stamps the version header on requests,
 * responses and response writers; a User-Agent that is already set stays.
 */
#include "pkg/mhttp/uniform.h"
#include "product.h"

namespace spedra::mhttp {

std::shared_ptr<Uniform> AgentUniform() {
  static const std::shared_ptr<Uniform> uniform = NewUniform(
      [](Request& r) {
        r.header.Set(GraffitiHeader, Version);
        if (r.header.Get("User-Agent").empty()) r.header.Set("User-Agent", UserAgent);
      },
      [](Response& r) { r.header.Set(GraffitiHeader, Version); },
      [](HTTPResponseWriter& w) { w.Header().Set(GraffitiHeader, Version); });
  return uniform;
}

}  // namespace spedra::mhttp
