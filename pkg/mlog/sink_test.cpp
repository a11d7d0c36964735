// A record reaches a log file whole or not at all: a disk that fills up in
// the middle of one must not glue the next record to its torn start.
#include "pkg/mlog/sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/mlog/rotating_file.h"

namespace spedra::mlog {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `records` through the sink that `open` makes, in a child whose
// files may grow to `limit` bytes (RLIMIT_FSIZE: the write that crosses it
// is cut short, later ones fail, as on a disk that has just filled up).
int WriteUnderFileSizeLimit(const std::function<std::shared_ptr<Sink>()>& open, rlim_t limit,
                            const std::vector<std::string>& records) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    auto sink = open();
    if (!sink) _exit(3);
    int failed = 0;
    for (const auto& r : records) failed += sink->Write(r) ? 0 : 1;
    _exit(10 + failed);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SinkTest, ARecordCutShortByAFullDiskIsRolledBack) {
  const std::string dir = testing::TempDir() + "/sink_whole_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string first = std::string(40, 'a') + "\n";
  const std::string torn = "{\"msg\":\"" + std::string(100, 'b') + "\"}\n";
  const std::string after = "ccc\n";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Sink>(const std::string& path)> open;
  };
  const Case cases[] = {
      {"file descriptor",
       [](const std::string& path) -> std::shared_ptr<Sink> {
         auto s = FdSink::OpenFile(path);
         return s ? std::shared_ptr<Sink>(*s) : nullptr;
       }},
      {"rotating file",
       [](const std::string& path) -> std::shared_ptr<Sink> {
         RotatingFileOptions o;
         o.filename = path;
         return std::make_shared<RotatingFile>(o);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".log";
    // Room for the first record and part of the second; the third, small,
    // fits where the second was.
    const rlim_t limit = first.size() + 30;
    const int status = WriteUnderFileSizeLimit([&] { return c.open(path); }, limit, {first, torn, after});
    EXPECT_EQ(status, 11) << "exactly one write fails";
    EXPECT_EQ(ReadFile(path), first + after);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spedra::mlog
