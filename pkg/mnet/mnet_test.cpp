/*
 * Tests the connection layer over real loopback sockets: the multi-listener, plain TCP
 * connections, the replaying prefix connection, the lookup of our own address and TLS. Most tests
 * open a listener on a free port, dial it and drive both ends, with a helper thread where one end
 * would block. Blocking is provoked with short sleeps and ended by a wake, a deadline or Close.
 * Results a thread leaves in plain variables are read only after it is joined, which is what makes
 * them visible without a lock.
 */
#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "pkg/mlog/logger.h"
#include "pkg/mnet/multi_listener.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/mnet/prefix_conn.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/msync/thread.h"

namespace spedra::mnet {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

DialOptions Timeout(std::chrono::nanoseconds t) {
  DialOptions o;
  o.timeout = t;
  return o;
}

TlsServerOptions ServerFiles(const std::string& dir, std::vector<std::string> alpn = {}) {
  TlsServerOptions o;
  o.cert_file = dir + "/cert.pem";
  o.key_file = dir + "/key.pem";
  o.alpn = std::move(alpn);
  return o;
}

// With `skip` false and no `ca_pem`, the client falls back on the system's roots; the verification
// test relies on that.
TlsClientOptions ClientRoots(std::string ca_pem, bool skip = false, std::vector<std::string> alpn = {}) {
  TlsClientOptions o;
  o.ca_pem = std::move(ca_pem);
  o.insecure_skip_verify = skip;
  o.alpn = std::move(alpn);
  return o;
}

// Port 0 lets the kernel pick a free port, so runs side by side do not collide; tests learn the
// port from Addr().
std::shared_ptr<TCPListener> Loopback() {
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
  return *l;
}

// Gives null after a failed dial, so that a caller can stop with an ASSERT.
std::shared_ptr<TCPConn> DialTo(const Listener& l) {
  auto c = DialTCP(l.Addr()->String(), Timeout(5s));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// An error ends the loop just as the end of the stream does, and what came before it is kept.
// Tests therefore judge the outcome by comparing the bytes.
std::string ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The local end of an IPv4 socket as text, which is what the accepting side reports as its remote
// address.
std::string SockAddrText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

// An empty list is accepted at construction; it is Accept that reports it, and without blocking.
// Close still succeeds.
TEST(MultiListener, WithoutListenersFailsAtOnce) {
  auto ml = NewMultiListener(mlog::Logger::Nop(), {}).value();
  auto c = ml->Accept();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no listeners");
  EXPECT_FALSE(ml->Addr().has_value());
  EXPECT_TRUE(ml->Close());
}

TEST(MultiListener, AcceptThreadThatCannotStartFailsNewAndClosesTheListeners) {
  auto a = Loopback();
  auto b = Loopback();
  merrors::Result<std::shared_ptr<MultiListener>> ml;
  {
    // The starter is in force only inside this block. One start succeeds before the refused one,
    // so NewMultiListener has a running thread to undo as well as two listeners to close.
    msync::ScopedThreadStarter fail_second(msync::FailingThreadStarter([](int64_t n) { return n == 1; }));
    ml = NewMultiListener(mlog::Logger::Nop(), {a, b});
  }
  ASSERT_FALSE(ml);
  EXPECT_EQ(ml.error().Message(), "start thread: resource temporarily unavailable");
  // A listener's second Close fails with ErrNetClosed, so this failure proves that both were
  // closed already.
  for (auto* l : {a.get(), b.get()}) {
    auto closed = l->Close();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(merrors::Is(closed.error(), ErrNetClosed));
  }
}

TEST(MultiListener, ConnectionsOfBothPortsComeOutOfOneAccept) {
  auto a = Loopback();
  auto b = Loopback();
  auto ml = NewMultiListener(mlog::Logger::Nop(), {a, b}).value();
  // With several listeners the address reported is that of the first.
  EXPECT_EQ(ml->Addr()->String(), a->Addr()->String());
  std::set<uint16_t> local_ports;
  // Each connection is accepted before the next is dialled, so it is known which one Accept must
  // give. Going round twice shows that each port keeps serving after its first connection.
  for (auto* l : {a.get(), b.get(), a.get(), b.get()}) {
    auto client = DialTo(*l);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write("x"));
    auto server = ml->Accept();
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_EQ((*server)->LocalAddr().port, l->Addr()->port);
    // Matching the client's own address proves that this is the connection just dialled, not
    // merely one on the right port.
    EXPECT_EQ((*server)->RemoteAddr().String(), client->LocalAddr().String());
    char ch;
    ASSERT_TRUE((*server)->ReadFull(std::span<char>(&ch, 1)));
    EXPECT_EQ(ch, 'x');
    local_ports.insert((*server)->LocalAddr().port);
  }
  // Four connections over two ports leave two distinct entries.
  EXPECT_EQ(local_ports.size(), 2u);
  EXPECT_TRUE(ml->Close());
}

// Closing the outer listener must end a waiting Accept, reach through a nested multi-listener, and
// log nothing, since this is a normal end.
TEST(MultiListener, CloseWakesBlockedAcceptQuietlyAndNests) {
  auto sink = std::shared_ptr<mlog::MemorySink>(new mlog::MemorySink());
  auto inner = NewMultiListener(mlog::NewTestLogger(sink), {Loopback()}).value();
  // A multi-listener is itself a Listener, so it can be one of the sources of another.
  auto outer = NewMultiListener(mlog::NewTestLogger(sink), {inner, Loopback()}).value();
  std::atomic<bool> done{false};
  std::string error_text;
  std::thread waiter([&] {
    auto c = outer->Accept();
    if (!c) error_text = c.error().Message();
    done = true;
  });
  // Gives the waiter time to block; an Accept that returned early would have set `done` by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(outer->Close());
  waiter.join();
  EXPECT_EQ(error_text, "use of closed network connection");
  // Unlike a single listener, which fails its second Close, the multi-listener reports success
  // again.
  EXPECT_TRUE(outer->Close()) << "a second Close hides the closed-listener failures";
  auto again = outer->Accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(merrors::Is(again.error(), ErrNetClosed));
  // Leaves time for a late line from an accept thread, which the empty log below would otherwise
  // miss.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink->Text(), "");
}

// Fills the descriptor table so that the kernel's accept fails with
// EMFILE, then frees it again: the listener must go on accepting.
//
// Sanitizer runtimes check dynamic types through a pipe the first time
// they meet a type, which fails while the table is full; the types met
// on the failing path are shown to them beforehand.
TEST(MultiListener, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  {
    std::string ignored;
    mlog::NewTestLogger(&ignored).Error("warm",
                                        {mlog::String("addr", "x"), mlog::Err(merrors::Error::Os("a", "", EMFILE))});
    (void)IsTransientAcceptError(merrors::Error::Os("a", "", EMFILE));
  }
  auto sink = std::shared_ptr<mlog::MemorySink>(new mlog::MemorySink());
  auto l = Loopback();
  auto ml = NewMultiListener(mlog::NewTestLogger(sink), {l}).value();
  const auto target = l->Addr()->String();
  // The client socket is made before the table is full.
  auto client = DialTCP(target, Timeout(5s));
  ASSERT_TRUE(client);
  // Takes the first connection out of the way, so the next Accept can only give the one made while
  // the table was full.
  auto first = ml->Accept();
  ASSERT_TRUE(first);
  // Making a socket needs a descriptor but connecting one does not, so this half is done early.
  int client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client_fd, 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  // Looks for the highest descriptor in use, because RLIMIT_NOFILE bounds descriptor numbers, not
  // how many are open.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  }
  // Only the soft limit is changed. The hard limit stays as saved, so the soft one can be raised
  // again later without privilege.
  rlimit low = saved;
  // With 20 as the highest number the limit becomes 36, so 21 to 35 and any gaps below remain to
  // be filled. A low limit keeps the filling short.
  low.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    // Each dup takes the lowest free number, gaps included, until none is left and it fails.
    int fd = ::dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l->Addr()->port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so connect succeeds although
  // nobody can accept yet.
  ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Let the accept thread fail at least once (it may be slow to run on a
  // busy machine; the deadline only bounds a broken run).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The log line is the only sign from outside that accept has failed, so the table stays full
  // until it shows up.
  while (sink->Text().find("too many open files") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // A descriptor something else in the process let go of meanwhile would
    // let the accept succeed: take it too.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
    std::this_thread::sleep_for(5ms);
  }
  // Frees the numbers first and then restores the limit; from here on the accept thread can
  // succeed.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  // The connection that waited in the backlog must come out, which shows that the failure neither
  // ended the accept thread nor lost the client.
  auto second = ml->Accept();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->RemoteAddr().String(), SockAddrText(client_fd));
  EXPECT_THAT(sink->Text(), HasSubstr("\"msg\":\"listener accept error\""));
  EXPECT_THAT(sink->Text(), HasSubstr("too many open files"));
  EXPECT_THAT(sink->Text(), HasSubstr("\"addr\":\"" + target + "\""));
  ::close(client_fd);
  EXPECT_TRUE(ml->Close());
}

// A listener that fails with given errors before it hands out a
// connection.
class FlakyListener : public Listener {
 public:
  FlakyListener(std::vector<int> errnos, ListenerPtr real) : errnos_(std::move(errnos)), real_(std::move(real)) {}
  merrors::Result<ConnPtr> Accept() override {
    {
      // The lock covers only the step through the list. The real Accept may block for long and
      // runs without it.
      std::lock_guard lock(mu_);
      // Each errno is given once, in order; after the last one every call goes to the real
      // listener.
      if (next_ < errnos_.size()) return merrors::Fail(merrors::Error::Os("accept tcp x", "", errnos_[next_++]));
    }
    return real_->Accept();
  }
  merrors::Status Close() override { return real_->Close(); }
  std::optional<mnet::Addr> Addr() const override { return real_->Addr(); }

 private:
  // Guards next_; the list itself does not change after construction.
  std::mutex mu_;
  std::vector<int> errnos_;
  size_t next_ = 0;
  ListenerPtr real_;
};

TEST(MultiListener, TransientFailuresAreRetriedOthersEndTheListener) {
  auto sink = std::shared_ptr<mlog::MemorySink>(new mlog::MemorySink());
  auto real = Loopback();
  // Five errors that a retry can get past. The accept loop must log each and carry on to the real
  // listener.
  auto flaky = std::make_shared<FlakyListener>(std::vector<int>{EINTR, ECONNABORTED, ENFILE, ENOBUFS, ENOMEM}, real);
  auto ml = NewMultiListener(mlog::NewTestLogger(sink), {flaky}).value();
  auto client = DialTo(*real);
  auto c = ml->Accept();
  ASSERT_TRUE(c) << c.error().Message();
  // All five failures come before the connection, so their lines are complete by the time Accept
  // returns it.
  EXPECT_EQ(sink->Lines().size(), 5u);
  EXPECT_TRUE(ml->Close());

  // Starts the count afresh for the second half.
  sink->Clear();
  // EINVAL would come back on every retry, so it must end the listener rather than be tried again.
  auto broken = std::make_shared<FlakyListener>(std::vector<int>{EINVAL}, Loopback());
  auto ml2 = NewMultiListener(mlog::NewTestLogger(sink), {broken}).value();
  auto end = ml2->Accept();
  ASSERT_FALSE(end);
  // The caller sees the text of an ordinary close; the actual cause is found only in the log,
  // checked below.
  EXPECT_EQ(end.error().Message(), "use of closed network connection");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr("\"error\":\"accept tcp x: invalid argument\""));
}

TEST(TCPConn, DeadlinesCloseAndEndOfStream) {
  auto l = Loopback();
  auto client = DialTo(*l);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  char buf[16];

  // The server sends nothing, so the read can end only at its deadline.
  client->SetReadTimeout(30ms);
  auto n = client->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(merrors::Is(n.error(), merrors::ErrDeadlineExceeded));
  EXPECT_THAT(n.error().Message(), HasSubstr("i/o timeout"));

  // The old deadline has already passed. Left in place, it would end the next read with a timeout
  // before Close could.
  client->SetReadDeadline(kNoDeadline);
  std::string error_text;
  std::thread reader([&] {
    auto r = client->Read(buf);
    // A read that wrongly succeeds leaves its count in the text, so the failure message tells what
    // happened.
    error_text = r ? "read " + std::to_string(*r) : r.error().Message();
  });
  // Lets the reader block first, so that Close has a waiting read to wake.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(client->Close());
  reader.join();
  EXPECT_THAT(error_text, HasSubstr("use of closed network connection"));
  auto second = client->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(merrors::Is(second.error(), ErrNetClosed));

  // The server sees the end of the stream.
  EXPECT_EQ(ReadAll(**server), "");
}

TEST(TCPConn, DialFailuresReadLikeGo) {
  auto l = Loopback();
  auto addr = l->Addr()->String();
  // Closing frees the port with nobody listening on it, so the dial is refused at once and does
  // not run into its timeout.
  EXPECT_TRUE(l->Close());
  auto c = DialTCP(addr, Timeout(2s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp " + addr + ": connect: connection refused");
  // There is no colon, hence no port, and the dial must fail whatever the network does.
  auto bad = DialTCP("no-port", {});
  ASSERT_FALSE(bad);
}

// A read that may be woken: without a wake descriptor it never waits; a
// wake ends a wait without taking bytes, which the next read then gets;
// deadlines and Close end it as they end Read.
TEST(TCPConn, ReadOrWakeStopsWithoutLosingBytes) {
  auto l = Loopback();
  auto client = DialTo(*l);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  EXPECT_TRUE(client->CanWakeReads());
  char buf[16];
  // No byte has been sent yet, and -1 forbids waiting, so the call has to come back by itself.
  auto none = client->ReadOrWake(buf, -1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(merrors::Is(none.error(), ErrWoken));

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  // Writes to the eventfd while the main thread waits, with the socket still empty; only the wake
  // can end that wait.
  std::thread waker([&] {
    std::this_thread::sleep_for(30ms);
    uint64_t one = 1;
    ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  auto woken = client->ReadOrWake(buf, wake);
  waker.join();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(merrors::Is(woken.error(), ErrWoken));
  // An eventfd stays readable until its counter is read. Without this drain the reads below could
  // stop with ErrWoken again.
  uint64_t drained = 0;
  ASSERT_EQ(::read(wake, &drained, sizeof drained), static_cast<ssize_t>(sizeof drained));

  ASSERT_TRUE((*server)->Write("abc"));
  std::string got;
  // TCP keeps no message boundaries, so "abc" may come in pieces.
  while (got.size() < 3) {
    auto n = client->ReadOrWake(buf, wake);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");

  // The wake descriptor is drained and the socket empty, which leaves the deadline as the only way
  // out.
  client->SetReadTimeout(30ms);
  auto late = client->ReadOrWake(buf, wake);
  ASSERT_FALSE(late);
  EXPECT_TRUE(merrors::Is(late.error(), merrors::ErrDeadlineExceeded));
  // Removes the deadline so that the last wait can end only through Close.
  client->SetReadDeadline(kNoDeadline);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(client->Close());
  });
  auto closed = client->ReadOrWake(buf, wake);
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(merrors::Is(closed.error(), ErrNetClosed));
  ::close(wake);
}

// A file's range between a head and a tail arrives as one stream, the
// range straight from the file; a range past the file's end fails.
TEST(TCPConn, SendFileWritesHeadFileRangeAndTail) {
  // A writable array, because mkstemp puts the real name in place of the X's.
  char path[] = "/tmp/mnet_sendfile.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data(300000, '\0');
  // Bytes depend on their position, so a range sent from a wrong offset shows. The first term
  // alone repeats every 256 bytes; the second shifts it slowly, so data[0] is 0 while data[1024]
  // is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto l = Loopback();
  auto client = DialTo(*l);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  // With an empty prefix there is nothing to replay, and sending a file must pass through the
  // wrapper to the socket.
  PrefixConn sender(*server, "");
  EXPECT_TRUE(sender.CanSendFile());
  std::string got;
  // Reads while the ranges are sent. Together they exceed 660000 bytes, which the socket buffers
  // need not hold, and a send could otherwise block.
  std::thread reader([&] { got = ReadAll(*client); });
  struct Case {
    int64_t offset;
    size_t count;
    bool more;
  };
  // An empty range, a single byte, an odd offset, a range ending exactly at the end (1000 + 299000
  // = 300000) and the whole file. `more` varies, as it must not change the bytes.
  const std::vector<Case> cases = {
      {0, 0, false}, {0, 1, true}, {5, 65536, true}, {1000, 299000, false}, {0, 300000, false}};
  std::string want;
  for (const auto& c : cases) {
    // Head and tail carry the case's numbers, so a piece out of order or from another case shows
    // up in the comparison.
    const std::string head = "head" + std::to_string(c.offset), tail = "tail" + std::to_string(c.count);
    ASSERT_TRUE(sender.SendFile(head, fd, c.offset, c.count, tail, c.more));
    want.append(head).append(data, static_cast<size_t>(c.offset), c.count).append(tail);
  }
  // Offset 299999 plus 2 is 300001, one byte past the file's 300000.
  auto past = sender.SendFile("h", fd, 299999, 2, "t", false);
  ASSERT_FALSE(past);
  EXPECT_TRUE(merrors::Is(past.error(), merrors::ErrUnexpectedEOF));
  // The shortage is met only after the head and the last real byte have gone out; the tail is not
  // sent.
  want.append("h").append(data, 299999, 1);
  // Ends the stream, without which the reader would never return from ReadAll and the join would
  // hang.
  ASSERT_TRUE((*server)->Shutdown());
  reader.join();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
  EXPECT_TRUE(got == want);
  ::close(fd);
  ::unlink(path);
}

TEST(TCPConn, WritePartsSendsEveryPartInOrder) {
  auto l = Loopback();
  auto client = DialTo(*l);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  // Empty parts, more parts than one call takes, and parts larger than the
  // socket's buffer (so that the kernel takes them a piece at a time).
  std::vector<std::string> texts = {"", "a", ""};
  // 150 parts of 0 to 6 bytes, every seventh of them empty, with changing letters so that swapped
  // parts are noticed.
  for (int i = 0; i < 150; ++i)
    texts.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('b' + i % 20)));
  texts.push_back(std::string(3 << 20, 'x'));
  texts.emplace_back("");
  texts.push_back(std::string(1 << 20, 'y'));
  // The parts are views into `texts`, which must not change or go away until the write is done.
  std::vector<std::string_view> parts(texts.begin(), texts.end());
  std::string want;
  for (const auto& t : texts) want += t;
  std::string got;
  // The peer has to read meanwhile, since over 4 MiB is to be sent and WriteParts returns only
  // when all of it is taken.
  std::thread reader([&] { got = ReadAll(**server); });
  size_t sent = 0;
  ASSERT_TRUE(client->WriteParts(parts, sent));
  EXPECT_EQ(sent, want.size());
  ASSERT_TRUE(client->Shutdown());
  reader.join();
  EXPECT_TRUE(got == want);
}

TEST(TCPConn, WritePartsTellsHowFarItGotBeforeAnError) {
  auto l = Loopback();
  auto client = DialTo(*l);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  // The peer takes nothing: the write stops at its deadline with what the
  // socket buffers took counted.
  client->SetWriteTimeout(200ms);
  // 16 MiB, meant to be more than both ends' socket buffers hold, so that the write is sure to
  // stall inside this part.
  const std::string big(16 << 20, 'z');
  const std::vector<std::string_view> parts = {"head", big, "tail"};
  size_t sent = 0;
  auto st = client->WriteParts(parts, sent);
  ASSERT_FALSE(st);
  EXPECT_TRUE(merrors::Is(st.error(), merrors::ErrDeadlineExceeded));
  // More than the 4 bytes of "head" and less than "head" plus the big part: the write stopped
  // within the big part and never reached "tail".
  EXPECT_GT(sent, 4U);
  EXPECT_LT(sent, 4 + big.size());
  // Every byte counted is on the way, and nothing more.
  ASSERT_TRUE(client->Close());
  // What the socket had taken is still delivered after Close, so the peer's count must match
  // `sent` exactly, neither more nor less.
  EXPECT_EQ(ReadAll(**server).size(), sent);

  // A closed connection takes nothing.
  auto closed = client->WriteParts(parts, sent);
  ASSERT_FALSE(closed);
  // `sent` still held the earlier count, so this also shows that a call starts it again from 0.
  EXPECT_EQ(sent, 0U);
}

// WriteSome never waits: against a peer that does not read it takes what
// the socket buffers hold, then nothing; every byte it counted arrives,
// and nothing more.
TEST(TCPConn, WriteSomeTakesWhatFitsAndNeverWaits) {
  auto l = Loopback();
  auto client = DialTo(*l);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  std::string block(1 << 20, '\0');
  // Position-dependent bytes, so that a lost or repeated stretch changes the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  std::string sent;
  for (;;) {
    // Offers the block from its start each time; the stream expected is thus a row of block fronts
    // of varying length.
    auto n = client->WriteSome(block);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_LE(*n, block.size());
    // 0 means that the socket would have to wait, which is the state the loop is after.
    if (*n == 0) break;
    sent.append(block, 0, *n);
    // Bounds the loop at 1 GiB, in case something goes on draining the socket.
    ASSERT_LT(sent.size(), size_t{1} << 30) << "the socket never filled";
  }
  EXPECT_GT(sent.size(), 0U);
  ASSERT_TRUE(client->Close());
  // Close does not discard what was taken, so all of it must still arrive.
  EXPECT_TRUE(ReadAll(**server) == sent);
  // A closed connection takes nothing.
  auto closed = client->WriteSome("x");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(merrors::Is(closed.error(), ErrNetClosed));
}

TEST(PrefixConn, ReplaysPeekedBytesFirst) {
  auto l = Loopback();
  auto client = DialTo(*l);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->Write("HELLO world"));
  char peek[5];
  // These five bytes are now gone from the socket; only the wrapper can give them back to a later
  // reader.
  ASSERT_TRUE((*server)->ReadFull(peek));
  PrefixConn pc(*server, std::string(peek, 5));
  // Ends the client's side so that ReadAll stops after the remaining " world".
  ASSERT_TRUE(client->Shutdown());
  EXPECT_EQ(ReadAll(pc), "HELLO world");
}

TEST(OurIPToReachURL, EmptyURLIsLoopbackWithoutDialling) {
  int dials = 0;
  auto ip = OurIPToReachURLWith("", mtime::Duration(1s), [&](const std::string&, mtime::Duration) {
    ++dials;
    return merrors::Result<ConnPtr>(merrors::Fail(merrors::Error("no")));
  });
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_EQ(dials, 0);
}

TEST(OurIPToReachURL, PortFollowsSchemeUnlessGiven) {
  struct Case {
    const char* url;
    const char* dialled;
  };
  // Of these schemes only https gets 443; http and even ftp get 80. A port in the URL wins over
  // the scheme, and the path is dropped.
  const Case cases[] = {
      {"https://example.invalid/path", "example.invalid:443"},
      {"http://example.invalid", "example.invalid:80"},
      {"ftp://example.invalid", "example.invalid:80"},
      {"https://example.invalid:8080/x", "example.invalid:8080"},
      {"http://example.invalid:8080", "example.invalid:8080"},
  };
  for (const auto& tc : cases) {
    std::string got;
    // Records the address and then refuses, so the test sees what would be dialled without any
    // network access.
    auto ip = OurIPToReachURLWith(tc.url, mtime::Duration(1s), [&](const std::string& a, mtime::Duration) {
      got = a;
      return merrors::Result<ConnPtr>(merrors::Fail(merrors::Error("connection refused")));
    });
    EXPECT_EQ(got, tc.dialled) << tc.url;
    ASSERT_FALSE(ip);
  }
  auto ip =
      OurIPToReachURLWith("http://example.invalid:8080", mtime::Duration(1s), [&](const std::string&, mtime::Duration) {
        return merrors::Result<ConnPtr>(merrors::Fail(merrors::Error("refused")));
      });
  EXPECT_EQ(ip.error().Message(), "net.DialTimeout \"example.invalid:8080:8080\" error: refused");
  // The space makes the URL unparsable, so the lookup fails before there is an address to dial.
  auto bad = OurIPToReachURL("http://a b/", mtime::Duration(1s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "url.Parse \"http://a b/\" error: parse \"http://a b/\": invalid character \" \" in host name");
}

TEST(OurIPToReachURL, LoopbackServer) {
  auto l = Loopback();
  auto ip = OurIPToReachURL("http://127.0.0.1:" + std::to_string(l->Addr()->port) + "/", mtime::Duration(5s));
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "127.0.0.1");
}

// TLS with a certificate made for this test run.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, as making a key and certificate for each test would
  // be wasteful.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("mnet_tls_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    std::string cmd = "cd " + *dir_ +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                      " -keyout key.pem -out cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // A file that cannot be read gives an empty string, not an error.
  static std::string File(const std::string& name) {
    std::ifstream in(*dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Static because the suite's set-up and tear-down are; set-up allocates it and tear-down deletes
  // it.
  static std::string* dir_;
};
std::string* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, VerifiedExchangeWithSNIAndALPN) {
  // The server offers two protocols and the client below only "http/1.1", the one they share, so
  // both ends must settle on that.
  auto server_ctx = TlsContext::NewServer(ServerFiles(*dir_, {"h2", "http/1.1"}));
  ASSERT_TRUE(server_ctx) << server_ctx.error().Message();
  auto client_ctx = TlsContext::NewClient(ClientRoots(File("cert.pem"), false, {"http/1.1"}));
  ASSERT_TRUE(client_ctx) << client_ctx.error().Message();

  auto l = Loopback();
  std::string seen_name;
  std::string server_proto;
  std::thread server([&] {
    auto raw = l->Accept();
    ASSERT_TRUE(raw);
    auto tls = TlsConn::Server(*raw, *server_ctx);
    ASSERT_TRUE(tls);
    ASSERT_TRUE((*tls)->Handshake());
    seen_name = (*tls)->ServerName();
    server_proto = (*tls)->NegotiatedProtocol();
    // Returns only when the client shuts down its sending side, so the echo starts after the whole
    // request has come. It also shows that a half-closed TLS connection still carries data the
    // other way.
    std::string got = ReadAll(**tls);
    ASSERT_TRUE((*tls)->Write("echo:" + got));
    EXPECT_TRUE((*tls)->Close());
  });
  auto raw = DialTo(*l);
  auto tls = TlsConn::Client(raw, *client_ctx, "localhost");
  ASSERT_TRUE(tls);
  ASSERT_TRUE((*tls)->Handshake()) << (*tls)->Handshake().error().Message();
  EXPECT_EQ((*tls)->NegotiatedProtocol(), "http/1.1");
  // A TLS record holds at most 16384 bytes of plaintext, so 300000 bytes need at least 19 records.
  std::string big(300000, 'z');
  ASSERT_TRUE((*tls)->Write(big));
  // Without this half-close the server would go on reading and both sides would wait for each
  // other.
  ASSERT_TRUE((*tls)->Shutdown());
  EXPECT_EQ(ReadAll(**tls), "echo:" + big);
  // The server thread fills seen_name and server_proto; the join comes before they are read.
  server.join();
  EXPECT_EQ(seen_name, "localhost");
  EXPECT_EQ(server_proto, "http/1.1");
}

TEST_F(TlsTest, ServerChoosesContextByName) {
  // A second self-signed certificate, valid for "other.test" alone.
  ASSERT_EQ(std::system(("cd " + *dir_ +  // NOLINT(concurrency-mt-unsafe): the test's servers are not started yet
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                         " -subj /CN=other.test -addext subjectAltName=DNS:other.test"
                         " -keyout other_key.pem -out other_cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  TlsServerOptions other_opts;
  other_opts.cert_file = *dir_ + "/other_cert.pem";
  other_opts.key_file = *dir_ + "/other_key.pem";
  auto other = TlsContext::NewServer(other_opts);
  ASSERT_TRUE(other);
  TlsServerOptions main_opts = ServerFiles(*dir_);
  std::shared_ptr<TlsContext> other_ctx = *other;
  // A null context means no special choice, and the server goes on with its main certificate, as
  // the "localhost" round shows.
  main_opts.select_by_name = [other_ctx](std::string_view name) {
    return name == "other.test" ? other_ctx : std::shared_ptr<TlsContext>();
  };
  auto server_ctx = TlsContext::NewServer(main_opts);
  ASSERT_TRUE(server_ctx);
  for (const std::string& name : std::vector<std::string>{"other.test", "localhost"}) {
    auto l = Loopback();
    std::thread server([&] {
      auto raw = l->Accept();
      auto tls = TlsConn::Server(*raw, *server_ctx);
      // Sends back the name the server saw, so the client can check that as well as the
      // certificate.
      if ((*tls)->Handshake()) (void)(*tls)->Write((*tls)->ServerName());
      EXPECT_TRUE((*tls)->Close());
    });
    // The client trusts only the certificate expected for this name. The handshake therefore
    // succeeds only if the server chose the right context.
    const std::string roots = File(name == "other.test" ? "other_cert.pem" : "cert.pem");
    auto client_ctx = TlsContext::NewClient(ClientRoots(roots));
    auto tls = TlsConn::Client(DialTo(*l), *client_ctx, name);
    auto st = (*tls)->Handshake();
    EXPECT_TRUE(st) << name << ": " << (st ? "" : st.error().Message());
    if (st) {
      EXPECT_EQ(ReadAll(**tls), name);
    }
    EXPECT_TRUE((*tls)->Close());
    server.join();
  }
}

TEST_F(TlsTest, VerificationFailuresAndSkipping) {
  auto server_ctx = TlsContext::NewServer(ServerFiles(*dir_));
  ASSERT_TRUE(server_ctx);
  // `error` is a part of the expected message and is looked at only when `ok` is false.
  struct Case {
    std::string name;
    TlsClientOptions options;
    std::string server_name;
    bool ok;
    std::string error;
  };
  // An unknown issuer and a wrong name must each fail on their own. An address is matched against
  // the certificate's IP entry, and skipping verification lets an unknown issuer and a wrong name
  // through together.
  std::vector<Case> cases = {
      {"system roots do not know it", ClientRoots(""), "localhost", false, "tls: failed to verify certificate"},
      {"wrong name", ClientRoots(File("cert.pem")), "other.invalid", false, "tls: failed to verify certificate"},
      {"ip address", ClientRoots(File("cert.pem")), "127.0.0.1", true, ""},
      {"skip verify", ClientRoots("", true), "other.invalid", true, ""},
  };
  for (const auto& tc : cases) {
    auto l = Loopback();
    std::thread server([&] {
      auto raw = l->Accept();
      if (!raw) return;
      auto tls = TlsConn::Server(*raw, *server_ctx);
      // The handshake's result is not asserted here, because in some cases the client turns the
      // certificate down; the client's side decides the test.
      if ((*tls)->Handshake()) (void)(*tls)->Write("ok");
      EXPECT_TRUE((*tls)->Close());
    });
    auto client_ctx = TlsContext::NewClient(tc.options);
    ASSERT_TRUE(client_ctx);
    auto tls = TlsConn::Client(DialTo(*l), *client_ctx, tc.server_name);
    ASSERT_TRUE(tls);
    auto st = (*tls)->Handshake();
    EXPECT_EQ(st.has_value(), tc.ok) << tc.name;
    if (!tc.ok) {
      EXPECT_THAT(st.error().Message(), HasSubstr(tc.error)) << tc.name;
    } else {
      EXPECT_EQ(ReadAll(**tls), "ok") << tc.name;
    }
    EXPECT_TRUE((*tls)->Close());
    // `server` refers to this round's listener, so it must finish before the round ends.
    server.join();
  }
}

TEST_F(TlsTest, CloseWakesBlockedReadAndConcurrentReadWrite) {
  // Gives certificate and key as PEM text, where the other tests name files.
  auto server_ctx = TlsContext::NewServer([] {
    TlsServerOptions o;
    o.cert_pem = File("cert.pem");
    o.key_pem = File("key.pem");
    return o;
  }());
  ASSERT_TRUE(server_ctx) << server_ctx.error().Message();
  auto client_ctx = TlsContext::NewClient(ClientRoots("", true));
  auto l = Loopback();
  std::thread server([&] {
    auto raw = l->Accept();
    auto tls = TlsConn::Server(*raw, *server_ctx);
    // Echo until the end.
    char buf[8192];
    for (;;) {
      // Neither side calls Handshake in this test; the first Read or Write has to carry it out.
      auto n = (*tls)->Read(buf);
      if (!n || *n == 0) break;
      if (!(*tls)->Write(std::string_view(buf, *n))) break;
    }
    EXPECT_TRUE((*tls)->Close());
  });
  auto tls = *TlsConn::Client(DialTo(*l), *client_ctx, "localhost");
  const std::string chunk(10000, 'q');
  // Writes while the main thread reads the echo. If one thread did first one and then the other,
  // 500000 bytes could fill the buffers in both directions and stall both ends.
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tls->Write(chunk));
  });
  size_t total = 0;
  char buf[8192];
  // Reads back exactly 50 × 10000 bytes, so nothing is left in flight and the next read has to
  // block.
  while (total < chunk.size() * 50) {
    auto n = tls->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    total += *n;
  }
  writer.join();
  std::string error_text;
  // Reuses `buf`, which the loop above has finished with.
  std::thread reader([&] {
    auto n = tls->Read(buf);
    error_text = n ? "read" : n.error().Message();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(tls->Close());
  reader.join();
  EXPECT_THAT(error_text, HasSubstr("use of closed network connection"));
  // The client's Close ends the server's echo loop, so this join returns.
  server.join();
}

// Both ends send a long stream while they receive one, each side with a
// reader and a writer thread on one connection: the writers soon block on
// full socket buffers, and the readers must go on regardless (a put
// streaming in while a get streams out).
TEST_F(TlsTest, FullDuplexStreamsOnOneConnection) {
  TlsServerOptions so;
  so.cert_pem = File("cert.pem");
  so.key_pem = File("key.pem");
  auto server_ctx = TlsContext::NewServer(so);
  ASSERT_TRUE(server_ctx) << server_ctx.error().Message();
  auto client_ctx = TlsContext::NewClient(ClientRoots("", true));
  auto l = Loopback();
  // 24 MiB each way, far more than socket buffers usually hold, so the writers do block.
  constexpr size_t kTotal = 24u << 20;
  // Sends kTotal bytes of a pattern seeded by `seed` while reading kTotal
  // bytes of the peer's pattern; gives the count of bytes read that were
  // as expected.
  auto duplex = [&](const std::shared_ptr<TlsConn>& c, char mine, char theirs) {
    // A lost peer fails the test instead of hanging it.
    c->SetDeadline(std::chrono::steady_clock::now() + 120s);
    // 24 MiB is exactly 384 pieces of 64 KiB, so the writer sends kTotal bytes and no more, and
    // the peer's reader ends with nothing left over.
    std::thread writer([&] {
      std::string piece(64 * 1024, mine);
      for (size_t sent = 0; sent < kTotal; sent += piece.size()) {
        if (!c->Write(piece)) return;
      }
    });
    size_t good = 0;
    size_t got = 0;
    // 50000 is no divisor of the piece size, so reads and writes do not fall on the same
    // boundaries.
    std::vector<char> buf(50000);
    while (got < kTotal) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      // Counts only the bytes that carry the peer's letter; a byte of our own or a damaged one
      // leaves the result below kTotal.
      for (size_t i = 0; i < *n; ++i) good += buf[i] == theirs;
      got += *n;
    }
    // The writer uses this call's variables by reference and must end before they go away. If the
    // peer is lost, the deadline ends it.
    writer.join();
    return good;
  };
  size_t server_good = 0;
  std::thread server([&] {
    auto raw = l->Accept();
    ASSERT_TRUE(raw);
    auto tls = TlsConn::Server(*raw, *server_ctx);
    ASSERT_TRUE(tls);
    // The letters mirror those of the client's call below, so each side expects what the other
    // sends.
    server_good = duplex(*tls, 's', 'c');
    EXPECT_TRUE((*tls)->Close());
  });
  auto tls = TlsConn::Client(DialTo(*l), *client_ctx, "localhost");
  ASSERT_TRUE(tls);
  const size_t client_good = duplex(*tls, 'c', 's');
  // Joined before the client closes, so that the server has read everything, and before
  // server_good is compared.
  server.join();
  EXPECT_TRUE((*tls)->Close());
  EXPECT_EQ(client_good, kTotal);
  EXPECT_EQ(server_good, kTotal);
}

TEST_F(TlsTest, ServerFromLoadedChainAndKey) {
  const std::string key_pem = File("key.pem");
  const std::string cert_pem = File("cert.pem");
  // A memory BIO reads from the string without copying it, so both PEM strings must outlive the
  // parsing below.
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  TlsServerOptions so;
  // The deleter goes in with the pointer, so the options own the parsed certificate; the key below
  // is held the same way.
  so.cert_chain.emplace_back(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr), X509_free);
  so.private_key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The parsed objects do not depend on the BIOs, which can go now.
  BIO_free(cb);
  BIO_free(kb);
  auto server_ctx = TlsContext::NewServer(so);
  ASSERT_TRUE(server_ctx) << server_ctx.error().Message();
  // A chain without its private key cannot prove an identity, so making a context from it must
  // fail.
  TlsServerOptions half;
  half.cert_chain = so.cert_chain;
  EXPECT_FALSE(TlsContext::NewServer(half));
  auto client_ctx = TlsContext::NewClient(ClientRoots(cert_pem));
  auto l = Loopback();
  std::thread server([&] {
    auto raw = l->Accept();
    auto tls = TlsConn::Server(*raw, *server_ctx);
    // The handshake happens within this first Write, as no one calls it explicitly.
    EXPECT_TRUE((*tls)->Write("hello"));
    EXPECT_TRUE((*tls)->Close());
  });
  auto tls = TlsConn::Client(DialTo(*l), *client_ctx, "localhost");
  // ReadAll hides errors, but a failed handshake or verification would leave the text empty and
  // fail here.
  EXPECT_EQ(ReadAll(**tls), "hello");
  server.join();
}

}  // namespace
}  // namespace spedra::mnet
