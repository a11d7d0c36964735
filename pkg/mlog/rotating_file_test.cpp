/*
 * Runs RotatingFile against real files in a temporary folder and checks the names and contents it
 * leaves there. Small size limits or direct calls to Rotate make backups, and a fixed or
 * hand-moved clock makes their time stamps predictable. Compression and deletion happen on a
 * background thread, so a test that expects backups calls WaitForMill before it lists the folder.
 * SetTZ changes the zone of the whole process and outlasts the test that calls it, so tests that
 * spell out a time set the zone first.
 */
#include "pkg/mlog/rotating_file.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/mlog/logger.h"
#include "pkg/msync/thread.h"
#include "pkg/mtime/time.h"

namespace spedra::mlog {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;
using testing::ElementsAre;

void SetTZ(const char* tz) {
  setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  mtime::LocalZoneChanged();
}

// 1709644029 is 13:07:09 UTC on 5 March 2024, or 14:07:09 in Berlin; the 42 ms appear as ".042" in
// backup names.
system_clock::time_point March5() {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(1709644029) + 42ms));
}

// The tests declare it before their RotatingFile, so it is destroyed last: the folder goes only
// after the file's destructor has waited for the background thread.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "/rotating_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ignored;  // what a test leaves in its temporary folder matters to nobody
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sorting puts backups in time order and ahead of the live file, because '-' sorts before '.';
// tests index into the result on that basis. A folder that cannot be opened gives an empty list.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe): a stream of this call alone
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadGzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  // gzread returns 0 at the end and a negative number on an error; both end the loop.
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

// A clock the test moves by hand, in whole seconds after `start`.
struct ManualClock {
  explicit ManualClock(system_clock::time_point at) : start(at) {}
  // The returned function keeps a pointer to this object, so the clock must outlive the
  // RotatingFile that calls it.
  std::function<system_clock::time_point()> Func() {
    return [this] { return start + std::chrono::seconds(seconds.load()); };
  }
  system_clock::time_point start;
  // Atomic because the background thread may ask for the time while the test moves it on.
  std::atomic<int64_t> seconds{0};
};

TEST(RotatingFileTest, BackupNames) {
  SetTZ("Europe/Berlin");
  struct Case {
    std::string filename;
    bool local;
    std::string want;
  };
  // The stamp goes before the last extension only, so ".run" stays in front of it, and a name
  // without an extension gets it at the end. The UTC case reads one hour less than Berlin's winter
  // time.
  const Case cases[] = {
      {"/var/log/orvane-spedra.log", true, "/var/log/orvane-spedra-2024-03-05T14-07-09.042.log"},
      {"/var/log/orvane-spedra.run.log", true, "/var/log/orvane-spedra.run-2024-03-05T14-07-09.042.log"},
      {"/var/log/orvane-spedra.log", false, "/var/log/orvane-spedra-2024-03-05T13-07-09.042.log"},
      {"plain", true, "plain-2024-03-05T14-07-09.042"},
      {"rel/x.log", true, "rel/x-2024-03-05T14-07-09.042.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RotatingFile::BackupName(c.filename, March5(), c.local), c.want);
  }
}

TEST(RotatingFileTest, RotatesBySizeAndCompressesBackups) {
  SetTZ("UTC");
  TempDir dir;
  RotatingFileOptions opt;
  opt.filename = dir.path() + "/sub/app.log";
  opt.max_size_bytes = 25;
  ManualClock clock(March5());
  opt.clock = clock.Func();
  RotatingFile file(opt);
  // Each line has 11 bytes, so two fit into 25 and a third would make 33. Writes three and five
  // therefore rotate, at seconds 2 and 4, which gives the stamps 13-07-11 and 13-07-13.
  for (const char* line : {"0123456789\n", "abcdefghij\n", "ABCDEFGHIJ\n", "klmnopqrst\n", "KLMNOPQRST\n"}) {
    ASSERT_TRUE(file.Write(line));
    ++clock.seconds;
  }
  file.WaitForMill();
  EXPECT_THAT(List(dir.path() + "/sub"),
              ElementsAre("app-2024-03-05T13-07-11.042.log.gz", "app-2024-03-05T13-07-13.042.log.gz", "app.log"));
  EXPECT_EQ(ReadGzip(dir.path() + "/sub/app-2024-03-05T13-07-11.042.log.gz"), "0123456789\nabcdefghij\n");
  EXPECT_EQ(ReadGzip(dir.path() + "/sub/app-2024-03-05T13-07-13.042.log.gz"), "ABCDEFGHIJ\nklmnopqrst\n");
  EXPECT_EQ(ReadFile(opt.filename), "KLMNOPQRST\n");
  struct stat st;
  ASSERT_EQ(stat(opt.filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingFileTest, WithoutACleanUpThreadLoggingGoesOnAndBackupsWait) {
  SetTZ("UTC");
  TempDir dir;
  RotatingFileOptions opt;
  opt.filename = dir.path() + "/app.log";
  opt.max_size_bytes = 12;
  ManualClock clock(March5());
  opt.clock = clock.Func();
  RotatingFile file(opt);
  {
    // The predicate answers true for every start, so no clean-up thread can start until this block
    // ends.
    msync::ScopedThreadStarter fail(msync::FailingThreadStarter([](int64_t) { return true; }));
    for (const char* line : {"0123456789\n", "abcdefghij\n"}) {
      ASSERT_TRUE(file.Write(line));
      ++clock.seconds;
    }
    // Has to return even though the requested clean-up could not run; the backup is then still
    // uncompressed.
    file.WaitForMill();
    EXPECT_THAT(List(dir.path()), ElementsAre("app-2024-03-05T13-07-10.042.log", "app.log"));
  }
  // The next rotation starts the clean-up, which compresses both backups.
  ASSERT_TRUE(file.Write("ABCDEFGHIJ\n"));
  file.WaitForMill();
  EXPECT_THAT(List(dir.path()),
              ElementsAre("app-2024-03-05T13-07-10.042.log.gz", "app-2024-03-05T13-07-11.042.log.gz", "app.log"));
  EXPECT_EQ(ReadFile(opt.filename), "ABCDEFGHIJ\n");
}

TEST(RotatingFileTest, KeepsAtMostMaxBackupsNewestFirst) {
  TempDir dir;
  RotatingFileOptions opt;
  opt.filename = dir.path() + "/app.log";
  opt.max_size_bytes = 1000;
  opt.max_backups = 2;
  ManualClock clock(March5());
  opt.clock = clock.Func();
  RotatingFile file(opt);
  // Each pass leaves one backup, a second after the last. With max_backups at 2, only those of
  // passes 3 and 4 remain, next to the new app.log that the last Rotate started.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(file.Write("line " + std::to_string(i) + "\n"));
    ASSERT_TRUE(file.Rotate());
    file.WaitForMill();
    ++clock.seconds;
  }
  std::vector<std::string> names = List(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "app.log");
  EXPECT_EQ(ReadGzip(dir.path() + "/" + names[0]), "line 3\n");
  EXPECT_EQ(ReadGzip(dir.path() + "/" + names[1]), "line 4\n");
}

TEST(RotatingFileTest, DeletesBackupsOlderThanMaxAge) {
  SetTZ("Europe/Berlin");
  TempDir dir;
  const std::string& d = dir.path();
  // Backups left by earlier runs: 101 and 99 days old, plus a stranger.
  auto old_name = RotatingFile::BackupName(d + "/app.log", March5() - 24h * 101, true);
  auto young_name = RotatingFile::BackupName(d + "/app.log", March5() - 24h * 99, true);
  // Both files are created just now, so their age can come only from the time in their names, not
  // from the file system.
  std::ofstream(old_name + ".gz") << "old";
  std::ofstream(young_name) << "young\n";
  std::ofstream(d + "/app-notatime.log") << "keep";
  std::ofstream(d + "/other.log") << "keep";

  RotatingFileOptions opt;
  opt.filename = d + "/app.log";
  opt.clock = [] { return March5(); };
  RotatingFile file(opt);
  // Nothing rotates here: the first write alone must set off the clean-up. With the default
  // max_age of 100 days the 101-day backup goes, while the 99-day one stays and is compressed. A
  // name with the right prefix but no valid time is left alone.
  ASSERT_TRUE(file.Write("now\n"));
  file.WaitForMill();
  EXPECT_THAT(List(d), ElementsAre("app-2023-11-27T14-07-09.042.log.gz", "app-notatime.log", "app.log", "other.log"));
  EXPECT_EQ(ReadGzip(young_name + ".gz"), "young\n");
}

TEST(RotatingFileTest, AppendsToExistingFileAndRotatesAFullOne) {
  TempDir dir;
  const std::string path = dir.path() + "/app.log";
  std::ofstream(path) << "before\n";
  RotatingFileOptions opt;
  opt.filename = path;
  opt.max_size_bytes = 20;
  opt.compress = false;
  opt.clock = [] { return March5(); };
  {
    RotatingFile file(opt);
    // 7 bytes are there and 6 more make 13, under the limit of 20, so the line is appended.
    ASSERT_TRUE(file.Write("after\n"));
  }
  EXPECT_EQ(ReadFile(path), "before\nafter\n");
  {
    // 13 bytes there, 7 more would reach the limit: start afresh.
    RotatingFile file(opt);
    ASSERT_TRUE(file.Write("third!\n"));
    file.WaitForMill();
  }
  EXPECT_EQ(ReadFile(path), "third!\n");
  std::vector<std::string> names = List(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(dir.path() + "/" + names[0]), "before\nafter\n");
}

TEST(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir dir;
  RotatingFileOptions opt;
  opt.filename = dir.path() + "/app.log";
  opt.compress = false;
  opt.clock = [] { return March5(); };
  RotatingFile file(opt);
  // The clock stands still, so all three rotations start from the same backup name, and a plain
  // rename would replace the earlier backup. Reading "a", "b", "c" in list order shows that the
  // names also sort in order of rotation.
  for (const char* s : {"a\n", "b\n", "c\n"}) {
    ASSERT_TRUE(file.Write(s));
    ASSERT_TRUE(file.Rotate());
  }
  file.WaitForMill();
  std::vector<std::string> names = List(dir.path());
  ASSERT_EQ(names.size(), 4u);
  std::string all;
  for (size_t i = 0; i < 3; ++i) all += ReadFile(dir.path() + "/" + names[i]);
  EXPECT_EQ(all, "a\nb\nc\n");
}

TEST(RotatingFileTest, Failures) {
  TempDir dir;
  RotatingFileOptions opt;
  opt.filename = dir.path() + "/app.log";
  opt.max_size_bytes = 10;
  RotatingFile file(opt);
  merrors::Status st = file.Write("this is far too long\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write length 21 exceeds maximum file size 10");
  // The length is checked before the file is opened, so not even an empty app.log appears.
  EXPECT_TRUE(List(dir.path()).empty());

  // A folder that cannot be made: the write fails, the logger goes on.
  std::ofstream(dir.path() + "/blocker") << "x";
  RotatingFileOptions bad;
  bad.filename = dir.path() + "/blocker/app.log";
  auto sink = std::make_shared<RotatingFile>(bad);
  EXPECT_FALSE(sink->Write("x\n"));
  NewLogger(sink).Error("nowhere to go");
  // No file was ever opened here, and Sync must still succeed.
  EXPECT_TRUE(sink->Sync());
}

TEST(RotatingFileTest, ConcurrentWritersLoseNoLine) {
  TempDir dir;
  RotatingFileOptions opt;
  opt.filename = dir.path() + "/app.log";
  opt.max_size_bytes = 400;
  // Zero switches off both limits, so no backup is deleted and every line can be counted.
  opt.max_backups = 0;
  opt.max_age = 0h;
  opt.compress = true;
  RotatingFile file(opt);
  // The file lives on the stack, so the shared_ptr gets a deleter that does nothing.
  Logger log = NewLogger(std::shared_ptr<Sink>(&file, [](Sink*) {}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log.Info("l", {Int("t", t), Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  file.WaitForMill();
  std::string all;
  for (const std::string& n : List(dir.path())) {
    std::string p = dir.path() + "/" + n;
    all += n.ends_with(".gz") ? ReadGzip(p) : ReadFile(p);
  }
  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The pattern must match the whole line, so a line split or mixed with another would fail.
    EXPECT_THAT(line, testing::MatchesRegex(R"(\{"level":"info","ts":"[^"]+","msg":"l","t":[0-3],"i":[0-9]+\})"));
  }
  EXPECT_EQ(count, 400);
  // A line takes at least 48 bytes with its newline, so at most 8 fit into 400 bytes and 400 lines
  // need 50 files or more.
  EXPECT_GT(List(dir.path()).size(), 10u);
}

}  // namespace
}  // namespace spedra::mlog
