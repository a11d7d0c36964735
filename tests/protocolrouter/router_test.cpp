// The protocol router on one loopback port, with the real Protobuf services
// (plain and TLS) over a store, and stub HTTP and HTTPS services that
// record the bytes they got; with and without a certificate made for the
// run by openssl. Outside clients: our pb::Conn, Python's ssl module and
// curl.
#include "internal/protocolrouter/router.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "herdly/signal.h"
#include "internal/config/config.h"
#include "internal/pbservice/service.h"
#include "pkg/mcache/cache.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/msync/mutex.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"
#include "signal_generator.h"

namespace spedra::protocolrouter {
namespace {

using namespace std::chrono_literals;

// An HTTP stand-in: keeps the first bytes of each connection (up to the
// end of the request head) and answers "ok".
class StubServer : public pendingherdly::Server {
 public:
  // The name is the body of the stub's answer, by which a client can tell which service it
  // reached. The answer states a Content-Length of 2, so a stub whose answer is read needs a name
  // of two characters, as "h1" and "h2" are.
  explicit StubServer(std::string name) : name_(std::move(name)) {}

  // Accepts until the listener is closed and returns the error that Accept gave. The listener is
  // stored under the lock first, because Shutdown and Close come from another thread and need it
  // to end this loop.
  merrors::Status Serve(mnet::ListenerPtr l) override {
    {
      msync::MutexLock lock(&mu_);
      listener_ = l;
    }
    // Returning without having been told to stop is what AServiceThatEndsStopsTheOthers provokes.
    // The flag is a plain bool, so it has to be set before the router starts its workers.
    if (end_at_once) return {};
    for (;;) {
      auto c = l->Accept();
      if (!c) return merrors::Fail(c.error());
      // Each connection has a thread of its own, so one that stays silent does not keep later ones
      // from being accepted. The lambda copies the connection pointer, which keeps the connection
      // alive for as long as Handle uses it.
      std::thread([this, conn = *c] { Handle(conn); }).detach();
    }
  }
  merrors::Status Shutdown(const pendingherdly::ShutdownContext&) override {
    // Graceful and immediate stops both just close the listener here. The two counters are what
    // lets a test tell which of them the router asked for.
    shutdowns.fetch_add(1);
    return CloseListener();
  }
  merrors::Status Close() override {
    closes.fetch_add(1);
    return CloseListener();
  }

  // The bytes (or "error: ...") of the connections served so far.
  std::vector<std::string> Seen() {
    msync::MutexLock lock(&mu_);
    return seen_;
  }
  // Polls up to 600 times at 50 ms, about 30 seconds. On a timeout it returns a text that no
  // request equals, so the caller's comparison fails and shows the cause.
  std::string WaitForOne() {
    for (int i = 0; i < 600; ++i) {
      auto s = Seen();
      if (!s.empty()) return s.front();
      std::this_thread::sleep_for(50ms);
    }
    return "nothing arrived";
  }

  bool end_at_once = false;
  std::atomic<int> shutdowns{0}, closes{0};

 private:
  merrors::Status CloseListener() {
    // The pointer is copied under the lock and closed outside it, so the lock is not held during
    // the close. It is null if Serve has not run yet, and then there is nothing to close.
    mnet::ListenerPtr l;
    {
      msync::MutexLock lock(&mu_);
      l = listener_;
    }
    if (!l) return {};
    auto st = l->Close();
    // A listener that is already closed counts as success, so a second stop reports no error.
    if (!st && !merrors::Is(st.error(), mnet::ErrNetClosed)) return st;
    return {};
  }
  // A connection ends in one of three ways: a read error is recorded as "error: ...", an end of
  // stream records what had come until then, and a complete request head is recorded and answered.
  // Only the last sends anything back.
  void Handle(const mnet::ConnPtr& c) {
    c->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    std::string got;
    char buf[4096];
    std::string result;
    for (;;) {
      auto n = c->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        result = "error: " + n.error().Message();
        break;
      }
      if (*n == 0) {
        result = got;
        break;
      }
      got.append(buf, *n);
      // Searches everything received so far and not just the latest piece, because the empty line
      // that ends the head may be split between two reads.
      if (got.find("\r\n\r\n") != std::string::npos) {
        result = got;
        (void)c->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n" + name_);
        break;
      }
    }
    {
      msync::MutexLock lock(&mu_);
      // Recorded before the connection is closed, so a client that has read to the end of the
      // stream will find its request in Seen().
      seen_.push_back(result);
    }
    (void)c->Close();
  }

  const std::string name_;
  msync::Mutex mu_;
  mnet::ListenerPtr listener_ SPEDRA_GUARDED_BY(mu_);
  std::vector<std::string> seen_ SPEDRA_GUARDED_BY(mu_);
};

class RouterTest : public ::testing::Test {
 protected:
  // Makes one self-signed certificate for the whole suite. The process id in the directory name
  // keeps test processes that run at the same time apart. The key is written without a passphrase
  // (-nodes), so it can be loaded unattended.
  static void SetUpTestSuite() {
    certDir_ = new std::string(std::filesystem::temp_directory_path() / ("router_cert_" + std::to_string(getpid())));
    std::filesystem::create_directories(*certDir_);
    const std::string cmd = "cd " + *certDir_ +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem -out cert.pem"
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*certDir_);
    delete certDir_;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/router_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    instrm_ = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
    running_ = std::make_shared<config::RunningConfig>(*config::NewConfig());
    mcache::Config sc;
    sc.Instrm = instrm_;
    sc.OrgID = "org";
    sc.Dir = dir_;
    sc.MaxPending = 0;
    sc.MinFreeBytes = -1;
    sc.EvictUntilFreeBytes = -1;
    sc.MonitorInterval = mtime::Minute;
    auto store = mcache::Cache::New(sc);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    // The plain and the TLS service differ only in the TLS flag. They share the store and the
    // running configuration, so an item put through one can be read through the other, and an
    // Update of running_ concerns both.
    for (bool tls : {false, true}) {
      pbservice::Config cfg;
      cfg.Instrm = instrm_;
      cfg.Cache = store_;
      cfg.AgentCfg = running_;
      cfg.TLS = tls;
      (tls ? protobufTLS_ : protobuf_) = pbservice::NewStandardPBService(std::move(cfg));
    }
  }
  void TearDown() override {
    // The future is still valid only if the test never collected the result through Finished().
    // The router is then stopped and waited for here, before the store it serves from is cleaned
    // up.
    if (run_.valid()) {
      Stop(false);
      (void)run_.get();
    }
    (void)store_->Cleanup();
    std::filesystem::remove_all(dir_);
  }

  std::optional<config::TLSCertificate> Cert() {
    auto c = config::NewConfig();
    // Both fields are given file paths here, not the PEM text itself.
    c->CertPEM = *certDir_ + "/cert.pem";
    c->KeyPEM = *certDir_ + "/key.pem";
    auto cert = c->Certificate();
    EXPECT_TRUE(cert) << cert.error().Message();
    return cert ? *cert : std::nullopt;
  }

  // Starts the router on a free port.
  void Start(bool withCert, bool withProtobuf = true, RouterOptions options = {},
             std::shared_ptr<pendingherdly::Server> pb = nullptr,
             std::shared_ptr<pendingherdly::Server> pbTLS = nullptr) {
    // A null service stands for the fixture's own. To run without Protobuf a test passes
    // withProtobuf as false, which hands the router null for both.
    if (!pb) pb = protobuf_;
    if (!pbTLS) pbTLS = protobufTLS_;
    auto l = mnet::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    port_ = (*l)->Addr()->port;
    signals_ = herdly::NewSignalQueue(1);
    // The HTTPS stub is passed even when there is no certificate. WithoutCertificate checks that
    // the router then leaves it alone.
    router_ = New(mlog::Logger::Nop(), *l, withCert ? Cert() : std::nullopt, http_, https_, withProtobuf ? pb : nullptr,
                  withProtobuf ? pbTLS : nullptr, options);
    // The lambda captures copies of the shared pointers and not `this`, so the running router
    // stays alive even when a later Start replaces router_ and signals_.
    auto router = router_;
    auto receiver = herdly::SignalReceiver(signals_);
    run_ = std::async(std::launch::async, [router, receiver] {
      merrors::Status st = router->Run(receiver);
      return st ? std::string() : st.error().Message();
    });
  }
  void Stop(bool graceful) {
    signals_->Send(graceful ? SignalGenerator->SignalGraceful() : SignalGenerator->SignalImmediate());
  }
  // Run's error text ("" for none), failing the test if it does not come.
  std::string Finished() {
    // get() uses up the future, so this can be called once for each Start, and TearDown then sees
    // that nothing is left to stop. After a timeout the future stays valid.
    if (run_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the router did not return";
      return "(hung)";
    }
    return run_.get();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<mnet::TCPConn> Dial() {
    auto c = mnet::DialTCP(Addr());
    EXPECT_TRUE(c);
    (*c)->SetDeadline(std::chrono::steady_clock::now() + 60s);
    return *c;
  }
  std::shared_ptr<mnet::TlsConn> DialTLS() {
    // The client context is built on the first call and shared by later ones. Verification is off
    // because the suite's certificate is self-signed.
    static auto ctx = [] {
      mnet::TlsClientOptions o;
      o.insecure_skip_verify = true;
      return *mnet::TlsContext::NewClient(o);
    }();
    auto t = mnet::TlsConn::Client(Dial(), ctx, "localhost");
    EXPECT_TRUE(t);
    return *t;
  }
  // Reads until the other side closes, which the stub does after its answer. A read error also
  // ends the loop and returns what has come so far, so a refused request yields a short or empty
  // text and not a failure.
  std::string HTTPExchange(mnet::Conn& c, const std::string& request) {
    EXPECT_TRUE(c.Write(request));
    std::string out;
    char buf[1024];
    for (;;) {
      auto n = c.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  // Puts and gets one item through our client.
  void RoundTrip(bool tls, const std::string& key) {
    pb::ConnConfig cc;
    cc.TLS = tls;
    cc.InsecureSkipVerify = true;
    auto conn = pb::NewStandardConn(Addr(), std::move(cc));
    const std::string value = "value of " + key;
    auto reader = mio::StringReader(value);
    ASSERT_TRUE(conn->Put(pb::Context().WithTimeout(30s), "ns", key, mtime::Now(), value.size(), 0, reader));
    auto got = conn->Get(pb::Context().WithTimeout(30s), "ns", key);
    ASSERT_TRUE(got) << got.error().Message();
    auto bytes = mio::ReadAll(*got->content);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, value);
    (void)got->content->Close();
    (void)conn->Close();
  }
  // The 20-byte preamble answer's text.
  static std::string PreambleAnswer(mnet::Conn& c) {
    // The preamble is a text padded with zero bytes to 16, then a 4-byte number, and the answer
    // has the same layout. strnlen is capped at 16 because "ERR TLS_REQUIRED" fills the field
    // exactly and leaves no zero byte to stop at.
    EXPECT_TRUE(c.Write(std::string_view(pb::ClientPreamble().data(), pb::PreambleLen)));
    char buf[pb::PreambleLen];
    if (!c.ReadFull(std::span<char>(buf, sizeof buf))) return "(no answer)";
    return std::string(buf, strnlen(buf, 16));
  }
  static int Run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the tool runs alone
    // A shell that was ended by a signal has no exit status, so -1 stands for that and can never
    // be taken for success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  static std::string* certDir_;
  std::string dir_;
  std::shared_ptr<i15n::I15N> instrm_;
  config::RunningConfigPtr running_;
  std::shared_ptr<mcache::Cache> store_;
  std::shared_ptr<pbservice::StandardPBService> protobuf_, protobufTLS_;
  std::shared_ptr<StubServer> http_ = std::make_shared<StubServer>("h1");
  std::shared_ptr<StubServer> https_ = std::make_shared<StubServer>("h2");
  std::shared_ptr<herdly::SignalQueue> signals_;
  std::shared_ptr<Router> router_;
  std::future<std::string> run_;
  uint16_t port_ = 0;
};
std::string* RouterTest::certDir_ = nullptr;

TEST_F(RouterTest, WithoutCertificate) {
  Start(false);
  RoundTrip(false, "plain");

  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto c = Dial();
  EXPECT_EQ(HTTPExchange(*c, get), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nh1");
  EXPECT_EQ(http_->WaitForOne(), get) << "the stub reads the request from its first byte";

  // PATCH, and even a TLS record, go to the HTTP service here.
  auto p = Dial();
  EXPECT_NE(HTTPExchange(*p, "PATCH /x HTTP/1.1\r\n\r\n").find("h1"), std::string::npos);
  auto t = Dial();
  // The length is given because the fourth byte is zero, where a plain C string would end. It is
  // five header bytes, the last of which announces five more, and then "hello".
  ASSERT_TRUE(t->Write(std::string("\x16\x03\x01\x00\x05hello", 10)));  // the start of a TLS hello
  // Closing the sending side gives the stub its end of stream. These bytes hold no empty line, so
  // it would otherwise go on reading until its deadline.
  ASSERT_TRUE(t->Shutdown());
  for (int i = 0; i < 100 && http_->Seen().size() < 3; ++i) std::this_thread::sleep_for(50ms);
  auto seen = http_->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "PATCH /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(seen[2].substr(0, 2), "\x16\x03") << "the TLS hello itself";
  Stop(true);
  EXPECT_EQ(Finished(), "");
  EXPECT_EQ(http_->shutdowns.load(), 1);
  EXPECT_EQ(https_->shutdowns.load(), 0) << "no https worker without a certificate";
}

TEST_F(RouterTest, PreambleSentOneBytePerWrite) {
  Start(false);
  auto c = Dial();
  int one = 1;
  // Without this the kernel may join several small writes into one segment, and the router would
  // not have to recognise the preamble from its first few bytes.
  setsockopt(c->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto pre = pb::ClientPreamble();
  for (size_t i = 0; i < pre.size(); ++i) {
    ASSERT_TRUE(c->Write(std::string_view(&pre[i], 1)));
    std::this_thread::sleep_for(5ms);
  }
  char buf[pb::PreambleLen];
  ASSERT_TRUE(c->ReadFull(std::span<char>(buf, sizeof buf)));
  EXPECT_EQ(std::string(buf, 2), "OK");
  EXPECT_TRUE(http_->Seen().empty());
}

TEST_F(RouterTest, WithCertificate) {
  Start(true);
  RoundTrip(false, "plain");
  RoundTrip(true, "tls");

  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto c = Dial();
  EXPECT_NE(HTTPExchange(*c, get).find("h1"), std::string::npos);
  EXPECT_EQ(http_->WaitForOne(), get);

  // PATCH and a lower-case method go into TLS and fail the handshake there:
  // the HTTPS service gets a connection that fails on its first read.
  for (const char* req : {"PATCH / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n"}) {
    auto p = Dial();
    (void)HTTPExchange(*p, req);
  }
  for (int i = 0; i < 100 && https_->Seen().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  auto failed = https_->Seen();
  ASSERT_EQ(failed.size(), 2u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  for (const auto& f : failed) EXPECT_EQ(f.rfind("error: tls: handshake", 0), 0u) << f;
  EXPECT_EQ(http_->Seen().size(), 1u);

  // HTTPS with curl.
  const std::string out = dir_ + "/curl.out";
  ASSERT_EQ(Run("curl -sk --max-time 30 -o " + out + " https://127.0.0.1:" + std::to_string(port_) + "/secure"), 0);
  std::ifstream in(out);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "h2");
  auto seen = https_->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].rfind("GET /secure HTTP/1.1\r\n", 0), 0u) << seen[2];

  // Protobuf over TLS from Python's ssl module.
  const std::string py =
      "import socket, ssl, struct, sys\n"
      "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
      "ctx.check_hostname = False\n"
      "ctx.verify_mode = ssl.CERT_NONE\n"
      "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30))\n"
      "s.sendall(b'ORVANE_CACHE'.ljust(16, b'\\0') + struct.pack('<I', 1))\n"
      "a = b''\n"
      "while len(a) < 20:\n"
      "    d = s.recv(20 - len(a))\n"
      "    if not d: break\n"
      "    a += d\n"
      "sys.exit(0 if a[:16].rstrip(b'\\0') == b'OK' and s.version() in ('TLSv1.2', 'TLSv1.3') else 1)\n";
  // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
  // and closed before Python opens it.
  std::ofstream(dir_ + "/client.py") << py;
  EXPECT_EQ(Run("python3 " + dir_ + "/client.py " + std::to_string(port_)), 0);

  Stop(true);
  EXPECT_EQ(Finished(), "");
  EXPECT_EQ(http_->shutdowns.load(), 1);
  EXPECT_EQ(https_->shutdowns.load(), 1);
}

TEST_F(RouterTest, WithCertificateAndNoProtobufTheHTTPSServiceGetsThePreamble) {
  Start(true, false);
  auto t = DialTLS();
  // The preamble contains no empty line, so the stub records it only when the client shuts down
  // its side, which is the next step.
  ASSERT_TRUE(t->Write(std::string_view(pb::ClientPreamble().data(), pb::PreambleLen)));
  (void)t->Shutdown();
  std::string seen = https_->WaitForOne();
  EXPECT_EQ(seen.substr(0, 12), "ORVANE_CACHE");
  auto c = Dial();
  EXPECT_TRUE(c->Write(std::string_view(pb::ClientPreamble().data(), pb::PreambleLen)));
  (void)c->Shutdown();
  // The absence of a connection cannot be waited for, so the test allows the router some time and
  // then looks.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(http_->Seen().size(), 0u) << "plain, it is not an HTTP method: into TLS";
}

TEST_F(RouterTest, TLSRequiredRefusesPlainProtobufOnTheSamePort) {
  // The service already exists but reads the shared running configuration, so the change made here
  // is in force when the connections below arrive.
  running_->Update([](config::Config& c) { c.ProtobufTLSRequired = true; });
  Start(true);
  auto plain = Dial();
  EXPECT_EQ(PreambleAnswer(*plain), "ERR TLS_REQUIRED");
  auto tls = DialTLS();
  EXPECT_EQ(PreambleAnswer(*tls), "OK");
  RoundTrip(true, "tls-only");
}

TEST_F(RouterTest, GracefulStopLetsInFlightPutsFinish) {
  Start(true);
  struct Open {
    mnet::ConnPtr conn;
    std::string key;
  };
  std::vector<Open> open;
  for (bool tls : {false, true}) {
    // One put goes in plain and one over TLS, each under its own key, so the stop is tried on both
    // paths. The vector holds the connections open throughout.
    Open o{tls ? mnet::ConnPtr(DialTLS()) : mnet::ConnPtr(Dial()), tls ? "graceful-tls" : "graceful"};
    ASSERT_EQ(PreambleAnswer(*o.conn), "OK");
    const std::string a(100, 'a');
    CacheServer::PutRequest put;
    put.set_nspace("ns");
    put.set_key(o.key);
    // The request announces 200 bytes but carries only 100, so the put stays open until the chunk
    // with the other half is sent after the stop.
    put.set_size(200);
    put.set_value(a);
    put.set_checksum(pb::CRC32(a));
    ASSERT_TRUE(pb::WriteFrame(*o.conn, *pb::MakeSegment(7, put, true)));
    open.push_back(o);
  }
  std::this_thread::sleep_for(200ms);  // both puts are under way
  Stop(true);
  std::this_thread::sleep_for(300ms);  // the stop has reached the services
  // A zero wait only asks whether Run has returned. It must not have, since both puts still lack
  // their second half.
  EXPECT_EQ(run_.wait_for(0s), std::future_status::timeout) << "the router waits for the open puts";
  for (auto& o : open) {
    Rpc::Chunk ch;
    const std::string b(100, 'b');
    // The chunk continues at byte 100, right after the first piece, and its checksum covers only
    // its own 100 bytes. It goes out under the same number 7 as the request it belongs to.
    ch.set_offset(100);
    ch.set_value(b);
    ch.set_checksum(pb::CRC32(b));
    ASSERT_TRUE(pb::WriteFrame(*o.conn, *pb::MakeSegment(7, ch, false)));
    auto answer = pb::ReadFrame(*o.conn, 1 << 20);
    ASSERT_TRUE(answer) << answer.error().Message();
    CacheServer::PutResponse r;
    ASSERT_TRUE(pb::UnpackExact(answer->payload(), &r));
    EXPECT_EQ(r.code(), CacheServer::PutResponse::OK) << o.key;
  }
  EXPECT_EQ(Finished(), "");
  // The items are there.
  for (const auto& o : open) {
    // Read straight from the store, because the router has returned and nothing serves the port
    // any more.
    auto f = store_->Open("ns", o.key);
    ASSERT_TRUE(f) << o.key;
    EXPECT_EQ((*f)->ExpectedSize(), 200);
    (void)(*f)->Close();
  }
}

TEST_F(RouterTest, ImmediateStopDropsOpenConnections) {
  Start(true);
  auto idle = Dial();
  ASSERT_EQ(PreambleAnswer(*idle), "OK");
  auto tls = DialTLS();
  ASSERT_EQ(PreambleAnswer(*tls), "OK");
  auto silent = Dial();  // still being matched
  std::this_thread::sleep_for(100ms);
  Stop(false);
  EXPECT_EQ(Finished(), "");
  EXPECT_EQ(http_->closes.load(), 1);
  EXPECT_EQ(https_->closes.load(), 1);
  char buf[1];
  for (auto* c : {static_cast<mnet::Conn*>(idle.get()), static_cast<mnet::Conn*>(silent.get())}) {
    auto n = c->Read(std::span<char>(buf, 1));
    // A dropped connection may show up as an end of stream or as an error such as a reset, so
    // either will do. Only received data would be wrong.
    EXPECT_TRUE(!n || *n == 0);
  }
}

// Covers three ways to stall: sending nothing, sending "ORV", which is the beginning of the
// Protobuf preamble, and sending the first byte of a TLS record. Each must end in an orderly
// close, with neither stub recording anything.
TEST_F(RouterTest, SilentConnectionsAreClosedAtThePeekDeadline) {
  RouterOptions o;
  o.peek_deadline = 300ms;
  o.handshake_deadline = 300ms;
  Start(true, true, o);
  auto silent = Dial();
  auto partial = Dial();
  ASSERT_TRUE(partial->Write("ORV"));
  auto tls = Dial();
  ASSERT_TRUE(tls->Write("\x16"));  // a hello that never completes
  char buf[1];
  for (auto* c : {silent.get(), partial.get(), tls.get()}) {
    auto n = c->Read(std::span<char>(buf, 1));
    EXPECT_TRUE(n && *n == 0) << (n ? "data" : n.error().Message());
  }
  EXPECT_TRUE(http_->Seen().empty());
  EXPECT_TRUE(https_->Seen().empty());
  RoundTrip(true, "after");  // the router goes on
}

// The workers carry their names: the one whose service ends first is
// named in the error, and the others are stopped at once.
TEST_F(RouterTest, AServiceThatEndsStopsTheOthers) {
  struct Case {
    bool cert;
    int which;  // 0 http, 1 https, 2 protobuf, 3 protobuf tls
    std::string name;
  } cases[] = {{false, 0, "http"}, {false, 2, "protobuf"}, {true, 1, "https"}, {true, 3, "protobuf tls"}};
  for (auto& c : cases) {
    // Every case needs new stubs, because the counters, the end_at_once flag and the closed
    // listener of the previous case would carry over.
    http_ = std::make_shared<StubServer>("h1");
    https_ = std::make_shared<StubServer>("h2");
    auto pb = std::make_shared<StubServer>("pb");
    auto pbTLS = std::make_shared<StubServer>("pbtls");
    // The order has to match the numbers in Case::which, which index this array.
    std::shared_ptr<StubServer> all[] = {http_, https_, pb, pbTLS};
    all[c.which]->end_at_once = true;
    Start(c.cert, true, {}, pb, pbTLS);
    EXPECT_EQ(Finished(), c.name + " process stopped unexpectedly");
    for (int i = 0; i < 4; ++i) {
      // Without a certificate only http (0) and protobuf (2) are run. For the first case the
      // expected closes are therefore 0, 0, 1, 0, and for the https case 1, 0, 1, 1: the service
      // that ended by itself is not closed again.
      const bool present = c.cert || i == 0 || i == 2;
      EXPECT_EQ(all[i]->closes.load(), present && i != c.which ? 1 : 0) << c.name << " " << i;
    }
  }
}

TEST_F(RouterTest, FullDuplexOverTLS) {
  Start(true);
  pb::ConnConfig cc;
  cc.TLS = true;
  cc.InsecureSkipVerify = true;
  auto conn = pb::NewStandardConn(Addr(), std::move(cc));
  // 6 MiB, or 6,291,456 bytes, so that the transfer takes many reads and writes and the two
  // directions can overlap.
  const std::string big(6u << 20, 'g');
  {
    auto r = mio::StringReader(big);
    ASSERT_TRUE(conn->Put(pb::Context().WithTimeout(60s), "ns", "big-get", mtime::Now(), big.size(), 0, r));
  }
  // A get streams out while a put of the same size streams in, on one TLS
  // connection.
  const std::string other(6u << 20, 'p');
  // Uses the same client connection as the get below, from a second thread. It checks with EXPECT,
  // which records a failure without leaving the function.
  std::thread putter([&] {
    auto r = mio::StringReader(other);
    EXPECT_TRUE(conn->Put(pb::Context().WithTimeout(60s), "ns", "big-put", mtime::Now(), other.size(), 0, r));
  });
  auto got = conn->Get(pb::Context().WithTimeout(60s), "ns", "big-get");
  ASSERT_TRUE(got) << got.error().Message();
  // The content is drained before the putter is joined, so the get does not depend on the put
  // having finished.
  auto bytes = mio::ReadAll(*got->content);
  (void)got->content->Close();
  putter.join();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), big.size());
  EXPECT_EQ(*bytes, big);
  (void)conn->Close();
}

}  // namespace
}  // namespace spedra::protocolrouter
