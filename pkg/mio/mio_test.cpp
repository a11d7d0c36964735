/*
 * Checks digests, readers, file handles and the open-file limit. Reader tests use a scripted
 * source that can fail midway, file tests work on real files in a fresh directory that the fixture
 * removes afterwards, and the limit cases run on an in-memory fake. Only the last check of the
 * limit test makes the real calls, and it may raise the limit of the test process itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "pkg/mio/callback_reader.h"
#include "pkg/mio/file.h"
#include "pkg/mio/io.h"
#include "pkg/mio/max_open_files.h"
#include "pkg/mio/md5.h"

namespace spedra::mio {
namespace {

TEST(MD5StringTest, KnownDigests) {
  EXPECT_EQ(MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5String("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // Equal input must give equal output although the thread's digest context is reused. The next
  // check shows that a zero byte does not end the text.
  EXPECT_EQ(MD5String(std::string("a\0b", 3)), MD5String(std::string("a\0b", 3)));
  EXPECT_NE(MD5String(std::string("a\0b", 3)), MD5String("a"));
}

// A reader that hands out chunks, then fails or ends.
class ScriptedReader : public virtual Reader {
 public:
  explicit ScriptedReader(std::vector<merrors::Result<size_t>> script) : script_(std::move(script)) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (next_ >= script_.size()) return merrors::Fail(merrors::ErrEOF);
    // Failures use up a script step too, so the read after one moves on to the next entry. A
    // scripted count must not exceed the caller's buffer, as the fill does not check.
    auto r = script_[next_++];
    if (r) std::fill_n(buf.begin(), *r, 'x');
    return r;
  }

 private:
  std::vector<merrors::Result<size_t>> script_;
  size_t next_ = 0;
};

TEST(CallbackReaderTest, ReportsEveryCountIncludingZeroAndErrors) {
  ScriptedReader inner({size_t{3}, size_t{0}, merrors::Fail(merrors::Error("boom")), size_t{2}});
  std::vector<size_t> seen;
  CallbackReader r(inner, [&](size_t n) { seen.push_back(n); });
  char buf[8];
  EXPECT_EQ(*r.Read(buf), 3u);
  EXPECT_EQ(*r.Read(buf), 0u);
  auto err = r.Read(buf);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "boom");
  EXPECT_EQ(*r.Read(buf), 2u);
  auto end = r.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsEOF(end.error()));
  // One report per read: 3 bytes, an empty read, the failure, 2 bytes and the end of the stream,
  // with both errors reported as 0.
  EXPECT_EQ(seen, (std::vector<size_t>{3, 0, 0, 2, 0}));
}

TEST(CallbackReaderTest, WithoutCallbackPassesThrough) {
  CallbackReader r(std::make_unique<StringReader>("abc"));
  EXPECT_EQ(*ReadAll(r), "abc");
  size_t total = 0;
  // The callback may be set after construction. The text is already used up, so the next ReadAll
  // meets only the end and adds 0.
  r.OnRead = [&](size_t n) { total += n; };
  EXPECT_EQ(*ReadAll(r), "");
  EXPECT_EQ(total, 0u);
}

TEST(StringReaderTest, ViewAndOwned) {
  // Longer than the 32768-byte buffer of ReadAll, so it takes three full reads, one of 1696 bytes
  // and one that meets the end.
  std::string text(100000, 'q');
  auto view = StringReader::View(text);
  EXPECT_EQ(*ReadAll(view), text);
  StringReader owned(std::string("short"));
  // A short string may be stored inside the object and change address when moved. StringReader
  // therefore makes its view of owned text anew on each use instead of keeping one.
  StringReader moved = std::move(owned);
  EXPECT_EQ(*ReadAll(moved), "short");
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mio_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, WriteReadCloseAndErrors) {
  auto f = OpenFile(dir_ + "/a.bin", O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // The interface reference exercises the virtual calls; Seek, Stat and Size exist only on OsFile
  // and go through the pointer.
  NamedReadWriteCloser& file = **f;
  EXPECT_EQ(file.Name(), dir_ + "/a.bin");
  ASSERT_EQ(*file.WriteString("hello"), 5u);
  // The write left the offset at 5, where a read would find only the end.
  ASSERT_EQ(*(*f)->Seek(0, SEEK_SET), 0);
  EXPECT_EQ(*ReadAll(file), "hello");
  EXPECT_EQ((*f)->Stat()->size, 5);
  EXPECT_EQ((*f)->Stat()->name, "a.bin");
  EXPECT_EQ(*(*f)->Size(), 5);
  EXPECT_TRUE(file.Close().has_value());
  EXPECT_FALSE((*f)->Size().has_value());
  auto again = file.Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(merrors::Is(again.error(), merrors::ErrClosed));

  auto missing = OpenFile(dir_ + "/nope", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(merrors::Is(missing.error(), merrors::ErrNotExist));
  // Closing did not remove a.bin, so O_EXCL must refuse it.
  auto exists = OpenFile(dir_ + "/a.bin", O_RDWR | O_CREAT | O_EXCL);
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(merrors::Is(exists.error(), merrors::ErrExist));
}

TEST_F(FileTest, ReaddirInBatchesThenEOF) {
  for (const char* name : {"x", "y", "z"}) {
    auto f = OpenFile(dir_ + "/" + name, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f.has_value());
    // Each file holds its own one-letter name, which gives the size of 1 checked below.
    EXPECT_TRUE((*f)->WriteString(name));
  }
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  auto d = OpenFile(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(d.has_value());
  ReaddirWriteCloser& dir = **d;
  std::set<std::string> names;
  for (;;) {
    // Four entries in batches of at most 3 come as 3, then 1, and the third call reports the end.
    auto batch = dir.Readdir(3);
    if (!batch) {
      EXPECT_TRUE(IsEOF(batch.error()));
      break;
    }
    EXPECT_LE(batch->size(), 3u);
    EXPECT_FALSE(batch->empty());
    for (const auto& e : *batch) {
      names.insert(e.name);
      EXPECT_EQ(e.IsDir(), e.name == "sub");
      if (e.name == "x") {
        EXPECT_EQ(e.size, 1);
      }
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"sub", "x", "y", "z"}));

  // A new open starts its listing afresh, while the first handle stays at its end.
  auto d2 = OpenFile(dir_, O_RDONLY | O_DIRECTORY);
  auto all = (*d2)->Readdir(0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
  auto rest = (*d2)->Readdir(-1);
  ASSERT_TRUE(rest.has_value());  // no error at the end for n <= 0
  EXPECT_TRUE(rest->empty());
}

TEST_F(FileTest, CreateTempNamesAndMode) {
  auto a = CreateTemp(dir_, ".metrics.");
  auto b = CreateTemp(dir_, "item-*.tmp");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ((*a)->Name().rfind(dir_ + "/.metrics.", 0), 0u);
  const std::string bn = (*b)->Name();
  EXPECT_EQ(bn.rfind(dir_ + "/item-", 0), 0u);
  EXPECT_EQ(bn.substr(bn.size() - 4), ".tmp");
  EXPECT_NE((*a)->Name(), (*b)->Name());
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ((*a)->Stat()->mode & 0777, 0600u);
  auto bad = CreateTemp(dir_, "a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "createtemp a/b: pattern contains path separator");
  auto nodir = CreateTemp(dir_ + "/missing", "x");
  ASSERT_FALSE(nodir.has_value());
  EXPECT_TRUE(merrors::Is(nodir.error(), merrors::ErrNotExist));
}

// Holds limits in memory, so a get sees what an earlier set stored. The functions from Ops capture
// this object and must not outlive it.
struct FakeLimits {
  struct rlimit lim {};
  bool get_fails = false;
  bool set_fails = false;
  int gets = 0;
  bool second_get_fails = false;
  RlimitOps Ops() {
    return {[this](struct rlimit* l) {
              ++gets;
              // With second_get_fails the first read works and the read-back after raising fails.
              if (get_fails || (second_get_fails && gets > 1)) return -1;
              *l = lim;
              return 0;
            },
            [this](const struct rlimit* l) {
              if (set_fails) return -1;
              lim = *l;
              return 0;
            }};
  }
};

TEST(MaxOpenFilesTest, RaisesSoftToHardAndClamps) {
  {
    FakeLimits f;
    f.lim = {1024, 524288};
    EXPECT_EQ(MaxOpenFilesWith(f.Ops()), 524288);
    EXPECT_EQ(f.lim.rlim_cur, 524288u);
  }
  {
    FakeLimits f;
    f.get_fails = true;
    EXPECT_EQ(MaxOpenFilesWith(f.Ops()), 0);
  }
  {
    FakeLimits f;
    // Soft equals hard, so the current value is returned without a set.
    f.lim = {4096, 4096};
    EXPECT_EQ(MaxOpenFilesWith(f.Ops()), 4096);
  }
  {
    FakeLimits f;
    f.lim = {1024, 4096};
    f.set_fails = true;
    EXPECT_EQ(MaxOpenFilesWith(f.Ops()), 1024);
  }
  {
    FakeLimits f;
    f.lim = {1024, 4096};
    f.second_get_fails = true;
    // The raise itself went through, but without a read-back the old soft limit is reported.
    EXPECT_EQ(MaxOpenFilesWith(f.Ops()), 1024);
  }
  {
    FakeLimits f;
    f.lim = {1024, RLIM_INFINITY};
    EXPECT_EQ(MaxOpenFilesWith(f.Ops()), INT64_MAX);
  }
  {
    FakeLimits f;
    // Nothing to raise here, which shows that the early return clamps too.
    f.lim = {RLIM_INFINITY, RLIM_INFINITY};
    EXPECT_EQ(MaxOpenFilesWith(f.Ops()), 9223372036854775807);
  }
  // The real call: at least the soft limit the process had.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Bounded before the cast, since an unlimited value would otherwise become negative and the
  // check would prove nothing.
  EXPECT_GE(MaxOpenFiles(), static_cast<int64_t>(std::min<rlim_t>(before.rlim_cur, INT64_MAX)));
}

}  // namespace
}  // namespace spedra::mio
