/*
 * Compares the first bytes of a connection with lists of prefixes and turns the answers of several
 * matchers into one choice. The matchers keep no state between calls, so the caller passes the
 * whole head again each time it has grown, and sets final to force an answer.
 */
#include "internal/protocolrouter/matchers.h"

#include <algorithm>

namespace spedra::protocolrouter {
namespace {

class Prefixes : public Matcher {
 public:
  explicit Prefixes(std::vector<std::string> p) : prefixes_(std::move(p)) {
    for (const auto& s : prefixes_) need_ = std::max(need_, s.size());
  }
  Verdict Match(std::string_view head, bool final) const override {
    // Remembers that a prefix is still open instead of returning at once, since a later prefix in
    // the list may already match in full.
    bool more = false;
    for (const auto& p : prefixes_) {
      if (head.size() >= p.size()) {
        if (head.substr(0, p.size()) == p) return Verdict::kYes;
      } else if (std::string_view(p).substr(0, head.size()) == head) {
        more = true;
      }
    }
    // With GET in the list, the head "GE" gives kMore, but kNo once final is set.
    return more && !final ? Verdict::kMore : Verdict::kNo;
  }
  size_t Need() const override { return need_; }

 private:
  std::vector<std::string> prefixes_;
  size_t need_ = 0;
};

class Any : public Matcher {
 public:
  Verdict Match(std::string_view, bool) const override { return Verdict::kYes; }
  size_t Need() const override { return 0; }
};

}  // namespace

MatcherPtr PrefixMatcher(std::vector<std::string> prefixes) { return std::make_shared<Prefixes>(std::move(prefixes)); }
MatcherPtr AnyMatcher() { return std::make_shared<Any>(); }

int Decide(const std::vector<MatcherPtr>& matchers, std::string_view head, bool final, bool* more) {
  *more = false;
  for (size_t i = 0; i < matchers.size(); ++i) {
    switch (matchers[i]->Match(head, final)) {
      case Matcher::Verdict::kYes:
        return static_cast<int>(i);
      case Matcher::Verdict::kMore:
        *more = true;
        return -1;
      case Matcher::Verdict::kNo:
        break;
    }
  }
  return -1;
}

}  // namespace spedra::protocolrouter
