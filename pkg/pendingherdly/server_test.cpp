/*
 * Runs ServerWorker against a scripted server and checks how Run ends. The fake's Serve either
 * blocks until Close or Shutdown sets its event, or returns a preset result at once. The blocking
 * kind lets a queued signal decide the outcome; the other, with nothing queued, lets Serve's own
 * result decide it. The last two tests cover the early failures, where Run returns before anything
 * is served.
 */
#include "pkg/pendingherdly/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "pkg/mchan/chan.h"
#include "pkg/msync/thread.h"

namespace spedra::pendingherdly {
namespace {

// No preset error gives a Serve that blocks; a preset with an empty message gives an immediate
// success, and any other an immediate failure.
class FakeServer : public Server {
 public:
  explicit FakeServer(std::optional<merrors::Error> serve_error) : serve_error_(std::move(serve_error)) {}
  merrors::Status Close() override {
    ++closes;
    done.Set();
    return {};
  }
  merrors::Status Serve(mnet::ListenerPtr) override {
    if (serve_error_) {
      if (serve_error_->Message().empty()) return {};
      return merrors::Fail(*serve_error_);
    }
    done.Wait();
    return {};
  }
  merrors::Status Shutdown(const ShutdownContext& ctx) override {
    // Run passes a default ShutdownContext, so a graceful stop must arrive without a time limit.
    EXPECT_EQ(ctx.deadline, std::chrono::steady_clock::time_point::max());
    ++shutdowns;
    done.Set();
    return {};
  }
  std::atomic<int> closes{0};
  std::atomic<int> shutdowns{0};
  mchan::Event done;

 private:
  std::optional<merrors::Error> serve_error_;
};

TEST(ServerWorker, SignalsChooseShutdownOrClose) {
  struct Case {
    int signal;
    int shutdowns;
    int closes;
  };
  for (const Case& c : {Case{SIGINT, 1, 0}, Case{SIGTERM, 1, 0}, Case{SIGUSR1, 0, 1}, Case{SIGHUP, 0, 1}}) {
    // Serve has to block here: if it returned at once, Run could find its result before the signal
    // and call neither Shutdown nor Close.
    auto server = std::make_shared<FakeServer>(std::nullopt);
    auto queue = herdly::NewSignalQueue(1);
    auto worker = NewServerWorker(server, nullptr);
    ASSERT_TRUE(worker->Init());
    queue->Send(herdly::NewDefaultSignal(c.signal));
    EXPECT_TRUE(worker->Run(herdly::SignalReceiver(queue)));
    EXPECT_EQ(server->shutdowns, c.shutdowns) << c.signal;
    EXPECT_EQ(server->closes, c.closes) << c.signal;
    ASSERT_TRUE(worker->Cleanup());
  }
}

TEST(ServerWorker, ServeResults) {
  struct Case {
    merrors::Error error;
    bool ok;
  };
  const Case cases[] = {
      {merrors::Error(""), true},
      // A closed listener is known by its sentinel, whatever the text.
      {merrors::Error::Tagged("mux: listener closed", mnet::ErrListenerClosed), true},
      {mnet::ClosedError("accept tcp 127.0.0.1:1"), true},
      {merrors::Error("mux: listener closed"), false},
      {merrors::Error("accept: too many open files"), false},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<FakeServer>(c.error);
    auto queue = herdly::NewSignalQueue(1);
    // No signal is ever sent, so Run keeps polling until Serve's thread delivers its result.
    auto st = NewServerWorker(server, nullptr)->Run(herdly::SignalReceiver(queue));
    EXPECT_EQ(bool(st), c.ok) << c.error.Message();
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), c.error.Message());
    }
  }
}

// Without a thread for Serve, Run fails with the reason and does not wait.
TEST(ServerWorker, ServeThreadThatCannotStart) {
  // This Serve would block and no signal is queued, so a Run that carried on after the failed
  // start would hang the test.
  auto server = std::make_shared<FakeServer>(std::nullopt);
  auto queue = herdly::NewSignalQueue(1);
  msync::ScopedThreadStarter failing(msync::FailingThreadStarter([](int64_t) { return true; }));
  auto st = NewServerWorker(server, nullptr)->Run(herdly::SignalReceiver(queue));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start thread: resource temporarily unavailable");
}

TEST(ServerWorker, NoServer) {
  auto queue = herdly::NewSignalQueue(1);
  auto st = NewServerWorker(nullptr, nullptr)->Run(herdly::SignalReceiver(queue));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no server defined");
}

}  // namespace
}  // namespace spedra::pendingherdly
