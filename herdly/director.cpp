#include "herdly/director.h"

#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "herdly/forwarder.h"
#include "pkg/msync/thread.h"

namespace spedra::herdly {
namespace {

struct NamedWorker {
  std::string name;
  std::shared_ptr<Worker> worker;
};

// A worker's report that its Run returned.
struct RunError {
  std::string name;
  std::optional<merrors::Error> err;
};

using Mail = std::variant<SignalPtr, RunError>;

class StandardDirector : public Director {
 public:
  StandardDirector(std::shared_ptr<const SignalGenerator> signal_generator, SignalReceiver shutdown)
      : shutdown_(std::move(shutdown)), signal_generator_(std::move(signal_generator)) {}

  void AddWorker(std::string name, std::shared_ptr<Worker> worker) override {
    workers_.push_back(NamedWorker{std::move(name), std::move(worker)});
  }

  std::vector<merrors::Error> Execute() override;

 private:
  // Puts the signal into every running worker's queue. A full slot is
  // filled later by a detached thread, so the director never waits; such a
  // thread ends when the worker takes the signal or when its queue is
  // closed. When no thread can be started the signal waits in `held_`,
  // and the loop hands it over as soon as the slot is free.
  void RelayToAll(const SignalPtr& signal) {
    for (size_t i = 0; i < done_.size(); ++i) {
      const auto& queue = done_[i];
      if (held_[i].empty() && queue->TrySend(signal)) continue;
      if (held_[i].empty() && msync::StartDetachedThread([queue, signal] { queue->Send(signal); })) continue;
      held_[i].push_back(signal);
    }
  }

  // Hands over what RelayToAll could not; true while something waits.
  bool FlushHeld() {
    bool waiting = false;
    for (size_t i = 0; i < done_.size(); ++i) {
      while (!held_[i].empty() && done_[i]->TrySend(held_[i].front())) held_[i].pop_front();
      waiting = waiting || !held_[i].empty();
    }
    return waiting;
  }

  // One per running worker, in the order added.
  std::vector<std::shared_ptr<SignalQueue>> done_;
  std::vector<std::deque<SignalPtr>> held_;
  SignalReceiver shutdown_;
  std::shared_ptr<const SignalGenerator> signal_generator_;
  std::vector<NamedWorker> workers_;
};

std::vector<merrors::Error> StandardDirector::Execute() {
  for (const auto& w : workers_) {
    if (auto status = w.worker->Init(); !status) return {status.error()};
  }
  if (workers_.empty()) return {};

  // One mailbox for everything the loop waits for: signals from `shutdown`
  // (through the forwarder) and the workers' reports. Reports are handed
  // over, so every report has been taken once the count is complete.
  auto mailbox = std::make_shared<mchan::Chan<Mail>>(0);
  std::vector<merrors::Error> errors;
  std::vector<std::thread> runners;
  runners.reserve(workers_.size());
  // A worker whose thread cannot start fails, and the workers already
  // running are stopped as if it had returned; the ones after it never run.
  for (const auto& w : workers_) {
    auto queue = NewSignalQueue(1);
    auto runner = msync::StartThread([mailbox, w, queue] {
      merrors::Status status = w.worker->Run(SignalReceiver(queue));
      RunError report{w.name, std::nullopt};
      if (!status) report.err = status.error();
      mailbox->Send(Mail(std::move(report)));
    });
    if (!runner) {
      errors.push_back(runner.error().Wrap("run " + w.name));
      break;
    }
    runners.push_back(std::move(*runner));
    done_.push_back(std::move(queue));
    held_.emplace_back();
  }
  SignalForwarder forwarder;
  bool exiting = false;
  if (errors.empty()) {
    auto started = forwarder.Start(shutdown_, [mailbox](const SignalPtr& signal, const std::stop_token& stop) {
      SendUnlessStopped(*mailbox, Mail(signal), stop);
      return true;
    });
    if (!started) errors.push_back(started.error().Wrap("relay signals"));
  }
  if (!errors.empty()) {
    RelayToAll(signal_generator_->SignalImmediate());
    exiting = true;
  }

  size_t reports = 0;
  while (reports < runners.size()) {
    std::optional<Mail> mail;
    if (FlushHeld()) {
      if (mailbox->RecvFor(mail, kStopPoll) != mchan::RecvStatus::kOk) continue;
    } else {
      mail = mailbox->Recv();
      if (!mail) break;  // not reached: the mailbox is closed only below
    }
    if (auto* signal = std::get_if<SignalPtr>(&*mail)) {
      if (exiting) continue;
      RelayToAll(*signal);
      if (!(*signal)->HupSignal()) exiting = true;
      continue;
    }
    auto& report = std::get<RunError>(*mail);
    ++reports;
    if (report.err) {
      errors.push_back(std::move(*report.err));
    } else if (!exiting) {
      errors.push_back(merrors::Error::Tagged(fmt::format("{} {}", report.name, ErrStoppedUnexpectedly.text),
                                              ErrStoppedUnexpectedly));
    }
    if (!exiting) RelayToAll(signal_generator_->SignalImmediate());
    exiting = true;
  }

  // Stop reading `shutdown` before anyone else may read it again.
  forwarder.Stop();
  mailbox->Close();
  for (auto& t : runners) t.join();
  // Every Run has returned: relays still waiting for room are useless.
  for (const auto& queue : done_) queue->Close();

  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    if (auto status = it->worker->Cleanup(); !status) errors.push_back(status.error());
  }
  return errors;
}

}  // namespace

std::unique_ptr<Director> NewDirector(std::shared_ptr<const SignalGenerator> signal_generator,
                                      SignalReceiver shutdown) {
  return std::make_unique<StandardDirector>(std::move(signal_generator), std::move(shutdown));
}

}  // namespace spedra::herdly
