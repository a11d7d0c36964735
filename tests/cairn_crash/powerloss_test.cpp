// Power-loss simulation: the engine runs numbered commits on a recording
// file layer until the power fails at a chosen operation; the disk is then
// rebuilt from what was synced plus a random subset (whole, dropped or
// torn) of what was not, and must open to the last acknowledged commit or
// the one in flight, falling back to the other meta page when the newest
// one did not make it.
#include "tests/cairn_crash/powerloss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/cairn_crash/workload.h"
#include "tests/cairncheck/checker.h"

namespace spedra::cairncrash {
namespace {

namespace fs = std::filesystem;
using cairncheck::BucketData;
using ::testing::IsEmpty;

constexpr uint64_t kCommits = 60;  // reaches the first bulk blocks (commits 25, 50)

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Engine settings the simulation runs under.
struct Variant {
  const char* name;
  int page_size;  // 0: the operating system's
  const char* freelist_type;
  bool no_freelist_sync;
  int trials;
};

const Variant kVariants[] = {
    {"default", 0, "array", false, 120},
    {"small_pages", 1024, "array", false, 60},
    {"hashmap_freelist", 0, "hashmap", false, 40},
    {"no_freelist_sync", 0, "array", true, 40},
};

class PowerLossTest : public ::testing::TestWithParam<Variant> {
 protected:
  cairn::Options VariantOptions() const {
    cairn::Options o = cairn::DefaultOptions;
    o.PageSize = GetParam().page_size;
    o.FreelistType = GetParam().freelist_type;
    o.NoFreelistSync = GetParam().no_freelist_sync;
    return o;
  }
  int64_t PageSize() const { return GetParam().page_size ? GetParam().page_size : cairn::defaultPageSize(); }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cairn_power.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    models_.push_back(BucketData{});
    for (uint64_t n = 1; n <= kCommits + 1; ++n) {
      BucketData next = models_.back();
      ApplyToModel(CommitOps(n), &next);
      models_.push_back(std::move(next));
    }
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  struct Run {
    bool opened = false;
    uint64_t acked = 0;  // last commit whose Update returned success
  };

  // Opens a new file on the recorder and commits 1..kCommits until the
  // power fails.
  Run CommitUntilPowerFails(const std::shared_ptr<Recorder>& rec, const std::string& path) {
    Run run;
    fs::remove(path);
    cairn::Options opts = VariantOptions();
    opts.OpenFile = rec->Opener();
    auto db = cairn::Open(path, 0664, &opts);
    if (!db) return run;
    run.opened = true;
    for (uint64_t n = 1; n <= kCommits; ++n) {
      auto ops = CommitOps(n);
      auto st = (*db)->Update([&](cairn::Tx& tx) { return ApplyToTx(ops, tx); });
      if (!st) break;
      run.acked = n;
    }
    (void)(*db)->Close();
    return run;
  }

  // Writes `image` to a file, opens it with the plain file layer and checks
  // it holds commit `acked` or `acked + 1`; then commits once more on it.
  // Returns the commit number found.
  uint64_t CheckRecovered(const std::string& image, uint64_t acked, const std::string& what) {
    SCOPED_TRACE(what);
    std::string path = dir_ + "/recovered.db";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    cairncheck::CheckOptions lenient;
    lenient.tolerate_bad_meta = true;
    lenient.page_size = static_cast<uint32_t>(PageSize());
    cairncheck::Report report = cairncheck::Inspect(image, lenient);
    EXPECT_THAT(report.problems, IsEmpty()) << Joined(report.problems);
    // The same settings as the writer: a file whose meta page 0 is lost can
    // only be read with its own page size configured.
    cairn::Options opts = VariantOptions();
    auto db = cairn::Open(path, 0664, &opts);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    if (!db) {
      fs::copy_file(path, dir_ + "/unopenable.db", fs::copy_options::overwrite_existing);
      return ~0ull;
    }
    uint64_t held = ~0ull;
    (void)(*db)->View([&](cairn::Tx& tx) -> merrors::Status {
      held = Counter(tx);
      EXPECT_TRUE(held == acked || held == acked + 1) << "holds " << held << ", acked " << acked;
      if (held > kCommits + 1) return {};
      auto content = ReadAll(tx);
      EXPECT_TRUE(content && *content == models_[held]) << "engine read differs at " << held;
      EXPECT_TRUE(report.root == models_[held]) << "file content differs at " << held;
      EXPECT_THAT(EngineCheck(tx), IsEmpty());
      return {};
    });
    if (held <= kCommits) {
      // The recovered file takes new commits and stays sound.
      auto ops = CommitOps(held + 1);
      auto st = (*db)->Update([&](cairn::Tx& tx) { return ApplyToTx(ops, tx); });
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
      (void)(*db)->View([&](cairn::Tx& tx) -> merrors::Status {
        auto content = ReadAll(tx);
        EXPECT_TRUE(content && *content == models_[held + 1]) << "after one more commit";
        EXPECT_THAT(EngineCheck(tx), IsEmpty());
        return {};
      });
    }
    EXPECT_TRUE((*db)->Close().has_value());
    if (HasFailure()) fs::copy_file(path, dir_ + "/failed.db", fs::copy_options::overwrite_existing);
    return held;
  }

  std::string dir_;
  std::vector<BucketData> models_;  // models_[n]: the content after commit n
};

TEST_P(PowerLossTest, RandomPowerLossOpensToACommittedState) {
  // A run without failure fixes the operation count (the engine is
  // deterministic on one thread).
  auto dry = Recorder::Make(0);
  Run full = CommitUntilPowerFails(dry, dir_ + "/dry.db");
  ASSERT_TRUE(full.opened);
  ASSERT_EQ(full.acked, kCommits);
  uint64_t total = dry->ops();
  // Operations of the open itself (creating the file): a power loss there
  // can leave a half-written new file, which no reader can tell from a
  // damaged one; the trials start after it.
  uint64_t first = 0;
  {
    auto probe = Recorder::Make(0);
    cairn::Options opts = VariantOptions();
    opts.OpenFile = probe->Opener();
    fs::remove(dir_ + "/probe.db");
    auto db = cairn::Open(dir_ + "/probe.db", 0664, &opts);
    ASSERT_TRUE(db.has_value());
    first = probe->ops();
    (void)(*db)->Close();
  }
  ASSERT_GT(total, first);

  const char* seed_text = std::getenv("CAIRN_POWER_SEED");  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : static_cast<uint64_t>(time(nullptr));
  SCOPED_TRACE("CAIRN_POWER_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int trials = GetParam().trials;
  int in_flight_kept = 0;
  for (int t = 0; t < trials && !HasFailure(); ++t) {
    uint64_t crash_at = first + 1 + rng() % (total - first);
    auto rec = Recorder::Make(crash_at);
    Run run = CommitUntilPowerFails(rec, dir_ + "/live.db");
    ASSERT_TRUE(run.opened);
    ASSERT_TRUE(rec->crashed());
    std::string where = "crash at operation " + std::to_string(crash_at) + " of " + std::to_string(total) + ", acked " +
                        std::to_string(run.acked);
    CheckRecovered(rec->ImageWith({}), run.acked, where + ", nothing unsynced kept");
    CheckRecovered(rec->ImageWith(std::vector<int64_t>(rec->Unsynced().size(), 0)), run.acked,
                   where + ", everything unsynced kept");
    for (int i = 0; i < 3; ++i) {
      uint64_t held = CheckRecovered(rec->Image(rng), run.acked, where + ", random subset");
      if (held == run.acked + 1) ++in_flight_kept;
    }
  }
  std::cout << trials << " power losses over " << total << " operations; in-flight commit kept " << in_flight_kept
            << " times\n";
}

TEST_P(PowerLossTest, TornMetaPageFallsBackToThePreviousCommit) {
  auto dry = Recorder::Make(0);
  ASSERT_EQ(CommitUntilPowerFails(dry, dir_ + "/dry.db").acked, kCommits);
  auto log = dry->Log();
  // Meta writes are single pages at offset 0 or one page in; the sync that
  // follows each is the commit point.
  const int64_t page = PageSize();
  std::vector<uint64_t> meta_syncs;  // operation numbers (1-based) of those syncs
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].kind == 'w' && log[i].size == static_cast<size_t>(page) &&
        (log[i].offset == 0 || log[i].offset == page) && log[i + 1].kind == 's') {
      meta_syncs.push_back(i + 2);
    }
  }
  // The last meta_syncs.size() - kCommits are those of commits 1..kCommits
  // (earlier ones belong to the open).
  ASSERT_GE(meta_syncs.size(), kCommits);
  size_t base = meta_syncs.size() - kCommits;
  for (uint64_t k : std::vector<uint64_t>{1, 2, 3, 25, 26, 50, kCommits}) {
    auto rec = Recorder::Make(meta_syncs[base + k - 1]);
    Run run = CommitUntilPowerFails(rec, dir_ + "/live.db");
    ASSERT_EQ(run.acked, k - 1) << "commit " << k;
    auto unsynced = rec->Unsynced();
    ASSERT_EQ(unsynced.size(), 1u) << "only the meta write of commit " << k << " is unsynced";
    std::string at = "meta of commit " + std::to_string(k);
    EXPECT_EQ(CheckRecovered(rec->ImageWith({-1}), k - 1, at + " lost"), k - 1);
    EXPECT_EQ(CheckRecovered(rec->ImageWith({0}), k - 1, at + " written"), k);
    for (int64_t cut : {1, 16, 40, 71}) {
      EXPECT_EQ(CheckRecovered(rec->ImageWith({cut}), k - 1, at + " torn at " + std::to_string(cut)), k - 1);
    }
    EXPECT_EQ(CheckRecovered(rec->ImageWith({512}), k - 1, at + " torn after its record"), k);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, PowerLossTest, ::testing::ValuesIn(kVariants),
                         [](const auto& variant) { return std::string(variant.param.name); });

}  // namespace
}  // namespace spedra::cairncrash
