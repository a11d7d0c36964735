#include "herdly/director.h"

#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "herdly/forwarder.h"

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
  // Puts the signal into every worker's queue. A full slot is filled later
  // by a detached thread, so the director never waits; such a thread ends
  // when the worker takes the signal or when its queue is closed.
  void RelayToAll(const SignalPtr& signal) {
    for (const auto& queue : done_) {
      if (queue->TrySend(signal)) continue;
      std::thread([queue, signal] { queue->Send(signal); }).detach();
    }
  }

  std::vector<std::shared_ptr<SignalQueue>> done_;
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
  std::vector<std::thread> runners;
  runners.reserve(workers_.size());
  for (const auto& w : workers_) {
    auto queue = NewSignalQueue(1);
    done_.push_back(queue);
    runners.emplace_back([mailbox, w, queue] {
      merrors::Status status = w.worker->Run(SignalReceiver(queue));
      RunError report{w.name, std::nullopt};
      if (!status) report.err = status.error();
      mailbox->Send(Mail(std::move(report)));
    });
  }
  SignalForwarder forwarder(shutdown_, [mailbox](const SignalPtr& signal, std::stop_token stop) {
    SendUnlessStopped(*mailbox, Mail(signal), stop);
    return true;
  });

  bool exiting = false;
  std::vector<merrors::Error> errors;
  size_t reports = 0;
  while (reports < workers_.size()) {
    std::optional<Mail> mail = mailbox->Recv();
    if (!mail) break;  // not reached: the mailbox is closed only below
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
      errors.push_back(merrors::Errorf("{} process stopped unexpectedly", report.name));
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
