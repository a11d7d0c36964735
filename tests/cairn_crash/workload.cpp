/*
 * Derives the operation list of a commit from its number and plays that list into two targets: a
 * BucketData model in memory and an engine write transaction. CommitOps is the shared source, so
 * the two sides agree as long as ApplyToModel and ApplyToTx treat each operation kind alike.
 * ReadAll turns what a transaction sees back into a BucketData for comparison. No state is kept
 * between calls, and commits must be applied in ascending order from 1, since later ones delete or
 * overwrite what earlier ones stored.
 */
#include "tests/cairn_crash/workload.h"

#include <fmt/format.h>

namespace spedra::cairncrash {
namespace {

using cairncheck::BucketData;

// splitmix64: a small, fixed generator so the stream never depends on the
// standard library's distributions.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    // The addition alone advances the state; the shifts and multiplications only scramble the
    // returned value.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

std::string Fill(uint64_t n, size_t size) {
  std::string v;
  v.reserve(size);
  // Letters step by 7 through the alphabet from a start set by n: Fill(1, 4) gives "bipw".
  for (size_t i = 0; i < size; ++i) v.push_back(static_cast<char>('a' + (n + i * 7) % 26));
  return v;
}

// The keys and values that commit m adds to "data".
std::vector<std::pair<std::string, std::string>> DataKeys(uint64_t m) {
  Rng r{m * 1000003};
  std::vector<std::pair<std::string, std::string>> out;
  int count = 4 + static_cast<int>(r.Below(12));
  for (int i = 0; i < count; ++i) {
    // The order of the draws is part of the stream: adding or moving one changes the keys and
    // sizes that follow it. The first key of a commit divisible by 7 draws a second size, from
    // 3000 to 8999 bytes.
    size_t size = r.Below(300);
    if (m % 7 == 0 && i == 0) size = 3000 + r.Below(6000);  // overflow pages
    // The index keeps the keys of one commit distinct even if two random parts come out equal.
    std::string key = fmt::format("d/{:08x}/{:02d}", r.Next() & 0xFFFFFFFF, i);
    out.emplace_back(std::move(key), Fill(m + i, size));
  }
  return out;
}

// The "bulk" keys of block b (added by commit 25b, removed by 25b + 25 * 3).
std::vector<std::string> BulkKeys(uint64_t b) {
  std::vector<std::string> out;
  for (int i = 0; i < 300; ++i) out.push_back(fmt::format("bulk/{:06d}/{:03d}", b, i));
  return out;
}

// An empty path gives root itself, which is how top-level creates reach the model.
BucketData* Find(BucketData* root, const std::vector<std::string>& path) {
  BucketData* b = root;
  for (const auto& name : path) {
    auto it = b->buckets.find(name);
    if (it == b->buckets.end()) return nullptr;
    b = &it->second;
  }
  return b;
}

// An empty path would succeed with a null bucket, so ApplyToTx deals with top-level operations
// before it calls this.
merrors::Result<cairn::Bucket*> Resolve(cairn::Tx& tx, const std::vector<std::string>& path) {
  cairn::Bucket* b = nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    b = i == 0 ? tx.Bucket(path[0]) : b->Nested(path[i]);
    if (!b) return merrors::Failf("bucket {} missing", path[i]);
  }
  return b;
}

merrors::Status ReadBucket(cairn::Bucket* b, BucketData* out) {
  out->sequence = b->Sequence();
  cairn::Cursor c = b->Cursor();
  for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
    std::string key(*p.key);
    // An entry without a value is a nested bucket and is read recursively.
    if (p.value) {
      out->values[key] = std::string(*p.value);
      continue;
    }
    cairn::Bucket* child = b->Nested(key);
    if (!child) return merrors::Failf("nested bucket {} does not open", key);
    auto st = ReadBucket(child, &out->buckets[key]);
    if (!st) return st;
  }
  // A missing key ends the loop, so the cursor's error is asked for afterwards to tell a failed
  // read from the end of the bucket.
  if (c.Err()) return merrors::Fail(*c.Err());
  return {};
}

}  // namespace

std::vector<Op> CommitOps(uint64_t n) {
  std::vector<Op> ops;
  for (const char* top : {"meta", "data", "ns", "bulk"}) ops.push_back({Op::kCreateBucket, {}, top, ""});
  ops.push_back({Op::kPut, {"meta"}, "counter", std::to_string(n)});
  for (auto& [k, v] : DataKeys(n)) ops.push_back({Op::kPut, {"data"}, k, v});
  // Commit 31 is the first to delete, and it removes the keys of commit 1. DataKeys recomputes
  // them from the number, so no list of live keys is needed.
  if (n > 30) {
    for (auto& [k, v] : DataKeys(n - 30)) ops.push_back({Op::kDelete, {"data"}, k, ""});
  }
  ops.push_back({Op::kPut, {"data"}, fmt::format("hot/{:02d}", n % 50), Fill(n, n % 90)});
  std::string nested = fmt::format("b{}", n % 7);
  ops.push_back({Op::kCreateBucket, {"ns"}, nested, ""});
  ops.push_back({Op::kPut, {"ns", nested}, fmt::format("x{:08d}", n), Fill(n, 20 + n % 200)});
  // Must stay after the put above: commit 77 fills b0 and then drops it in the same transaction.
  if (n % 11 == 0) ops.push_back({Op::kDeleteBucket, {"ns"}, fmt::format("b{}", (n / 11) % 7), ""});
  if (n % 25 == 0) {
    uint64_t block = n / 25;
    for (const auto& k : BulkKeys(block)) ops.push_back({Op::kPut, {"bulk"}, k, Fill(block, 40)});
    // Commit 100 is block 4 and removes block 1, so at most three blocks remain after a commit.
    if (block > 3) {
      for (const auto& k : BulkKeys(block - 3)) ops.push_back({Op::kDelete, {"bulk"}, k, ""});
    }
  }
  return ops;
}

void ApplyToModel(const std::vector<Op>& ops, BucketData* root) {
  for (const Op& op : ops) {
    BucketData* b = Find(root, op.path);
    if (!b) continue;  // the engine side fails the commit in that case
    switch (op.kind) {
      case Op::kPut:
        b->values[op.key] = op.value;
        break;
      case Op::kDelete:
        b->values.erase(op.key);
        break;
      case Op::kCreateBucket:
        // operator[] adds an empty bucket or leaves an existing one untouched, matching
        // CreateBucketIfNotExists on the engine side.
        b->buckets[op.key];
        break;
      case Op::kDeleteBucket:
        b->buckets.erase(op.key);
        break;
    }
  }
}

BucketData ModelAt(uint64_t n) {
  BucketData root;
  for (uint64_t m = 1; m <= n; ++m) ApplyToModel(CommitOps(m), &root);
  return root;
}

// Stops at the first failing operation and returns its error; the operations before it have
// already been applied to tx.
merrors::Status ApplyToTx(const std::vector<Op>& ops, cairn::Tx& tx) {
  for (const Op& op : ops) {
    if (op.path.empty()) {
      if (op.kind == Op::kCreateBucket) {
        auto b = tx.CreateBucketIfNotExists(op.key);
        if (!b) return merrors::Fail(b.error());
        continue;
      }
      return merrors::Failf("unsupported top-level op on {}", op.key);
    }
    // The path is resolved anew for each operation, because an earlier one in the list may have
    // created or dropped a bucket on it.
    auto b = Resolve(tx, op.path);
    if (!b) return merrors::Fail(b.error());
    merrors::Status st;
    switch (op.kind) {
      case Op::kPut:
        st = (*b)->Put(op.key, op.value);
        break;
      case Op::kDelete:
        st = (*b)->Delete(op.key);
        break;
      case Op::kCreateBucket: {
        auto made = (*b)->CreateBucketIfNotExists(op.key);
        if (!made) st = merrors::Fail(made.error());
        break;
      }
      case Op::kDeleteBucket:
        st = (*b)->DeleteBucket(op.key);
        if (!st && merrors::Is(st.error(), cairn::ErrBucketNotFound)) st = {};
        break;
    }
    if (!st) return st;
  }
  return {};
}

// The sequence of the root is not filled in, only those of the buckets below it.
merrors::Result<BucketData> ReadAll(cairn::Tx& tx) {
  BucketData root;
  merrors::Status st = tx.ForEach([&](std::string_view name, cairn::Bucket* b) -> merrors::Status {
    if (!b) return merrors::Failf("top-level key {} is no bucket", name);
    return ReadBucket(b, &root.buckets[std::string(name)]);
  });
  if (!st) return merrors::Fail(st.error());
  return root;
}

uint64_t Counter(cairn::Tx& tx) {
  cairn::Bucket* meta = tx.Bucket("meta");
  if (!meta) return 0;
  auto v = meta->Get("counter");
  // The value must be a decimal number, as CommitOps stores it; std::stoull throws on other text.
  return v ? std::stoull(std::string(*v)) : 0;
}

std::vector<std::string> EngineCheck(cairn::Tx& tx) {
  std::vector<std::string> out;
  for (const auto& e : tx.Check()) out.push_back(e.Message());
  return out;
}

}  // namespace spedra::cairncrash
