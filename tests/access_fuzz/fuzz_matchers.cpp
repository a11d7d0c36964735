// The router's matchers on arbitrary first bytes: the decision is the one
// a plain reading of the prefix lists gives, and a final decision never
// asks for more bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocolrouter/matchers.h"

using namespace spedra::protocolrouter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The lowest bit of the first byte chooses `final` and the other bytes are the head, so an empty
  // input has nothing to decide.
  const bool final = (data[0] & 1) != 0;
  std::string_view head(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::vector<std::string> methods = {"OPTIONS", "GET",    "HEAD",  "POST",
                                                   "PUT",     "DELETE", "TRACE", "CONNECT"};
  static const std::vector<MatcherPtr> outer = {PrefixMatcher({"ORVANE_CACHE"}), PrefixMatcher(methods), AnyMatcher()};
  static const std::vector<MatcherPtr> inner = {PrefixMatcher({"ORVANE_CACHE"}), AnyMatcher()};
  bool more = false;
  const int got = Decide(outer, head, final, &more);
  auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
  // True while the head is a proper prefix of p; an empty head is one for every non-empty p.
  auto could = [&](std::string_view p) { return head.size() < p.size() && p.substr(0, head.size()) == head; };
  // The index of AnyMatcher in `outer`, which takes what the two prefix matchers leave.
  int want = 2;
  bool want_more = false;
  if (starts("ORVANE_CACHE")) {
    want = 0;
  } else if (could("ORVANE_CACHE") && !final) {
    // An earlier matcher that may still match holds the decision back: "O" waits for more bytes,
    // but with `final` set it falls through to 2.
    want = -1;
    want_more = true;
  } else {
    bool method = false, partial = false;
    for (const auto& m : methods) {
      method = method || starts(m);
      partial = partial || could(m);
    }
    if (method) {
      want = 1;
    } else if (partial && !final) {
      want = -1;
      want_more = true;
    }
  }
  if (got != want || more != want_more) std::abort();
  if (final && more) std::abort();
  const int in = Decide(inner, head, final, &more);
  // In this shorter list AnyMatcher has index 1.
  if (in != (starts("ORVANE_CACHE") ? 0 : (could("ORVANE_CACHE") && !final ? -1 : 1))) std::abort();
  return 0;
}
