// Runs agent_host, a whole agent, on free loopback ports in a temporary
// persist directory with the product service faked, and talks to it over
// HTTP (cpp-httplib, independent of the agent's own HTTP stack) and pxmv2.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/config/config.h"
#include "pkg/pb/conn.h"
#include "tests/cloudfake/fake_service.h"

extern char** environ;

namespace spedra {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now, chosen by the system.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

class StringReader : public mio::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (at_ >= s_.size()) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    const size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

std::string ReadEverything(mio::Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    http_port_ = FreePort();
    pb_port_ = FreePort();
    ASSERT_NE(http_port_, 0);
    auto cfg = config::GetConfigAs(dir_, config::DefaultFileName(), false);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    config::Config& c = **cfg;
    c.AgentID = "e2e-agent";
    c.AgentName = "e2e";
    c.OrgID = "org";
    c.AgentAuth = "auth";
    c.PXMV2Enabled = true;
    c.NoAutoUpdates = true;
    c.JWTPublicKey = "";
    c.ZDXOptIn = false;
    c.IP = "127.0.0.1";
    c.ZOQServiceURL = fake_.URL();
    c.VersaURL = fake_.URL();
    c.CoreURL = fake_.URL();
    c.ProtobufAuthRequired = false;
    c.ProtobufTLSRequired = false;
    c.ProtobufBlobHashRequired = false;
    ASSERT_TRUE(c.Save());
    fake_.Script("GET", "/api/v1/spedra/jwt_public_key", {{200, R"({"jwt_public_key":""})", "application/json"}});
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Start() {
    const std::string log = dir_ + "/host.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string http = std::to_string(http_port_);
    std::string pb = std::to_string(pb_port_);
    char* argv[] = {const_cast<char*>(AGENT_HOST), dir_.data(), http.data(), pb.data(), nullptr};
    std::vector<std::string> env_store;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env_store.emplace_back("SPEDRA_ZDX_DISABLE=true");
    env.push_back(env_store.back().data());
    env.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, AGENT_HOST, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once health answers.
    for (int i = 0; i < 600; ++i) {
      httplib::Client cli("127.0.0.1", http_port_);
      cli.set_connection_timeout(1s);
      if (auto res = cli.Get("/api/agent-health"); res && res->status == 200) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        FAIL() << "agent_host ended early:\n" << ReadFile(log);
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "agent did not come up:\n" << ReadFile(log);
  }

  // Waits for the process to end; its exit status, or -1 after `limit`.
  int Wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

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
  std::string HostLog() const { return ReadFile(dir_ + "/host.log"); }

  cloudfake::FakeService fake_;
  std::string dir_;
  int http_port_ = 0;
  int pb_port_ = 0;
  pid_t pid_ = 0;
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
  auto saved = config::GetConfigAs(dir_, config::DefaultFileName(), true);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->LastUsedHTTPPort, http_port_);
  EXPECT_EQ((*saved)->LastUsedProtobufPort, pb_port_);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(60s), 0) << HostLog();
}

TEST_F(AgentProcessTest, AGracefulStopLetsAPutInProgressFinish) {
  Start();
  HeldPut held(Address(), "big");
  WaitForSegmentsIn(4);  // the put request and three chunks
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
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
}

TEST_F(AgentProcessTest, SIGUSR1StopsAtOnce) {
  Start();
  HeldPut held(Address(), "cut");
  WaitForSegmentsIn(4);
  ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
  // The open connection is dropped; the process ends without waiting for
  // the put (well inside the 10-second bound of an immediate stop).
  EXPECT_NE(Wait(15s), -1) << HostLog();
  EXPECT_FALSE(held.Finish());
}

}  // namespace
}  // namespace spedra
