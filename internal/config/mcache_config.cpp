/*
 * Translates the agent's configuration into the settings of the cache store, field by field and
 * without checking values. Limits arrive as they stand in the record, so defaults must already
 * have been filled in by the caller, for example through Normalize.
 */
#include "internal/config/mcache_config.h"

#include <utility>

#include "pkg/mpath/mfilepath/path.h"

namespace spedra::config {

mcache::Config NewMCacheConfig(const Config& cfg, std::shared_ptr<i15n::I15N> instrm) {
  mcache::Config c;
  c.Instrm = std::move(instrm);
  c.OrgID = cfg.OrgID;
  // A relative CacheDir lands below the persist directory: "/persist" and "cachedir" give
  // "/persist/cachedir". An absolute one is kept.
  c.Dir = mfilepath::JoinPath(cfg.PersistPath(), cfg.CacheDir);
  c.DirSplit = cfg.CacheDirSplit;
  c.BlobHashRequired = cfg.ProtobufBlobHashRequired;
  c.BlobHashValidateWrites = cfg.ProtobufBlobHashValidatePuts;
  c.MinFreeBytes = cfg.CacheMinFreeBytes;
  c.MinFreePercent = cfg.CacheMinFreePercent;
  c.EvictUntilFreeBytes = cfg.CacheEvictUntilFreeBytes;
  c.EvictUntilFreePercent = cfg.CacheEvictUntilFreePercent;
  c.MaxUsedBytes = cfg.CacheMaxUsedBytes;
  c.MaxUsedPercent = cfg.CacheMaxUsedPercent;
  c.EvictUntilUsedBytes = cfg.CacheEvictUntilUsedBytes;
  c.EvictUntilUsedPercent = cfg.CacheEvictUntilUsedPercent;
  c.MaxPending = cfg.CacheMaxPending;
  c.NoAccessTimes = cfg.CacheNoAccessTimes;
  c.MonitorInterval = cfg.CacheMonitorInterval;
  // The size comes from the forward-puts queue setting, not from a Cache field, so changing that
  // setting resizes this channel too.
  c.CommittedChanSize = cfg.ProtobufForwardPutsQueue;
  return c;
}

}  // namespace spedra::config
