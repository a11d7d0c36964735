/*
 * Sends gauges over a connected UDP socket. Dial is the way to get a client, which owns the
 * descriptor until Close or the destructor. After Close fd_ is -1 and Gauge returns ErrClosed.
 */
#include "cmd/orvane-spedra/statsd.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace spedra::orvane_spedra {

merrors::Result<std::unique_ptr<StatsdClient>> StatsdClient::Dial(std::string_view address) {
  // The last colon splits the port off, so "[::1]:8125" gives "[::1]" and "8125"; the brackets are
  // then removed because getaddrinfo expects a bare address.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return merrors::Failf("statsd address {}: missing port", address);
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port(address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return merrors::Failf("dial udp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // On a UDP socket connect sends nothing; it fixes the peer, so send needs no address. The
    // first address that works wins.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return std::unique_ptr<StatsdClient>(new StatsdClient(fd));
    }
    // Saved before close, which may overwrite errno.
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return merrors::Fail(merrors::Error::Errno(err).Wrap(fmt::format("dial udp {}", address)));
}

StatsdClient::~StatsdClient() { (void)Close(); }

merrors::Status StatsdClient::Gauge(std::string_view name, int64_t value) {
  if (fd_ < 0) return merrors::Fail(merrors::ErrClosed);
  const std::string line = fmt::format("{}:{}|g", name, value);
  if (::send(fd_, line.data(), line.size(), 0) < 0) {
    return merrors::Fail(merrors::Error::Errno(errno).Wrap("statsd send"));
  }
  return {};
}

merrors::Status StatsdClient::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared first, so a second Close cannot close a descriptor number that has been reused.
  fd_ = -1;
  if (::close(fd) != 0) return merrors::Fail(merrors::Error::Errno(errno).Wrap("statsd close"));
  return {};
}

}  // namespace spedra::orvane_spedra
