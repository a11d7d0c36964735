// The client settings derived from the configuration record: one builder
// each for the product-service client, the default client and the Versa
// client. Each returns a fresh ClientConfig; the record is only read.
#pragma once

#include "internal/config/config.h"
#include "pkg/mhttp/client.h"

namespace spedra::mhttp {

ClientConfig NewServiceClientConfig(const config::Config& c);
ClientConfig NewDefaultClientConfig(const config::Config& c);
ClientConfig NewVersaClientConfig(const config::Config& c);

}  // namespace spedra::mhttp
