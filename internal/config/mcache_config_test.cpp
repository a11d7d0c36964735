/*
 * Tests the translation from agent configuration to cache store settings. The first test gives the
 * source fields recognisable values and checks where each one arrives; the second starts from an
 * empty record and checks the values that Normalize supplies.
 */
#include "internal/config/mcache_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/i15n/instrumentation.h"
#include "pkg/mlog/logger.h"

namespace spedra::config {
namespace {

TEST(NewMCacheConfigTest, ConfigurationFillsTheStoreSettings) {
  Config agent;
  // Gives the record a persist directory, "/persist", without a file being loaded; the expected
  // cache directory is built from it.
  agent.PretendPath("/persist/orvane-spedra.cfg");
  agent.OrgID = "o1";
  agent.CacheDir = "cachedir";
  agent.CacheDirSplit = 3;
  agent.ProtobufBlobHashRequired = true;
  agent.ProtobufBlobHashValidatePuts = true;
  // The numeric limits all differ, so two swapped assignments in the builder would show up in the
  // vector comparison below.
  agent.CacheMinFreeBytes = 1;
  agent.CacheMinFreePercent = 2;
  agent.CacheEvictUntilFreeBytes = 3;
  agent.CacheEvictUntilFreePercent = 4;
  agent.CacheMaxUsedBytes = 5;
  agent.CacheMaxUsedPercent = 6;
  agent.CacheEvictUntilUsedBytes = 7;
  agent.CacheEvictUntilUsedPercent = 8;
  agent.CacheMaxPending = 9;
  agent.CacheNoAccessTimes = true;
  agent.CacheMonitorInterval = mtime::Minute;
  agent.ProtobufForwardPutsQueue = 11;
  auto instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
  mcache::Config c = NewMCacheConfig(agent, instrm);
  EXPECT_EQ(c.Instrm, instrm);
  EXPECT_EQ(c.OrgID, "o1");
  EXPECT_EQ(c.Dir, "/persist/cachedir");
  EXPECT_EQ(c.DirSplit, 3);
  EXPECT_TRUE(c.BlobHashRequired);
  EXPECT_TRUE(c.BlobHashValidateWrites);
  EXPECT_EQ(std::vector<int64_t>({c.MinFreeBytes, c.MinFreePercent, c.EvictUntilFreeBytes, c.EvictUntilFreePercent,
                                  c.MaxUsedBytes, c.MaxUsedPercent, c.EvictUntilUsedBytes, c.EvictUntilUsedPercent,
                                  c.MaxPending, c.CommittedChanSize}),
            std::vector<int64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
  EXPECT_TRUE(c.NoAccessTimes);
  EXPECT_EQ(c.MonitorInterval, mtime::Minute);
  // These members have no source in the configuration and must keep their initial state.
  EXPECT_EQ(c.DiscardNamespace, "");
  EXPECT_FALSE(c.diskUsage);
  EXPECT_FALSE(c.fallocate);
  // An absolute cache directory is taken as it is.
  agent.CacheDir = "/abs/cache";
  // The builder is called again because c is a separate record and does not follow later changes
  // to agent.
  EXPECT_EQ(NewMCacheConfig(agent, instrm).Dir, "/abs/cache");
}

TEST(NewMCacheConfigTest, DefaultsOfTheConfiguration) {
  Config agent;
  agent.PretendPath("/persist/orvane-spedra.cfg");
  // Fills the unset fields; the builder adds no defaults itself, so the numbers below depend on
  // this call.
  agent.Normalize();
  mcache::Config c = NewMCacheConfig(agent, nullptr);
  EXPECT_EQ(c.DirSplit, 2);
  EXPECT_EQ(c.MaxPending, 100);
  EXPECT_EQ(c.CommittedChanSize, 100000);
  // This is 1 GiB (2^30) and the next value 5 GiB, so by default eviction aims for 4 GiB more free
  // space than the minimum.
  EXPECT_EQ(c.MinFreeBytes, 1073741824);
  EXPECT_EQ(c.EvictUntilFreeBytes, 5368709120);
  EXPECT_EQ(c.MonitorInterval, mtime::Minute);
}

}  // namespace
}  // namespace spedra::config
