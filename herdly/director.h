// Director: runs a set of named workers through their life cycle.
//
// Execute initialises the workers in the order added (the first failure is
// returned alone and nothing runs or is cleaned up), runs each in a thread
// of its own with a one-slot signal queue, relays every HUP and the first
// stopping signal taken from `shutdown` to all workers and nothing after
// it, sends the generator's immediate signal to everyone as soon as one
// worker returns on its own, then cleans the workers up in reverse order
// and returns every error collected, in the order collected.
//
// A worker whose thread cannot start is reported as failed ("run <name>:
// start thread: ..."): the workers started before it get the immediate
// signal, the ones after it never run, and all are cleaned up as usual.
//
// Directors nest: a worker may build its own director over the queue its
// Run was given. AddWorker and Execute belong to one thread; Execute is
// called once. The director never waits for a worker to take a signal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "herdly/signal.h"
#include "herdly/worker.h"
#include "pkg/merrors/error.h"

namespace spedra::herdly {

// Carried by the error "<name> process stopped unexpectedly" of a worker
// that returned on its own, before any stopping signal.
inline constexpr merrors::Sentinel ErrStoppedUnexpectedly{"process stopped unexpectedly"};

class Director {
 public:
  virtual ~Director() = default;
  // Names need not be unique. Workers are added before Execute.
  virtual void AddWorker(std::string name, std::shared_ptr<Worker> worker) = 0;
  // Empty when all went well.
  virtual std::vector<merrors::Error> Execute() = 0;
};

std::unique_ptr<Director> NewDirector(std::shared_ptr<const SignalGenerator> signal_generator, SignalReceiver shutdown);

}  // namespace spedra::herdly
