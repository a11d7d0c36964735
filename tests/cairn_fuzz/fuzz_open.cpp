// Fuzz target: arbitrary bytes as a database file. Open must fail with one
// of the engine's errors or succeed; on success, reading every bucket with
// cursors in both directions, the consistency check, page inspection and
// a small write transaction must end in results or errors, never in a
// crash, an abort or a sanitizer finding. The independent file checker
// runs on the same bytes.
//
// The independent checker is also the oracle: when it finds the file
// sound, the engine must open it, read exactly the same buckets, keys and
// values, and find nothing wrong in its own check.
//
// Inputs whose last byte is odd get the checksums of their meta records
// recomputed first, so that damaged meta fields (root, free list,
// high-water mark, page size) get past validation and reach the readers.
//
// LLVMFuzzerInitialize writes seed files (databases made by the engine)
// into $CAIRN_FUZZ_SEED_DIR when that is set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cairn/db.h"
#include "tests/cairn_crash/workload.h"
#include "tests/cairncheck/checker.h"

using namespace spedra;

namespace {

std::string g_path;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Reads a bucket and everything nested in it, both ways, with a depth cap
// (nesting costs one level of recursion here).
void Walk(cairn::Bucket* b, int depth, uint64_t* sink) {
  if (!b || depth > 8) return;
  cairn::Cursor c = b->Cursor();
  int n = 0;
  for (cairn::Pair p = c.First(); p.key && n < 5000; p = c.Next(), ++n) {
    *sink += p.key->size() + (p.value ? p.value->size() : 0);
    if (!p.value) Walk(b->Nested(*p.key), depth + 1, sink);
  }
  n = 0;
  for (cairn::Pair p = c.Last(); p.key && n < 5000; p = c.Prev(), ++n) *sink += p.key->size();
  cairn::Pair p = c.Seek("m");
  if (p.key) *sink += p.key->size();
  (void)b->Get("a");
  (void)b->Stats();
}

void MakeSeeds(const std::string& dir) {
  auto make = [&](const std::string& name, int commits, int page_size) {
    std::string path = dir + "/" + name;
    unlink(path.c_str());
    cairn::Options o = cairn::DefaultOptions;
    o.PageSize = page_size;
    auto db = cairn::Open(path, 0600, &o);
    if (!db) return;
    for (int i = 0; i < commits; ++i) {
      (void)(*db)->Update([&](cairn::Tx& tx) -> merrors::Status {
        auto b = tx.CreateBucketIfNotExists(i % 2 ? "cache" : "eviction");
        if (!b) return merrors::Fail(b.error());
        auto nested = (*b)->CreateBucketIfNotExists("ns" + std::to_string(i % 3));
        if (!nested) return merrors::Fail(nested.error());
        for (int k = 0; k < 30; ++k) {
          std::string key = "k" + std::to_string(i * 30 + k);
          auto st = (*b)->Put(key, std::string(static_cast<size_t>(k * 3), 'v'));
          if (!st) return st;
          st = (*nested)->Put(key, "x");
          if (!st) return st;
        }
        if (i > 2) (void)(*b)->Delete("k" + std::to_string((i - 2) * 30));
        return {};
      });
    }
    (void)(*db)->Close();
  };
  make("new-4096.db", 0, 4096);
  make("small-1024.db", 3, 1024);
  make("tree-1024.db", 12, 1024);
  make("inline-4096.db", 2, 4096);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  g_path = std::string(tmp ? tmp : "/tmp") + "/cairn_fuzz_open." + std::to_string(getpid()) + ".db";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  if (const char* seeds = getenv("CAIRN_FUZZ_SEED_DIR")) MakeSeeds(seeds);
  return 0;
}

// Recomputes the checksum of each meta record whose magic and version are
// right (at byte 16 of page 0 and of page 1).
void FixMetaChecksums(std::string* b) {
  auto u32 = [&](size_t o) {
    uint32_t v;
    memcpy(&v, b->data() + o, 4);
    return v;
  };
  if (b->size() < 80) return;
  uint32_t page = u32(24);
  std::vector<size_t> at = {16};
  if (page >= 128 && page <= (1u << 20)) at.push_back(page + 16);
  if (page != 4096) at.push_back(4096 + 16);
  for (size_t o : at) {
    if (o + 64 > b->size() || u32(o) != cairncheck::kMagic || u32(o + 4) != cairncheck::kVersion) continue;
    uint64_t sum = cairncheck::Sum64(std::string_view(b->data() + o, 56));
    memcpy(b->data() + o + 56, &sum, 8);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t in_size) {
  std::string bytes(reinterpret_cast<const char*>(in), in_size);
  if (in_size > 0 && (in[in_size - 1] & 1)) FixMetaChecksums(&bytes);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = bytes.size();
  cairncheck::Report report = cairncheck::Inspect(bytes);
  bool sound = report.problems.empty() && report.root.values.empty();
  WriteFile(g_path, data, size);
  cairn::Options o = cairn::DefaultOptions;
  o.Timeout = std::chrono::seconds(1);
  o.NoSync = true;
  auto db = cairn::Open(g_path, 0600, &o);
  if (!db) {
    if (sound) {
      fprintf(stderr, "sound file refused by Open: %s\n", db.error().Message().c_str());
      abort();
    }
    return 0;
  }
  uint64_t sink = 0;
  (void)(*db)->View([&](cairn::Tx& tx) -> merrors::Status {
    if (sound) {
      auto content = cairncrash::ReadAll(tx);
      if (!content) {
        fprintf(stderr, "sound file does not read: %s\n", content.error().Message().c_str());
        abort();
      }
      if (content->buckets != report.root.buckets) {
        fprintf(stderr, "engine reads differ from the file:\n%s---\n%s", cairncheck::Describe(*content).c_str(),
                cairncheck::Describe(report.root).c_str());
        abort();
      }
      auto problems = cairncrash::EngineCheck(tx);
      if (!problems.empty()) {
        fprintf(stderr, "engine check fails on a sound file: %s\n", problems[0].c_str());
        abort();
      }
    }
    (void)tx.ForEach([&](std::string_view, cairn::Bucket* b) -> merrors::Status {
      Walk(b, 0, &sink);
      return {};
    });
    for (int64_t id = 0; id < 40; ++id) (void)tx.Page(id);
    (void)tx.Check();
    return {};
  });
  (void)(*db)->Update([&](cairn::Tx& tx) -> merrors::Status {
    auto b = tx.CreateBucketIfNotExists("cache");
    if (!b) return merrors::Fail(b.error());
    for (int k = 0; k < 30; ++k) {
      auto st = (*b)->Put("fz" + std::to_string(k), std::string(static_cast<size_t>(k * 13), 'z'));
      if (!st) return st;
    }
    (void)(*b)->Delete("fz3");
    cairn::Cursor c = (*b)->Cursor();
    if (c.First().key) (void)c.Delete();
    (void)tx.ForEach([&](std::string_view name, cairn::Bucket* nb) -> merrors::Status {
      if (nb && name != "cache") (void)nb->Put("w", "1");
      return {};
    });
    return {};
  });
  (void)(*db)->Close();
  if (sink == 42) fprintf(stderr, " ");  // keeps the reads
  return 0;
}
