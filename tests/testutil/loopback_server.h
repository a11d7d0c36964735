// A scripted TCP server for tests: it listens on a free loopback port and
// hands every accepted connection to `serve` on a thread of its own. When
// it goes, it stops accepting, closes every connection and waits for the
// serving threads.
//
// Thread safety: `serve` runs on several threads at once, one per
// connection; Addr may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/mnet/tcp.h"

namespace spedra::testutil {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(mnet::Conn&)> serve) : serve_(std::move(serve)) {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
        serving_.emplace_back([this, conn = *c] { serve_(*conn); });
      }
    });
  }
  ~LoopbackServer() {
    (void)listener_->Close();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : serving_) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Addr() const { return listener_->Addr()->String(); }

 private:
  const std::function<void(mnet::Conn&)> serve_;
  mnet::ListenerPtr listener_;
  std::thread accept_;
  std::mutex mu_;  // guards the two lists below
  std::vector<mnet::ConnPtr> conns_;
  std::vector<std::thread> serving_;
};

}  // namespace spedra::testutil
