// Matchers of the connection multiplexer (mux.h): each judges the first
// bytes of a connection. Decide picks, among matchers in order, the one
// that takes a connection, or says that more bytes are needed.
//
// Pure and immutable: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spedra::protocolrouter {

class Matcher {
 public:
  enum class Verdict { kYes, kNo, kMore };
  virtual ~Matcher() = default;
  // Judges the first bytes; `final` when no more will come.
  virtual Verdict Match(std::string_view head, bool final) const = 0;
  // The most bytes it looks at.
  virtual size_t Need() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// Takes a connection that begins with one of `prefixes`, byte for byte.
MatcherPtr PrefixMatcher(std::vector<std::string> prefixes);
// Takes any connection without reading from it.
MatcherPtr AnyMatcher();

// The index of the matcher that takes a connection beginning with `head`;
// -1 with *more set when more bytes are needed to decide, -1 with *more
// clear when none takes it.
int Decide(const std::vector<MatcherPtr>& matchers, std::string_view head, bool final, bool* more);

}  // namespace spedra::protocolrouter
