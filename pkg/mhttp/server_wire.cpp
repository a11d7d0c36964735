/*
 * Builds the bytes of a response head from a status and a header set, and answers questions about
 * header values. SerializeHead takes its phrase from ReasonPhrase and puts each field through
 * ValidFieldName and FieldValueForWire before Beast lays out the text; HasToken rests on TrimOWS
 * and EqualFold. The functions keep no state between calls, so they need no order.
 */
#include "pkg/mhttp/server_wire.h"

#include <time.h>

#include <fmt/format.h>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "pkg/mhttp/message.h"

namespace spedra::mhttp::wire {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the NUL that ends its list, so a zero byte has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Header values never carry line breaks onto the wire (as Go's writer
// turns them into blanks), so no value can inject a field or a response.
std::string FieldValueForWire(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& value : h.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      // Without a further comma, npos makes substr take the whole rest. "keep-alive, Close" gives
      // "keep-alive", then " Close", which is trimmed and matches "close".
      size_t comma = rest.find(',');
      std::string_view item = TrimOWS(rest.substr(0, comma));
      if (EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool ValidHostHeader(std::string_view host) {
  for (char ch : host) {
    // As a signed char, a byte from 0x80 up would be negative and count as below the blank. An
    // empty host passes the loop, so a caller that needs one has to check for that itself.
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

std::string HTTPDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char text[64];
  size_t n = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

std::string ReasonPhrase(int status) {
  std::string_view text = StatusText(status);
  if (!text.empty()) return std::string(text);
  return fmt::format("status code {}", status);
}

std::string SerializeHead(int version, int status, const Header& header) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  for (const auto& [name, values] : header) {
    if (!ValidFieldName(name)) continue;
    // insert adds another field where set would replace the earlier one, so a name with two values
    // goes out as two lines.
    for (const std::string& v : values) res.insert(name, FieldValueForWire(v));
  }
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  // Split mode hands out the head apart from the body, which lets the loop stop once the head is
  // done.
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // The serializer moves on only by what is consumed; without this, next would offer the same
      // buffers again and the loop would not end.
      sr.consume(n);
    });
    if (ec) break;
  }
  return out;
}

}  // namespace spedra::mhttp::wire
