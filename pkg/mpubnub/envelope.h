// The answers of the PubNub service as the client reads them.
//
// A subscription answer (GET /v2/subscribe/...) is an object:
//   {"t":{"t":"17000000000000000","r":4},
//    "m":[{"c":"channel","b":"subscription","d":<payload>,"i":"publisher",
//          "p":{"t":"17000000000000001","r":4},"e":0}, ...]}
// "t" holds the time token and region that the next long poll sends back
// (tt and tr); "m" the messages since the time token of the request, oldest
// first. A message on a channel ending in "-pnpres" is a presence event;
// "e" tells messages (0 or absent) from signals and other kinds, which the
// client does not deliver.
//
// A history answer (GET /v2/history/...) is an array:
//   [[<payload>, ...], <start time token>, <end time token>]
// with the payloads oldest first.
//
// Anything else is an error naming what is wrong, and so is a document
// nested deeper than kMaxJSONDepth (payloads are small records; a deeper
// one would only make the code that copies and logs it recurse). The
// decoders never throw. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mpubnub/events.h"

namespace spedra::mpubnub {

// The deepest nesting of arrays and objects an answer may have.
inline constexpr int kMaxJSONDepth = 64;

// The suffix of the channels that carry a channel's presence events.
inline constexpr std::string_view kPresenceSuffix = "-pnpres";

struct SubscribeEnvelope {
  // Decimal digits.
  std::string Timetoken;
  // Absent when the answer named none (the request's region is kept).
  std::optional<int64_t> Region;
  // Messages and presence events in the answer's order.
  std::vector<Event> Events;
};

merrors::Result<SubscribeEnvelope> DecodeSubscribe(std::string_view body);

struct HistoryAnswer {
  std::vector<nlohmann::json> Messages;  // oldest first
  std::string StartTimetoken;
  std::string EndTimetoken;
};

merrors::Result<HistoryAnswer> DecodeHistory(std::string_view body);

// The "message" (or "error") text of an error answer such as
// {"status":403,"error":true,"message":"Forbidden"}, or "" when the body
// carries none.
std::string ErrorAnswerMessage(std::string_view body);

}  // namespace spedra::mpubnub
