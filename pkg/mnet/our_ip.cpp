/*
 * Learns the local address by connecting to the URL's host and asking the socket which address the
 * kernel gave it. The first function supplies DialTCP as the dialer, and the second parses the
 * URL, picks the port and trims the answer.
 */
#include "pkg/mnet/our_ip.h"

#include "pkg/mnet/tcp.h"
#include "pkg/mtext/quote.h"
#include "pkg/murl/url.h"

namespace spedra::mnet {

merrors::Result<std::string> OurIPToReachURL(std::string_view url, mtime::Duration timeout) {
  return OurIPToReachURLWith(url, timeout, [](const std::string& address, mtime::Duration t) {
    DialOptions opts;
    opts.timeout = t.Chrono();
    return DialTCP(address, opts).map([](std::shared_ptr<TCPConn> c) { return ConnPtr(std::move(c)); });
  });
}

merrors::Result<std::string> OurIPToReachURLWith(std::string_view url, mtime::Duration timeout, const DialFunc& dial) {
  // An empty URL gives loopback at once, with no parsing and no dialling.
  if (url.empty()) return std::string("127.0.0.1");
  auto u = murl::ParseURL(url);
  if (!u) return merrors::Failf("url.Parse {} error: {}", mtext::Quote(url), u.error().Message());
  std::string port = u->Port();
  // Only https gets 443; any other scheme without a port gets 80.
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  auto conn = dial(JoinHostPort(u->Hostname(), port), timeout);
  if (!conn) {
    return merrors::Failf("net.DialTimeout {} error: {}", mtext::Quote(u->host + ":" + port), conn.error().Message());
  }
  std::string local = (*conn)->LocalAddr().String();
  (void)(*conn)->Close();  // only the local address was wanted
  // The last colon is the one before the port, even in IPv6: "[::1]:5000" becomes "[::1]", then
  // "::1".
  size_t colon = local.rfind(':');
  if (colon == std::string::npos) {
    return merrors::Failf("conn.LocalAddr().String() is weird: {}", mtext::Quote(local));
  }
  std::string ip = local.substr(0, colon);
  // An IPv6 address comes back bracketed from String(); hand out the bare
  // address.
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

}  // namespace spedra::mnet
