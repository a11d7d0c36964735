/*
 * Implements TCP connections, listening and dialling over Linux sockets. Reads, writes and accepts
 * enter the FdGuard before they touch the descriptor, so a Close from another thread can wake them
 * while the descriptor number stays reserved until the last of them has left. The system call is
 * tried first, and a thread waits in poll only when the kernel has nothing to give or no room to
 * take. Connection waits are cut into slices so that a moved deadline is noticed. ListenTCP and
 * DialTCP resolve an address and wrap the first socket that works.
 */
#include "pkg/mnet/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace spedra::mnet {
namespace {

using std::chrono::steady_clock;

// Longest single wait, so that a deadline moved by another thread is seen.
constexpr auto kPollSlice = std::chrono::milliseconds(500);

Addr FromSockaddr(const sockaddr_storage& ss) {
  Addr a;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    a.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    a.port = ntohs(in6->sin6_port);
  }
  a.ip = buf;
  return a;
}

Addr SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // A failed lookup, for instance of a peer that has already gone, yields a default Addr instead
  // of an error.
  if (rc != 0) return Addr{};
  return FromSockaddr(ss);
}

// Waits for `events` on fd until the deadline. 1: ready, 0: deadline
// passed, -1: error (errno set). Re-reads the deadline every slice.
int WaitFd(int fd, short events, const std::atomic<Deadline::rep>& deadline_rep) {
  for (;;) {
    Deadline deadline{Deadline::duration(deadline_rep.load())};
    auto now = steady_clock::now();
    // A deadline already passed ends the wait without a poll, even if the descriptor is ready.
    if (deadline <= now) return 0;
    auto wait = std::min<steady_clock::duration>(deadline - now, kPollSlice);
    // Rounded up: 0.4 ms cut down to 0 would make poll return at once and the loop spin until the
    // deadline.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Error and hang-up events count as ready too; the caller's next system call then finds out
    // which it was.
    if (rc > 0) return 1;
  }
}

// As WaitFd for reading, also ending when `wake_fd` is readable: 2.
int WaitFdOrWake(int fd, int wake_fd, const std::atomic<Deadline::rep>& deadline_rep) {
  for (;;) {
    Deadline deadline{Deadline::duration(deadline_rep.load())};
    auto now = steady_clock::now();
    if (deadline <= now) return 0;
    auto wait = std::min<steady_clock::duration>(deadline - now, kPollSlice);
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = poll(p, 2, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Checked before the socket, so a wake wins when both are ready, and unread data stays queued
    // for a later read. Nothing here reads wake_fd, so it goes on ending waits until its owner
    // clears it.
    if (p[1].revents != 0) return 2;
    if (rc > 0) return 1;
  }
}

}  // namespace

FdGuard::~FdGuard() {
  if (!fd_closed_ && fd_ >= 0) ::close(fd_);
}

// Refuses entry once closed_ is set, so the number of users can only fall from then on. Each true
// result needs exactly one Leave.
bool FdGuard::Enter() {
  msync::MutexLock lock(&mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void FdGuard::Leave() {
  msync::MutexLock lock(&mu_);
  --users_;
  MaybeCloseLocked();
}

// Call with mu_ held. The descriptor is released only when no thread is inside, because the kernel
// may give a freed number to a new socket at once, and a late recv or send would then reach the
// wrong connection. fd_closed_ keeps the release from happening twice.
void FdGuard::MaybeCloseLocked() {
  if (closed_ && users_ == 0 && !fd_closed_) {
    fd_closed_ = true;
    ::close(fd_);
  }
}

namespace {
// Enter/Leave as a scope.
class Use {
 public:
  explicit Use(FdGuard& g) : g_(g), ok_(g.Enter()) {}
  ~Use() {
    // Leaving after a refused Enter would lower users_ for someone else's entry and could close
    // the descriptor under a thread still using it.
    if (ok_) g_.Leave();
  }
  explicit operator bool() const { return ok_; }

 private:
  FdGuard& g_;
  bool ok_;
};
}  // namespace

// Both addresses are read once, here, so error texts can still name them after the descriptor is
// gone.
TCPConn::TCPConn(int fd)
    : guard_(fd),
      local_(SockName(fd, false)),
      remote_(SockName(fd, true)),
      read_deadline_(kNoDeadline.time_since_epoch().count()),
      write_deadline_(kNoDeadline.time_since_epoch().count()) {}

TCPConn::~TCPConn() {
  // No thread may be inside an operation during destruction, so there is nobody to wake and the
  // callback does nothing, unlike the one in Close.
  guard_.Close([](int) {});
}

std::string TCPConn::OpText(std::string_view op) const {
  return fmt::format("{} tcp {}->{}", op, local_.String(), remote_.String());
}

merrors::Error TCPConn::OpError(std::string_view op, int err) const { return merrors::Error::Os(OpText(op), "", err); }

merrors::Result<size_t> TCPConn::Read(std::span<char> buf) { return ReadSome(buf, std::nullopt); }

merrors::Result<size_t> TCPConn::ReadOrWake(std::span<char> buf, int wake_fd) { return ReadSome(buf, wake_fd); }

// Because recv comes before any wait, queued data is returned even when the deadline has passed or
// wake_fd is already set. A result of 0 means the end of the stream, except for an empty buffer,
// which gives 0 as well.
merrors::Result<size_t> TCPConn::ReadSome(std::span<char> buf, std::optional<int> wake_fd) {
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(OpText("read")));
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (guard_.closed()) return merrors::Fail(ClosedError(OpText("read")));
    ssize_t n = ::recv(guard_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // Our own Close shuts the socket down, which also makes recv return 0; the guard tells that
      // apart from the peer ending the stream.
      if (n == 0 && guard_.closed()) return merrors::Fail(ClosedError(OpText("read")));
      return static_cast<size_t>(n);
    }
    // Without a wake descriptor AfterFailure handles every failure and does the waiting. With one,
    // only the would-block case goes on to the wait below.
    if (!wake_fd || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (auto err = AfterFailure("read", POLLIN, errno)) return merrors::Fail(std::move(*err));
      continue;
    }
    // A negative wake_fd means do not wait at all: queued data is returned, otherwise ErrWoken
    // comes back immediately.
    if (*wake_fd < 0) return merrors::Fail(merrors::Error(ErrWoken));
    const int w = WaitFdOrWake(guard_.fd(), *wake_fd, read_deadline_);
    if (w == 0) return merrors::Fail(TimeoutError(OpText("read")));
    if (w == 2) return merrors::Fail(merrors::Error(ErrWoken));
    if (w < 0) return merrors::Fail(OpError("read", errno));
  }
}

// Peeks at one byte without consuming it. 0 bytes means the peer has ended, would-block means open
// but idle, and other errors count as ended. Unread data hides an end of stream queued behind it,
// so false does not promise that more will come.
bool TCPConn::PeerEnded() {
  Use use(guard_);
  if (!use || guard_.closed()) return true;
  char c = 0;
  for (;;) {
    const ssize_t n = ::recv(guard_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n == 0;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Decides what follows a failed call: nullopt means try again, because it was interrupted or the
// socket has become ready; an error means give up. The events value also selects the deadline,
// POLLIN the read one and anything else the write one.
std::optional<merrors::Error> TCPConn::AfterFailure(std::string_view op, short events, int err) {
  if (err == EINTR) return std::nullopt;
  if (err != EAGAIN && err != EWOULDBLOCK) {
    // After a Close by another thread the call fails with something like EPIPE; the caller gets
    // the closed error instead.
    if (guard_.closed()) return ClosedError(OpText(op));
    return OpError(op, err);
  }
  int w = WaitFd(guard_.fd(), events, events == POLLIN ? read_deadline_ : write_deadline_);
  if (w == 0) return TimeoutError(OpText(op));
  if (w < 0) return OpError(op, errno);
  return std::nullopt;
}

merrors::Status TCPConn::Write(std::string_view data) {
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(OpText("write")));
  return SendAll(data, 0);
}

// Makes one attempt and never waits for room. A full send buffer gives 0, not an error, and a
// short count is normal, so the caller must offer the rest again.
merrors::Result<size_t> TCPConn::WriteSome(std::string_view data) {
  Use use(guard_);
  if (!use || guard_.closed()) return merrors::Fail(ClosedError(OpText("write")));
  for (;;) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; the default SIGPIPE would end
    // the process.
    const ssize_t n = ::send(guard_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (guard_.closed()) return merrors::Fail(ClosedError(OpText("write")));
    return merrors::Fail(OpError("write", errno));
  }
}

// Sends the parts in order as one run of bytes. `sent` is kept up to date after each call, so on
// failure it tells how much the kernel had accepted.
merrors::Status TCPConn::WriteParts(std::span<const std::string_view> parts, size_t& sent) {
  sent = 0;
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(OpText("write")));
  // The kernel takes at most IOV_MAX parts per call.
  constexpr size_t kMaxIov = 64;
  size_t first = 0;   // the first part not wholly sent
  size_t offset = 0;  // bytes of it already sent
  while (first < parts.size()) {
    if (guard_.closed()) return merrors::Fail(ClosedError(OpText("write")));
    std::array<iovec, kMaxIov> iov{};
    size_t n_iov = 0;
    for (size_t i = first; i < parts.size() && n_iov < kMaxIov; ++i) {
      const size_t skip = i == first ? offset : 0;
      // Skips empty parts. The offset stays below the size of a part that has bytes, so nothing
      // unsent is dropped here.
      if (parts[i].size() == skip) continue;
      iov[n_iov].iov_base = const_cast<char*>(parts[i].data() + skip);
      iov[n_iov].iov_len = parts[i].size() - skip;
      ++n_iov;
    }
    // Only empty parts were left.
    if (n_iov == 0) break;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n_iov;
    const ssize_t n = ::sendmsg(guard_.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (auto err = AfterFailure("write", POLLOUT, errno)) return merrors::Fail(std::move(*err));
      continue;
    }
    sent += static_cast<size_t>(n);
    // Steps past what went, part by part.
    for (size_t left = static_cast<size_t>(n); first < parts.size();) {
      // With parts of 3, 0 and 5 bytes and n = 4, the first part uses up 3, the empty one is
      // passed with rest 0, and the third ends with offset 1.
      const size_t rest = parts[first].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++first;
      offset = 0;
    }
  }
  return {};
}

merrors::Status TCPConn::SendFile(std::string_view head, int fd, int64_t offset, size_t count, std::string_view tail,
                                  bool more) {
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(OpText("write")));
  // sendfile has no per-call flag like MSG_DONTWAIT, so the socket itself must be non-blocking;
  // otherwise a full send buffer would hold the thread in the kernel past its write deadline.
  // Threads racing here merely repeat the same setting.
  if (!nonblocking_.load(std::memory_order_relaxed)) {
    const int flags = fcntl(guard_.fd(), F_GETFL);
    if (flags < 0 || fcntl(guard_.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return merrors::Fail(OpError("write", errno));
    }
    nonblocking_.store(true, std::memory_order_relaxed);
  }
  // The head rides with the file's first pages, the tail with what follows.
  if (auto st = SendAll(head, MSG_MORE); !st) return st;
  off_t at = static_cast<off_t>(offset);
  while (count > 0) {
    if (guard_.closed()) return merrors::Fail(ClosedError(OpText("write")));
    // The kernel advances `at` and leaves the file position of fd alone, so a retry continues
    // where the last call stopped.
    ssize_t n = ::sendfile(guard_.fd(), fd, &at, count);
    if (n > 0) {
      count -= static_cast<size_t>(n);
      continue;
    }
    // The file ended with bytes still owed, for instance because it was truncated meanwhile.
    // Without this exit the loop would never finish.
    if (n == 0) return merrors::Fail(merrors::ErrUnexpectedEOF);
    if (auto err = AfterFailure("write", POLLOUT, errno)) return merrors::Fail(std::move(*err));
  }
  return SendAll(tail, more ? MSG_MORE : 0);
}

// The caller must already have entered the guard. Partial sends are normal: if 4 of 10 bytes go
// out, the next round offers the other 6. The write deadline matters only once the send buffer is
// full.
merrors::Status TCPConn::SendAll(std::string_view data, int flags) {
  while (!data.empty()) {
    if (guard_.closed()) return merrors::Fail(ClosedError(OpText("write")));
    ssize_t n = ::send(guard_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (auto err = AfterFailure("write", POLLOUT, errno)) return merrors::Fail(std::move(*err));
  }
  return {};
}

// Ends the sending side only; the peer sees the end of the stream while reading here can go on.
merrors::Status TCPConn::Shutdown() {
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(OpText("shutdown")));
  if (::shutdown(guard_.fd(), SHUT_WR) != 0) return merrors::Fail(OpError("shutdown", errno));
  return {};
}

merrors::Status TCPConn::Close() {
  // The shutdown wakes threads polling this socket. They find the guard closed, return the closed
  // error, and the last one to leave releases the descriptor.
  if (!guard_.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); })) {
    return merrors::Fail(ClosedError(OpText("close")));
  }
  return {};
}

merrors::Status TCPConn::SetKeepAlive(std::chrono::nanoseconds period) {
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(OpText("setsockopt")));
  // A period of zero or less switches keep-alive off.
  int on = period.count() > 0 ? 1 : 0;
  if (setsockopt(guard_.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return merrors::Fail(OpError("setsockopt", errno));
  }
  if (on) {
    // The kernel takes whole seconds and rejects 0, so 500 ms is raised to 1 and 1900 ms is cut to
    // 1.
    int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
    setsockopt(guard_.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(guard_.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return {};
}

// Switching it on disables Nagle's algorithm, so small writes do not wait for earlier data to be
// acknowledged.
merrors::Status TCPConn::SetNoDelay(bool on) {
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(OpText("setsockopt")));
  int v = on ? 1 : 0;
  if (setsockopt(guard_.fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return merrors::Fail(OpError("setsockopt", errno));
  }
  return {};
}

TCPListener::TCPListener(int fd)
    : guard_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), addr_(SockName(fd, false)) {
  int flags = fcntl(fd, F_GETFL);
  // Several threads may be woken for one connection. In blocking mode the losers would hang in
  // accept4, where the eventfd cannot reach them.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

TCPListener::~TCPListener() {
  (void)Close();  // a second close fails harmlessly
  // Must come after Close, which writes to this descriptor.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

merrors::Result<ConnPtr> TCPListener::Accept() {
  const std::string op = "accept tcp " + addr_.String();
  Use use(guard_);
  if (!use) return merrors::Fail(ClosedError(op));
  for (;;) {
    if (guard_.closed()) return merrors::Fail(ClosedError(op));
    // On Linux the new socket does not inherit O_NONBLOCK, which is why connection calls pass
    // MSG_DONTWAIT themselves.
    int cfd = ::accept4(guard_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd >= 0) {
      auto conn = std::make_shared<TCPConn>(cfd);
      // Best effort, as for every accepted socket: a socket that refuses
      // these options still carries the connection.
      (void)conn->SetNoDelay(true);
      (void)conn->SetKeepAlive(std::chrono::seconds(15));
      return ConnPtr(std::move(conn));
    }
    int err = errno;
    // Other errors go to the caller, EINTR included; IsTransientAcceptError tells which deserve a
    // retry.
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (guard_.closed()) return merrors::Fail(ClosedError(op));
      return merrors::Fail(merrors::Error::Os(op, "", err));
    }
    pollfd p[2] = {{guard_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // With an eventfd the wait is unlimited, since Close ends it. If none could be created,
    // closed() is checked again every 500 ms.
    int rc = poll(p, wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? -1 : 500);
    if (rc < 0 && errno != EINTR) return merrors::Fail(merrors::Error::Os(op, "", errno));
  }
}

merrors::Status TCPListener::Close() {
  int wake = wake_fd_;
  if (!guard_.Close([wake](int) {
        // Accept never reads the eventfd, so this one write keeps it readable and wakes every
        // waiting thread, not just one.
        uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
      })) {
    return merrors::Fail(ClosedError("close tcp " + addr_.String()));
  }
  return {};
}

merrors::Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return merrors::Fail(hp.error().Wrap("listen tcp"));
  auto [host, port] = *hp;
  addrinfo hints{};
  // No host means all interfaces: the IPv6 wildcard is asked for first, with IPv4 as the fallback
  // if that lookup fails. An empty port becomes 0, for which the kernel picks a free one.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return merrors::Failf("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc));
  }
  int last_err = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      // One socket then accepts IPv4 peers as well.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // Saved before close, which may overwrite errno.
      last_err = errno;
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    return std::make_shared<TCPListener>(fd);
  }
  freeaddrinfo(res);
  return merrors::Fail(merrors::Error::Os(fmt::format("listen tcp {}: bind", address), "", last_err));
}

merrors::Result<std::shared_ptr<TCPConn>> DialTCP(std::string_view address, DialOptions options) {
  // Set before the lookup, so time spent resolving counts against the time-out, although
  // getaddrinfo itself cannot be interrupted by it.
  const auto deadline = Conn::After(options.timeout);
  auto hp = SplitHostPort(address);
  if (!hp) return merrors::Fail(hp.error().Wrap("dial tcp"));
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return merrors::Failf("dial tcp: lookup {}: no such host", host);
    return merrors::Failf("dial tcp: lookup {}: {}", host, gai_strerror(rc));
  }
  // Holds the failure of the latest address tried; earlier ones are overwritten.
  merrors::Error last("dial tcp " + std::string(address) + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    const std::string target = "dial tcp " + FromSockaddr(ss).String();
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = merrors::Error::Os(target + ": socket", "", errno);
      continue;
    }
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      std::atomic<Deadline::rep> d(deadline.time_since_epoch().count());
      int w = WaitFd(fd, POLLOUT, d);
      if (w == 0) {
        ::close(fd);
        last = TimeoutError(target);
        break;  // the one time-out covers every address
      }
      // Writable only means that the attempt is over. SO_ERROR holds its outcome, 0 or for example
      // ECONNREFUSED, and replaces the EINPROGRESS in err.
      socklen_t len = sizeof err;
      if (w < 0) {
        err = errno;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
    if (err != 0) {
      ::close(fd);
      last = merrors::Error::Os(target + ": connect", "", err);
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    // Back to blocking mode, as accepted sockets are; only the connect needed the flag.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    freeaddrinfo(res);
    auto conn = std::make_shared<TCPConn>(fd);
    // Best effort, as for accepted sockets.
    (void)conn->SetNoDelay(true);
    if (options.keep_alive.count() > 0) (void)conn->SetKeepAlive(options.keep_alive);
    return conn;
  }
  freeaddrinfo(res);
  return merrors::Fail(last);
}

// Goes by errno alone, so an error without one of these numbers is final. With EMFILE or ENFILE an
// immediate retry would probably fail the same way, hence the pause in MultiListener's accept
// loop.
bool IsTransientAcceptError(const merrors::Error& err) {
  switch (err.ErrnoValue()) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace spedra::mnet
