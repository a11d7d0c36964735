/*
 * Runs whole-file saves against a real directory and judges them by what is left on disk:
 * contents, mode, owner and the full list of names. The fixture gives each of its tests a fresh
 * directory, so a name that turns up unexpectedly, such as a leftover temporary file, was put
 * there by the test itself. Failures are provoked with real conditions (a directory in the
 * target's place, a missing parent, a file-size limit) instead of mocks, and the error's step is
 * compared with the point where the save had to stop.
 */
#include "pkg/mfs/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace spedra::mfs {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mfs_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be opened reads as "", so a comparison with non-empty text also proves that
  // the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    // chmod sets the exact mode whatever the umask was when the stream created the file.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // The iterator skips only "." and "..", so temporary files with a leading dot are listed too.
    // Its order is unspecified, hence the sort before comparing.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, WritesNewFileWithModeAndNoLeftovers) {
  // The umask belongs to the whole process, so it is put back right after the save, before an
  // assertion can leave the test. 0600 has no bits in common with 022 and comes through unchanged.
  mode_t old_mask = umask(022);
  auto r = WriteFileAtomic(Path("a.cfg"), "hello\n", 0600, KeepPrevious::kYes);
  umask(old_mask);
  ASSERT_TRUE(r) << r.error().error.Message();
  EXPECT_EQ(Read(Path("a.cfg")), "hello\n");
  EXPECT_EQ(Mode(Path("a.cfg")), 0600u);
  // No previous file when there was nothing to keep, no temporary file.
  EXPECT_EQ(Names(), std::vector<std::string>{"a.cfg"});
}

TEST_F(AtomicFileTest, KeepsPreviousAndReplacesOlderPrevious) {
  Put(Path("a.cfg"), "one", 0644);
  Put(Path("a.cfg.previous"), "zero", 0644);
  ASSERT_TRUE(WriteFileAtomic(Path("a.cfg"), "two", 0600, KeepPrevious::kYes));
  EXPECT_EQ(Read(Path("a.cfg")), "two");
  EXPECT_EQ(Read(Path("a.cfg.previous")), "one");
  // The new file gets the caller's mode even though the old one was 0644.
  EXPECT_EQ(Mode(Path("a.cfg")), 0600u);
  // A second save moves the chain on by one: "two" becomes the previous file and "one" is gone, so
  // a single generation is kept.
  ASSERT_TRUE(WriteFileAtomic(Path("a.cfg"), "three", 0600, KeepPrevious::kYes));
  EXPECT_EQ(Read(Path("a.cfg")), "three");
  EXPECT_EQ(Read(Path("a.cfg.previous")), "two");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.cfg", "a.cfg.previous"}));
}

TEST_F(AtomicFileTest, WithoutKeepPreviousLeavesPreviousAlone) {
  Put(Path("a"), "one", 0600);
  ASSERT_TRUE(WriteFileAtomic(Path("a"), "two", 0600));
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
  EXPECT_EQ(Read(Path("a")), "two");
}

TEST_F(AtomicFileTest, KeepPreviousCopyLeavesOriginalInPlace) {
  Put(Path("k"), "data", 0640);
  ASSERT_TRUE(KeepPreviousCopy(Path("k")));
  EXPECT_EQ(Read(Path("k")), "data");
  EXPECT_EQ(Read(Path("k.previous")), "data");
  // With no source file there is nothing to link or copy, and the call reports that as an error.
  EXPECT_FALSE(KeepPreviousCopy(Path("missing")));
}

TEST_F(AtomicFileTest, ReplacingKeepsTheOwnerOfTheFile) {
  // Root replacing a file of an unprivileged user (the agent's
  // configuration, edited with sudo) must leave it readable to that user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string target = Path("config.json");
  Put(target, "old", 0600);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteFile(target, "new", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The writer is root, yet the replaced file must still carry the ids set by chown above. With
  // mode 0600 and root as owner, the former owner could no longer read it.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(target), "new");
  // A new file is the writer's.
  const std::string fresh = Path("fresh.json");
  ASSERT_TRUE(WriteFile(fresh, "x", 0600));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(AtomicFileTest, TempNameIsDotBaseDotNineDigitsAndAbortRemovesIt) {
  auto f = AtomicFile::Create(Path("x.cfg"), 0600);
  ASSERT_TRUE(f);
  std::string base = fs::path(f->TempPath()).filename();
  // "." + "x.cfg" + "." makes 7 characters, and nine digits bring it to 16. The digits therefore
  // start at index 7.
  ASSERT_EQ(base.size(), 16u) << base;
  EXPECT_EQ(base.substr(0, 7), ".x.cfg.");
  EXPECT_EQ(base.find_first_not_of("0123456789", 7), std::string::npos) << base;
  EXPECT_TRUE(fs::exists(f->TempPath()));
  ASSERT_TRUE(f->Write("partial"));
  f->Abort();
  EXPECT_TRUE(Names().empty());

  auto g = AtomicFile::Create(Path("m"), 0600, ".metrics.");
  ASSERT_TRUE(g);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fs::path(g->TempPath()).filename().string().rfind(".metrics.", 0), 0u);
  { AtomicFile moved = std::move(*g); }  // destroyed uncommitted
  // g is still in scope here, so the file can only have been removed by the destructor of the
  // object it was moved into.
  EXPECT_TRUE(Names().empty());
}

TEST_F(AtomicFileTest, StreamingWritesAppearOnlyOnCommit) {
  Put(Path("s"), "old", 0600);
  auto f = AtomicFile::Create(Path("s"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("ne"));
  ASSERT_TRUE(f->Write("w"));
  // The bytes written so far are in the temporary file, and readers of the target still see the
  // old content.
  EXPECT_EQ(Read(Path("s")), "old");
  ASSERT_TRUE(f->Commit(KeepPrevious::kYes));
  EXPECT_EQ(Read(Path("s")), "new");
  EXPECT_EQ(Read(Path("s.previous")), "old");
  EXPECT_FALSE(f->Commit());  // only once
}

TEST_F(AtomicFileTest, FailedRenameRemovesTempAndKeepsTarget) {
  // A non-empty directory in the target's place cannot be renamed over.
  fs::create_directory(Path("t"));
  Put(Path("t/inside"), "x", 0600);
  auto r = WriteFileAtomic(Path("t"), "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::kRename);
  EXPECT_EQ(Names(), std::vector<std::string>{"t"});
  EXPECT_EQ(Read(Path("t/inside")), "x");
  auto plain = WriteFile(Path("t"), "new", 0600);
  ASSERT_FALSE(plain);
  // The text has two parts: the step name that WriteFile puts in front, then the operating-system
  // error, which begins with its own "rename".
  EXPECT_EQ(plain.error().Message().rfind("rename temporary file: rename ", 0), 0u) << plain.error().Message();
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtCreate) {
  auto r = WriteFileAtomic(Path("no/such/file"), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::kCreateTemp);
  // The tag has to survive inside SaveError, so that callers can tell a missing directory from
  // other failures.
  EXPECT_TRUE(merrors::Is(r.error().error, merrors::ErrNotExist));
}

TEST_F(AtomicFileTest, FailedWriteRemovesTempAndKeepsTarget) {
  Put(Path("w"), "old", 0600);
  // In a child: a file-size limit makes the write fail with EFBIG.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ ends the process; when it is ignored, write returns an error
    // that the code under test can handle.
    signal(SIGXFSZ, SIG_IGN);
    // With 16 bytes allowed and 1000 to write, the first write can come back short with 16, and
    // the retry for the rest then fails. The limit stays in the child and does not affect other
    // tests.
    struct rlimit lim {
      16, 16
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = WriteFileAtomic(Path("w"), std::string(1000, 'x'), 0600, KeepPrevious::kYes);
    // _exit leaves without running the fixture's TearDown or exit handlers in the child, which
    // would delete the directory the parent is about to inspect. The exit status carries the
    // verdict.
    _exit(!r && r.error().step == Step::kWrite ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(Path("w")), "old");
  // Keeping the previous file was asked for, but that step comes after the write, so no
  // "w.previous" appears either.
  EXPECT_EQ(Names(), std::vector<std::string>{"w"});
}

TEST_F(AtomicFileTest, MkdirAllLikeGo) {
  ASSERT_TRUE(MkdirAll(Path("a/b/c/"), 0755));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(MkdirAll(Path("a/b"), 0755));  // existing is fine
  Put(Path("f"), "x", 0600);
  auto st = MkdirAll(Path("f"), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + Path("f") + ": not a directory");
  st = MkdirAll(Path("f/sub"), 0755);
  ASSERT_FALSE(st);
  // The error names "f", the component that is in the way, and not the requested "f/sub".
  EXPECT_EQ(st.error().Message(), "mkdir " + Path("f") + ": not a directory");
}

TEST(DirOfTest, Table) {
  EXPECT_EQ(DirOf("a"), ".");
  EXPECT_EQ(DirOf("/a"), "/");
  EXPECT_EQ(DirOf("/a/b"), "/a");
  EXPECT_EQ(DirOf("a/b/c"), "a/b");
}

}  // namespace
}  // namespace spedra::mfs
