// The static file server the serving path is judged against: nginx on a
// free loopback port with a configuration of its own in a temporary
// directory, and a small HTTP/1.1 keep-alive load loop that keeps a fixed
// number of GETs in flight on each connection (pipelined), so that nginx
// sees the same connection count and requests in flight as the pxmv2
// phases. Also the CPU and context-switch counters of a process tree.
//
// Thread safety: a NginxPeer is used from one thread; HttpGetLoad runs its
// own threads and returns when they have ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pxmv2bench {

// The nginx program, or empty when it is not installed.
std::string FindNginx();

class NginxPeer {
 public:
  // Serves `root` on 127.0.0.1; `work` holds the configuration, the pid
  // file and the logs. Throws when nginx does not start.
  NginxPeer(const std::string& program, const std::string& root, const std::string& work);
  // Stops the master (and its workers) by its pid and waits for it.
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct HttpLoadResult {
  uint64_t ops = 0;
  uint64_t bytes = 0;  // body bytes
  uint64_t errors = 0;
  double seconds = 0;
  std::string first_error;
};

// GETs of `paths` (taken in turn) on `connections` keep-alive connections,
// `in_flight` pipelined requests each, until `max_ops` answers or `seconds`.
// Each answer must be "200" with a body of `body_bytes`.
HttpLoadResult HttpGetLoad(int port, const std::vector<std::string>& paths, uint64_t body_bytes, int connections,
                           int in_flight, uint64_t max_ops, double seconds);

// CPU seconds (user + system) and context switches of a process tree
// (a process and its children), from /proc. Threads that ended are counted
// in the CPU time but not in the switches.
struct ProcUsage {
  double cpu_seconds = 0;
  uint64_t context_switches = 0;
};
ProcUsage ReadProcUsage(pid_t pid);
// The same for this process, from getrusage (ended threads included).
ProcUsage SelfUsage();

}  // namespace pxmv2bench
