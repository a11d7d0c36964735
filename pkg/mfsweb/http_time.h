// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT") for Last-Modified and the
// conditional request headers. Parse also takes the two older forms that
// HTTP/1.1 still allows (RFC 850 and asctime). Pure functions; safe from
// any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace spedra::mfsweb {

std::string FormatHTTPTime(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text);

}  // namespace spedra::mfsweb
