/*
 * Sorts operating-system signal numbers into the kinds workers react to, makes the shared signal
 * objects and queues, and puts signal numbers into words. A signal's kind is not stored but worked
 * out from its number at each query, so the number a generator method picks decides how the
 * receiver treats it.
 */
#include "herdly/signal.h"

#include <signal.h>

#include <fmt/format.h>

namespace spedra::herdly {

std::shared_ptr<SignalQueue> NewSignalQueue(size_t capacity) { return std::make_shared<SignalQueue>(capacity); }

// Immediate has no query of its own: it is what remains when this and HupSignal are both false, as
// for SIGQUIT.
bool DefaultSignal::GracefulSignal() const { return signal_ == SIGINT || signal_ == SIGTERM; }

bool DefaultSignal::HupSignal() const { return signal_ == SIGHUP; }

SignalPtr NewDefaultSignal(int signal) { return std::make_shared<const DefaultSignal>(signal); }

SignalPtr DefaultSignalGenerator::SignalGraceful() const { return NewDefaultSignal(SIGINT); }

// Must stay a number that neither query above matches. WorkerCommand relays it unchanged, so a
// child can catch or ignore it, unlike SIGKILL.
SignalPtr DefaultSignalGenerator::SignalImmediate() const { return NewDefaultSignal(SIGUSR1); }

SignalPtr DefaultSignalGenerator::SignalRestart() const { return NewDefaultSignal(SIGHUP); }

// ExitStatusText builds exit errors from these words, so rewording one changes messages such as
// "signal: terminated".
std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    // Real-time signals also end here: 40 gives "signal 40".
    default:
      return fmt::format("signal {}", signal);
  }
}

}  // namespace spedra::herdly
