// The service's limits against its peers and the system's: a process that
// may start only a few threads, the bound on open streams over the whole
// process, and a peer's share of connections and streams. The first two
// run the service in a fresh copy of this binary.
#include "internal/pbservice/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/pbservice/harness_test_util.h"
#include "pkg/mcache/store.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/msync/thread.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"

namespace spedra::pbservice {
namespace {

template <typename T>
mcache::KeyStream<T> EmptyStream() {
  auto values = std::make_shared<mchan::Chan<T>>(1);
  auto errors = std::make_shared<mchan::Chan<merrors::Error>>(1);
  errors->Close();
  values->Close();
  return mcache::KeyStream<T>(values, errors);
}

// A store that holds nothing (the thread-limit test answers Info only).
class NoStore : public mcache::Store {
 public:
  mcache::KeyStream<std::string> CairnCacheKeysByLeastEvictable() override { return EmptyStream<std::string>(); }
  merrors::Result<std::shared_ptr<mcache::File>> Create(std::string_view, std::string_view, const mtime::Time&,
                                                        const mtime::Time&, uint8_t, uint8_t, int64_t,
                                                        std::shared_ptr<mcache::Hasher>, mcache::HasherHashFunc,
                                                        uint64_t) override {
    return merrors::Fail(merrors::ErrNotExist);
  }
  merrors::Status Delete(std::string_view, std::string_view, uint8_t) override { return {}; }
  merrors::Status DeleteNamespace(std::string_view) override { return {}; }
  mcache::KeyStream<pb::KeyTimestamp> KeysSince(std::string_view, std::string_view, const mtime::Time&,
                                                int64_t) override {
    return EmptyStream<pb::KeyTimestamp>();
  }
  merrors::Status MetaJSON(std::string_view, nlohmann::json&) override { return merrors::Fail(merrors::ErrNotExist); }
  mcache::KeyStream<std::string> Namespaces(std::string_view, int64_t) override { return EmptyStream<std::string>(); }
  merrors::Result<std::shared_ptr<mcache::File>> Open(std::string_view, std::string_view) override {
    return merrors::Fail(merrors::ErrNotExist);
  }
  merrors::Result<std::shared_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(std::string_view,
                                                                               std::string_view) override {
    return merrors::Fail(merrors::ErrNotExist);
  }
  merrors::Status SetMetaJSON(std::string_view, const nlohmann::json&) override { return {}; }
  std::shared_ptr<mchan::Chan<std::string>> CommittedChan() const override { return committed_; }
  std::optional<uint64_t> DiskTotal() override { return std::nullopt; }

 private:
  const std::shared_ptr<mchan::Chan<std::string>> committed_ = std::make_shared<mchan::Chan<std::string>>(0);
};

// The child of the thread-limit test: a fresh process (the test binary run
// again), so that it starts single-threaded whatever ran before it.
constexpr char kThreadLimitChild[] = "SPEDRA_PBSERVICE_THREAD_LIMIT_CHILD";

// The child's side of StartChild: a thread that stops `service`
// gracefully at the end of standard input, then RLIMIT_NPROC `threads`,
// the port written to `portFd`, and Serve. True when Serve and Shutdown
// both ended without an error; a step that fails exits at once (5 to 7).
bool ServeAsChild(const std::shared_ptr<StandardPBService>& service, const mnet::ListenerPtr& l, int portFd,
                  rlim_t threads) {
  // Started before the limit.
  std::atomic<bool> shutdownOK{false};
  auto stopper = msync::StartThread([&] {
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    shutdownOK.store(static_cast<bool>(service->Shutdown({})));
  });
  if (!stopper) _exit(5);
  rlimit lim{threads, threads};
  if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(6);
  const std::string port = std::to_string(l->Addr()->port) + "\n";
  if (::write(portFd, port.data(), port.size()) != static_cast<ssize_t>(port.size())) _exit(7);
  ::close(portFd);
  const bool served = static_cast<bool>(service->Serve(l));
  stopper->join();
  return served && shutdownOK.load();
}

// Root ignores RLIMIT_NPROC, and the limit counts every process of the
// user on the machine: a child that must start a given number of threads
// runs as a user nothing else runs as (not nobody, which other tests use at
// the same time), derived from its process id. False when that failed.
bool BecomeAUserOfItsOwn() {
  if (geteuid() != 0) return true;
  const auto uid = static_cast<uid_t>(0x20000000U + static_cast<unsigned>(getpid()));
  return setgid(65534) == 0 && setuid(uid) == 0;
}

// Serves on a free port under RLIMIT_NPROC; exits 0 when Serve and
// Shutdown both ended without an error.
[[noreturn]] void ServeUnderThreadLimit(int portFd) {
  if (!BecomeAUserOfItsOwn()) _exit(3);
  auto l = mnet::ListenTCP("127.0.0.1:0");
  if (!l) _exit(4);
  Config cfg;
  cfg.Instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
  cfg.Cache = std::make_shared<NoStore>();
  auto service = NewStandardPBService(std::move(cfg));
  // This thread, the stopper and three more: about one connection with its
  // read loop and one request thread.
  _exit(ServeAsChild(service, *l, portFd, 5) ? 0 : 8);
}

// A service run by a fresh copy of this test binary, so that it starts
// single-threaded whatever ran before: the test `test` again, with
// `childEnv` naming the pipe on which the child writes its port. Closing
// its standard input stops it gracefully (StopChild).
struct ServiceChild {
  pid_t pid = -1;
  int stop = -1;     // the write end of the child's standard input
  std::string addr;  // empty when the child did not start
};

ServiceChild StartChild(const char* childEnv, const std::string& test) {
  ServiceChild child;
  int portPipe[2], stopPipe[2];
  if (pipe2(portPipe, O_CLOEXEC) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0) return child;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return child;
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in the child of a threaded process.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env = {std::string(childEnv) + "=" + std::to_string(portPipe[1])};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(stopPipe[0], 0) < 0 || dup2(devNull, 1) < 0 || fcntl(portPipe[1], F_SETFD, 0) != 0) _exit(126);
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  ::close(devNull);
  child.pid = pid;
  child.stop = stopPipe[1];
  std::string port;
  char ch;
  while (pid > 0 && ::read(portPipe[0], &ch, 1) == 1 && ch != '\n') port.push_back(ch);
  ::close(portPipe[0]);
  if (!port.empty()) child.addr = "127.0.0.1:" + port;
  return child;
}

// Stops the child and waits for it (a minute at most, then it is killed);
// the child must end by itself with status 0.
void StopChild(ServiceChild& child) {
  if (child.stop >= 0) ::close(child.stop);
  child.stop = -1;
  if (child.pid <= 0) return;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the service did not stop";
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << "the service ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a process that may start only a few threads (RLIMIT_NPROC), the
// service refuses the connections and requests it has no thread for, and
// neither aborts nor hangs: once the connections close, a graceful stop
// ends it with success.
TEST(ServiceThreads, SystemThreadLimitRefusesWithoutAborting) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before this test starts any thread
  if (const char* fd = std::getenv(kThreadLimitChild)) ServeUnderThreadLimit(std::atoi(fd));
  ServiceChild child = StartChild(kThreadLimitChild, "ServiceThreads.SystemThreadLimitRefusesWithoutAborting");
  ASSERT_FALSE(child.addr.empty()) << "the service did not start";
  const std::string addr = child.addr;

  // Connections held open one after another until the service refuses one
  // (closed before or after its preamble) or refuses a request.
  std::vector<std::shared_ptr<mnet::TCPConn>> held;
  int refusals = 0;
  for (int i = 0; i < 16 && refusals == 0; ++i) {
    auto c = mnet::DialTCP(addr);
    ASSERT_TRUE(c);
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    held.push_back(*c);
    if (!pb::ClientHandshake(**c)) {
      ++refusals;
      continue;
    }
    auto info = pb::MakeSegment(1, Rpc::InfoRequest(), false);
    ASSERT_TRUE(info);
    auto answer = pb::WriteFrame(**c, *info) ? pb::ReadFrame(**c, 1 << 20)
                                             : merrors::Result<Rpc::Segment>(merrors::Fail(merrors::ErrEOF));
    if (!answer) {
      EXPECT_FALSE(merrors::Is(answer.error(), merrors::ErrDeadlineExceeded)) << "an answer never came";
      ++refusals;
    } else if (answer->payload().type_url() != pb::TypeURL<Rpc::InfoResponse>()) {
      Rpc::Error err;
      EXPECT_TRUE(pb::UnpackExact(answer->payload(), &err)) << answer->payload().type_url();
      EXPECT_EQ(err.code(), Rpc::Error::ERROR);
      ++refusals;
    }
  }
  EXPECT_GT(refusals, 0) << "the thread limit never showed";
  for (auto& c : held) EXPECT_TRUE(c->Close());
  StopChild(child);
}

// The child of the stream-bound test.
constexpr char kStreamBoundChild[] = "SPEDRA_PBSERVICE_STREAM_BOUND_CHILD";
constexpr int64_t kChildOpenStreams = 20;

// Serves a real store under RLIMIT_NPROC with a process-wide bound of
// kChildOpenStreams open streams; port and stop as ServeUnderThreadLimit.
[[noreturn]] void ServeUnderStreamBound(int portFd) {
  if (!BecomeAUserOfItsOwn()) _exit(3);
  bool ok = false;
  {
    testing::StoreDir store("pbservice_streams");
    if (!store.store) _exit(5);
    auto l = mnet::ListenTCP("127.0.0.1:0");
    if (!l) _exit(6);
    Config cfg;
    cfg.Instrm = store.instrm;
    cfg.Cache = store.store;
    cfg.Limits.MaxOpenStreams = kChildOpenStreams;
    auto service = NewStandardPBService(std::move(cfg));
    // Room for the bound's streams and a few connections, far less than
    // the streams the test opens.
    ok = ServeAsChild(service, *l, portFd, 48);
  }
  _exit(ok ? 0 : 10);
}

// Unfinished puts over several connections, far more than the process has
// threads for: past the process's bound they are answered ERROR on their
// connection, which stays, and a new client is still served.
TEST(ServiceThreads, OpenStreamsAreBoundedForTheWholeProcess) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before this test starts any thread
  if (const char* fd = std::getenv(kStreamBoundChild)) ServeUnderStreamBound(std::atoi(fd));
  ServiceChild child = StartChild(kStreamBoundChild, "ServiceThreads.OpenStreamsAreBoundedForTheWholeProcess");
  ASSERT_FALSE(child.addr.empty()) << "the service did not start";
  const std::string addr = child.addr;
  auto dial = [&]() -> std::shared_ptr<mnet::TCPConn> {
    auto c = mnet::DialTCP(addr);
    if (!c) return nullptr;
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (!pb::ClientHandshake(**c)) return nullptr;
    return *c;
  };

  // Five connections of ten puts each, each put sending its first piece
  // and declaring more.
  constexpr int kConns = 5, kPuts = 10;
  std::vector<std::shared_ptr<mnet::TCPConn>> held;
  int refused = 0;
  for (int i = 0; i < kConns; ++i) {
    auto c = dial();
    ASSERT_TRUE(c) << "connection " << i;
    held.push_back(c);
    for (uint32_t id = 1; id <= kPuts; ++id) {
      CacheServer::PutRequest put;
      put.set_nspace("ns");
      put.set_key("k" + std::to_string(i) + "-" + std::to_string(id));
      put.set_size(200000);
      put.set_value(std::string(65536, 'v'));
      put.set_checksum(pb::CRC32(put.value()));
      put.set_blobhash(pb::kSplitBlobHashPlaceholder);
      auto seg = pb::MakeSegment(id, put, true);
      ASSERT_TRUE(seg);
      ASSERT_TRUE(pb::WriteFrame(*c, *seg));
    }
    // The refused ones are answered at once; the others wait for pieces.
    for (;;) {
      c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      auto answer = pb::ReadFrame(*c, 1 << 20);
      if (!answer) break;
      Rpc::Error err;
      ASSERT_TRUE(pb::UnpackExact(answer->payload(), &err)) << answer->payload().type_url();
      EXPECT_EQ(err.code(), Rpc::Error::ERROR);
      ++refused;
    }
  }
  EXPECT_EQ(refused, kConns * kPuts - kChildOpenStreams);

  // A new client is served, on a connection of its own.
  auto fresh = dial();
  ASSERT_TRUE(fresh) << "a new connection was refused";
  auto info = pb::MakeSegment(1, Rpc::InfoRequest(), false);
  ASSERT_TRUE(info);
  ASSERT_TRUE(pb::WriteFrame(*fresh, *info));
  auto answer = pb::ReadFrame(*fresh, 1 << 20);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->payload().type_url(), pb::TypeURL<Rpc::InfoResponse>());
  // The connections of the refused streams are still served too.
  auto again = pb::MakeSegment(99, Rpc::InfoRequest(), false);
  ASSERT_TRUE(again);
  held[0]->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(pb::WriteFrame(*held[0], *again));
  auto second = pb::ReadFrame(*held[0], 1 << 20);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->payload().type_url(), pb::TypeURL<Rpc::InfoResponse>());

  for (auto& c : held) EXPECT_TRUE(c->Close());
  EXPECT_TRUE(fresh->Close());
  StopChild(child);
}

// A connection from `source` (a loopback address) to the service on
// `port`, its preamble exchanged; none when the service closed it instead.
std::shared_ptr<mnet::TCPConn> DialFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto c = std::make_shared<mnet::TCPConn>(fd);
  c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!pb::ClientHandshake(*c)) return nullptr;
  return c;
}

// One peer address gets a share of the connections and of the open
// streams: a peer holding its share (idle connections are never timed
// out, unfinished puts hold their streams) is refused more, while another
// peer is still served in full.
TEST(ServiceLimits, APeerGetsAShareOfConnectionsAndStreams) {
  testing::StoreDir store("pbservice_peers");
  Config cfg;
  cfg.Instrm = store.instrm;
  cfg.Cache = store.store;
  cfg.Limits.MaxConnections = 10;
  cfg.Limits.MaxConnectionsPerPeer = 3;
  cfg.Limits.MaxOpenStreams = 10;
  cfg.Limits.MaxStreamsPerPeer = 4;
  auto service = NewStandardPBService(std::move(cfg));
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = (*l)->Addr()->port;
  std::thread serve([&] { (void)service->Serve(*l); });

  struct Case {
    const char* name;
    std::string peer;
    int connections;  // dialled, each with its preamble
    int served;       // of them
  };
  std::vector<std::shared_ptr<mnet::TCPConn>> held;
  for (const Case& c :
       {Case{"one peer up to its share", "127.0.0.1", 5, 3}, Case{"another peer beside it", "127.0.0.2", 3, 3}}) {
    int served = 0;
    for (int i = 0; i < c.connections; ++i) {
      auto conn = DialFrom(c.peer, port);
      if (!conn) continue;
      ++served;
      held.push_back(conn);
    }
    EXPECT_EQ(served, c.served) << c.name;
  }

  // Unfinished puts: the first peer's streams past its share are answered
  // ERROR on their connection, which stays; the other peer's are not.
  auto unfinished = [](mnet::TCPConn& conn, uint32_t id) {
    CacheServer::PutRequest put;
    put.set_nspace("ns");
    put.set_key("k" + std::to_string(id));
    put.set_size(200000);
    put.set_value("v");
    put.set_checksum(pb::CRC32(put.value()));
    auto seg = pb::MakeSegment(id, put, true);
    return seg && pb::WriteFrame(conn, *seg);
  };
  auto refusals = [](mnet::TCPConn& conn) {
    int n = 0;
    for (;;) {
      conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      auto answer = pb::ReadFrame(conn, 1 << 20);
      if (!answer) return n;
      Rpc::Error err;
      if (pb::UnpackExact(answer->payload(), &err) && err.code() == Rpc::Error::ERROR) ++n;
    }
  };
  ASSERT_EQ(held.size(), 6u);
  for (uint32_t id = 1; id <= 6; ++id) ASSERT_TRUE(unfinished(*held[0], id));
  EXPECT_EQ(refusals(*held[0]), 2);
  for (uint32_t id = 1; id <= 4; ++id) ASSERT_TRUE(unfinished(*held[3], id));
  EXPECT_EQ(refusals(*held[3]), 0);
  auto info = pb::MakeSegment(99, Rpc::InfoRequest(), false);
  ASSERT_TRUE(info);
  held[0]->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(pb::WriteFrame(*held[0], *info));
  auto answer = pb::ReadFrame(*held[0], 1 << 20);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->payload().type_url(), pb::TypeURL<Rpc::InfoResponse>());

  // A peer's connections that end give their places back.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(held[static_cast<size_t>(i)]->Close());
  bool again = false;
  for (int attempt = 0; attempt < 100 && !again; ++attempt) {
    again = DialFrom("127.0.0.1", port) != nullptr;
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
  // Once the peers have gone, the stop waits for the puts they left, and
  // every place is given back.
  for (auto& c : held) (void)c->Close();
  EXPECT_TRUE(service->Shutdown({}));
  serve.join();
  EXPECT_EQ(PeerLimits::ProcessStreams(), 0);
}

}  // namespace
}  // namespace spedra::pbservice
