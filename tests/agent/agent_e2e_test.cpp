// Runs agent_host, a whole agent, on free loopback ports in a temporary
// persist directory with the product service faked, and talks to it over
// HTTP (cpp-httplib, independent of the agent's own HTTP stack) and pxmv2.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/pb/conn.h"
#include "tests/agent/agent_process_util.h"
#include "tests/cloudfake/fake_service.h"

namespace spedra {
namespace {

using namespace std::chrono_literals;
using agenttest::ReadEverything;
using agenttest::StringReader;

// The item's bytes; after `hold_after` bytes it waits until released.
class GatedReader : public mio::Reader {
 public:
  GatedReader(size_t size, size_t hold_after) : size_(size), hold_after_(hold_after) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (offset_ >= hold_after_) {
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (offset_ >= size_) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    size_t limit = offset_ < hold_after_ ? hold_after_ : size_;
    const size_t n = std::min(buf.size(), limit - offset_);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (offset_ + i) % 26);
    offset_ += n;
    return n;
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t size_;
  const size_t hold_after_;
  size_t offset_ = 0;
  bool reached_ = false;
  bool released_ = false;
};

// A put of 1 MiB whose source stops after 256 KiB until Finish: a request
// in flight while the agent is told to stop.
class HeldPut {
 public:
  static constexpr size_t kSize = 1 << 20;
  HeldPut(const std::string& address, std::string key)
      : conn_(pb::NewStandardConn(address, {})), reader_(kSize, 256 << 10) {
    writer_ = std::thread([this, key = std::move(key)] {
      result_ = conn_->Put(pb::Context::Background().WithTimeout(std::chrono::seconds(60)), "ns", key, mtime::Now(),
                           kSize, 0, reader_);
    });
    reader_.WaitUntilHeld();
  }
  ~HeldPut() {
    if (writer_.joinable()) (void)Finish();
  }
  // Lets the rest of the item go and returns the put's result.
  merrors::Status Finish() {
    reader_.Release();
    writer_.join();
    (void)conn_->Close();
    return result_;
  }

 private:
  std::shared_ptr<pb::Conn> conn_;
  GatedReader reader_;
  merrors::Status result_;
  std::thread writer_;
};

// The value of the sample `name` without labels in a text exposition; -1
// when it is not there.
double CounterIn(const std::string& exposition, const std::string& name) {
  const std::string key = "\n" + name + " ";
  const size_t at = exposition.find(key);
  return at == std::string::npos ? -1 : std::stod(exposition.substr(at + key.size()));
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    http_port_ = agenttest::FreePort();
    pb_port_ = agenttest::FreePort();
    ASSERT_NE(http_port_, 0);
    ASSERT_TRUE(dir_.WriteConfig("e2e-agent", fake_.URL()));
    fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":""})", "application/json"}});
  }

  void Start() {
    ASSERT_TRUE(host_.Start({AGENT_HOST, dir_.path(), std::to_string(http_port_), std::to_string(pb_port_)}, LogPath(),
                            {"SPEDRA_ZDX_DISABLE=true"}));
    // Ready once health answers.
    const bool up = agenttest::WaitFor([&] { return agenttest::Healthy(http_port_) || !host_.Running(); }, 60s);
    ASSERT_TRUE(host_.Running()) << "agent_host ended early:\n" << HostLog();
    ASSERT_TRUE(up) << "agent did not come up:\n" << HostLog();
  }

  // Waits for the process to end; its exit status, or -1 after `limit`.
  int Wait(std::chrono::seconds limit) { return host_.Wait(limit).value_or(-1); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(http_port_); }

  // Waits until the Protobuf service has read `n` segments: a request still
  // in the socket's buffer is not yet in flight for the service.
  void WaitForSegmentsIn(double n) {
    const std::string name = "\nzoq_agent_protobuf_segments_in ";
    for (int i = 0; i < 500; ++i) {
      httplib::Client cli("127.0.0.1", http_port_);
      if (auto res = cli.Get("/metrics"); res && res->status == 200) {
        const size_t at = res->body.find(name);
        if (at != std::string::npos && std::stod(res->body.substr(at + name.size())) >= n) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service did not read " << n << " segments";
  }
  std::string LogPath() const { return dir_.path() + "/host.log"; }
  std::string HostLog() const { return agenttest::ReadFile(LogPath()); }

  cloudfake::FakeService fake_;
  agenttest::PersistDir dir_;
  agenttest::ChildProcess host_;
  int http_port_ = 0;
  int pb_port_ = 0;
};

TEST_F(AgentProcessTest, ServesHealthMetricsAndPXMV2OnOnePort) {
  Start();
  httplib::Client cli("127.0.0.1", http_port_);
  auto health = cli.Get("/api/agent-health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(health->body.empty());

  auto conn = pb::NewStandardConn(Address(), {});
  const std::string value = "hello from the whole-agent test";
  StringReader reader(value);
  auto put =
      conn->Put(pb::Context::Background().WithTimeout(10s), "ns1", "key1", mtime::Now(), value.size(), 0, reader);
  ASSERT_TRUE(put) << put.error().Message();
  auto got = conn->Get(pb::Context::Background().WithTimeout(10s), "ns1", "key1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, value.size());
  EXPECT_EQ(ReadEverything(*got->content), value);
  (void)got->content->Close();
  // The Protobuf port serves the same.
  auto other = pb::NewStandardConn("127.0.0.1:" + std::to_string(pb_port_), {});
  auto head = other->Head(pb::Context::Background().WithTimeout(10s), "ns1", "key1");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->size, value.size());

  auto scrape = cli.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->body.find("zoq_agent_"), std::string::npos);
  (void)conn->Close();
  (void)other->Close();

  // The bound ports are in the configuration file.
  auto saved = config::GetConfigAs(dir_.path(), config::DefaultFileName(), true);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->LastUsedHTTPPort, http_port_);
  EXPECT_EQ((*saved)->LastUsedProtobufPort, pb_port_);

  ASSERT_EQ(host_.Signal(SIGTERM), true);
  EXPECT_EQ(Wait(60s), 0) << HostLog();
}

TEST_F(AgentProcessTest, AGracefulStopLetsAPutInProgressFinish) {
  Start();
  HeldPut held(Address(), "big");
  WaitForSegmentsIn(4);  // the put request and three chunks
  ASSERT_EQ(host_.Signal(SIGINT), true);
  // The stop has begun: new connections are no longer taken.
  for (int i = 0; i < 200; ++i) {
    httplib::Client cli("127.0.0.1", http_port_);
    cli.set_connection_timeout(200ms);
    if (!cli.Get("/api/agent-health")) break;
    std::this_thread::sleep_for(20ms);
  }
  const merrors::Status put = held.Finish();
  EXPECT_TRUE(put) << put.error().Message() << "\n" << HostLog();
  EXPECT_EQ(Wait(60s), 0) << HostLog();

  // The stop wrote the traffic totals (the uploader's first pass comes a
  // minute after start), and the next start carries on from them.
  const std::string bytes_in = "zoq_agent_protobuf_cache_bytes_in";
  EXPECT_GE(CounterIn(agenttest::ReadFile(dir_.path() + "/runtime/orvane-spedra.metrics"), bytes_in),
            static_cast<double>(HeldPut::kSize));
  Start();
  httplib::Client cli("127.0.0.1", http_port_);
  auto scrape = cli.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_GE(CounterIn(scrape->body, bytes_in), static_cast<double>(HeldPut::kSize));
  ASSERT_EQ(host_.Signal(SIGTERM), true);
  EXPECT_EQ(Wait(60s), 0) << HostLog();
}

TEST_F(AgentProcessTest, SIGUSR1StopsAtOnce) {
  Start();
  HeldPut held(Address(), "cut");
  WaitForSegmentsIn(4);
  ASSERT_EQ(host_.Signal(SIGUSR1), true);
  // The open connection is dropped; the process ends without waiting for
  // the put (well inside the 10-second bound of an immediate stop).
  EXPECT_NE(Wait(15s), -1) << HostLog();
  EXPECT_FALSE(held.Finish());
}

}  // namespace
}  // namespace spedra
