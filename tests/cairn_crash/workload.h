// A deterministic stream of numbered commits for crash and power-loss tests
// of the tracking engine, and a model of the state after any of them.
//
// Commit n is a fixed list of operations derived from n alone: it stores n
// as "counter" in the "meta" bucket, adds keys to "data" and removes those
// that commit n - 30 added, rewrites a hot key, fills nested buckets under
// "ns" and now and then drops one, and every 25 commits adds or removes a
// few hundred keys of "bulk" (large commits that split and merge pages and
// grow the file). Values range from empty to several pages, so overflow
// pages, inline buckets and free-list reuse all take part.
//
// ModelAt(n) is the exact content (as cairncheck::BucketData) that the
// database must hold once commits 1..n are applied; ReadAll reads the same
// shape back through the engine's API.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cairn/db.h"
#include "tests/cairncheck/checker.h"

namespace spedra::cairncrash {

struct Op {
  enum Kind { kPut, kDelete, kCreateBucket, kDeleteBucket } kind;
  std::vector<std::string> path;  // bucket names from the top level
  std::string key;                // the key, or the bucket name for bucket ops
  std::string value;
};

std::vector<Op> CommitOps(uint64_t n);

// Applies ops to a model (bucket ops create or drop only when needed).
void ApplyToModel(const std::vector<Op>& ops, cairncheck::BucketData* root);
cairncheck::BucketData ModelAt(uint64_t n);

// Applies ops in a write transaction; CreateBucket means "if not exists"
// and DeleteBucket of a missing bucket is not an error.
merrors::Status ApplyToTx(const std::vector<Op>& ops, cairn::Tx& tx);

// Every bucket, key and value that tx sees.
merrors::Result<cairncheck::BucketData> ReadAll(cairn::Tx& tx);

// The "counter" of "meta" as tx sees it; 0 when there is none.
uint64_t Counter(cairn::Tx& tx);

// The engine's consistency check as text lines (empty = sound).
std::vector<std::string> EngineCheck(cairn::Tx& tx);

}  // namespace spedra::cairncrash
