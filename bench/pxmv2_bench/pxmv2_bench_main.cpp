// Benchmark of the pxmv2 road (client Conn, Protobuf service, cache store)
// against what the machine can do on the same work, in the same run:
//   - raw loopback TCP with the same number of connections (the network
//     limit), one way in 128 KiB writes and as small request/answer pairs;
//   - raw files written, fdatasync'ed and renamed with the same concurrency
//     (the disk floor);
//   - put and get of 128 KiB items in the "memory-discard" namespace
//     (protocol cost only), put and get of 128 KiB and 4 KiB items in a real
//     namespace (the whole road) and head at high concurrency;
//   - the client alone against a minimal in-process service (its ceiling);
//   - the gets again once the store has committed the puts (a quiet
//     store), against which the gets right after the puts are judged.
// Prints one JSON line per figure, with its ratio to the baseline it is
// judged against. Loopback only; every phase is bounded by a count and a
// time limit.
//
//   pxmv2_bench [--smoke] [--dir DIR] [--seconds S] [--server PATH] [--addr HOST:PORT]
//               [--only NAME,...] [--serve]
//
// --serve runs the serve phase alone: warm gets of 4 KiB, 128 KiB and 8 MiB
// items beside nginx serving the same bytes (skipped when nginx is not
// installed), heads, and the latency of one request at a time, each with
// the CPU time and context switches per operation of client and service.
//
// --server names the test service program to start on a fresh cache
// directory under DIR; --addr measures a service that already runs (then
// DIR holds only the raw-files baseline).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/service_process.h"
#include "bench/pxmv2_bench/nginx_peer.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/frame_reader.h"
#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"
#include "pkg/pbload/load.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using spedra::merrors::Error;
namespace pb = spedra::pb;
namespace mnet = spedra::mnet;

struct Options {
  bool smoke = false;
  bool serve = false;  // the serve phase (beside nginx) in place of the others
  std::string dir;
  double seconds = 5;  // time limit of each phase
  std::string server;
  std::string addr;
  int connections = 10;
  int workers_per_connection = 10;
  int head_workers_per_connection = 50;
  std::string only;  // comma-separated figure names; empty: all
  bool Wants(const std::string& name) const {
    return only.empty() || ("," + only + ",").find("," + name + ",") != std::string::npos;
  }
};

struct Figure {
  uint64_t ops = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;
  double seconds = 0;
  std::string first_error;
  // More JSON fields (",\"name\":value..."), printed after the rate.
  std::string extra;
  double mb_per_s() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
  double ops_per_s() const { return seconds > 0 ? ops / seconds : 0; }
};

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One JSON line; `ratio_to` names the baseline figure and its value (in the
// same unit as `rate`), `target` the ratio the road should reach.
void Print(const std::string& name, const Figure& f, int conns, int workers, uint64_t item_size,
           const std::string& unit, double rate, const std::string& ratio_to = "", double baseline = 0,
           double target = 0) {
  std::string line = "{\"bench\":\"pxmv2\",\"name\":" + JsonString(name);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                ",\"connections\":%d,\"workers\":%d,\"item_bytes\":%llu,\"ops\":%llu,\"bytes\":%llu,"
                "\"errors\":%llu,\"seconds\":%.3f,\"mb_per_s\":%.1f,\"ops_per_s\":%.0f",
                conns, workers, static_cast<unsigned long long>(item_size), static_cast<unsigned long long>(f.ops),
                static_cast<unsigned long long>(f.bytes), static_cast<unsigned long long>(f.errors), f.seconds,
                f.mb_per_s(), f.ops_per_s());
  line += buf;
  if (!ratio_to.empty() && baseline > 0) {
    std::snprintf(buf, sizeof buf, ",\"unit\":\"%s\",\"baseline\":%s,\"baseline_rate\":%.1f,\"ratio\":%.3f",
                  unit.c_str(), JsonString(ratio_to).c_str(), baseline, rate / baseline);
    line += buf;
    if (target > 0) {
      std::snprintf(buf, sizeof buf, ",\"target\":%.2f,\"meets_target\":%s", target,
                    rate / baseline >= target ? "true" : "false");
      line += buf;
    }
  }
  line += f.extra;
  if (!f.first_error.empty()) line += ",\"first_error\":" + JsonString(f.first_error);
  std::cout << line << "}" << std::endl;
}

// Runs `workers` threads until `max_ops` operations are done or the time
// limit passes. `op(worker, n)` performs operation n and gives the bytes it
// moved, or an error.
Figure RunWorkers(int workers, uint64_t max_ops, double seconds,
                  const std::function<spedra::merrors::Result<uint64_t>(int, uint64_t)>& op) {
  // The request loop of `cache perf`, so that the benchmark measures what
  // users run.
  const auto count = static_cast<int64_t>(std::min<uint64_t>(max_ops, std::numeric_limits<int64_t>::max()));
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  auto figures =
      spedra::pbload::Run(spedra::pbload::LoadOptions(workers, count, {}, limit), [&](const spedra::pbload::Draw& d) {
        auto r = op(d.worker, static_cast<uint64_t>(d.seq));
        return r ? spedra::pbload::Outcome(*r) : spedra::pbload::Outcome(r.error());
      });
  if (!figures) throw std::runtime_error(figures.error().Message());
  Figure f;
  f.seconds = figures->Seconds();
  f.ops = static_cast<uint64_t>(figures->successes);
  f.bytes = static_cast<uint64_t>(figures->bytes);
  f.errors = static_cast<uint64_t>(figures->failures);
  if (figures->first_error) f.first_error = figures->first_error->Message();
  return f;
}

// --- Raw loopback TCP --------------------------------------------------------

// A loopback listener that runs `serve` on each connection in a thread of
// its own; closing it closes every connection and waits for the threads.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(const mnet::ConnPtr&)> serve) : serve_(std::move(serve)) {
    auto l = mnet::ListenTCP("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, conn = *c] { serve_(conn); });
      }
    });
  }
  ~LoopbackServer() {
    (void)listener_->Close();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : threads_) t.join();
  }
  std::string Addr() const { return listener_->Addr()->String(); }

 private:
  std::function<void(const mnet::ConnPtr&)> serve_;
  std::shared_ptr<mnet::TCPListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<mnet::ConnPtr> conns_;
  std::vector<std::thread> threads_;
};

// A sink server: every connection is read to its end and discarded, or
// answered 64 bytes per 64 bytes received (ping-pong mode).
class RawServer : public LoopbackServer {
 public:
  explicit RawServer(bool pingpong) : LoopbackServer([pingpong](const mnet::ConnPtr& c) { Serve(c, pingpong); }) {}

 private:
  static void Serve(const mnet::ConnPtr& conn, bool pingpong) {
    std::string buf(pingpong ? 64 : 256 << 10, '\0');
    for (;;) {
      if (pingpong) {
        if (!conn->ReadFull(std::span<char>(buf.data(), 64))) return;
        if (!conn->Write(std::string_view(buf.data(), 64))) return;
      } else {
        auto n = conn->Read(std::span<char>(buf.data(), buf.size()));
        if (!n || *n == 0) return;
      }
    }
  }
};

Figure RawTCPBlast(const Options& o, uint64_t item, uint64_t max_items) {
  RawServer server(false);
  std::vector<mnet::ConnPtr> conns;
  std::vector<std::unique_ptr<std::mutex>> locks;
  for (int i = 0; i < o.connections; ++i) {
    auto c = mnet::DialTCP(server.Addr());
    if (!c) throw std::runtime_error(c.error().Message());
    conns.push_back(*c);
    locks.push_back(std::make_unique<std::mutex>());
  }
  std::string block(item, 'b');
  // One writer per connection: the same connection count as the road, each
  // connection kept busy.
  auto f = RunWorkers(o.connections, max_items, o.seconds, [&](int w, uint64_t) -> spedra::merrors::Result<uint64_t> {
    if (auto st = conns[w]->Write(block); !st) return spedra::merrors::Fail(st.error());
    return item;
  });
  for (auto& c : conns) (void)c->Close();
  return f;
}

Figure RawTCPPingPong(const Options& o, int workers, uint64_t max_ops) {
  RawServer server(true);
  std::vector<mnet::ConnPtr> conns;
  for (int i = 0; i < workers; ++i) {
    auto c = mnet::DialTCP(server.Addr());
    if (!c) throw std::runtime_error(c.error().Message());
    (void)(*c)->SetNoDelay(true);
    conns.push_back(*c);
  }
  auto f = RunWorkers(workers, max_ops, o.seconds, [&](int w, uint64_t) -> spedra::merrors::Result<uint64_t> {
    char buf[64] = {};
    if (auto st = conns[w]->Write(std::string_view(buf, 64)); !st) return spedra::merrors::Fail(st.error());
    if (auto st = conns[w]->ReadFull(buf); !st) return spedra::merrors::Fail(st.error());
    return 64;
  });
  for (auto& c : conns) (void)c->Close();
  return f;
}

// --- Raw files -----------------------------------------------------------------

Figure RawFiles(const Options& o, int workers, uint64_t item, uint64_t max_items) {
  std::filesystem::path dir = std::filesystem::path(o.dir) / ("raw_files_" + std::to_string(item));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "final");
  std::string block(item, 'f');
  auto f = RunWorkers(workers, max_items, o.seconds, [&](int, uint64_t n) -> spedra::merrors::Result<uint64_t> {
    std::string tmp = (dir / "tmp" / std::to_string(n)).string();
    std::string final_path = (dir / "final" / std::to_string(n)).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return spedra::merrors::Fail(Error::Os("open", tmp, errno));
    size_t off = 0;
    while (off < block.size()) {
      ssize_t w = ::write(fd, block.data() + off, block.size() - off);
      if (w < 0) {
        int e = errno;
        ::close(fd);
        return spedra::merrors::Fail(Error::Os("write", tmp, e));
      }
      off += static_cast<size_t>(w);
    }
    if (::fdatasync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return spedra::merrors::Fail(Error::Os("fdatasync", tmp, e));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) return spedra::merrors::Fail(Error::Os("rename", tmp, errno));
    return item;
  });
  std::filesystem::remove_all(dir);
  return f;
}

// --- The pxmv2 road ------------------------------------------------------------

// A reader over one shared value.
class ValueReader : public spedra::mio::Reader {
 public:
  explicit ValueReader(std::string_view v) : v_(v) {}
  spedra::merrors::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= v_.size()) return spedra::merrors::Fail(Error(spedra::merrors::ErrEOF));
    size_t n = std::min(buf.size(), v_.size() - pos_);
    std::memcpy(buf.data(), v_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view v_;
  size_t pos_ = 0;
};

struct Road {
  std::vector<std::shared_ptr<pb::Conn>> conns;
  explicit Road(const std::string& addr, int n) {
    for (int i = 0; i < n; ++i) conns.push_back(pb::NewStandardConn(addr, {}));
  }
  ~Road() {
    for (auto& c : conns) (void)c->Close();
  }
  pb::Conn& For(int worker) { return *conns[worker % conns.size()]; }
};

Figure RoadPut(const Options& o, Road& road, int workers, const std::string& ns, const std::string& key_prefix,
               const std::string& value, uint64_t max_items) {
  const uint64_t blob_hash = pb::BlobHash(value);
  return RunWorkers(workers, max_items, o.seconds, [&](int w, uint64_t n) -> spedra::merrors::Result<uint64_t> {
    ValueReader r(value);
    auto st = road.For(w).Put(pb::Context(), ns, key_prefix + std::to_string(n), spedra::mtime::Now(), value.size(),
                              blob_hash, r);
    if (!st) return spedra::merrors::Fail(st.error());
    return value.size();
  });
}

Figure RoadGet(const Options& o, Road& road, int workers, const std::string& ns,
               const std::function<std::string(uint64_t)>& key_of, uint64_t max_items) {
  return RunWorkers(workers, max_items, o.seconds, [&](int w, uint64_t n) -> spedra::merrors::Result<uint64_t> {
    auto got = road.For(w).Get(pb::Context(), ns, key_of(n));
    if (!got) return spedra::merrors::Fail(got.error());
    thread_local std::string buf(256 << 10, '\0');
    uint64_t total = 0;
    for (;;) {
      auto r = got->content->Read(std::span<char>(buf.data(), buf.size()));
      if (!r) {
        if (spedra::mio::IsEOF(r.error())) break;
        return spedra::merrors::Fail(r.error());
      }
      total += *r;
    }
    (void)got->content->Close();
    if (total != got->size) return spedra::merrors::Failf("got {} bytes of {}", total, got->size);
    return total;
  });
}

Figure RoadHead(const Options& o, Road& road, int workers, const std::string& ns,
                const std::function<std::string(uint64_t)>& key_of, uint64_t max_items) {
  return RunWorkers(workers, max_items, o.seconds, [&](int w, uint64_t n) -> spedra::merrors::Result<uint64_t> {
    auto h = road.For(w).Head(pb::Context(), ns, key_of(n));
    if (!h) return spedra::merrors::Fail(h.error());
    return 0;
  });
}

// --- A minimal service: the client's own ceiling ---------------------------

// Speaks just enough of the protocol for puts and gets of the discard kind,
// in one thread per connection and without a store, so that the client's
// cost shows apart from the service's.
class MinimalService : public LoopbackServer {
 public:
  MinimalService() : LoopbackServer(Serve) {}

 private:
  static void Serve(const mnet::ConnPtr& conn) {
    char preamble[pb::PreambleLen];
    if (!conn->ReadFull(preamble)) return;
    auto ok = pb::PreambleAnswer("OK");
    if (!conn->Write(std::string_view(ok.data(), ok.size()))) return;
    // Buffers are reused and pieces encoded straight into the frame, so
    // that this side costs as little as it can.
    const std::string piece(65536, 'm');
    std::string body, frame;
    Rpc::Segment seg;
    pb::FrameReader reader(*conn);
    for (;;) {
      if (!reader.ReadSegment(body, 1 << 20, seg)) return;
      const std::string& url = seg.payload().type_url();
      if (url == pb::TypeURL<CacheServer::GetRequest>()) {
        CacheServer::GetRequest req;
        if (!req.ParseFromString(seg.payload().value())) return;
        const uint64_t size = std::stoull(req.key());
        // No checksums or blob hashes: the client does not look at them.
        pb::GetResponseView first;
        first.size = size;
        first.value = std::string_view(piece.data(), std::min<uint64_t>(size, piece.size()));
        if (!pb::EncodeGetResponseFrame(frame, seg.id(), first, size > piece.size()) || !conn->Write(frame)) return;
        for (uint64_t off = piece.size(); off < size; off += piece.size()) {
          const size_t n = std::min<uint64_t>(piece.size(), size - off);
          const pb::ChunkView chunk{off, std::string_view(piece.data(), n), 0, 0};
          if (!pb::EncodeChunkFrame(frame, seg.id(), chunk, off + n < size) || !conn->Write(frame)) return;
        }
      } else if (!seg.continues()) {
        // The last segment of a put (or any one-segment request): OK.
        auto answer = pb::MakeSegment(seg.id(), CacheServer::PutResponse(), false);
        if (!answer || !pb::WriteFrame(*conn, *answer)) return;
      }
    }
  }
};

// --- The service under test ------------------------------------------------------

// The test service program on a fresh cache directory.
using spedra::benchcommon::ServiceProcess;

// --- The serve phase: warm gets beside nginx -----------------------------------

// Adds the CPU and context switches per operation of this process (the
// client) and of `peer` (the service, or nginx with its workers) during
// `run` to the figure it gives.
Figure Measured(pid_t peer, const std::function<Figure()>& run) {
  const auto c0 = pxmv2bench::SelfUsage();
  const auto s0 = pxmv2bench::ReadProcUsage(peer);
  Figure f = run();
  const auto c1 = pxmv2bench::SelfUsage();
  const auto s1 = pxmv2bench::ReadProcUsage(peer);
  const double ops = static_cast<double>(std::max<uint64_t>(f.ops, 1));
  char buf[256];
  std::snprintf(buf, sizeof buf,
                ",\"client_cpu_us_per_op\":%.2f,\"service_cpu_us_per_op\":%.2f,\"client_cs_per_op\":%.2f,"
                "\"service_cs_per_op\":%.2f",
                (c1.cpu_seconds - c0.cpu_seconds) * 1e6 / ops, (s1.cpu_seconds - s0.cpu_seconds) * 1e6 / ops,
                static_cast<double>(c1.context_switches - c0.context_switches) / ops,
                static_cast<double>(s1.context_switches - s0.context_switches) / ops);
  f.extra += buf;
  return f;
}

// One operation at a time for `seconds` (at most `max_ops`); the figure
// carries the p50 and p99 latency in microseconds.
Figure Latency(double seconds, uint64_t max_ops, const std::function<spedra::merrors::Result<uint64_t>(uint64_t)>& op,
               double& p50, double& p99) {
  std::vector<double> us;
  Figure f;
  const auto start = Clock::now();
  const auto stop_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (uint64_t n = 0; n < max_ops && Clock::now() < stop_at; ++n) {
    const auto t0 = Clock::now();
    auto r = op(n);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r) {
      ++f.ops;
      f.bytes += *r;
    } else {
      ++f.errors;
      if (f.first_error.empty()) f.first_error = r.error().Message();
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  p50 = us.empty() ? 0 : us[us.size() / 2];
  p99 = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

std::string LatencyFields(double p50, double p99, double raw_p50, double raw_p99) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                ",\"p50_us\":%.1f,\"p99_us\":%.1f,\"raw_p50_us\":%.1f,\"raw_p99_us\":%.1f,\"p50_ratio_to_raw\":%.2f,"
                "\"p99_ratio_to_raw\":%.2f,\"latency_target\":3,\"meets_latency_target\":%s",
                p50, p99, raw_p50, raw_p99, raw_p50 > 0 ? p50 / raw_p50 : 0, raw_p99 > 0 ? p99 / raw_p99 : 0,
                p50 <= 3 * raw_p50 && p99 <= 3 * raw_p99 ? "true" : "false");
  return buf;
}

// Warm gets of 4 KiB, 128 KiB and 8 MiB items from the service and the
// same bytes as files from nginx, with the same connections and requests
// in flight; heads against raw request/answer pairs at that concurrency;
// and the latency of one request at a time against a raw round trip.
int RunServe(const Options& o) {
  namespace fs = std::filesystem;
  struct Size {
    std::string name;
    uint64_t bytes;
    int items;
    double target;  // ratio to nginx: requests/s for 4 KiB, bytes/s above
  };
  const std::vector<Size> sizes = {
      {"4k", 4 << 10, o.smoke ? 50 : 2000, 0.5},
      {"128k", 128 << 10, o.smoke ? 10 : 400, 0.7},
      {"8m", 8 << 20, o.smoke ? 2 : 16, 0.8},
  };
  const int conns = o.connections;
  const int workers = o.connections * o.workers_per_connection;
  const uint64_t max_ops = o.smoke ? 2000 : 100000000;

  const fs::path root = fs::path(o.dir) / "serve_root";
  fs::remove_all(root);
  std::mt19937_64 rng(7);
  std::vector<std::string> values;
  for (const auto& sz : sizes) {
    std::string v(sz.bytes, '\0');
    for (auto& c : v) c = static_cast<char>(rng());
    fs::create_directories(root / sz.name);
    for (int i = 0; i < sz.items; ++i) {
      std::ofstream out(root / sz.name / std::to_string(i), std::ios::binary);
      out.write(v.data(), static_cast<std::streamsize>(v.size()));
    }
    values.push_back(std::move(v));
  }

  std::optional<ServiceProcess> service;
  std::string addr = o.addr;
  pid_t service_pid = 0;
  if (addr.empty()) {
    const std::string cache_dir = (fs::path(o.dir) / "serve_cache").string();
    fs::remove_all(cache_dir);
    fs::create_directories(cache_dir);
    service.emplace(o.server, cache_dir);
    addr = service->Addr();
    service_pid = service->Pid();
  }
  uint64_t errors = 0;
  {
    Road road(addr, conns);
    // The items, then one read of each so that they are warm.
    for (size_t s = 0; s < sizes.size(); ++s) {
      Figure put = RoadPut(o, road, std::min(workers, sizes[s].items), "serve", sizes[s].name + "/", values[s],
                           static_cast<uint64_t>(sizes[s].items));
      errors += put.errors;
      if (put.errors > 0) std::cerr << "serve: put failed: " << put.first_error << "\n";
      Figure warm = RoadGet(
          o, road, std::min(workers, sizes[s].items), "serve",
          [&](uint64_t n) { return sizes[s].name + "/" + std::to_string(n); }, static_cast<uint64_t>(sizes[s].items));
      errors += warm.errors;
    }
  }

  const std::string nginx = pxmv2bench::FindNginx();
  std::optional<pxmv2bench::NginxPeer> peer;
  if (nginx.empty()) {
    std::cout << "{\"bench\":\"pxmv2\",\"name\":\"nginx\",\"skipped\":\"nginx is not installed; apt-get install "
                 "nginx-light to compare with it\"}"
              << std::endl;
  } else {
    try {
      peer.emplace(nginx, root.string(), (fs::path(o.dir) / "nginx").string());
    } catch (const std::exception& e) {
      std::cout << "{\"bench\":\"pxmv2\",\"name\":\"nginx\",\"skipped\":" << JsonString(e.what()) << "}" << std::endl;
    }
  }

  for (size_t s = 0; s < sizes.size(); ++s) {
    const Size& sz = sizes[s];
    const bool by_requests = sz.bytes < (64 << 10);
    Figure ng;
    if (peer && o.Wants("nginx_get_" + sz.name)) {
      std::vector<std::string> paths;
      for (int i = 0; i < sz.items; ++i) paths.push_back(sz.name + "/" + std::to_string(i));
      ng = Measured(peer->Pid(), [&] {
        auto r =
            pxmv2bench::HttpGetLoad(peer->Port(), paths, sz.bytes, conns, o.workers_per_connection, max_ops, o.seconds);
        Figure f;
        f.ops = r.ops;
        f.bytes = r.bytes;
        f.errors = r.errors;
        f.seconds = r.seconds;
        f.first_error = r.first_error;
        return f;
      });
      errors += ng.errors;
      Print("nginx_get_" + sz.name, ng, conns, workers, sz.bytes, by_requests ? "ops/s" : "MB/s",
            by_requests ? ng.ops_per_s() : ng.mb_per_s());
    }
    if (o.Wants("serve_get_" + sz.name)) {
      Road road(addr, conns);
      Figure f = Measured(service_pid, [&] {
        return RoadGet(
            o, road, workers, "serve", [&](uint64_t n) { return sz.name + "/" + std::to_string(n % sz.items); },
            max_ops);
      });
      errors += f.errors;
      Print("serve_get_" + sz.name + "_warm", f, conns, workers, sz.bytes, by_requests ? "ops/s" : "MB/s",
            by_requests ? f.ops_per_s() : f.mb_per_s(), "nginx_get_" + sz.name,
            by_requests ? ng.ops_per_s() : ng.mb_per_s(), sz.target);
    }
  }

  // Heads at the concurrency of the gets, against raw pairs at the same.
  Figure ping;
  if (o.Wants("serve_head") || o.Wants("serve_raw_pingpong")) {
    ping = Measured(0, [&] { return RawTCPPingPong(o, workers, max_ops); });
    Print("serve_raw_pingpong", ping, workers, workers, 64, "ops/s", ping.ops_per_s());
  }
  if (o.Wants("serve_head")) {
    Road road(addr, conns);
    Figure f = Measured(service_pid, [&] {
      return RoadHead(
          o, road, workers, "serve", [&](uint64_t n) { return "4k/" + std::to_string(n % sizes[0].items); }, max_ops);
    });
    errors += f.errors;
    Print("serve_head", f, conns, workers, 0, "ops/s", f.ops_per_s(), "serve_raw_pingpong", ping.ops_per_s(), 0.3);
  }

  // One request in flight on one connection.
  if (o.Wants("serve_latency")) {
    const double secs = std::max(0.2, o.seconds / 2);
    double raw50 = 0, raw99 = 0;
    {
      RawServer server(true);
      auto c = mnet::DialTCP(server.Addr());
      if (!c) throw std::runtime_error(c.error().Message());
      (void)(*c)->SetNoDelay(true);
      Figure f = Latency(
          secs, max_ops,
          [&](uint64_t) -> spedra::merrors::Result<uint64_t> {
            char buf[64] = {};
            if (auto st = (*c)->Write(std::string_view(buf, 64)); !st) return spedra::merrors::Fail(st.error());
            if (auto st = (*c)->ReadFull(buf); !st) return spedra::merrors::Fail(st.error());
            return 64;
          },
          raw50, raw99);
      f.extra = LatencyFields(raw50, raw99, raw50, raw99);
      Print("latency_raw_roundtrip", f, 1, 1, 64, "ops/s", f.ops_per_s());
      (void)(*c)->Close();
    }
    Road road(addr, 1);
    double p50 = 0, p99 = 0;
    Figure head = Latency(
        secs, max_ops,
        [&](uint64_t n) -> spedra::merrors::Result<uint64_t> {
          auto h = road.For(0).Head(pb::Context(), "serve", "4k/" + std::to_string(n % sizes[0].items));
          if (!h) return spedra::merrors::Fail(h.error());
          return 0;
        },
        p50, p99);
    head.extra = LatencyFields(p50, p99, raw50, raw99);
    Print("latency_head", head, 1, 1, 0, "ops/s", head.ops_per_s());
    Options one = o;
    one.seconds = secs;
    Figure get = Latency(
        secs, max_ops,
        [&](uint64_t n) -> spedra::merrors::Result<uint64_t> {
          auto got = road.For(0).Get(pb::Context(), "serve", "4k/" + std::to_string(n % sizes[0].items));
          if (!got) return spedra::merrors::Fail(got.error());
          char buf[8192];
          uint64_t total = 0;
          for (;;) {
            auto r = got->content->Read(std::span<char>(buf, sizeof buf));
            if (!r) {
              if (spedra::mio::IsEOF(r.error())) break;
              return spedra::merrors::Fail(r.error());
            }
            total += *r;
          }
          (void)got->content->Close();
          return total;
        },
        p50, p99);
    get.extra = LatencyFields(p50, p99, raw50, raw99);
    Print("latency_get_4k_warm", get, 1, 1, 4 << 10, "ops/s", get.ops_per_s());
    errors += head.errors + get.errors;
  }
  // The files and the items take hundreds of megabytes: gone once the
  // service and nginx have stopped.
  peer.reset();
  service.reset();
  fs::remove_all(root);
  fs::remove_all(fs::path(o.dir) / "serve_cache");
  fs::remove_all(fs::path(o.dir) / "nginx");
  return errors == 0 ? 0 : 1;
}

// Waits until the service has stopped writing (its commit worker has
// caught up with the puts: no bytes written to its disk for a second), at
// most a minute; without the service's process, a fixed pause.
void WaitQuiet(pid_t pid) {
  auto written = [pid]() -> long long {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long long value = -1;
    while (io >> name >> value) {
      if (name == "write_bytes:") return value;
    }
    return -1;
  };
  if (pid <= 0 || written() < 0) {
    std::this_thread::sleep_for(3s);
    return;
  }
  const auto give_up = Clock::now() + 60s;
  long long last = written();
  int still = 0;
  while (still < 5 && Clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    const long long now = written();
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

int Run(const Options& o) {
  const uint64_t big = 128 << 10, small = 4 << 10;
  const int road_workers = o.connections * o.workers_per_connection;
  const int head_workers = o.connections * o.head_workers_per_connection;
  // Counts: the time limit usually ends a phase first.
  const uint64_t n_big = o.smoke ? 400 : 200000;
  const uint64_t n_small = o.smoke ? 1000 : 2000000;
  const uint64_t n_put_big = o.smoke ? 200 : 20000;  // also bounds the disk used
  const uint64_t n_put_small = o.smoke ? 1000 : 200000;

  std::filesystem::create_directories(o.dir);

  // Baselines.
  Figure tcp, ping, files_big, files_small;
  if (o.Wants("raw_tcp_blast")) {
    tcp = RawTCPBlast(o, big, n_big * 4);
    Print("raw_tcp_blast", tcp, o.connections, o.connections, big, "MB/s", tcp.mb_per_s());
  }
  if (o.Wants("raw_tcp_pingpong")) {
    ping = RawTCPPingPong(o, head_workers, n_small * 4);
    Print("raw_tcp_pingpong", ping, head_workers, head_workers, 64, "ops/s", ping.ops_per_s());
  }
  if (o.Wants("raw_files_128k")) {
    files_big = RawFiles(o, road_workers, big, n_put_big);
    Print("raw_files_128k", files_big, 0, road_workers, big, "MB/s", files_big.mb_per_s());
  }
  if (o.Wants("raw_files_4k")) {
    files_small = RawFiles(o, road_workers, small, n_put_small);
    Print("raw_files_4k", files_small, 0, road_workers, small, "ops/s", files_small.ops_per_s());
  }

  const std::string value_big = [&] {
    std::string v(big, '\0');
    std::mt19937_64 rng(1);
    for (auto& c : v) c = static_cast<char>(rng());
    return v;
  }();
  const std::string value_small = value_big.substr(0, small);

  // The client against a service that does nearly nothing.
  if (o.Wants("client_ceiling_put_128k") || o.Wants("client_ceiling_get_128k")) {
    MinimalService minimal;
    Road road(minimal.Addr(), o.connections);
    if (o.Wants("client_ceiling_put_128k")) {
      Figure f = RoadPut(o, road, road_workers, "memory-discard", "", value_big, n_big);
      Print("client_ceiling_put_128k", f, o.connections, road_workers, big, "MB/s", f.mb_per_s(), "raw_tcp_blast",
            tcp.mb_per_s());
    }
    if (o.Wants("client_ceiling_get_128k")) {
      Figure f = RoadGet(
          o, road, road_workers, "memory-discard", [](uint64_t) { return std::to_string(128 << 10); }, n_big);
      Print("client_ceiling_get_128k", f, o.connections, road_workers, big, "MB/s", f.mb_per_s(), "raw_tcp_blast",
            tcp.mb_per_s());
    }
  }

  std::optional<ServiceProcess> service;
  std::string addr = o.addr;
  pid_t service_pid = 0;
  if (addr.empty()) {
    std::string cache_dir = (std::filesystem::path(o.dir) / "cache").string();
    std::filesystem::remove_all(cache_dir);
    std::filesystem::create_directories(cache_dir);
    service.emplace(o.server, cache_dir);
    addr = service->Addr();
    service_pid = service->Pid();
  }
  Road road(addr, o.connections);

  // Protocol cost only.
  Figure dput, dget, put_big, get_big, put_small, get_small, head;
  uint64_t stored_big = 1, stored_small = 1;
  if (o.Wants("memory_discard_put_128k")) {
    dput = RoadPut(o, road, road_workers, "memory-discard", "", value_big, n_big);
    Print("memory_discard_put_128k", dput, o.connections, road_workers, big, "MB/s", dput.mb_per_s(), "raw_tcp_blast",
          tcp.mb_per_s(), 0.6);
  }
  if (o.Wants("memory_discard_get_128k")) {
    dget = RoadGet(
        o, road, road_workers, "memory-discard", [](uint64_t) { return std::to_string(128 << 10); }, n_big);
    Print("memory_discard_get_128k", dget, o.connections, road_workers, big, "MB/s", dget.mb_per_s(), "raw_tcp_blast",
          tcp.mb_per_s(), 0.6);

    // The whole road.
  }
  if (o.Wants("put_128k") || o.Wants("get_128k_warm")) {
    put_big = RoadPut(o, road, road_workers, "bench", "big-", value_big, n_put_big);
    Print("put_128k", put_big, o.connections, road_workers, big, "MB/s", put_big.mb_per_s(), "raw_files_128k",
          files_big.mb_per_s(), 0.5);
    stored_big = std::max<uint64_t>(put_big.ops, 1);
  }
  if (o.Wants("get_128k_warm")) {
    get_big = RoadGet(
        o, road, road_workers, "bench", [&](uint64_t n) { return "big-" + std::to_string(n % stored_big); }, n_big);
    Print("get_128k_warm", get_big, o.connections, road_workers, big, "MB/s", get_big.mb_per_s(), "raw_tcp_blast",
          tcp.mb_per_s(), 0.5);
  }
  if (o.Wants("put_4k") || o.Wants("get_4k_warm") || o.Wants("head")) {
    put_small = RoadPut(o, road, road_workers, "bench", "small-", value_small, n_put_small);
    Print("put_4k", put_small, o.connections, road_workers, small, "ops/s", put_small.ops_per_s(), "raw_files_4k",
          files_small.ops_per_s());
    stored_small = std::max<uint64_t>(put_small.ops, 1);
  }
  if (o.Wants("get_4k_warm")) {
    get_small = RoadGet(
        o, road, road_workers, "bench", [&](uint64_t n) { return "small-" + std::to_string(n % stored_small); },
        n_small);
    Print("get_4k_warm", get_small, o.connections, road_workers, small, "ops/s", get_small.ops_per_s(),
          "raw_tcp_pingpong", ping.ops_per_s());
  }
  if (o.Wants("head")) {
    head = RoadHead(
        o, road, head_workers, "bench", [&](uint64_t n) { return "small-" + std::to_string(n % stored_small); },
        n_small);
    Print("head", head, o.connections, head_workers, 0, "ops/s", head.ops_per_s(), "raw_tcp_pingpong",
          ping.ops_per_s());
  }
  // The same gets once the store has committed the puts: the figures
  // above (gets right after the puts, while their batches are written)
  // against a quiet store.
  Figure quiet_big, quiet_small;
  if (o.Wants("get_128k_warm") || o.Wants("get_4k_warm")) {
    WaitQuiet(service_pid);
    if (o.Wants("get_128k_warm")) {
      quiet_big = RoadGet(
          o, road, road_workers, "bench", [&](uint64_t n) { return "big-" + std::to_string(n % stored_big); }, n_big);
      Print("get_128k_quiet", quiet_big, o.connections, road_workers, big, "MB/s", quiet_big.mb_per_s());
      Print("get_128k_during_commits", get_big, o.connections, road_workers, big, "MB/s", get_big.mb_per_s(),
            "get_128k_quiet", quiet_big.mb_per_s(), 0.8);
    }
    if (o.Wants("get_4k_warm")) {
      quiet_small = RoadGet(
          o, road, road_workers, "bench", [&](uint64_t n) { return "small-" + std::to_string(n % stored_small); },
          n_small);
      Print("get_4k_quiet", quiet_small, o.connections, road_workers, small, "ops/s", quiet_small.ops_per_s());
      Print("get_4k_during_commits", get_small, o.connections, road_workers, small, "ops/s", get_small.ops_per_s(),
            "get_4k_quiet", quiet_small.ops_per_s(), 0.8);
    }
  }
  const uint64_t errors = dput.errors + dget.errors + put_big.errors + get_big.errors + put_small.errors +
                          get_small.errors + head.errors + quiet_big.errors + quiet_small.errors;
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
#ifdef PXMV2_BENCH_SERVER
  o.server = PXMV2_BENCH_SERVER;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);  // NOLINT(concurrency-mt-unsafe): argument parsing, before any thread starts
      }
      return argv[++i];
    };
    if (a == "--smoke") {
      o.smoke = true;
      o.seconds = 0.5;
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--seconds") {
      o.seconds = std::stod(value());
    } else if (a == "--server") {
      o.server = value();
    } else if (a == "--addr") {
      o.addr = value();
    } else if (a == "--only") {
      o.only = value();
    } else {
      std::cerr << "usage: pxmv2_bench [--smoke] [--dir DIR] [--seconds S] [--server PATH] [--addr HOST:PORT] [--only "
                   "NAME,...] [--serve]\n";
      return 2;
    }
  }
  if (o.dir.empty()) o.dir = (std::filesystem::temp_directory_path() / "pxmv2_bench").string();
  if (o.addr.empty() && o.server.empty()) {
    std::cerr << "pxmv2_bench: no service: give --server or --addr\n";
    return 2;
  }
  try {
    return o.serve ? RunServe(o) : Run(o);
  } catch (const std::exception& e) {
    std::cerr << "pxmv2_bench: " << e.what() << "\n";
    return 1;
  }
}
