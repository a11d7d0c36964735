// The built-in endpoints of the env form, and that outside a test build no
// variable can move them.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "cmd/orvane-spedra/client_auth.h"
#include "product.h"

namespace spedra::orvane_spedra {
namespace {

TEST(ClientEndpoints, BuiltInPerEnvironment) {
  ASSERT_FALSE(TestBuild());
  // Ignored here: only test builds honour them.
  setenv("ORVANE_SPEDRA_TEST_CORE_URL_STAGING", "https://127.0.0.1:9", 1);     // NOLINT(concurrency-mt-unsafe)
  setenv("ORVANE_SPEDRA_TEST_SERVICE_URL_STAGING", "https://127.0.0.1:9", 1);  // NOLINT(concurrency-mt-unsafe)
  struct Case {
    std::string env, login, service;
  };
  const Case cases[] = {
      {"production", "https://core.orvane-spedra.invalid/v1/core/api/login", "https://api.orvane-spedra.invalid"},
      {"staging", "https://core.staging.orvane-spedra.invalid/v1/core/api/login",
       "https://api.staging.orvane-spedra.invalid"},
      {"development", "https://core.development.orvane-spedra.invalid/v1/core/api/login",
       "https://api.development.orvane-spedra.invalid"},
  };
  for (const Case& c : cases) {
    auto e = ClientEndpoints(c.env);
    ASSERT_TRUE(e) << c.env;
    EXPECT_EQ(e->login_url, c.login);
    EXPECT_EQ(e->service_url, c.service);
  }
  EXPECT_FALSE(ClientEndpoints("qa"));
  EXPECT_FALSE(ClientEndpoints("Staging"));            // callers pass it in lower case
  unsetenv("ORVANE_SPEDRA_TEST_CORE_URL_STAGING");     // NOLINT(concurrency-mt-unsafe)
  unsetenv("ORVANE_SPEDRA_TEST_SERVICE_URL_STAGING");  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace spedra::orvane_spedra
