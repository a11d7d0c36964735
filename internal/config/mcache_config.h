// NewMCacheConfig: the cache store's settings (pkg/mcache/settings.h) as the
// agent's configuration gives them. It lives here, where the configuration
// and the store meet, so that the store needs nothing of the configuration.
//
// A pure function of its arguments: safe from any thread.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "pkg/mcache/settings.h"

namespace spedra::config {

// A fresh record on every call; cannot fail. DiscardNamespace, diskUsage
// and fallocate are left unset.
mcache::Config NewMCacheConfig(const Config& cfg, std::shared_ptr<i15n::I15N> instrm);

}  // namespace spedra::config
