// herdly: the worker library (workers, their director, the signals relayed).
//
// Worker: the shape of every long-running component.
//
// A worker is initialised once (Init), then run once in a thread of its own
// (Run) until it is told to stop by a graceful or immediate signal or its
// work ends, then cleaned up once (Cleanup), after every worker under the
// same director has returned from Run. Run may receive any number of HUP
// signals; a worker with nothing to do at a HUP keeps running. The queue
// behind `signals` is not closed while Run reads it.
//
// Workers are held by shared_ptr: a thread running a worker keeps it alive
// even when its owner gave up waiting (see TimeoutWorker). Implementations
// must allow Cleanup to be called from another thread while Run is still
// going on in that case.
#pragma once

#include "herdly/signal.h"
#include "pkg/merrors/error.h"

namespace spedra::herdly {

class Worker {
 public:
  virtual ~Worker() = default;
  virtual merrors::Status Cleanup() = 0;
  virtual merrors::Status Init() = 0;
  virtual merrors::Status Run(SignalReceiver signals) = 0;
};

}  // namespace spedra::herdly
