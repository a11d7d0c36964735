/*
 * Runs a PubNub client against a fake service and checks both ends: the events that a Listener
 * hands out and the requests that the fake recorded. A test adds its listener before it
 * subscribes, so that the first status cannot be missed, and then reads events through the helpers
 * below. Polling goes on in the background, so tests wait for a held poll or a number of polls
 * before they publish or look at the recorded calls. The waits are bounded, which turns a lost
 * event into a failed expectation instead of a hang.
 */
#include "pkg/mpubnub/pubnub.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mnet/tcp.h"
#include "tests/pubnubfake/fake_pubnub.h"

namespace spedra::mpubnub {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Reconnection delays of 20 to 200 ms let several failed polls and their retries fit well inside
// the 5 s that Next allows for one event.
Config ConfigFor(const pubnubfake::FakePubNub& fake) {
  Config c;
  c.SubscribeKey = "sub-c-1";
  c.PublishKey = "pub-c-1";
  c.AuthKey = "grant-access-key";
  c.UUID = "agent-uuid";
  c.Origin = fake.Origin();
  c.InsecureSkipVerify = true;  // the fake's certificate is its own
  c.ReconnectionDelay = mtime::Duration(20ms);
  c.MaximumReconnectionDelay = mtime::Duration(200ms);
  return c;
}

// The next event, or nullopt after 5 s.
std::optional<Event> Next(Listener& l) {
  std::optional<Event> e;
  if (l.Next(e, std::chrono::steady_clock::now() + 5s) != mchan::RecvStatus::kOk) return std::nullopt;
  return e;
}

// Skips messages and presence events until a status comes. After 5 s without any event it returns
// a made-up kCancelled status with an error set, so the caller's comparison fails and shows why. A
// skipped event starts a new 5 s wait.
StatusEvent NextStatus(Listener& l) {
  for (;;) {
    auto e = Next(l);
    if (!e) return StatusEvent{StatusCategory::kCancelled, "no event", 0, merrors::Error("timed out"), {}};
    if (auto* s = std::get_if<StatusEvent>(&*e)) return *s;
  }
}

MessageEvent NextMessage(Listener& l) {
  for (;;) {
    auto e = Next(l);
    if (!e) return MessageEvent{"<none>", "", nullptr, "", ""};
    if (auto* m = std::get_if<MessageEvent>(&*e)) return *m;
  }
}

TEST(PubNubTest, TimeTokensAreCarriedFromAnswerToRequestAndTheRegionIsKept) {
  pubnubfake::FakePubNub fake;
  fake.SetRegion(7);
  auto pn = NewPubNub(ConfigFor(fake));
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  // The list holds an empty name and a duplicate on purpose. Both must be gone from the connected
  // status and from the request, leaving "version" and "config" in first-seen order.
  ASSERT_TRUE(pn->Subscribe({"version", "", "config", "version"}));

  // A held poll means that the handshake was answered and the client now waits for messages, so
  // the publish below answers that poll.
  ASSERT_TRUE(fake.WaitForHeld(1, 5s));
  StatusEvent connected = NextStatus(*listener);
  EXPECT_EQ(connected.Category, StatusCategory::kConnected);
  EXPECT_THAT(connected.AffectedChannels, ElementsAre("version", "config"));

  const std::string tt = fake.Publish("config", {{"action", "update_config"}});
  MessageEvent m = NextMessage(*listener);
  EXPECT_EQ(m.Channel, "config");
  EXPECT_EQ(m.Message, nlohmann::json({{"action", "update_config"}}));
  EXPECT_EQ(m.Timetoken, tt);
  // The three polls are the handshake, the one that the publish answered, and the next one, which
  // carries the published message's time token.
  ASSERT_TRUE(fake.WaitForPolls(3, 5s));

  auto polls = fake.Calls("subscribe");
  ASSERT_GE(polls.size(), 3u);
  // The handshake: time token 0, no region.
  EXPECT_EQ(polls[0].Query("tt"), "0");
  EXPECT_FALSE(polls[0].query.count("tr"));
  EXPECT_EQ(polls[0].sub_key, "sub-c-1");
  EXPECT_THAT(polls[0].channels, ElementsAre("version", "config"));
  EXPECT_EQ(polls[0].Query("auth"), "grant-access-key");
  EXPECT_EQ(polls[0].Query("uuid"), "agent-uuid");
  // Then each poll sends back the previous answer's time token and region.
  EXPECT_EQ(polls[1].Query("tt"), "17000000000000000");
  EXPECT_EQ(polls[1].Query("tr"), "7");
  EXPECT_EQ(polls[2].Query("tt"), tt);
  EXPECT_EQ(polls[2].Query("tr"), "7");
  // The cursor is the time token and region of the last answer, the same pair that the third poll
  // sent.
  EXPECT_EQ(pn->Cursor(), std::make_pair(tt, std::optional<int64_t>(7)));
  pn->Destroy();
}

TEST(PubNubTest, PresenceEventsComeFromThePresenceChannel) {
  pubnubfake::FakePubNub fake;
  auto pn = NewPubNub(ConfigFor(fake));
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  ASSERT_TRUE(pn->Subscribe({"config"}));
  ASSERT_TRUE(fake.WaitForHeld(1, 5s));
  // The payload's action, uuid and occupancy must come back as the fields of a PresenceEvent,
  // under the plain channel name "config".
  fake.Publish("config", {{"action", "join"}, {"uuid", "other"}, {"occupancy", 2}}, /*presence=*/true);
  // The connected status comes through the same queue, so other events are skipped. If no presence
  // event comes, the assertion on Next ends the loop.
  for (;;) {
    auto e = Next(*listener);
    ASSERT_TRUE(e);
    if (auto* p = std::get_if<PresenceEvent>(&*e)) {
      EXPECT_EQ(p->Event, "join");
      EXPECT_EQ(p->UUID, "other");
      EXPECT_EQ(p->Channel, "config");
      EXPECT_EQ(p->Occupancy, 2);
      break;
    }
  }
}

TEST(PubNubTest, MalformedAnswersGiveErrorsAndALaterRetryWithTheSameTimeToken) {
  pubnubfake::FakePubNub fake;
  // Three bad answers in turn: a body that is not JSON, JSON whose time token is not a number, and
  // an unexpected HTTP status. Once they are used up, the fake answers normally.
  fake.ScriptSubscribe({{200, "not json"}, {200, R"({"t":{"t":"x"}})"}, {418, "teapot"}});
  auto pn = NewPubNub(ConfigFor(fake));
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  ASSERT_TRUE(pn->Subscribe({"config"}));

  StatusEvent first = NextStatus(*listener);
  EXPECT_EQ(first.Category, StatusCategory::kUnknown);
  EXPECT_EQ(first.Operation, "Subscribe");
  ASSERT_TRUE(first.Error);
  EXPECT_THAT(first.Error->Message(), HasSubstr("not JSON"));
  StatusEvent second = NextStatus(*listener);
  EXPECT_EQ(second.Category, StatusCategory::kUnknown);
  EXPECT_THAT(second.Error->Message(), HasSubstr("no valid time token"));
  StatusEvent third = NextStatus(*listener);
  EXPECT_EQ(third.Category, StatusCategory::kUnknown);
  EXPECT_EQ(third.StatusCode, 418);
  // Then the service answers well again.
  EXPECT_EQ(NextStatus(*listener).Category, StatusCategory::kConnected);

  auto polls = fake.Calls("subscribe");
  ASSERT_GE(polls.size(), 4u);
  // None of the three failures supplied a usable time token, so the fourth poll, the one that
  // succeeds, is still a handshake with 0.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(polls[i].Query("tt"), "0") << i;
  // The waits between failed polls double (about 20, 40 ms).
  EXPECT_GE(polls[2].at - polls[1].at, 30ms);
}

TEST(PubNubTest, AccessDeniedAndServerErrorsAreStatusesAndRetried) {
  pubnubfake::FakePubNub fake;
  // The two scripted answers are served before the key check matters. After them the key from
  // ConfigFor does not match "another-key", so the polls get 403.
  fake.ScriptSubscribe({{503, ""}, {400, R"({"message":"Invalid Subscribe Key","error":true})"}});
  fake.RequireAuthKey("another-key");
  auto pn = NewPubNub(ConfigFor(fake));
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  ASSERT_TRUE(pn->Subscribe({"config"}));
  EXPECT_EQ(NextStatus(*listener).Category, StatusCategory::kNetworkIssues);
  StatusEvent bad = NextStatus(*listener);
  EXPECT_EQ(bad.Category, StatusCategory::kBadRequest);
  // The service's own message from the JSON body must reach the error text, not just the status
  // code.
  EXPECT_THAT(bad.Error->Message(), HasSubstr("Invalid Subscribe Key"));
  StatusEvent denied = NextStatus(*listener);
  EXPECT_EQ(denied.Category, StatusCategory::kAccessDenied);
  EXPECT_EQ(denied.StatusCode, 403);
  EXPECT_THAT(denied.Error->Message(), HasSubstr("Forbidden"));
  // Denied again after the wait.
  EXPECT_EQ(NextStatus(*listener).Category, StatusCategory::kAccessDenied);
}

TEST(PubNubTest, ErrorsNeverShowTheAuthKey) {
  // A port where nothing listens.
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Binding to port 0 lets the system pick a free port. Closing the listener again leaves an
  // address that refuses connections.
  const std::string origin = (*l)->Addr()->String();
  ASSERT_TRUE((*l)->Close());
  Config c;
  c.SubscribeKey = "sub";
  // The space, slash and plus change when the key is escaped in a URL, while the word "secret"
  // does not. Searching for "secret" therefore finds a leak of either the raw or the escaped key.
  c.AuthKey = "secret key/with+chars";
  c.Origin = origin;
  c.ReconnectionDelay = mtime::Duration(20ms);
  auto pn = NewPubNub(c);
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  ASSERT_TRUE(pn->Subscribe({"config"}));
  StatusEvent s = NextStatus(*listener);
  EXPECT_EQ(s.Category, StatusCategory::kNetworkIssues);
  ASSERT_TRUE(s.Error);
  EXPECT_THAT(s.Error->Message(), HasSubstr("[redacted]"));
  EXPECT_THAT(s.Error->Message(), Not(HasSubstr("secret")));
  EXPECT_THAT(s.JSON(), Not(HasSubstr("secret")));
  // History makes its own request and returns its status directly, so its error text needs a
  // separate check.
  auto h = pn->History("config", 1);
  ASSERT_FALSE(h.Ok());
  EXPECT_THAT(h.Status.Error->Message(), Not(HasSubstr("secret")));
}

TEST(PubNubTest, CertificatesAreCheckedUnlessToldOtherwise) {
  pubnubfake::FakePubNub fake;
  Config c = ConfigFor(fake);
  // The fake's certificate is its own, so with checking on the TLS handshake must fail. No
  // request, and so no auth key, may reach the fake.
  c.InsecureSkipVerify = false;
  auto pn = NewPubNub(c);
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  ASSERT_TRUE(pn->Subscribe({"config"}));
  StatusEvent s = NextStatus(*listener);
  EXPECT_EQ(s.Category, StatusCategory::kNetworkIssues);
  EXPECT_TRUE(fake.Calls("subscribe").empty());
}

TEST(PubNubTest, DestroyAbortsAWaitingLongPollAtOnce) {
  pubnubfake::FakePubNub fake;
  // With a hold of 60 s the poll cannot end by itself within the 2 s allowed below, so a quick
  // Destroy proves that it was aborted.
  fake.SetHold(60s);
  auto pn = NewPubNub(ConfigFor(fake));
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  ASSERT_TRUE(pn->Subscribe({"config"}));
  ASSERT_TRUE(fake.WaitForHeld(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  pn->Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Nothing is polled after it, and nothing more can be asked.
  const size_t polls = fake.Calls("subscribe").size();
  // 50 ms is longer than the first reconnection delay of 20 ms, so a retry that outlived Destroy
  // would show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.Calls("subscribe").size(), polls);
  EXPECT_FALSE(pn->Subscribe({"other"}));
  auto h = pn->History("config", 1);
  EXPECT_EQ(h.Status.Category, StatusCategory::kCancelled);
}

TEST(PubNubTest, HistoryGivesTheLastMessagesOrAnErrorWithAStatus) {
  pubnubfake::FakePubNub fake;
  // Published before the client exists, so only a history request can return them. The entry on
  // "config" must not appear in the answer for "version".
  fake.Publish("version", "first");
  fake.Publish("version", {{"action", "update_version"}});
  fake.Publish("config", "elsewhere");
  auto pn = NewPubNub(ConfigFor(fake));

  auto last = pn->History("version", 1);
  ASSERT_TRUE(last.Ok()) << last.Status.JSON();
  EXPECT_EQ(last.Status.Category, StatusCategory::kAcknowledgment);
  ASSERT_EQ(last.Messages.size(), 1u);
  EXPECT_EQ(last.Messages[0], nlohmann::json({{"action", "update_version"}}));
  auto history = fake.Calls("history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].sub_key, "sub-c-1");
  EXPECT_THAT(history[0].channels, ElementsAre("version"));
  EXPECT_EQ(history[0].Query("count"), "1");
  EXPECT_EQ(history[0].Query("auth"), "grant-access-key");

  // Messages come oldest first: a count of 2 puts "first" at index 0, while a count of 1 returned
  // only the newer one.
  auto two = pn->History("version", 2);
  ASSERT_TRUE(two.Ok());
  EXPECT_EQ(two.Messages.size(), 2u);
  EXPECT_EQ(two.Messages[0], "first");

  // An object where a list is expected gives kUnknown and no messages, although the HTTP status is
  // 200. The 500 is then reported as a network issue.
  fake.ScriptHistory({{200, "{\"not\":\"a list\"}"}, {500, ""}});
  auto malformed = pn->History("version", 1);
  EXPECT_EQ(malformed.Status.Category, StatusCategory::kUnknown);
  EXPECT_TRUE(malformed.Messages.empty());
  EXPECT_EQ(pn->History("version", 1).Status.Category, StatusCategory::kNetworkIssues);

  fake.RequireAuthKey("other");
  auto denied = pn->History("version", 1);
  EXPECT_EQ(denied.Status.Category, StatusCategory::kAccessDenied);
  EXPECT_EQ(denied.Status.StatusCode, 403);
}

TEST(PubNubTest, WithoutChannelsNothingIsPolledAndLaterChannelsRestartThePoll) {
  pubnubfake::FakePubNub fake;
  fake.SetHold(60s);
  auto pn = NewPubNub(ConfigFor(fake));
  auto listener = std::make_shared<Listener>();
  pn->AddListener(listener);
  // Subscribing to no channels succeeds but must not start a poll.
  ASSERT_TRUE(pn->Subscribe({}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fake.Calls("subscribe").empty());

  ASSERT_TRUE(pn->Subscribe({"a"}));
  ASSERT_TRUE(fake.WaitForHeld(1, 5s));
  // Adding "b" has to end the poll held for "a". The third poll, after the handshake and the held
  // one, comes within 5 s although the hold is 60 s.
  ASSERT_TRUE(pn->Subscribe({"b"}));
  ASSERT_TRUE(fake.WaitForPolls(3, 5s));
  auto polls = fake.Calls("subscribe");
  EXPECT_THAT(polls.back().channels, ElementsAre("a", "b"));
  // A time token other than 0 shows that the restarted poll goes on from the known position, so
  // messages in between are not skipped by a new handshake.
  EXPECT_NE(polls.back().Query("tt"), "0");
}

TEST(PubNubTest, AListenerWithoutRoomCountsWhatItDrops) {
  pubnubfake::FakePubNub fake;
  auto pn = NewPubNub(ConfigFor(fake));
  // Room for two events, and nothing reads the queue until all five messages have been published
  // and received.
  auto listener = std::make_shared<Listener>(2);
  pn->AddListener(listener);
  ASSERT_TRUE(pn->Subscribe({"config"}));
  ASSERT_TRUE(fake.WaitForHeld(1, 5s));
  std::string last;
  for (int i = 0; i < 5; ++i) last = fake.Publish("config", i);
  // Wait until the client has read everything.
  for (int i = 0; i < 500 && pn->Cursor().first != last; ++i) std::this_thread::sleep_for(10ms);
  // Publish returned the fifth message's time token, so a cursor equal to it means that the client
  // has taken in the last answer. The loop above gives up after about 5 s.
  ASSERT_EQ(pn->Cursor().first, last);
  // The connected status and the first message filled the queue.
  size_t kept = 0;
  while (listener->TryNext()) ++kept;
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(listener->Dropped(), 4);  // connected + 5 messages - 2 kept
}

}  // namespace
}  // namespace spedra::mpubnub
