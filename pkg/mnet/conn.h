// Conn and Listener: the stream-socket abstractions every server and client
// of the agent is written against (the multi-listener, the protocol router,
// the Protobuf and HTTP services, TLS).
//
// A Conn is a bidirectional byte stream. Read returns at least one byte, or
// 0 at the orderly end of the stream, or an error: one tagged
// ErrDeadlineExceeded ("i/o timeout") when a deadline passed, one tagged
// ErrNetClosed ("use of closed network connection") after Close. Write
// writes everything or fails. Deadlines are absolute steady-clock instants;
// kNoDeadline switches them off.
//
// Thread safety: one reader and one writer may work on a Conn at the same
// time; Close, Shutdown and the deadline setters may be called from any
// thread at any time, and Close wakes a blocked Read or Write. A Listener's
// Accept may be called from several threads; Close from any thread wakes
// every blocked Accept, which then fails with ErrNetClosed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mnet {

// The text of Go's net.ErrClosed, which callers match to recognise the
// normal end of a listener or connection.
inline constexpr merrors::Sentinel ErrNetClosed{"use of closed network connection"};
// Carried by the Accept error of a listener that ended because the one it
// draws its connections from stopped (a multiplexer's sub-listener): as
// normal an end of serving as ErrNetClosed, with a text of its own.
inline constexpr merrors::Sentinel ErrListenerClosed{"listener closed"};

// What ReadOrWake gives when it stopped without bytes (see there).
inline constexpr merrors::Sentinel ErrWoken{"read woken"};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A network address: "tcp" with "ip:port" ("[::1]:8080" for IPv6).
struct Addr {
  std::string network = "tcp";
  std::string ip;  // textual IP, no brackets
  uint16_t port = 0;

  // "ip:port", IPv6 in brackets.
  std::string String() const;
  const std::string& Network() const { return network; }
};

// Joins a host and a port the way Go's net.JoinHostPort does: brackets
// around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" or "[v6]:port". A missing port is an error.
merrors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

class Conn {
 public:
  virtual ~Conn() = default;

  // At least one byte, 0 at the end of the stream, or an error.
  virtual merrors::Result<size_t> Read(std::span<char> buf) = 0;
  // All of `data`, or an error (a short count is never returned).
  virtual merrors::Status Write(std::string_view data) = 0;
  // All of `parts` in order, as one Write of them joined would send them;
  // `sent` then tells how many bytes the connection took before an error
  // (on success, all of them). Where the connection cannot tell, each part
  // goes in a Write of its own and `sent` counts the parts written whole.
  virtual merrors::Status WriteParts(std::span<const std::string_view> parts, size_t& sent);
  // Whether WriteParts gathers the parts into as few writes as the
  // connection takes, rather than one Write each.
  virtual bool GathersParts() const { return false; }
  // Writes what the connection takes now without waiting: the number of
  // bytes of `data` taken from its front (0 when it would have to wait),
  // or an error as Write gives it. A connection that cannot tell takes
  // nothing, so that a caller falls back to Write.
  virtual merrors::Result<size_t> WriteSome(std::string_view data);
  // Half-close (shutdown of the sending side): no more writes; the peer
  // reads the end of the stream.
  virtual merrors::Status Shutdown() = 0;
  // Releases the connection; a second Close fails with ErrNetClosed.
  virtual merrors::Status Close() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // Convenience: a deadline `timeout` from now (0 or less: none).
  void SetReadTimeout(std::chrono::nanoseconds timeout) { SetReadDeadline(After(timeout)); }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) { SetWriteDeadline(After(timeout)); }

  // Reads exactly buf.size() bytes; ErrUnexpectedEOF (or ErrEOF when
  // nothing at all came) if the stream ends first.
  merrors::Status ReadFull(std::span<char> buf);

  // Whether SendFile works on this connection: a plain socket, where the
  // kernel can hand a file's pages to the socket without a copy through
  // user memory (not TLS, which must encrypt them first).
  virtual bool CanSendFile() const { return false; }
  // Writes `head`, then `count` bytes of the open file `fd` from `offset`,
  // then `tail`, all of it or an error, as Write would. `more`: another
  // write follows at once, so the tail need not be pushed on its own. A
  // file shorter than offset + count fails with ErrUnexpectedEOF. Only
  // where CanSendFile says so; elsewhere it fails.
  virtual merrors::Status SendFile(std::string_view head, int fd, int64_t offset, size_t count, std::string_view tail,
                                   bool more);

  // Whether ReadOrWake can stop a wait for bytes (a plain socket).
  virtual bool CanWakeReads() const { return false; }
  // As Read, except that a wait for bytes also ends, failing with ErrWoken,
  // when `wake_fd` (a descriptor the caller owns and drains, an eventfd)
  // becomes readable; with `wake_fd` -1 it does not wait at all and gives
  // ErrWoken when no byte is there. So a reader shared by turns can be
  // asked to let go without losing anything. Only where CanWakeReads says
  // so; elsewhere it is Read.
  virtual merrors::Result<size_t> ReadOrWake(std::span<char> buf, int wake_fd);
  // As ReadOrWake into `first` and then `second`, in one call where the
  // connection can (a plain socket: one recvmsg(2)), so that the end of
  // one read and the start of what follows it come at once; elsewhere it
  // reads into `first` alone.
  virtual merrors::Result<size_t> ReadOrWakeTwo(std::span<char> first, std::span<char> second, int wake_fd);
  // Whether the peer has ended the stream (or it failed), found without
  // waiting and without taking any byte; false where that cannot be told.
  // For a socket nobody is reading at the moment.
  virtual bool PeerEnded() { return false; }

  static Deadline After(std::chrono::nanoseconds timeout) {
    return timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout : kNoDeadline;
  }
};

using ConnPtr = std::shared_ptr<Conn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection, or an error (ErrNetClosed once closed).
  virtual merrors::Result<ConnPtr> Accept() = 0;
  // Closing twice fails with ErrNetClosed the second time.
  virtual merrors::Status Close() = 0;
  // The bound address; none for a listener without one.
  virtual std::optional<mnet::Addr> Addr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// An error tagged ErrNetClosed whose text is "use of closed network
// connection" prefixed by an operation ("accept tcp 127.0.0.1:80").
merrors::Error ClosedError(std::string_view op = {});
// An "i/o timeout" error for an operation, tagged ErrDeadlineExceeded.
merrors::Error TimeoutError(std::string_view op);

}  // namespace spedra::mnet
