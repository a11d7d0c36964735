// A stand-in for sudo and pkexec, for the test of the installer's re-run
// as administrator. The test installs it setuid root in its temporary
// tree, under the tool's name; like the real tools after their prompt, it
// becomes root and runs its arguments. It writes one line to
// "elevated.log" in its own directory: its name, the real user that called
// it and its arguments. It runs only an executable inside the tree it
// lives in (the parent of its directory), so that it lends root to nothing
// else while the test runs.
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 125;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 125;
  const std::string exe(self, static_cast<size_t>(n));
  const std::string dir = exe.substr(0, exe.rfind('/'));
  const std::string tree = dir.substr(0, dir.rfind('/'));
  char target[PATH_MAX];
  if (::realpath(argv[1], target) == nullptr) return 125;
  if (std::string(target).rfind(tree + "/", 0) != 0) return 125;

  const uid_t caller = ::getuid();
  if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return 126;
  {
    std::ofstream log(dir + "/elevated.log", std::ios::app);
    const std::string name = argv[0];
    log << name.substr(name.rfind('/') + 1) << " " << caller;
    for (int i = 1; i < argc; ++i) log << " " << argv[i];
    log << "\n";
  }
  ::execv(target, argv + 1);
  return 127;
}
