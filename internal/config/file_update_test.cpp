#include "internal/config/file_update.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/config/fields.h"
#include "internal/config/test_util.h"
#include "tests/smallfs/small_fs.h"

extern char** environ;

namespace spedra::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::Tree;
using testing::WriteFile;

class FileUpdateTest : public testing::TempDirTest {
 protected:
  std::string File() const { return Path(DefaultFileName()); }
  ConfigPtr OnDisk() const {
    auto c = GetConfigAs(dir_, DefaultFileName(), true);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  merrors::Result<ConfigPtr> Set(const std::function<void(Config&)>& change, const FilePublish& publish = {}) {
    return UpdateFile(
        dir_, DefaultFileName(),
        [&](Config& c) {
          change(c);
          return merrors::Status();
        },
        publish);
  }
  ino_t Inode() const {
    struct stat st {};
    return ::stat(File().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// A writer whose copy is older than the file changes only its own fields:
// what another writer saved in between stays, whether the writer names its
// change or hands over the copy it changed.
TEST_F(FileUpdateTest, AChangeGoesOntoTheFileAsItIsNow) {
  ASSERT_TRUE(Set([](Config& c) { c.AgentName = "first"; }));
  auto stale = GetConfig(dir_);
  ASSERT_TRUE(stale);
  const ConfigPtr before = (*stale)->Clone();
  ASSERT_TRUE(Set([](Config& c) {
    c.LastUsedIP = "10.0.0.7";
    c.JWTPublicKeyFile = "/keys/other.pem";
  }));

  auto named = UpdateFile(**stale, [](Config& c) {
    c.AgentName = "second";
    return merrors::Status();
  });
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ((*named)->AgentName, "second");
  EXPECT_EQ((*named)->LastUsedIP, "10.0.0.7");

  (*stale)->HTTPPort = 8081;
  auto copied = UpdateFile(**stale, [&](Config& c) {
    ApplyChangedFields(*before, **stale, c);
    return merrors::Status();
  });
  ASSERT_TRUE(copied);
  const ConfigPtr disk = OnDisk();
  EXPECT_EQ(disk->HTTPPort, 8081);
  EXPECT_EQ(disk->AgentName, "second");  // the stale copy's "first" is no change of its own
  EXPECT_EQ(disk->LastUsedIP, "10.0.0.7");
  EXPECT_EQ(disk->JWTPublicKeyFile, "/keys/other.pem");
  EXPECT_EQ(disk->FileBytes(), (*copied)->FileBytes());
}

// What counts as a change: the file form of the value. A clock time read
// on another day is the same setting; a letter case is not.
TEST(ApplyChangedFieldsTest, ComparesTheFileForms) {
  Config before;
  before.MaintenanceStart = *mtime::ParseTimeOnly("02:30");
  Config after = before;
  after.MaintenanceStart = mtime::TimeOnly(before.MaintenanceStart.AsTime().AddDate(0, 0, 1));
  after.AgentName = "Lab";
  after.CacheMaxUsedBytes = 10;
  Config target;
  target.MaintenanceStart = *mtime::ParseTimeOnly("04:00");
  target.AgentName = "lab";
  target.IP = "10.1.1.1";
  ApplyChangedFields(before, after, target);
  EXPECT_EQ(target.MaintenanceStart.String(), "04:00");
  EXPECT_EQ(target.AgentName, "Lab");
  EXPECT_EQ(target.CacheMaxUsedBytes, 10);
  EXPECT_EQ(target.IP, "10.1.1.1");
}

// A save that would write the bytes the file holds writes nothing: the
// same file stays in place and no ".previous" appears. A real change then
// replaces it as every save does.
TEST_F(FileUpdateTest, NothingIsWrittenWhenTheFileAlreadyHoldsIt) {
  ASSERT_TRUE(Set([](Config& c) { c.AgentName = "lab"; }));
  const ino_t first = Inode();
  const std::string bytes = ReadFile(File());
  for (const auto& change : std::vector<std::function<void(Config&)>>{
           [](Config&) {},
           [](Config& c) { c.AgentName = "lab"; },
           [](Config& c) { c.MaintenanceStart = *mtime::ParseTimeOnly("12:00AM"); },
       }) {
    ASSERT_TRUE(Set(change));
    EXPECT_EQ(Inode(), first);
    EXPECT_EQ(ReadFile(File()), bytes);
    EXPECT_FALSE(fs::exists(File() + ".previous"));
  }
  ASSERT_TRUE(Set([](Config& c) { c.AgentName = "studio"; }));
  EXPECT_NE(Inode(), first);
  EXPECT_EQ(ReadFile(File() + ".previous"), bytes);
  EXPECT_EQ(Tree(dir_),
            (std::vector<std::string>{"bin", "log", DefaultFileName(), DefaultFileName() + ".previous", "runtime"}));
}

// A change that fails, or a file that does not load, leaves the file as it
// is, and nothing is published.
TEST_F(FileUpdateTest, AFailedChangeOrAnUnreadableFileLeavesTheFileAlone) {
  struct Case {
    std::string name;
    std::string file;  // empty: a good file
    FileChange change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused change", "", [](Config& c) { return c.CLISet("HTTPPort", "eighty"); }, "invalid syntax"},
      {"broken file", "{\"AgentName\": ", [](Config& c) { return c.CLISet("HTTPPort", "80"); }, "json Decode error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Set([](Config& cfg) { cfg.AgentName = "lab"; }));
    if (!c.file.empty()) WriteFile(File(), c.file);
    const std::string bytes = ReadFile(File());
    bool published = false;
    auto saved = UpdateFile(dir_, DefaultFileName(), c.change,
                            [&](const ConfigPtr&, const merrors::Status&) { published = true; });
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().Message().find(c.error), std::string::npos) << saved.error().Message();
    EXPECT_FALSE(published);
    EXPECT_EQ(ReadFile(File()), bytes);
    fs::remove(File());
  }
}

// On a full disk a save fails, the file stays whole, and the writer still
// gets its changed record (the agent keeps the change in memory); a save
// that changes nothing succeeds there, since it writes nothing.
TEST_F(FileUpdateTest, OnAFullDisk) {
  auto small = smallfs::SmallFileSystem::Make(8 << 20);
  if (!small) GTEST_SKIP() << small.error().Message();
  const std::string persist = (*small)->Dir() + "/persist";
  ASSERT_TRUE(fs::create_directory(persist));
  ASSERT_TRUE(UpdateFile(persist, DefaultFileName(), [](Config& c) {
    c.AgentName = "lab";
    return merrors::Status();
  }));
  const std::string file = persist + "/" + DefaultFileName();
  const std::string bytes = ReadFile(file);
  ASSERT_TRUE((*small)->Fill());

  auto unchanged = UpdateFile(persist, DefaultFileName(), [](Config& c) {
    c.AgentName = "lab";
    return merrors::Status();
  });
  EXPECT_TRUE(unchanged) << unchanged.error().Message();

  ConfigPtr seen;
  bool written = true;
  auto full = UpdateFile(
      persist, DefaultFileName(),
      [](Config& c) {
        c.AgentAuth = "new-token";
        c.ProtobufForwardPuts = std::string(64 << 10, 'x');
        return merrors::Status();
      },
      [&](const ConfigPtr& changed, const merrors::Status& saved) {
        seen = changed;
        written = static_cast<bool>(saved);
      });
  EXPECT_FALSE(full);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->AgentAuth, "new-token");
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadFile(file), bytes);
  EXPECT_EQ(Tree(persist), (std::vector<std::string>{"bin", "log", DefaultFileName(), "runtime"}));
}

// Writers in several threads and several processes at once, each counting
// its own field up one save at a time: no save undoes another's step.
TEST_F(FileUpdateTest, ConcurrentWritersLoseNoStep) {
  constexpr int kSteps = 60;
  const std::vector<std::string> fields = {
      "PrefetchMaxPending",    "ProtobufForwardPutsQueue", "ProtobufRetrieveItemsConcurrency",
      "LogUploadEventsBuffer", "CacheMaxPending",          "PrefetchConcurrency"};
  ASSERT_TRUE(Set([](Config&) {}));
  const ConfigPtr start = OnDisk();
  // Three helper processes...
  std::vector<pid_t> helpers;
  for (size_t i = 0; i < 3; ++i) {
    std::string helper = FILE_UPDATE_HELPER;
    std::string steps = std::to_string(kSteps);
    std::string field = fields[i];
    char* args[] = {helper.data(), dir_.data(), field.data(), steps.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, args, environ), 0);
    helpers.push_back(pid);
  }
  // ...and three threads of this one.
  std::vector<std::thread> threads;
  for (size_t i = 3; i < fields.size(); ++i) {
    const FieldDescriptor* d = FindField(fields[i]);
    threads.emplace_back([this, d] {
      for (int n = 0; n < kSteps; ++n) {
        auto saved = UpdateFile(dir_, DefaultFileName(), [d](Config& c) {
          d->Set(c, std::get<int64_t>(d->Get(c)) + 1);
          return merrors::Status();
        });
        EXPECT_TRUE(saved);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : helpers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const ConfigPtr end = OnDisk();
  for (const std::string& name : fields) {
    const FieldDescriptor* d = FindField(name);
    EXPECT_EQ(std::get<int64_t>(d->Get(*end)), std::get<int64_t>(d->Get(*start)) + kSteps) << name;
  }
}

}  // namespace
}  // namespace spedra::config
