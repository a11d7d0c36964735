// Lexical path handling for "/"-separated paths (Go's path/filepath on
// Unix). Clean collapses repeated "/", drops "." elements, resolves ".."
// against preceding elements (".." at the root stays at the root), and
// drops a trailing "/"; the empty path becomes ".". No file system access.
//
// JoinPath(base, path): the cleaned path when it is absolute, else base and
// the cleaned path joined and cleaned (an empty base gives the cleaned path
// alone). A relative path may still climb out of base with "..": callers
// that take paths from outside must check the result themselves.
//
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace spedra::mfilepath {

std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string Join(std::initializer_list<std::string_view> elements);
std::string JoinPath(std::string_view base, std::string_view path);
bool IsAbs(std::string_view path);
// The last element ("." for empty, "/" for only slashes).
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);

}  // namespace spedra::mfilepath
