// What every periodic reporter to the product service shares: the request
// context of a pass, the configuration update after a 401 answer, a pass
// that a stop does not wait for, and the scrubbing of texts before they
// are logged or uploaded.
//
//   cloudupload::PassRunner runner;              // one per uploader
//   runner.Run(signals, [state] { state->Pass(); });
//
// A pass runs on a thread of its own while the worker's Run waits for it
// or for a stopping signal, whichever comes first. The HTTP client sleeps
// between its retries without looking at any stop, and a service that
// does not answer holds a try for the client's whole time-out; a stop
// must not wait for either. A pass cut short goes on in the background
// with what it captured (state shared by shared_ptr) and keeps or puts
// back its data as it would have; the process ends soon after anyway.
//
// Thread safety: every function may be called from any thread. A
// PassRunner is used by its worker's Run, one call at a time; a
// ConfigUpdateTrigger may be fired from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "herdly/signal.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"

namespace spedra::cloudupload {

// Whether `err` is the client's failure for an answer 401
// (mhttp::ErrUnauthorized).
bool IsUnauthorized(const merrors::Error& err);

// The context of one upload pass: the service client's current default
// context with `logger` (so the client's own lines name the uploader) and a
// per-attempt header function that takes, at every attempt, the headers of
// the service client's own header function (which supplies Authorization)
// and then lets `edit` change them.
mhttp::Context UploadContext(const mhttp::Client& service, const mlog::Logger& logger,
                             std::function<void(mhttp::Header&)> edit = nullptr);

// Starts the configuration update on a thread of its own and does not wait
// for it. While an update started here still runs, a further Fire starts
// none: a service that answers 401 to every uploader at once gets one
// update from each, not a pile of them.
class ConfigUpdateTrigger {
 public:
  explicit ConfigUpdateTrigger(std::function<bool()> update);
  // True when an update was started.
  bool Fire();

 private:
  struct State {
    std::function<bool()> update;
    std::atomic<bool> running{false};
  };
  std::shared_ptr<State> state_;
};

// Logs a failed upload the way every uploader does: after a 401 answer
// "uploader.serviceClient.Attempt error; 401, so calling updateConfig" and
// a configuration update, otherwise "uploader.serviceClient.Attempt error".
// The error text is scrubbed (see Scrub).
void LogAttemptFailure(const mlog::Logger& logger, const merrors::Error& err, ConfigUpdateTrigger& trigger);

enum class PassOutcome {
  kEnded,    // the pass ran to its end
  kStopped,  // a stopping signal came first; the pass goes on unwatched
  kSkipped,  // the previous pass, cut short by a stop, is still running
};

class PassRunner {
 public:
  PassRunner();
  // Runs `pass` (see above). HUP signals are read and dropped meanwhile.
  // A stop that arrives just as the pass ends may be taken here without
  // being acted on; the repeaters that run the uploaders note every stop
  // before they pass it on, so none is lost there.
  PassOutcome Run(const herdly::SignalReceiver& signals, std::function<void()> pass);

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

// Passes of every PassRunner of the process that have not ended yet
// (tests wait for passes cut short before they tear the fakes down).
int64_t PassesInFlight();
bool WaitForPassesToEnd(std::chrono::milliseconds timeout);

// A text with the secrets that URLs carry masked as "[redacted]": the user
// information of every "scheme://user:password@host" and the values of
// query parameters that carry credentials ("auth", "password", "secret",
// "signature" and every name ending in "token", in any case), also where a
// JSON encoder wrote the "&" before them as \u0026.
std::string Scrub(std::string_view text);

}  // namespace spedra::cloudupload
