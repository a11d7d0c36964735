/*
 * Puts the base URL and a header callback into a context, then builds the client from it.
 */
#include "tests/cloudfake/service_client.h"

namespace spedra::cloudfake {

mhttp::ClientPtr NewServiceClient(const std::string& base_url, std::function<std::string()> authorization,
                                  int64_t attempts, mtime::Duration delay) {
  mhttp::Context ctx = mhttp::ContextWithURL(mhttp::Context(), base_url);
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [authorization = std::move(authorization)] {
    mhttp::Header h;
    // Calling an empty std::function throws, so a missing callback counts as an empty value.
    std::string value = authorization ? authorization() : std::string();
    if (!value.empty()) h.Set("Authorization", value);
    return h;
  });
  mhttp::ClientConfig cfg;
  cfg.Attempts = attempts;
  cfg.Delay = delay;
  // The count is in nanoseconds: 5'000'000'000 is 5 s.
  cfg.Timeout = mtime::Duration(5'000'000'000);
  cfg.KeepAlive = mtime::Duration(10'000'000'000);
  return mhttp::NewClient(ctx, cfg);
}

}  // namespace spedra::cloudfake
