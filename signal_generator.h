// The program-wide signal generator.
//
// Every director of the system is given this instance, and components that
// need to make a signal (a restart, a graceful stop) take it from here, so
// the whole program agrees on which operating-system signal stands for
// what: graceful SIGINT, immediate SIGUSR1, restart SIGHUP.
//
// Set up before main runs and never changed: safe to read from any thread
// (but not from another file's static initialiser).
#pragma once

#include <memory>

#include "herdly/signal.h"

namespace spedra {

extern const std::shared_ptr<const herdly::SignalGenerator> SignalGenerator;

}  // namespace spedra
