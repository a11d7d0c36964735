/*
 * Asks the kernel for a terminal's width and reads a line byte by byte while echo is off. During
 * such a read the saved settings and the descriptor sit in file-level globals, where a signal
 * handler finds them and restores the terminal before the signal ends the process. Those globals
 * hold the state of one read at a time.
 */
#include "pkg/mcli/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace spedra::mcli {

namespace {

int WidthOf(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

// The terminal settings to put back should a signal end the process during
// a password read: echo must not stay off in the user's shell.
std::atomic<int> g_restore_fd{-1};
struct termios g_restore_state {};

// Resetting the disposition before raising makes the process end by the signal itself, so its
// parent sees the real cause.
void RestoreAndReraise(int sig) {
  const int fd = g_restore_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_restore_state);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalWidth() {
  // Asking /dev/tty first finds the width even when standard output is a pipe or a file.
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    const int w = WidthOf(tty);
    ::close(tty);
    if (w > 0) return w;
  }
  if (const int w = WidthOf(STDOUT_FILENO); w > 0) return w;
  return 80;
}

merrors::Result<std::string> ReadPassword(int fd, const std::function<void()>& ready) {
  struct termios old_state {};
  if (::tcgetattr(fd, &old_state) != 0) return merrors::Fail(merrors::Error::Errno(errno));
  struct termios quiet = old_state;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The loop below relies on whole lines ended by '\n': ICANON lets the terminal do the line
  // editing, and ICRNL turns the Enter key's '\r' into '\n'. ISIG keeps Ctrl-C working.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;

  // The state is stored before the descriptor, because the handler takes a descriptor of 0 or more
  // as the sign that the state is valid.
  g_restore_state = old_state;
  g_restore_fd.store(fd);
  struct sigaction sa {};
  sa.sa_handler = RestoreAndReraise;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {
  }, old_term{}, old_hup{};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);
  ::sigaction(SIGHUP, &sa, &old_hup);

  merrors::Result<std::string> result;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    result = merrors::Fail(merrors::Error::Errno(errno));
  } else {
    if (ready) ready();
    std::string line;
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = merrors::Fail(merrors::Error::Errno(errno));
        break;
      }
      if (n == 0) {
        // Input that ends without a line break still counts once it has bytes: "abc" and then end
        // of input gives "abc".
        if (line.empty()) {
          result = merrors::Fail(merrors::Error(merrors::ErrEOF));
        } else {
          result = std::move(line);
        }
        break;
      }
      if (c == '\n') {
        result = std::move(line);
        break;
      }
      if (c == '\r') continue;
      if (c == '\b') {
        if (!line.empty()) line.pop_back();
        continue;
      }
      line += c;
    }
    ::tcsetattr(fd, TCSANOW, &old_state);
  }
  g_restore_fd.store(-1);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  return result;
}

}  // namespace spedra::mcli
