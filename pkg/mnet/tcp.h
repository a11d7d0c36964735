// TCP connections and listeners over blocking-mode socket descriptors.
//
// TCPConn never blocks inside read or write system calls: each operation
// tries the call without waiting and otherwise waits in poll() for the
// descriptor or the deadline, so deadlines hold and Close (which shuts the
// socket down) wakes a blocked operation at once. A deadline moved earlier
// by another thread takes effect within half a second.
//
// TCPListener waits in poll() on its socket and an event descriptor that
// Close signals, so Close wakes every blocked Accept.
//
// Thread safety: as Conn and Listener (pkg/mnet/conn.h).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"

namespace spedra::mnet {

// Keeps a descriptor open while operations use it, and closes it once the
// owner asked for the close and the last operation has left.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard();
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

  // False once closed; otherwise the caller must call Leave() later.
  bool Enter();
  void Leave();
  // Marks the guard closed, runs `wake` (under the lock) and closes the
  // descriptor when no operation is inside. False when already closed.
  template <typename Wake>
  bool Close(Wake wake) {
    msync::MutexLock lock(&mu_);
    if (closed_) return false;
    closed_ = true;
    wake(fd_);
    MaybeCloseLocked();
    return true;
  }
  bool closed() const {
    msync::MutexLock lock(&mu_);
    return closed_;
  }
  int fd() const { return fd_; }

 private:
  void MaybeCloseLocked() SPEDRA_REQUIRES(mu_);

  mutable msync::Mutex mu_;
  int users_ SPEDRA_GUARDED_BY(mu_) = 0;
  bool closed_ SPEDRA_GUARDED_BY(mu_) = false;
  bool fd_closed_ SPEDRA_GUARDED_BY(mu_) = false;
  const int fd_;
};

class TCPConn : public Conn {
 public:
  // Takes ownership of a connected stream socket.
  explicit TCPConn(int fd);
  ~TCPConn() override;

  merrors::Result<size_t> Read(std::span<char> buf) override;
  merrors::Status Write(std::string_view data) override;
  // One sendmsg(2) for as many parts as the socket takes at once.
  merrors::Status WriteParts(std::span<const std::string_view> parts, size_t& sent) override;
  bool GathersParts() const override { return true; }
  // One send(2) that does not wait.
  merrors::Result<size_t> WriteSome(std::string_view data) override;
  bool CanSendFile() const override { return true; }
  merrors::Status SendFile(std::string_view head, int fd, int64_t offset, size_t count, std::string_view tail,
                           bool more) override;
  bool CanWakeReads() const override { return true; }
  merrors::Result<size_t> ReadOrWake(std::span<char> buf, int wake_fd) override;
  merrors::Result<size_t> ReadOrWakeTwo(std::span<char> first, std::span<char> second, int wake_fd) override;
  bool PeerEnded() override;
  merrors::Status Shutdown() override;
  merrors::Status Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(Deadline d) override { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) override { write_deadline_.store(d.time_since_epoch().count()); }

  // TCP keep-alive probes every `period` (0 or less: off).
  merrors::Status SetKeepAlive(std::chrono::nanoseconds period);
  merrors::Status SetNoDelay(bool on);
  // The descriptor, for socket options; never read or write it directly.
  int fd() const { return guard_.fd(); }

 private:
  std::string OpText(std::string_view op) const;
  // Read and ReadOrWake: without `wake_fd` waits for bytes until the read
  // deadline; with one, as ReadOrWake says.
  merrors::Result<size_t> ReadSome(std::span<char> buf, std::optional<int> wake_fd, std::span<char> second = {});
  // After a call on the socket failed with `err`: nullopt when it is to be
  // made again (interrupted, or the socket became ready for `events`
  // before the deadline), else the error to give for `op`.
  std::optional<merrors::Error> AfterFailure(std::string_view op, short events, int err);
  // send(2) of all of `data` with `flags` added, waiting out a full socket
  // buffer until the write deadline. Called with the guard entered.
  merrors::Status SendAll(std::string_view data, int flags);
  merrors::Error OpError(std::string_view op, int err) const;

  FdGuard guard_;
  Addr local_;
  Addr remote_;
  std::atomic<Deadline::rep> read_deadline_;
  std::atomic<Deadline::rep> write_deadline_;
  // sendfile(2) has no per-call flag: the socket is made non-blocking once
  // (every other read and write already asks for that per call).
  std::atomic<bool> nonblocking_{false};
};

class TCPListener : public Listener {
 public:
  // Takes ownership of a listening socket (made non-blocking here).
  explicit TCPListener(int fd);
  ~TCPListener() override;

  merrors::Result<ConnPtr> Accept() override;
  merrors::Status Close() override;
  std::optional<mnet::Addr> Addr() const override { return addr_; }

 private:
  FdGuard guard_;
  int wake_fd_;  // eventfd written by Close
  mnet::Addr addr_;
};

// Listens on "host:port" ("" or ":port" for every address, port 0 for a
// free one). The backlog is the system's maximum.
merrors::Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view address);

struct DialOptions {
  std::chrono::nanoseconds timeout{0};     // 0: no limit
  std::chrono::nanoseconds keep_alive{0};  // 0: system default (off)
};
// Connects to "host:port", trying each resolved address in turn within
// the one time-out. Errors read as Go's ("dial tcp 127.0.0.1:1: connect:
// connection refused", "dial tcp 10.0.0.1:80: i/o timeout").
merrors::Result<std::shared_ptr<TCPConn>> DialTCP(std::string_view address, DialOptions options = {});

// True for accept failures after which accepting may go on: EINTR,
// ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM (and EAGAIN, EPROTO).
bool IsTransientAcceptError(const merrors::Error& err);

}  // namespace spedra::mnet
