// The functions a matcher may call. Each takes two texts and gives a truth
// value or an error; an error makes the whole check fail (which the
// caller counts as a denial).
//
//   keyMatch(key, pattern)    '*' in pattern stands for any run of
//                             characters ("team-*", "*")
//   keyMatch2(key, pattern)   a path pattern: '*' any run of characters,
//                             ":name" one path element ("/ns/:id/*")
//   globMatch(key, pattern)   a shell pattern: '*' any run without '/',
//                             '?' one character but '/', "[a-z]", "[!x]",
//                             '\' quotes the next character; a malformed
//                             pattern is an error
//   ipMatch(ip, pattern)      pattern is an address or a CIDR range
//                             ("10.0.0.0/8", "fd00::/8"); an IPv4-mapped
//                             IPv6 address counts as its IPv4 address; an
//                             address or pattern that does not parse is an
//                             error, so it can never satisfy a rule
//   regexMatch(key, pattern)  POSIX extended regular expression, found
//                             anywhere in key unless anchored; a pattern
//                             that does not compile is an error
//
// Every matcher runs in time proportional to the length of the key times
// the length of the pattern.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::maccess {

// The number of arguments of a builtin, or none for an unknown name.
std::optional<size_t> BuiltinArity(std::string_view name);
// Calls the builtin `name` (one BuiltinArity knows).
merrors::Result<bool> CallBuiltin(std::string_view name, std::string_view a, std::string_view b);

merrors::Result<bool> KeyMatch(std::string_view key, std::string_view pattern);
merrors::Result<bool> KeyMatch2(std::string_view key, std::string_view pattern);
merrors::Result<bool> GlobMatch(std::string_view key, std::string_view pattern);
merrors::Result<bool> IPMatch(std::string_view ip, std::string_view pattern);
merrors::Result<bool> RegexMatch(std::string_view key, std::string_view pattern);

}  // namespace spedra::maccess
