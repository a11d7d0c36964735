// Config: the cache store's settings record, and the disk-usage figures and
// the space-reservation call that a store may be given in place of the
// platform's.
//
// The agent fills a Config from its configuration (config::NewMCacheConfig
// in internal/config/mcache_config.h) and hands it to Cache::New. This
// header needs nothing of the store itself, so that the configuration can
// build the record without linking the store.
//
// A Config is a plain value; a DiskUsageFunc or FallocateFunc given in it
// is called from the store's threads (the worker and the front ends), so it
// must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/mcache/limits.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace spedra::i15n {
class I15N;
}

namespace spedra::mcache {

// Disk usage of the file system that holds a path.
struct DiskUsage {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};
using DiskUsageFunc = std::function<merrors::Result<DiskUsage>(const std::string& path)>;

// Reserves length bytes at offset of an open descriptor (fallocate, mode
// 0); 0 or the errno.
using FallocateFunc = std::function<int(int fd, int64_t offset, int64_t length)>;

// The store's settings. Negative thresholds are off; New applies the
// defaults of the fields that say so.
struct Config {
  std::shared_ptr<i15n::I15N> Instrm;
  std::string OrgID;
  std::string Dir;
  int64_t DirSplit = 0;
  bool BlobHashRequired = false;
  bool BlobHashValidateWrites = false;
  int64_t MinFreeBytes = 0;
  int64_t MinFreePercent = 0;
  int64_t EvictUntilFreeBytes = 0;
  int64_t EvictUntilFreePercent = 0;
  // 0: off (-1).
  int64_t MaxUsedBytes = 0;
  // 0: off (-1).
  int64_t MaxUsedPercent = 0;
  int64_t EvictUntilUsedBytes = 0;
  int64_t EvictUntilUsedPercent = 0;
  // Below 1: immediate mode.
  int64_t MaxPending = 0;
  bool NoAccessTimes = false;
  // At least one second inside the store.
  mtime::Duration MonitorInterval;
  // 0: 100000; negative: no buffer.
  int64_t CommittedChanSize = 0;
  // Empty: "memory-discard".
  std::string DiscardNamespace;
  // Unset: PlatformDiskUsage.
  DiskUsageFunc diskUsage;
  // Unset: the platform's fallocate. Used by the preallocation test of New
  // and by the preallocation it enables.
  FallocateFunc fallocate;
  // The bounds of batches and of the uncommitted backlog (limits.h).
  StoreLimits Limits;
};

}  // namespace spedra::mcache
