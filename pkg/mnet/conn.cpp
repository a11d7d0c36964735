/*
 * Formats and splits textual addresses, gives Conn its fallback bodies, and builds two tagged
 * errors. The fallbacks rest on the virtual Read and Write, so a connection type with no faster
 * way inherits working behaviour, except SendFile, which just fails.
 */
#include "pkg/mnet/conn.h"

#include <fmt/format.h>

namespace spedra::mnet {

std::string Addr::String() const { return JoinHostPort(ip, std::to_string(port)); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon can only belong to an IPv6 literal here: "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

merrors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return merrors::Failf("address {}: {}", hostport, why); };
  std::string_view host;
  std::string_view rest;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the rest
    // is ":80".
    host = hostport.substr(1, close - 1);
    rest = hostport.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("missing port in address");
    rest.remove_prefix(1);
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:80", which the next check
    // refuses as unbracketed. "host:" passes with an empty port.
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    rest = hostport.substr(colon + 1);
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(rest));
}

merrors::Status Conn::ReadFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) return merrors::Fail(n.error());
    // Callers tell a clean end between messages from one cut short. An empty buffer succeeds
    // without reading.
    if (*n == 0) return merrors::Fail(got == 0 ? merrors::ErrEOF : merrors::ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

merrors::Status Conn::SendFile(std::string_view, int, int64_t, size_t, std::string_view, bool) {
  return merrors::Failf("sendfile: not supported on this connection");
}

merrors::Result<size_t> Conn::WriteSome(std::string_view) { return size_t{0}; }

merrors::Result<size_t> Conn::ReadOrWake(std::span<char> buf, int) { return Read(buf); }

merrors::Status Conn::WriteParts(std::span<const std::string_view> parts, size_t& sent) {
  sent = 0;
  for (std::string_view part : parts) {
    // A part that fails midway adds nothing to `sent`.
    if (auto st = Write(part); !st) return st;
    sent += part.size();
  }
  return {};
}

merrors::Error ClosedError(std::string_view op) {
  if (op.empty()) return merrors::Error(ErrNetClosed);
  // The tag keeps merrors::Is matching whatever prefix the text carries.
  return merrors::Error::Tagged(fmt::format("{}: {}", op, ErrNetClosed.text), ErrNetClosed);
}

merrors::Error TimeoutError(std::string_view op) {
  return merrors::Error::Tagged(fmt::format("{}: {}", op, merrors::ErrDeadlineExceeded.text),
                                merrors::ErrDeadlineExceeded);
}

}  // namespace spedra::mnet
