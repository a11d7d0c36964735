#include <gtest/gtest.h>

#include <functional>

#include "internal/config/config.h"
#include "internal/config/fields.h"

namespace spedra::config {
namespace {

using mtime::Minute;
using mtime::Second;

TEST(RestartReasonsTest, OneLinePerKind) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"text from empty", [](Config& c) { c.AgentName = "lab"; }, {"AgentName changed from  to lab"}},
      {"integer", [](Config& c) { c.HTTPPort = 8080; }, {"HTTPPort changed from 0 to 8080"}},
      {"negative integer",
       [](Config& c) { c.CacheMinFreePercent = -7; },
       {"CacheMinFreePercent changed from -1 to -7"}},
      {"boolean", [](Config& c) { c.VersaEnabled = true; }, {"VersaEnabled changed from false to true"}},
      {"duration",
       [](Config& c) { c.MetricReportInterval = 15 * Minute; },
       {"MetricReportInterval changed from 10m0s to 15m0s"}},
      {"duration 90s", [](Config& c) { c.VersaDelay = 90 * Second; }, {"VersaDelay changed from 1s to 1m30s"}},
      {"negative duration", [](Config& c) { c.VersaDelay = -2 * Second; }, {"VersaDelay changed from 1s to -2s"}},
      {"clock time",
       [](Config& c) { c.MaintenanceStart = *mtime::ParseTimeOnly("02:30"); },
       {"MaintenanceStart changed from 00:00 to 02:30"}},
      {"case only", [](Config& c) { c.OrgID = "ORG"; }, {"OrgID changed from  to ORG"}},
      {"policy last, agent id first",
       [](Config& c) {
         c.PolicyRequired = true;
         c.AgentID = "a";
       },
       {"AgentID changed from  to a", "PolicyRequired changed from false to true"}},
      {"proxy credentials never shown",
       [](Config& c) { c.HTTPSProxy = "http://user:secret@proxy.local:3128"; },
       {"HTTPSProxy changed from  to http://[redacted]@proxy.local:3128"}},
      {"skipped fields only",
       [](Config& c) {
         c.Debug = true;
         c.AgentAuth = "token";
         c.LastUsedHTTPPort = 9;
         c.LastUsedProtobufPort = 9;
         c.LastUsedIP = "10.0.0.1";
         c.CacheMaxPending = 7;
         c.CacheNoAccessTimes = true;
         c.DashboardPassword = "h";
         c.JWTPublicKey = "k";
         c.JWTPublicKeyFile = "f";
         c.BinaryDir = "b";
         c.LogDir = "l";
         c.RuntimeDir = "r";
       },
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config running;
    auto saved = running.Clone();
    tc.change(*saved);
    EXPECT_EQ(running.RestartReasons(*saved), tc.want);
  }
}

TEST(RestartReasonsTest, TrailingSlashAndSwap) {
  Config running;
  running.ZOQServiceURL = "https://a.invalid";
  running.HTTPPort = 1;
  auto saved = running.Clone();
  saved->ZOQServiceURL = "https://a.invalid/";
  saved->HTTPPort = 2;
  EXPECT_EQ(running.RestartReasons(*saved), (std::vector<std::string>{"HTTPPort changed from 1 to 2",
                                                                      "ZOQServiceURL changed from https://a.invalid to "
                                                                      "https://a.invalid/"}));
  EXPECT_EQ(saved->RestartReasons(running),
            (std::vector<std::string>{"HTTPPort changed from 2 to 1",
                                      "ZOQServiceURL changed from https://a.invalid/ to "
                                      "https://a.invalid"}));
}

TEST(RestartReasonsTest, SameClockTimeReadOnAnotherDayIsNoChange) {
  Config running;
  Config saved;
  const mtime::Time day1 = mtime::Date(2024, 3, 1, 12, 0, 0, 0, mtime::Zone::kLocal);
  const mtime::Time day2 = mtime::Date(2024, 3, 9, 12, 0, 0, 0, mtime::Zone::kLocal);
  running.MaintenanceStart = *mtime::ParseTimeOnly("3:04PM", day1);
  saved.MaintenanceStart = *mtime::ParseTimeOnly("15:04", day2);
  ASSERT_FALSE(running.MaintenanceStart == saved.MaintenanceStart);
  EXPECT_TRUE(running.RestartReasons(saved).empty());
  saved.MaintenanceStart = *mtime::ParseTimeOnly("15:05", day2);
  EXPECT_EQ(running.RestartReasons(saved), std::vector<std::string>{"MaintenanceStart changed from 15:04 to 15:05"});
}

TEST(RestartReasonsTest, EveryRestartFieldYieldsItsLine) {
  Config running;
  Config saved;
  std::vector<std::string> want;
  for (const auto& d : Fields()) {
    switch (d.Kind()) {
      case FieldKind::kString:
        d.Set(saved, std::string("x"));
        break;
      case FieldKind::kInt:
        d.Set(saved, int64_t{123456});
        break;
      case FieldKind::kBool:
        d.Set(saved, true);
        break;
      case FieldKind::kDuration:
        d.Set(saved, mtime::Duration(7 * Second));
        break;
      case FieldKind::kTimeOnly:
        d.Set(saved, *mtime::ParseTimeOnly("23:59"));
        break;
    }
    if (d.restart) {
      want.push_back(std::string(d.name) + " changed from " + PlainText(d.Get(running)) + " to " +
                     PlainText(d.Get(saved)));
    }
  }
  EXPECT_EQ(want.size(), 82u);
  EXPECT_EQ(running.RestartReasons(saved), want);
  EXPECT_TRUE(saved.RestartReasons(*saved.Clone()).empty());
}

TEST(RedactProxyURLTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"http://user:pw@proxy.local:3128", "http://[redacted]@proxy.local:3128"},
      {"http://user@proxy.local/path@x", "http://[redacted]@proxy.local/path@x"},
      {"user:p@ss@proxy:8080", "[redacted]@proxy:8080"},
      {"socks5://a:b@h", "socks5://[redacted]@h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactProxyURL(in), want) << in;
}

}  // namespace
}  // namespace spedra::config
