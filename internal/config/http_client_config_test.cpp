/*
 * Checks that each HTTP client builder reads its own group of configuration fields. It first
 * compares all three results with the built-in defaults, then changes single fields and looks both
 * at the builder that must follow and at ones that must not.
 */
#include "internal/config/http_client_config.h"

#include <gtest/gtest.h>

#include <chrono>

namespace spedra::config {
namespace {

using namespace std::chrono_literals;

TEST(ClientConfigBuilders, ReadTheirOwnSevenFields) {
  const Config& d = DefaultConfig();
  struct Case {
    const char* name;
    mhttp::ClientConfig got;
    mtime::Duration timeout;
  };
  // The groups share their defaults except for the timeout, so only that is given per case. Equal
  // defaults cannot reveal a builder that reads another group's field; the changed values below
  // can.
  const Case defaults[] = {
      {"service", NewServiceClientConfig(d), mtime::Duration(10s)},
      {"default", NewDefaultClientConfig(d), mtime::Duration(10s)},
      {"versa", NewVersaClientConfig(d), mtime::Duration(std::chrono::minutes(10))},
  };
  for (const auto& tc : defaults) {
    EXPECT_EQ(tc.got.Delay, mtime::Duration(1s)) << tc.name;
    EXPECT_EQ(tc.got.Attempts, 5) << tc.name;
    EXPECT_EQ(tc.got.Timeout, tc.timeout) << tc.name;
    EXPECT_EQ(tc.got.KeepAlive, mtime::Duration(10s)) << tc.name;
    EXPECT_FALSE(tc.got.InsecureSkipVerify) << tc.name;
    EXPECT_FALSE(tc.got.AutoEnableHTTP2) << tc.name;
    EXPECT_EQ(tc.got.ChunkSize, 65536) << tc.name;
  }
  // The defaults are a const reference, so the changes go to a clone.
  auto c = d.Clone();
  c->ZOQServiceAttempts = 2;
  c->ZOQServiceInsecureSkipVerify = true;
  c->DefaultHTTPDelay = mtime::Duration(3s);
  c->VersaAutoEnableHTTP2 = true;
  c->VersaChunkSize = 7;
  EXPECT_EQ(NewServiceClientConfig(*c).Attempts, 2);
  EXPECT_TRUE(NewServiceClientConfig(*c).InsecureSkipVerify);
  // The default client's delay was set to 3s, so a service builder reading that field would fail
  // here.
  EXPECT_EQ(NewServiceClientConfig(*c).Delay, mtime::Duration(1s));
  EXPECT_EQ(NewDefaultClientConfig(*c).Delay, mtime::Duration(3s));
  EXPECT_EQ(NewDefaultClientConfig(*c).Attempts, 5);
  EXPECT_TRUE(NewVersaClientConfig(*c).AutoEnableHTTP2);
  EXPECT_EQ(NewVersaClientConfig(*c).ChunkSize, 7);
  EXPECT_FALSE(NewDefaultClientConfig(*c).AutoEnableHTTP2);
}

}  // namespace
}  // namespace spedra::config
