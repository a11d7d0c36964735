// Test helpers of the load-test tools: a client serving on a free loopback
// port with its log in memory, and a fixture that runs the test Protobuf
// service on loopback over a store in a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "internal/loadtest/client.h"
#include "pkg/mlog/production.h"
#include "pkg/mnet/tcp.h"
#include "tests/pbservice/service_process.h"

namespace spedra::loadtest::testing {

using namespace std::chrono_literals;

// The JSON log lines of `text` whose "msg" is `msg`.
inline std::vector<nlohmann::json> LogEntries(const std::string& text, const std::string& msg) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

// A client serving on a free loopback port, its log kept in memory.
class ServingClient {
 public:
  ServingClient()
      : sink_(std::make_shared<mlog::MemorySink>()),
        client_(NewClient(mlog::NewProductionLogger(sink_, mlog::Level::kDebug))) {
    client_->SetProgressIntervalForTesting(50ms);
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    port_ = (*l)->Addr()->port;
    thread_ = std::thread([this] { (void)client_->Serve(listener_); });
  }
  ~ServingClient() {
    (void)client_->Close();
    thread_.join();
    // Closing cuts the jobs' streams; their threads end shortly after.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (client_->ActiveRequestsForTesting() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(client_->ActiveRequestsForTesting(), 0);
  }
  uint16_t port() const { return port_; }
  std::string Log() const { return sink_->Text(); }
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Client& client() { return *client_; }

 private:
  std::shared_ptr<mlog::MemorySink> sink_;
  std::shared_ptr<Client> client_;
  mnet::ListenerPtr listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

class StoreServiceTest : public ::testing::Test {
 protected:
  static std::string TempPath() {
    char tmpl[] = "/tmp/loadtest-store-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  StoreServiceTest() : dir_(TempPath()), service_(dir_) {}
  ~StoreServiceTest() override {
    service_.Stop();
    std::filesystem::remove_all(dir_);
  }
  std::string target() const { return service_.Addr(); }

  std::string dir_;
  pbservice_testing::ServiceProcess service_;
};

}  // namespace spedra::loadtest::testing
