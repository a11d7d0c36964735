// Kills a committing process with SIGKILL at random moments, many times,
// and checks after each kill that the file is sound and holds exactly the
// last reported commit or the one after it (committed but not yet
// reported when the kill came).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/cairn_crash/workload.h"
#include "tests/cairncheck/checker.h"

extern char** environ;

namespace spedra::cairncrash {
namespace {

namespace fs = std::filesystem;
using cairncheck::BucketData;
using ::testing::IsEmpty;

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "cairn_crash.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

class Child {
 public:
  // Starts the child with its standard output on a pipe.
  explicit Child(const std::string& path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string exe = CAIRN_CRASH_CHILD;
    char* argv[] = {exe.data(), const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Reads what the child wrote for up to `ms` milliseconds (or until EOF).
  void Drain(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!eof_) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left < 0) left = 0;
      pollfd p{out_, POLLIN, 0};
      int rc = poll(&p, 1, left);
      if (rc <= 0) {
        if (left == 0) return;
        continue;
      }
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        return;
      }
      text_.append(buf, n);
      size_t nl;
      while ((nl = text_.find('\n')) != std::string::npos) {
        reported_.push_back(std::stoull(text_.substr(0, nl)));
        text_.erase(0, nl + 1);
      }
    }
  }

  // SIGKILL, reap, read the rest; the wait status.
  int Kill() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    Drain(5000);
    return status;
  }

  const std::vector<uint64_t>& reported() const { return reported_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string text_;
  std::vector<uint64_t> reported_;
};

// Opens the file after a kill and checks it against the model; returns the
// commit number it holds (0 on failure, with the failures recorded).
uint64_t Verify(const std::string& path, uint64_t lo, const BucketData& model_lo, const BucketData& model_hi) {
  cairncheck::Report report = cairncheck::InspectFile(path);
  EXPECT_THAT(report.problems, IsEmpty()) << Joined(report.problems);
  cairn::Options opts = cairn::DefaultOptions;
  opts.Timeout = std::chrono::seconds(5);
  auto db = cairn::Open(path, 0664, &opts);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  if (!db) return 0;
  uint64_t held = 0;
  auto st = (*db)->View([&](cairn::Tx& tx) -> merrors::Status {
    held = Counter(tx);
    EXPECT_TRUE(held == lo || held == lo + 1) << "holds " << held << ", reported " << lo;
    const BucketData& model = held == lo ? model_lo : model_hi;
    auto content = ReadAll(tx);
    EXPECT_TRUE(content.has_value()) << (content ? "" : content.error().Message());
    if (content) {
      EXPECT_TRUE(*content == model) << "engine read differs at commit " << held;
    }
    EXPECT_TRUE(report.root == model) << "file content differs at commit " << held;
    EXPECT_THAT(EngineCheck(tx), IsEmpty());
    return {};
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE((*db)->Close().has_value());
  return held;
}

TEST(CairnCrashTest, SigkillAtRandomMomentsLeavesTheLastOrNextCommit) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/cairn.db";
  const char* seed_text = std::getenv("CAIRN_CRASH_SEED");  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : static_cast<uint64_t>(time(nullptr));
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("CAIRN_CRASH_SEED=" + std::to_string(seed));

  const auto budget = std::chrono::seconds(35);
  const int max_kills = 80;
  auto start = std::chrono::steady_clock::now();
  uint64_t state = 0;
  BucketData model;  // the content at `state`
  int kills = 0, in_flight_survived = 0, silent_runs = 0;
  while (kills < max_kills && std::chrono::steady_clock::now() - start < budget) {
    Child child(path);
    ASSERT_TRUE(child.started());
    if (state == 0) child.Drain(10000);  // let the new file come to its first commit
    child.Drain(static_cast<int>(rng() % 120));
    int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself, status " << status;
    ++kills;
    uint64_t lo = child.reported().empty() ? state : child.reported().back();
    if (child.reported().empty()) ++silent_runs;
    ASSERT_GE(lo, state);
    // Advance the model to the last reported commit, and one further.
    for (uint64_t m = state + 1; m <= lo; ++m) ApplyToModel(CommitOps(m), &model);
    BucketData next = model;
    ApplyToModel(CommitOps(lo + 1), &next);
    uint64_t held = Verify(path, lo, model, next);
    if (HasFailure()) {
      fs::copy_file(path, dir + "/failed.db", fs::copy_options::overwrite_existing);
      FAIL() << "after kill " << kills << "; file kept in " << dir;
    }
    if (held == lo + 1) {
      ++in_flight_survived;
      model = std::move(next);
    }
    state = held;
  }
  std::cout << "kills " << kills << ", commits " << state << ", in-flight commits found " << in_flight_survived
            << ", kills before any commit of a run " << silent_runs << "\n";
  EXPECT_GT(state, static_cast<uint64_t>(kills));  // most runs got commits done
  fs::remove_all(dir);
}

}  // namespace
}  // namespace spedra::cairncrash
