/*
 * Checks the choice of a matcher on bare strings, then the whole path over a loopback TCP
 * connection: accept, match, replay, and a shutdown in which one sub-listener closes before the
 * other.
 */
#include "internal/protocolrouter/mux.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/mnet/tcp.h"

namespace spedra::protocolrouter {
namespace {

using namespace std::chrono_literals;

TEST(Decide, MatchersInOrder) {
  const std::vector<MatcherPtr> withCert = {
      PrefixMatcher({"ORVANE_CACHE"}),
      PrefixMatcher({"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"}), AnyMatcher()};
  struct Case {
    std::string head;
    bool final;
    int want;
    bool more;
  } cases[] = {
      {"", false, -1, true},
      {"O", false, -1, true},  // ORVANE_CACHE or OPTIONS
      {"ORVANE_CACHE", false, 0, false},
      {"ORVANE_CACHX", false, 2, false},
      {"ORVANE", true, 2, false},  // the peer ended early
      {"OPT", false, -1, true},
      {"OPTIONS", false, 1, false},
      {"GET ", false, 1, false},
      {"GE", false, -1, true},
      {"PATCH", false, 2, false},
      {"get", false, 2, false},
      {"\x16\x03\x01", false, 2, false},
      {"PU", false, -1, true},
      {"PUT", false, 1, false},
      {"", true, 2, false},
  };
  for (const auto& c : cases) {
    bool more = false;
    EXPECT_EQ(Decide(withCert, c.head, c.final, &more), c.want) << c.head;
    EXPECT_EQ(more, c.more) << c.head;
  }
  // Starts as true to show that Decide clears it when no matcher takes the head.
  bool more = true;
  EXPECT_EQ(Decide({PrefixMatcher({"A"})}, "B", false, &more), -1);
  EXPECT_FALSE(more);
}

TEST(Mux, SubListenersStopOnTheirOwnTerms) {
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto root = *l;
  Mux mux(root, "mux", mlog::Logger::Nop(), {});
  auto a = mux.Match(PrefixMatcher({"A"}));
  auto b = mux.Match(AnyMatcher());
  // Serve leaves its loop with an error and no other way, so a failed status is the expected end.
  std::thread serve([&] { EXPECT_FALSE(mux.Serve()); });

  auto c = mnet::DialTCP(root->Addr()->String());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("Ahello"));
  auto got = a->Accept();
  ASSERT_TRUE(got);
  char buf[6];
  ASSERT_TRUE((*got)->ReadFull(std::span<char>(buf, 6)));
  EXPECT_EQ(std::string(buf, 6), "Ahello") << "the peeked byte is replayed";

  // Closing one sub-listener closes the shared one; the other still waits.
  ASSERT_TRUE(a->Close());
  auto again = a->Accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(merrors::Is(again.error(), mnet::ErrNetClosed));
  // A second Close reports an error instead of success, as the sub-listener has already ended.
  EXPECT_FALSE(a->Close());
  // Returns because closing a also closed root, which ends Serve without stopping b.
  serve.join();
  std::thread waiter([&] {
    auto r = b->Accept();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kMuxClosed);
    EXPECT_TRUE(merrors::Is(r.error(), mnet::ErrListenerClosed));
  });
  // Gives the waiter time to block in Accept, so that Close has to wake it; were it late, the
  // queue would be closed already and the result the same.
  std::this_thread::sleep_for(50ms);
  mux.Close();
  waiter.join();
}

}  // namespace
}  // namespace spedra::protocolrouter
