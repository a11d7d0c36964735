/*
 * Feeds literal answer bodies to the three decoders and compares what comes back, with no network
 * or client involved. Good answers are checked field by field, while bad subscribe answers must
 * return an error whose text contains a given phrase. ASSERT stands where the lines after it would
 * read a value, an error or a list element that is not there.
 */
#include "pkg/mpubnub/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace spedra::mpubnub {
namespace {

using ::testing::HasSubstr;

TEST(DecodeSubscribeTest, ReadsTheCursorMessagesAndPresenceInOrder) {
  // The signal with "e":1 sits between delivered entries, so the test shows that it is skipped
  // without ending the list or disturbing the order: four entries give three events.
  const std::string body = R"({"t":{"t":"17000000000000050","r":12},"m":[
      {"a":"1","f":0,"i":"pub-1","p":{"t":"17000000000000010","r":12},"k":"sub","c":"config","b":"config",
       "d":{"action":"update_config"}},
      {"c":"config-pnpres","b":"config-pnpres","p":{"t":"17000000000000020"},
       "d":{"action":"join","uuid":"u-2","occupancy":3,"timestamp":1700000000}},
      {"c":"config","e":1,"d":"a signal, not delivered"},
      {"c":"version","d":"plain text payload"}]})";
  auto got = DecodeSubscribe(body);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Timetoken, "17000000000000050");
  EXPECT_EQ(got->Region, 12);
  ASSERT_EQ(got->Events.size(), 3u);

  // std::get throws when the variant holds another alternative, so this line also checks that the
  // entry became a message and not a presence event.
  const auto& first = std::get<MessageEvent>(got->Events[0]);
  EXPECT_EQ(first.Channel, "config");
  EXPECT_EQ(first.Subscription, "config");
  EXPECT_EQ(first.Message, nlohmann::json({{"action", "update_config"}}));
  EXPECT_EQ(first.Timetoken, "17000000000000010");
  EXPECT_EQ(first.Publisher, "pub-1");

  const auto& presence = std::get<PresenceEvent>(got->Events[1]);
  EXPECT_EQ(presence.Event, "join");
  EXPECT_EQ(presence.UUID, "u-2");
  // The entry named "config-pnpres"; the event carries the channel with the suffix removed.
  EXPECT_EQ(presence.Channel, "config");
  EXPECT_EQ(presence.Occupancy, 3);
  EXPECT_EQ(presence.Timestamp, 1700000000);

  const auto& last = std::get<MessageEvent>(got->Events[2]);
  EXPECT_EQ(last.Channel, "version");
  EXPECT_EQ(last.Subscription, "version");  // no "b": the channel itself
  EXPECT_EQ(last.Message, "plain text payload");
}

TEST(DecodeSubscribeTest, AcceptableVariations) {
  // A numeric time token, no region, no messages.
  auto got = DecodeSubscribe(R"({"t":{"t":17000000000000000}})");
  ASSERT_TRUE(got) << got.error().Message();
  // A token sent as a JSON number must come out as the same decimal digits, since the client puts
  // this text into the next URL.
  EXPECT_EQ(got->Timetoken, "17000000000000000");
  EXPECT_FALSE(got->Region);
  EXPECT_TRUE(got->Events.empty());
}

TEST(DecodeSubscribeTest, MalformedAnswersAreErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The rows go from the outermost check inwards: the text, the top-level object, the time token,
  // the region, the list, then the single message. A missing region is accepted elsewhere, but one
  // of the wrong type, "east", is refused here.
  const std::vector<Case> cases = {
      {"", "subscribe answer is not JSON"},
      {"<html>busy</html>", "subscribe answer is not JSON"},
      {R"([1,2,3])", "subscribe answer is not an object"},
      {R"({"m":[]})", "subscribe answer has no time token"},
      {R"({"t":"17"})", "subscribe answer has no time token"},
      {R"({"t":{"r":1}})", "subscribe answer has no valid time token"},
      {R"({"t":{"t":"17x"}})", "subscribe answer has no valid time token"},
      {R"({"t":{"t":""}})", "subscribe answer has no valid time token"},
      {R"({"t":{"t":-5}})", "subscribe answer has no valid time token"},
      {R"({"t":{"t":"1","r":"east"}})", "subscribe answer has an invalid region"},
      {R"({"t":{"t":"1"},"m":{}})", "subscribe answer's messages are not a list"},
      {R"({"t":{"t":"1"},"m":[5]})", "subscribe answer holds a message that is not an object"},
      {R"({"t":{"t":"1"},"m":[{"d":1}]})", "subscribe answer holds a message without channel"},
  };
  for (const auto& c : cases) {
    auto got = DecodeSubscribe(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.body;
  }
}

TEST(DecodeSubscribeTest, DeeplyNestedAnswersAreRefusedWithoutRecursion) {
  // These brackets are never closed, so the text is also invalid JSON. Expecting the depth error
  // shows that the limit must take effect before the syntax error is met.
  const std::string deep(200000, '[');
  for (const std::string& body : {R"({"t":{"t":"1"},"m":[{"c":"x","d":)" + deep + "}]}", deep,
                                  R"({"t":{"t":"1"},"m":[{"c":"x","d":)" + std::string(kMaxJSONDepth, '[') + "}]}"}) {
    auto got = DecodeSubscribe(body);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("nested deeper than 64 levels"));
  }
  // Just within the limit: the payload sits three levels down.
  const int room = kMaxJSONDepth - 4;
  // With room at 60, the outer object, the "m" list and the message object add three levels, which
  // makes 63 against the limit of 64.
  const std::string ok =
      R"({"t":{"t":"1"},"m":[{"c":"x","d":)" + std::string(room, '[') + std::string(room, ']') + "}]}";
  auto got = DecodeSubscribe(ok);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(DecodeHistory("[" + deep));
}

TEST(DecodeHistoryTest, Table) {
  // One time token is a number and the other a string; both must end as strings of digits.
  auto got = DecodeHistory(R"([[{"action":"update_version"},"second"],17000000000000010,"17000000000000020"])");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0], nlohmann::json({{"action", "update_version"}}));
  EXPECT_EQ(got->Messages[1], "second");
  EXPECT_EQ(got->StartTimetoken, "17000000000000010");
  EXPECT_EQ(got->EndTimetoken, "17000000000000020");

  // In turn: empty text, an object, a missing end token, a first element that is an object, and
  // one that is a number.
  for (const std::string bad : {"", "{}", "[[],1]", "[{},1,2]", "[1,2,3]"}) {
    EXPECT_FALSE(DecodeHistory(bad)) << bad;
  }
}

TEST(ErrorAnswerMessageTest, Table) {
  EXPECT_EQ(ErrorAnswerMessage(R"({"status":403,"error":true,"message":"Forbidden"})"), "Forbidden");
  EXPECT_EQ(ErrorAnswerMessage(R"({"error_message":"Invalid Subscribe Key"})"), "Invalid Subscribe Key");
  // A body that is not JSON, or not an object, gives an empty text instead of a failure, so
  // callers can fall back on the bare status.
  EXPECT_EQ(ErrorAnswerMessage("not json"), "");
  EXPECT_EQ(ErrorAnswerMessage("[1]"), "");
}

}  // namespace
}  // namespace spedra::mpubnub
