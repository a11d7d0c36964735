// A stop requested on a request's cancel token ends the exchange at once,
// whether the client still waits for the answer or reads its body.
#include <array>
#include <chrono>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mhttp/client.h"
#include "pkg/mnet/tcp.h"

namespace spedra::mhttp {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A peer that accepts one connection, reads the request, writes `answer`
// (possibly nothing) and then holds the connection until it is released.
class HoldingPeer {
 public:
  explicit HoldingPeer(std::string answer) : answer_(std::move(answer)) {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      auto c = listener_->Accept();
      if (!c) return;
      std::array<char, 4096> buf{};
      (void)(*c)->Read(buf);  // the request; its content does not matter here
      if (!answer_.empty()) (void)(*c)->Write(answer_);
      // Holds until the client gives up and closes (the read then ends).
      (void)(*c)->Read(buf);
      (void)(*c)->Close();
    });
  }
  ~HoldingPeer() {
    (void)listener_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Addr()->String() + "/poll"; }

 private:
  std::string answer_;
  std::shared_ptr<mnet::TCPListener> listener_;
  std::thread thread_;
};

ClientPtr SlowClient() {
  ClientConfig c;
  c.Attempts = 1;
  c.Timeout = mtime::Duration(60s);  // far longer than the test waits
  return NewClient(Context(), c);
}

TEST(Cancel, EndsTheWaitForAnAnswer) {
  HoldingPeer peer("");
  auto client = SlowClient();
  auto req = NewRequest("GET", peer.URL(), nullptr);
  ASSERT_TRUE(req);
  std::stop_source stop;
  req->cancel = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = client->Do(std::move(*req));
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(merrors::Is(got.error(), ErrCanceled));
  EXPECT_THAT(got.error().Message(), HasSubstr("context canceled"));
  EXPECT_LT(took, 10s);
}

TEST(Cancel, EndsTheReadingOfABody) {
  HoldingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
  auto client = SlowClient();
  auto req = NewRequest("GET", peer.URL(), nullptr);
  ASSERT_TRUE(req);
  std::stop_source stop;
  req->cancel = stop.get_token();
  auto got = client->Do(std::move(*req));
  ASSERT_TRUE(got) << got.error().Message();
  std::array<char, 16> buf{};
  IOResult first = got->body->Read(buf);
  EXPECT_EQ(std::string(buf.data(), first.n), "first");
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  IOResult blocked = got->body->Read(buf);  // the rest never comes
  stopper.join();
  ASSERT_TRUE(blocked.err);
  EXPECT_TRUE(merrors::Is(*blocked.err, ErrCanceled));
  EXPECT_TRUE(got->body->Close());
}

TEST(Cancel, AStopBeforeTheRequestFailsItUnsent) {
  HoldingPeer peer("");
  auto client = SlowClient();
  auto req = NewRequest("GET", peer.URL(), nullptr);
  ASSERT_TRUE(req);
  std::stop_source stop;
  stop.request_stop();
  req->cancel = stop.get_token();
  auto got = client->Do(std::move(*req));
  ASSERT_FALSE(got);
  EXPECT_TRUE(merrors::Is(got.error(), ErrCanceled));
}

}  // namespace
}  // namespace spedra::mhttp
