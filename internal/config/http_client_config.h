// The HTTP client settings derived from the configuration record: one
// builder each for the product-service client, the default client and the
// Versa client. Each returns a fresh ClientConfig; the record is only read.
//
// They live here, where the configuration meets the client, so that the
// client (pkg/mhttp) needs nothing of the agent's configuration.
#pragma once

#include "internal/config/config.h"
#include "pkg/mhttp/client.h"

namespace spedra::config {

mhttp::ClientConfig NewServiceClientConfig(const Config& c);
mhttp::ClientConfig NewDefaultClientConfig(const Config& c);
mhttp::ClientConfig NewVersaClientConfig(const Config& c);

}  // namespace spedra::config
