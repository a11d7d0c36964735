// HTTP header sets with Go's canonical names.
//
// A Header maps canonical names ("Content-Type", "X-Request-Id") to their
// values in order. Every operation canonicalises the name it is given with
// CanonicalHeaderKey, so lookups are exact and iteration runs in ascending
// name order. A Header is a plain value: copy it freely; one instance must
// not be changed while another thread uses it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace spedra::mhttp {

// An HTTP token character (RFC 7230): a visible ASCII byte that is no
// separator. Header names and request methods are made of these.
bool IsTokenByte(unsigned char c);

// Go's textproto.CanonicalMIMEHeaderKey: the first letter and each letter
// after a hyphen upper case, the others lower case ("x-request-id" ->
// "X-Request-Id"). A name holding a byte that is not a token character
// (a blank, for instance) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::vector<std::string>>> init);

  // Appends a value.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value with this one.
  void Set(std::string_view name, std::string_view value);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  // All values; empty when there are none.
  const std::vector<std::string>& Values(std::string_view name) const;
  // True when the name has an entry (possibly with no values).
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Replaces the values of `name` by `values` (an empty list keeps an
  // empty entry, as Go's map assignment does).
  void SetValues(std::string_view name, std::vector<std::string> values);

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

  bool operator==(const Header& other) const = default;

 private:
  Map map_;
};

}  // namespace spedra::mhttp
