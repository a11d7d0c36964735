// UploaderFixture: what every uploader test sets up around its uploader.
// The fake product service; a client for it whose Authorization the test
// may change between passes (empty: none is sent); the count of the
// configuration updates the uploader asks for; and a memory sink for the
// test logger with its JSON lines picked by message.
//
// The client and the update function may be called from the uploader's
// threads; the rest belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mlog/sink.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"

namespace spedra::cloudfake {

class UploaderFixture : public ::testing::Test {
 protected:
  mhttp::ClientPtr ServiceClient(int64_t attempts, mtime::Duration delay) {
    return NewServiceClient(
        service_.URL(),
        [this] {
          std::lock_guard lock(mu_);
          return authorization_;
        },
        attempts, delay);
  }
  // Counts each call and reports a successful update.
  std::function<bool()> UpdateConfig() {
    return [this] {
      updates_.fetch_add(1);
      return true;
    };
  }

  void SetAuthorization(std::string v) {
    std::lock_guard lock(mu_);
    authorization_ = std::move(v);
  }
  int Updates() const { return updates_.load(); }
  // Waits up to about four seconds for `n` updates.
  bool WaitForUpdates(int n) const {
    for (int i = 0; i < 2000 && updates_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return updates_.load() >= n;
  }

  // The logged JSON lines whose "msg" is `msg`.
  std::vector<nlohmann::json> LogLines(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : sink_->Lines()) {
      if (l.empty()) continue;
      auto j = nlohmann::json::parse(l);
      if (j["msg"] == msg) out.push_back(std::move(j));
    }
    return out;
  }

  FakeService service_;
  std::shared_ptr<mlog::MemorySink> sink_ = std::make_shared<mlog::MemorySink>();

 private:
  std::atomic<int> updates_{0};
  std::mutex mu_;
  std::string authorization_ = "Bearer good";  // guarded by mu_
};

}  // namespace spedra::cloudfake
