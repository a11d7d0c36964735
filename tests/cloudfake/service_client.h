// The product-service client as the agent builds it, for tests: the fake's
// base URL and a per-attempt header function that supplies Authorization.
// The client is shared by any number of threads, as every mhttp::Client
// is; `authorization` must be safe to call from them.
#pragma once

#include <functional>
#include <string>

#include "pkg/mhttp/client.h"
#include "pkg/mtime/duration.h"

namespace spedra::cloudfake {

// `authorization` is asked at every attempt; an empty answer sends no
// Authorization header. Time-out 5 s.
mhttp::ClientPtr NewServiceClient(const std::string& base_url, std::function<std::string()> authorization,
                                  int64_t attempts = 1, mtime::Duration delay = mtime::Duration(1'000'000));

}  // namespace spedra::cloudfake
