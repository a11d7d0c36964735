// pendingherdly: network servers run as herdly workers.
//
// Server and ServerWorker: the seam between the agent's network services
// (the plain and TLS Protobuf services, the HTTP and HTTPS front ends, the
// load-test client) and the worker library. A Server serves a listener
// until it is stopped; ServerWorker runs one as a herdly::Worker, turning a
// graceful signal into Shutdown and any other signal into Close. Run
// starts one thread for Serve (through msync::StartThread: a failure to
// start it is Run's error) and waits for the signals on its own.
//
// Thread safety: a Server's Shutdown and Close may be called from any
// thread while Serve runs. A ServerWorker is run by one director thread.
#pragma once

#include <chrono>
#include <memory>

#include "herdly/worker.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"

namespace spedra::pendingherdly {

// How long a graceful stop may take; the default has no deadline.
struct ShutdownContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class Server {
 public:
  virtual ~Server() = default;
  // Stop at once: stop accepting and drop open connections.
  virtual merrors::Status Close() = 0;
  // Accept and serve until the listener closes or the server is stopped.
  virtual merrors::Status Serve(mnet::ListenerPtr listener) = 0;
  // Stop accepting and let outstanding requests finish.
  virtual merrors::Status Shutdown(const ShutdownContext& ctx) = 0;
};

class ServerWorker : public herdly::Worker {
 public:
  ServerWorker(std::shared_ptr<Server> server, mnet::ListenerPtr listener)
      : server_(std::move(server)), listener_(std::move(listener)) {}

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver signals) override;

 private:
  std::shared_ptr<Server> server_;
  mnet::ListenerPtr listener_;
};

std::shared_ptr<ServerWorker> NewServerWorker(std::shared_ptr<Server> server, mnet::ListenerPtr listener);

}  // namespace spedra::pendingherdly
