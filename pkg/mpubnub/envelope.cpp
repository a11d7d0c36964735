/*
 * Turns the JSON bodies of service answers into result structs. Parse reads the text under a
 * nesting limit and hands back bad input as an error; DecodeSubscribe and DecodeHistory then check
 * the outer shape and take out the fields through Timetoken, StringOr and IntOr. A wrong outer
 * shape fails the whole answer, while a field read by StringOr or IntOr falls back to empty or
 * zero. ErrorAnswerMessage stands apart: for a body it cannot use it gives an empty string instead
 * of an error.
 */
#include "pkg/mpubnub/envelope.h"

namespace spedra::mpubnub {
namespace {

using json = nlohmann::json;

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A time token is sent as a string of digits; an integer is taken too.
std::optional<std::string> Timetoken(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (AllDigits(s)) return s;
    return std::nullopt;
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  // Negative integers and fractions fall through to no token.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return std::to_string(v.get<int64_t>());
  return std::nullopt;
}

std::string StringOr(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t IntOr(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// Thrown by the depth limit in Parse and caught there. It is not a json::exception, so the two
// failures get different messages.
struct TooDeep {};

merrors::Result<json> Parse(std::string_view body, std::string_view what) {
  // The parser itself does not recurse, but copying or printing a value
  // does: a hostile answer must not reach that with a deep nesting.
  json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    // The outermost value starts at depth 0, so exactly kMaxJSONDepth levels pass. With a limit of
    // 2, "[[1]]" would be accepted and the third bracket of "[[[1]]]" would throw. Returning false
    // would only discard the value and let parsing go on.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return json::parse(body, limit);
  } catch (const json::exception& e) {
    return merrors::Failf("{} is not JSON: {}", what, e.what());
  } catch (const TooDeep&) {
    return merrors::Failf("{} is nested deeper than {} levels", what, kMaxJSONDepth);
  }
}

PresenceEvent DecodePresence(const json& m, std::string channel, std::string subscription, std::string timetoken) {
  PresenceEvent p;
  p.Channel = std::move(channel);
  p.Subscription = std::move(subscription);
  p.Timetoken = std::move(timetoken);
  auto d = m.find("d");
  if (d != m.end() && d->is_object()) {
    p.Event = StringOr(*d, "action");
    p.UUID = StringOr(*d, "uuid");
    p.Occupancy = IntOr(*d, "occupancy");
    p.Timestamp = IntOr(*d, "timestamp");
    if (auto s = d->find("data"); s != d->end()) p.State = *s;
    // Read after "data", so "state" wins when both are present.
    if (auto s = d->find("state"); s != d->end()) p.State = *s;
  }
  return p;
}

std::string TrimPresence(std::string name) {
  if (name.size() >= kPresenceSuffix.size() &&
      std::string_view(name).substr(name.size() - kPresenceSuffix.size()) == kPresenceSuffix) {
    name.resize(name.size() - kPresenceSuffix.size());
  }
  return name;
}

}  // namespace

// Reads the time token and region, then turns the entries of "m" into events in their order. For
// {"t":{"t":"15","r":1},"m":[{"c":"a","d":"hi"}]} the result has Timetoken "15", Region 1 and one
// message on channel "a" with subscription "a". One malformed entry fails the whole answer, so a
// caller gets no partial list.
merrors::Result<SubscribeEnvelope> DecodeSubscribe(std::string_view body) {
  auto doc = Parse(body, "subscribe answer");
  if (!doc) return merrors::Fail(doc.error());
  if (!doc->is_object()) return merrors::Failf("subscribe answer is not an object");
  auto t = doc->find("t");
  if (t == doc->end() || !t->is_object()) return merrors::Failf("subscribe answer has no time token");
  SubscribeEnvelope out;
  auto tt = t->find("t");
  std::optional<std::string> token = tt == t->end() ? std::nullopt : Timetoken(*tt);
  if (!token) return merrors::Failf("subscribe answer has no valid time token");
  out.Timetoken = *token;
  if (auto r = t->find("r"); r != t->end()) {
    // The region may be absent, but a present one must be an integer; null is an error too.
    if (!r->is_number_integer()) return merrors::Failf("subscribe answer has an invalid region");
    out.Region = r->get<int64_t>();
  }
  auto m = doc->find("m");
  // No messages is a valid answer: the caller still gets the time token.
  if (m == doc->end() || m->is_null()) return out;
  if (!m->is_array()) return merrors::Failf("subscribe answer's messages are not a list");
  for (const json& msg : *m) {
    if (!msg.is_object()) return merrors::Failf("subscribe answer holds a message that is not an object");
    auto c = msg.find("c");
    if (c == msg.end() || !c->is_string()) return merrors::Failf("subscribe answer holds a message without channel");
    // An entry without "e" counts as type 0 and is delivered.
    const int64_t type = IntOr(msg, "e");
    if (type != 0) continue;  // signals, objects, files: not delivered
    std::string channel = c->get<std::string>();
    std::string subscription = StringOr(msg, "b");
    if (subscription.empty()) subscription = channel;
    std::string timetoken;
    if (auto p = msg.find("p"); p != msg.end() && p->is_object()) {
      if (auto ptt = p->find("t"); ptt != p->end()) timetoken = Timetoken(*ptt).value_or("");
    }
    // Must be worked out before `channel` is moved from. The strict comparison leaves a channel
    // named just like the suffix as an ordinary message, so trimming cannot empty a presence
    // channel's name.
    const bool presence = channel.size() > kPresenceSuffix.size() &&
                          std::string_view(channel).substr(channel.size() - kPresenceSuffix.size()) == kPresenceSuffix;
    if (presence) {
      out.Events.emplace_back(DecodePresence(msg, TrimPresence(std::move(channel)),
                                             TrimPresence(std::move(subscription)), std::move(timetoken)));
      continue;
    }
    MessageEvent e;
    e.Channel = std::move(channel);
    e.Subscription = std::move(subscription);
    if (auto d = msg.find("d"); d != msg.end()) e.Message = *d;
    e.Timetoken = std::move(timetoken);
    e.Publisher = StringOr(msg, "i");
    out.Events.emplace_back(std::move(e));
  }
  return out;
}

merrors::Result<HistoryAnswer> DecodeHistory(std::string_view body) {
  auto doc = Parse(body, "history answer");
  if (!doc) return merrors::Fail(doc.error());
  if (!doc->is_array() || doc->size() != 3 || !(*doc)[0].is_array()) {
    return merrors::Failf("history answer is not [messages, start, end]");
  }
  HistoryAnswer out;
  for (const json& m : (*doc)[0]) out.Messages.push_back(m);
  // Unlike in a subscribe answer, an unusable time token here does not fail the answer; it becomes
  // "0" and the messages are kept.
  out.StartTimetoken = Timetoken((*doc)[1]).value_or("0");
  out.EndTimetoken = Timetoken((*doc)[2]).value_or("0");
  return out;
}

std::string ErrorAnswerMessage(std::string_view body) {
  try {
    json doc = json::parse(body);
    if (!doc.is_object()) return {};
    // Takes the first of the three fields that is a non-empty string. A field of another type is
    // passed over, so with "error": true alone the result is empty.
    std::string message = StringOr(doc, "message");
    if (message.empty()) message = StringOr(doc, "error_message");
    if (message.empty()) message = StringOr(doc, "error");
    return message;
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace spedra::mpubnub
