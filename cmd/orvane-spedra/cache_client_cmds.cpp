// The cache client commands: the `cache` leaves that talk to a running
// agent over the Protobuf cache protocol, the `tool` variants over many
// keys, `tool blob-hash` and the hidden older aliases. Each command builds
// one connection; the *-multi commands share theirs among a bounded pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvane-spedra/client_auth.h"
#include "cmd/orvane-spedra/common.h"
#include "cmd/orvane-spedra/stall_guard.h"
#include "pkg/mio/file.h"
#include "pkg/mio/io.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"
#include "product.h"

namespace spedra::orvane_spedra {

namespace {

// A leaf command together with the storage its connection options are parsed into. Handlers
// receive only the mcli::Command base, so each one names its own file-scope object to read these
// options back through FlagsOf.
struct CacheCommand : mcli::Command {
  CacheOptions client;
};

struct CacheHeadCLI : CacheCommand {
  // Only the `cache head` handler reads this; the hidden `tool head` passes false to HeadItem
  // instead.
  bool FullInfo = false;
};

struct CachePutCLI : CacheCommand {
  // Consulted only when the content comes from a file; content from standard input is not hashed
  // whatever this says.
  bool SkipBlobHash = false;
  // Hexadecimal text as ParseHex64 accepts it. Empty means that the option was not given, and
  // CachePutFunc then decides between hashing the file and sending 0.
  std::string BlobHash;
};

struct ProtobufCommand : mcli::Command {
  ProtobufOptions client;
};

// The pool's threads read these fields concurrently while the command runs, so a handler must not
// change them once RunMulti has started.
struct GetMultiCLI : ProtobufCommand {
  // Joined with each key to form the output path. A key that contains a slash therefore names a
  // file in a subdirectory, which must already exist because nothing here creates directories.
  std::string Dst;
  bool Discard = false;
};

struct PutMultiCLI : ProtobufCommand {
  // When set, blob_hash stays 0 in each put and the file is read once, for the upload, instead of
  // twice.
  bool SkipHash = false;
};

// One object per leaf, all with static storage, because the command tree and the option parser
// keep pointers into them after RegisterCacheClientCommands has returned. Visible and hidden
// leaves that share a handler body still have separate objects, so their options do not mix.
CacheCommand cacheDeleteCLI;
CacheCommand cacheDeleteNamespaceCLI;
CacheCommand cacheGetCLI;
CacheHeadCLI cacheHeadCLI;
CacheCommand cacheInfoCLI;
CacheCommand cacheKeysSinceCLI;
CacheCommand cacheListNamespacesCLI;
CachePutCLI cachePutCLI;
ProtobufCommand pullCLI;
ProtobufCommand pushCLI;
mcli::Command blobHashCLI;
ProtobufCommand deleteMultiCLI;
GetMultiCLI getMultiCLI;
ProtobufCommand headMultiCLI;
PutMultiCLI putMultiCLI;
ProtobufCommand deprecatedDeleteCLI;
ProtobufCommand deprecatedDeleteNamespaceCLI;
ProtobufCommand deprecatedGetCLI;
ProtobufCommand deprecatedHeadCLI;
ProtobufCommand deprecatedInfoCLI;
ProtobufCommand deprecatedPutCLI;

using namespace std::chrono_literals;

// Every request waits at most this long for its answer, and a transfer
// that moves no byte for this long is given up, so that a stalled service
// cannot hold a command for ever.
constexpr std::chrono::seconds kRequestTimeout = 60s;
// Test builds only: a shorter bound (duration text such as "500ms"), so
// that tests of a stalled service need not wait a minute.
constexpr const char* kTestTimeoutEnv = "ORVANE_SPEDRA_TEST_CLIENT_TIMEOUT";
// Tasks of a *-multi command in flight at once on the shared connection.
constexpr size_t kMultiWorkers = 16;
// Entries asked for per listing request.
constexpr int64_t kPageSize = 1000;
// Allocated on the heap by each copy or hash in progress, so a *-multi command holds at most 16 ×
// 64 KiB = 1 MiB of these buffers at a time.
constexpr size_t kCopyBufferSize = 64 * 1024;

// The limit is worked out on the first call and then stays fixed. Initialisation of a
// function-local static is thread-safe, which matters because pool threads call this concurrently.
// Request deadlines and stall guards both take their limit from here, so a shortened test limit
// applies to both.
std::chrono::nanoseconds RequestTimeout() {
  static const std::chrono::nanoseconds timeout = []() -> std::chrono::nanoseconds {
    if (!TestBuild()) return kRequestTimeout;
    const char* v = std::getenv(kTestTimeoutEnv);  // NOLINT(concurrency-mt-unsafe): nothing sets it meanwhile
    if (v == nullptr) return kRequestTimeout;
    auto d = mtime::ParseDuration(v);
    // Text that does not parse, and zero or negative durations, fall back to the normal 60 s, so a
    // bad setting cannot make requests expire at once. "500ms" gives 500,000,000 ns.
    if (!d || d->Nanoseconds() <= 0) return kRequestTimeout;
    return std::chrono::nanoseconds(d->Nanoseconds());
  }();
  return timeout;
}

// The last byte that any connection of this command moved, and whether
// the service has sent anything at all: a guard gives up only on a
// transfer that moves no byte for its whole limit.
std::atomic<std::chrono::steady_clock::rep> lastTraffic{0};
// Set on the first byte read and not reset afterwards. Only Replicate looks at it, to stop timing
// a service that has begun to answer.
std::atomic<bool> serviceAnswered{false};

// Installed as the connection's OnTraffic hook. Relaxed ordering is enough because each atomic
// stands alone: no other data is published through them, and readers only need a recent value.
// Bytes in either direction refresh the time, but only a read proves that the service is
// answering.
void NoteTraffic(bool read) {
  // The steady clock is used so that a change of the system time neither triggers a stall nor
  // hides one.
  lastTraffic.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (read) serviceAnswered.store(true, std::memory_order_relaxed);
}

// Rebuilds the time point from the stored tick count. Before any traffic the count is 0, which is
// the clock's epoch and not the start of the command. The value is process-wide: with a shared
// connection, traffic of one task is also seen by the guards of the others.
std::chrono::steady_clock::time_point LastTraffic() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastTraffic.load(std::memory_order_relaxed)));
}

// The option fields that Connect needs, independent of which option struct they came from. The two
// views point into that struct, so it must outlive this object; the file-scope command objects do.
struct ClientFlags {
  std::string_view user;
  std::string_view agent_jwt;
  bool tls = false;
  bool insecure_skip_verify = false;
};

// A template because CacheOptions and ProtobufOptions are separate types that both offer these
// four members. Do not call it on a temporary: the returned views would dangle.
template <typename Options>
ClientFlags FlagsOf(const Options& o) {
  return ClientFlags{o.User, o.AgentJWT, o.TLS, o.InsecureSkipVerify};
}

// The credential (its failure ends the command), then the connection; it
// dials on its first request.
std::shared_ptr<pb::Conn> Connect(const std::string& addr, const ClientFlags& flags) {
  auto auth = resolveAuthValue(flags.user, flags.agent_jwt, flags.insecure_skip_verify);
  // The code after this line relies on errexit not returning when it is given an error, since
  // *auth is valid only on success. The same holds for the other errexit calls that guard a
  // result.
  if (!auth) errexit(auth.error());
  pb::ConnConfig cfg;
  cfg.TLS = flags.tls;
  cfg.InsecureSkipVerify = flags.insecure_skip_verify;
  cfg.Auth = std::move(*auth);
  // This hook is what feeds LastTraffic and serviceAnswered. Without it the guards would know only
  // of their own Touch calls, and Replicate could not tell a busy service from a silent one.
  cfg.OnTraffic = NoteTraffic;
  return pb::NewStandardConn(addr, std::move(cfg));
}

// Yields exit status 0 only if the connection also closes without error; a close error goes to
// errexit, as a failed request does.
int CloseAndSucceed(pb::Conn& conn) {
  errexit(conn.Close());
  return 0;
}

// The deadline starts counting at the call, so make a new context for each request. Listing loops
// call it once per page and pool tasks once per item; one context shared by a whole command would
// bound the total run instead.
pb::Context Bounded() { return pb::Context::Background().WithTimeout(RequestTimeout()); }

// A deadline that passed says which service did not answer.
merrors::Error Explained(const merrors::Error& err, std::string_view addr) {
  // Only an expired deadline gets the extra text; other errors pass through unchanged. The
  // original error is wrapped rather than replaced, so the cause stays in the chain.
  if (!merrors::Is(err, pb::ErrContextDeadlineExceeded)) return err;
  return err.Wrap(fmt::format("no answer from {} within {}", addr, mtime::Duration(RequestTimeout()).String()));
}

// Unwraps a result or ends the command. Callers pass an empty addr for local work such as parsing
// or opening a file, where no request deadline is involved and the address would not be printed.
template <typename T>
T OrExit(merrors::Result<T> r, std::string_view addr) {
  if (!r) errexit(Explained(r.error(), addr));
  return std::move(*r);
}

void OrExit(const merrors::Status& st, std::string_view addr) {
  if (!st) errexit(Explained(st.error(), addr));
}

// Stdio locks the stream for the length of one fwrite, which is what keeps parallel lines whole.
// Callers must therefore format the complete text, newline included, before calling.
void WriteOut(FILE* f, std::string_view text) {
  // One call per line: lines of parallel tasks never mix.
  (void)std::fwrite(text.data(), 1, text.size(), f);
}

// Standard output as a Writer.
class StdoutWriter : public mio::Writer {
 public:
  merrors::Result<size_t> Write(std::span<const char> buf) override {
    const size_t n = std::fwrite(buf.data(), 1, buf.size(), stdout);
    // A short write becomes an error instead of a smaller count, so a successful result here means
    // that stdio took the whole buffer.
    if (n != buf.size()) return merrors::Fail(merrors::Error::Os("write", "/dev/stdout", errno));
    return n;
  }
};

class DiscardWriter : public mio::Writer {
 public:
  // Reports the full size as written. CopyContent advances by this count, so returning 0 for a
  // non-empty buffer would keep it in its inner loop for ever.
  merrors::Result<size_t> Write(std::span<const char> buf) override { return buf.size(); }
};

// Copies an item's content to `out`; a content stream that stalls is
// closed and the copy fails.
merrors::Status CopyContent(mio::ReadCloser& content, mio::Writer& out, std::string_view addr) {
  // A blocked Read cannot watch the time itself, so the guard closes the stream when the limit
  // passes, and that makes the Read return with an error. `content` and `out` are borrowed; a
  // successful copy also closes `content`.
  StallGuard guard(
      RequestTimeout(), [&content] { (void)content.Close(); }, LastTraffic);
  if (auto st = guard.Start(); !st) return st;
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    auto n = content.Read(std::span<char>(buf.data(), buf.size()));
    // Touched before the result is examined, so any Read that returns counts as activity.
    guard.Touch();
    if (!n) {
      if (mio::IsEOF(n.error())) break;
      // Stop comes before Fired so that the answer can no longer change. If the guard did fire,
      // the read error is only the result of its close, and the stall is reported in its place.
      guard.Stop();
      if (guard.Fired()) return merrors::Fail(guard.Error("get", addr));
      return merrors::Fail(n.error());
    }
    // A writer may accept less than it was offered. If 65,536 bytes were read and the first Write
    // takes 40,000, the next call offers the remaining 25,536 starting at offset 40,000.
    for (size_t done = 0; done < *n;) {
      auto w = out.Write(std::span<const char>(buf.data() + done, *n - done));
      if (!w) return merrors::Fail(w.error());
      done += *w;
    }
  }
  // The guard is stopped before the normal close, so that its callback does not close the same
  // stream at that moment. A close error becomes the result of the copy.
  guard.Stop();
  return content.Close();
}

// Passes reads through and counts each as progress.
class ProgressReader : public mio::Reader {
 public:
  // Keeps references only, so both the inner reader and the guard must outlive this object. In
  // GuardedPut all three live until Put has returned.
  ProgressReader(mio::Reader& inner, StallGuard& guard) : inner_(inner), guard_(guard) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_.Read(buf);
    // Touching after the read, whatever its result, lets slow local input count as progress even
    // while nothing moves on the network.
    guard_.Touch();
    return n;
  }

 private:
  mio::Reader& inner_;
  StallGuard& guard_;
};

// Put, given up when neither the content moves nor the answer comes for
// kRequestTimeout.
merrors::Status GuardedPut(pb::Conn& conn, std::string_view nspace, std::string_view key, uint64_t size,
                           uint64_t blob_hash, mio::Reader& value) {
  // The context can be cancelled but has no deadline, because a large upload may rightly take
  // longer than the request limit. Only the guard, which calls `cancel` when nothing moves, ends
  // it early.
  auto [ctx, cancel] = pb::Context::Background().WithCancel();
  StallGuard guard(RequestTimeout(), cancel, LastTraffic);
  if (auto st = guard.Start(); !st) return st;
  ProgressReader reader(value, guard);
  auto st = conn.Put(ctx, nspace, key, mtime::Now(), size, blob_hash, reader);
  guard.Stop();
  // The stall error replaces the put's error only if the put failed. A put that completed just as
  // the guard fired still counts as a success.
  if (!st && guard.Fired()) return merrors::Fail(guard.Error("put", conn.Addr()));
  return st;
}

// The blob hash of everything `r` yields.
merrors::Result<uint64_t> HashAll(mio::Reader& r, uint64_t* count = nullptr) {
  // The hasher is fed block by block, so memory use does not grow with the input. The reader is
  // left at its end, which is why an upload goes through HashAndRewind first. `count` is set only
  // on success and may be null.
  pb::BlobHasher hasher;
  std::vector<char> buf(kCopyBufferSize);
  uint64_t total = 0;
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (mio::IsEOF(n.error())) break;
      return merrors::Fail(n.error());
    }
    hasher.Update(std::string_view(buf.data(), *n));
    total += *n;
  }
  if (count != nullptr) *count = total;
  return hasher.Digest();
}

// HashAndRewind may replace `file` with a newly opened one, while `size` remains the value taken
// from stat and is what the put announces.
struct OpenedFile {
  std::unique_ptr<mio::OsFile> file;
  uint64_t size = 0;
};

// The file's size from its status, then the file opened for reading.
merrors::Result<OpenedFile> StatAndOpen(const std::string& path) {
  struct stat st {};
  // A missing path is reported here as a stat error, before an open is tried.
  if (::stat(path.c_str(), &st) != 0) return merrors::Fail(merrors::Error::Os("stat", path, errno));
  auto f = mio::OpenFile(path, O_RDONLY);
  if (!f) return merrors::Fail(f.error());
  return OpenedFile{std::move(*f), static_cast<uint64_t>(st.st_size)};
}

// Hashes the file and puts it back at its start (reopening it when it
// cannot seek).
merrors::Result<uint64_t> HashAndRewind(const std::string& path, OpenedFile& f) {
  // On success the file is open and positioned at its start, as GuardedPut needs, since it streams
  // from the current position. On failure no usable open file is left in `f`, so the caller has
  // nothing to close.
  auto hash = HashAll(*f.file);
  if (!hash) {
    (void)f.file->Close();
    return merrors::Fail(hash.error());
  }
  if (!f.file->Seek(0, SEEK_SET)) {
    (void)f.file->Close();
    // The old descriptor is closed before this second open. If the open fails, f.file still holds
    // the closed file and must not be read.
    auto again = mio::OpenFile(path, O_RDONLY);
    if (!again) return merrors::Fail(again.error());
    f.file = std::move(*again);
  }
  return *hash;
}

// Go's strconv.ParseInt(text, 10, 64).
merrors::Result<int64_t> ParseInt64(std::string_view text) {
  // One leading sign is accepted; a sign alone or empty text is a syntax error. Error messages
  // quote the whole text, sign included, which is why `digits` is a separate view.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return merrors::Failf("strconv.ParseInt: parsing {}: invalid syntax", mtext::Quote(text)); };
  if (digits.empty()) return syntax();
  uint64_t v = 0;
  // The largest magnitude allowed: 9223372036854775808 for negative numbers, and one less for
  // positive ones, as in two's complement.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without computing the product, which could wrap. For positive input
    // with v = 922337203685477580, digit 7 gives (limit - 7) / 10 = 922337203685477580 and passes,
    // while digit 8 gives ...579, so v is larger and overflows. Scanning goes on after an
    // overflow, so a later non-digit is still reported as invalid syntax.
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return merrors::Failf("strconv.ParseInt: parsing {}: value out of range", mtext::Quote(text));
  // The negation is done on the unsigned value. For a magnitude of 2^63 it gives the bit pattern
  // of the smallest int64_t, where negating a signed value would overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A hexadecimal 64-bit value: digits of either case, no prefix, no sign.
std::optional<uint64_t> ParseHex64(std::string_view text) {
  // Empty text is refused explicitly; the loop alone would accept it as 0.
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // The top four bits must be clear before each shift, or a digit would be lost. Sixteen digits
    // therefore always fit and a seventeenth is refused, unless the surplus digits are leading
    // zeros. "1A" runs 1, then 1 << 4 | 10 = 26.
    if (d < 0 || v >> 60 != 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// Goes the opposite way to the UnixNano call in the keys-since output, so a printed timestamp can
// be passed back as the argument of a later run.
mtime::Time FromUnixNano(int64_t ns) { return mtime::Unix(0, ns); }

// Single-item commands.

int DeleteItem(mcli::Command& cmd, const ClientFlags& flags) {
  // In this and the other handlers, a wrong argument count returns 1 before a credential is
  // resolved or a connection is built. Args[0] is the address of the agent.
  if (cmd.Args.size() != 3) return 1;
  auto conn = Connect(cmd.Args[0], flags);
  OrExit(conn->Delete(Bounded(), cmd.Args[1], cmd.Args[2]), conn->Addr());
  return CloseAndSucceed(*conn);
}

int DeleteNamespace(mcli::Command& cmd, const ClientFlags& flags) {
  if (cmd.Args.size() != 2) return 1;
  auto conn = Connect(cmd.Args[0], flags);
  OrExit(conn->DeleteNamespace(Bounded(), cmd.Args[1]), conn->Addr());
  return CloseAndSucceed(*conn);
}

// The request itself is bounded by a deadline, and the copy that follows is watched by a stall
// guard. CopyContent closes the content stream, so the connection is closed only after the stream
// that came from it.
int GetItem(mcli::Command& cmd, const ClientFlags& flags) {
  if (cmd.Args.size() != 3) return 1;
  auto conn = Connect(cmd.Args[0], flags);
  pb::GetResult got = OrExit(conn->Get(Bounded(), cmd.Args[1], cmd.Args[2]), conn->Addr());
  StdoutWriter out;
  errexit(CopyContent(*got.content, out, conn->Addr()));
  return CloseAndSucceed(*conn);
}

int HeadItem(mcli::Command& cmd, const ClientFlags& flags, bool full_info) {
  if (cmd.Args.size() != 3) return 1;
  auto conn = Connect(cmd.Args[0], flags);
  const pb::HeadResult head = OrExit(conn->Head(Bounded(), cmd.Args[1], cmd.Args[2]), conn->Addr());
  if (full_info) {
    // The hash is padded to sixteen digits: 0x1a2b prints as 0000000000001a2b. ParseHex64 accepts
    // this form, so the output can be given to `cache put --blob-hash`.
    WriteOut(stdout, fmt::format("Size: {}\nBlob Hash: {:016x}\n", head.size, head.blob_hash));
  } else {
    WriteOut(stdout, fmt::format("{}\n", head.size));
  }
  return CloseAndSucceed(*conn);
}

int InfoRequest(mcli::Command& cmd, const ClientFlags& flags) {
  if (cmd.Args.size() != 1) return 1;
  auto conn = Connect(cmd.Args[0], flags);
  // The JSON object is put together by hand. AppendJSONString supplies the quotes and the
  // escaping, so the version text cannot break the syntax.
  std::string info = "{\"editor_version\":";
  mtext::AppendJSONString(info, "tool " + std::string(Version));
  info += '}';
  const std::string answer = OrExit(conn->Info(Bounded(), info), conn->Addr());
  WriteOut(stdout, "Received: " + answer + "\n");
  return CloseAndSucceed(*conn);
}

// Leaf takes a plain function pointer, which cannot capture anything. Hence these small functions:
// each ties a shared handler body to the option object of its own leaf.
int CacheDeleteFunc(mcli::Command& cmd) { return DeleteItem(cmd, FlagsOf(cacheDeleteCLI.client)); }
int CacheDeleteNamespaceFunc(mcli::Command& cmd) {
  return DeleteNamespace(cmd, FlagsOf(cacheDeleteNamespaceCLI.client));
}
int CacheGetFunc(mcli::Command& cmd) { return GetItem(cmd, FlagsOf(cacheGetCLI.client)); }
int CacheHeadFunc(mcli::Command& cmd) { return HeadItem(cmd, FlagsOf(cacheHeadCLI.client), cacheHeadCLI.FullInfo); }
int CacheInfoFunc(mcli::Command& cmd) { return InfoRequest(cmd, FlagsOf(cacheInfoCLI.client)); }

int CacheKeysSinceFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 4) return 1;
  // Parsed before Connect, so a malformed timestamp ends the command without a credential being
  // resolved.
  const int64_t since_ns = OrExit(ParseInt64(cmd.Args[3]), "");
  auto conn = Connect(cmd.Args[0], FlagsOf(cacheKeysSinceCLI.client));
  const std::string& nspace = cmd.Args[1];
  std::string marker = cmd.Args[2];
  mtime::Time since = FromUnixNano(since_ns);
  // Only an empty page ends the listing; a short one does not. With 2,500 keys returned in full
  // pages, the requests bring 1000, 1000, 500 and 0 entries.
  for (;;) {
    auto page = OrExit(conn->KeysSince(Bounded(), nspace, marker, since, kPageSize), conn->Addr());
    if (page.empty()) break;
    std::string out;
    for (const pb::KeyTimestamp& kt : page) {
      out += "{\"key\":";
      mtext::AppendJSONString(out, kt.Key);
      // The tripled brace is the end of the {} placeholder followed by an escaped closing brace. A
      // line looks like {"key":"keyA","timestamp":12345}.
      out += fmt::format(",\"timestamp\":{}}}\n", kt.Timestamp.UnixNano());
    }
    WriteOut(stdout, out);
    // Marker and timestamp must move on together: several keys can share a timestamp, and the pair
    // tells the service where within that timestamp to resume.
    marker = page.back().Key;
    since = page.back().Timestamp;
  }
  return CloseAndSucceed(*conn);
}

int CacheListNamespacesFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  auto conn = Connect(cmd.Args[0], FlagsOf(cacheListNamespacesCLI.client));
  // The name alone is the position in this listing, unlike in keys-since. As there, the loop runs
  // until a page comes back empty.
  std::string marker;
  for (;;) {
    auto page = OrExit(conn->ListNamespaces(Bounded(), marker, kPageSize), conn->Addr());
    if (page.empty()) break;
    std::string out;
    for (const std::string& name : page) {
      mtext::AppendJSONString(out, name);
      out += '\n';
    }
    // Each page is written as soon as it arrives, so if a later request fails, the names already
    // listed have been handed to standard output.
    WriteOut(stdout, out);
    marker = page.back();
  }
  return CloseAndSucceed(*conn);
}

int CachePutFunc(mcli::Command& cmd) {
  // The file is optional, so three arguments select standard input and a fourth names the file;
  // further arguments are not looked at.
  if (cmd.Args.size() < 3) return 1;
  auto conn = Connect(cmd.Args[0], FlagsOf(cachePutCLI.client));
  // Zero stands for no hash: it is what gets sent when hashing is skipped or when standard input
  // is used without --blob-hash.
  uint64_t blob_hash = 0;
  if (!cachePutCLI.BlobHash.empty()) {
    auto parsed = ParseHex64(cachePutCLI.BlobHash);
    if (!parsed) {
      errexit(merrors::Errorf("blob hash given {} is not a 64bit hex string", mtext::Quote(cachePutCLI.BlobHash)));
    }
    blob_hash = *parsed;
  }
  const std::string& nspace = cmd.Args[1];
  const std::string& key = cmd.Args[2];
  if (cmd.Args.size() == 3) {
    // Standard input is read to its end first; it is never hashed.
    mio::OsFile in(::dup(STDIN_FILENO), "/dev/stdin");
    // Put needs the size before the content, and a pipe cannot tell its size in advance. The whole
    // input is therefore held in memory, and `data` must stay alive until GuardedPut has returned.
    const std::string data = OrExit(mio::ReadAll(in), "");
    mio::StringReader reader = mio::StringReader::View(data);
    OrExit(GuardedPut(*conn, nspace, key, data.size(), blob_hash, reader), conn->Addr());
    return CloseAndSucceed(*conn);
  }
  const std::string& path = cmd.Args[3];
  OpenedFile f = OrExit(StatAndOpen(path), "");
  // A non-zero --blob-hash takes precedence, then --skip-blob-hash leaves 0, and otherwise the
  // file is hashed. Hashing reads the file once in full before the upload reads it again.
  if (blob_hash == 0 && !cachePutCLI.SkipBlobHash) blob_hash = OrExit(HashAndRewind(path, f), "");
  OrExit(GuardedPut(*conn, nspace, key, f.size, blob_hash, *f.file), conn->Addr());
  (void)f.file->Close();
  return CloseAndSucceed(*conn);
}

// Push and pull: one line per progress message; the first message with an
// error ends the command after its line. The run has no deadline: a large
// cache takes as long as it takes, and the service, busy moving one large
// item between agents, may send nothing for a long while. Only a service
// that sends nothing at all, not even its preamble, for the request
// time-out is given up, as not answering.
int Replicate(mcli::Command& cmd, bool push) {
  // Push takes exactly one destination after the agent's address, while pull takes one or more
  // remote endpoints.
  if (push ? cmd.Args.size() != 2 : cmd.Args.size() < 2) return 1;
  auto conn = Connect(cmd.Args[0], FlagsOf(push ? pushCLI.client : pullCLI.client));
  const std::string addr = conn->Addr();
  // Once the service has answered, the guard keeps seeing activity.
  auto answeredOrLastTraffic = [] {
    // Returning the current time makes the transfer look active at each check, which in effect
    // switches the guard off after the first byte received. Until then the real time of the last
    // traffic counts.
    return serviceAnswered.load(std::memory_order_relaxed) ? std::chrono::steady_clock::now() : LastTraffic();
  };
  // Closing the connection is how the guard gets the blocked Push or Pull to return. The lambda
  // holds its own shared_ptr, so the connection lives as long as the callback does.
  StallGuard guard(
      RequestTimeout(), [conn] { (void)conn->Close(); }, answeredOrLastTraffic);
  errexit(guard.Start());
  // Set by the first progress message without an error, so it is stricter than serviceAnswered,
  // which a single received byte sets. It only selects the wording of the stall error.
  bool answered = false;  // the callback runs on this thread
  auto stalled = [&] {
    if (answered) return guard.Error(push ? "push" : "pull", addr);
    // Before any progress message, the stall is worded like an expired request deadline, so the
    // user sees the same "no answer from" text as with the other commands.
    return Explained(merrors::Error(pb::ErrContextDeadlineExceeded), addr);
  };
  // Called for each progress message. The line is printed before the error is looked at, so the
  // detail that came with a failure is not lost.
  auto report = [&](const std::string& detail, const std::optional<merrors::Error>& err) {
    guard.Touch();
    WriteOut(stdout, detail + "\n");
    if (!err) {
      answered = true;
      return;
    }
    guard.Stop();  // its thread is joined before the process exits
    // If the guard fired, the error passed in comes from its closing the connection, so the stall
    // is reported as the real cause.
    if (guard.Fired()) errexit(stalled());
    errexit(Explained(*err, addr));
  };
  if (push) {
    conn->Push(pb::Context::Background(), cmd.Args[1], report);
  } else {
    conn->Pull(pb::Context::Background(), std::vector<std::string>(cmd.Args.begin() + 1, cmd.Args.end()), report);
  }
  guard.Stop();
  // Needed as well as the check in `report`: if the guard's close ends the call without an error
  // message, this is where the stall is noticed, and without it the command would return 0.
  if (guard.Fired()) errexit(stalled());
  return 0;
}

int PullFunc(mcli::Command& cmd) { return Replicate(cmd, false); }
int PushFunc(mcli::Command& cmd) { return Replicate(cmd, true); }

int BlobHashFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  const std::string& path = cmd.Args[0];
  std::unique_ptr<mio::OsFile> file;
  if (path == "-") {
    // A duplicate is wrapped, so that closing `file` below leaves the process's own standard input
    // open.
    file = std::make_unique<mio::OsFile>(::dup(STDIN_FILENO), "/dev/stdin");
  } else {
    file = OrExit(mio::OpenFile(path, O_RDONLY), "");
  }
  uint64_t count = 0;
  // `count` is filled by HashAll and is valid here because OrExit has already ended the command on
  // failure.
  const uint64_t hash = OrExit(HashAll(*file, &count), "");
  WriteOut(stdout,
           fmt::format("{} bytes of content resulting in a blob hash (Modified XXH64) of {:016x}\n", count, hash));
  (void)file->Close();
  return 0;
}

// The *-multi commands: one task per key or file on a bounded pool over one
// shared connection; a task's failure is its own error line.

void ItemError(std::string_view item, const merrors::Error& err) {
  // Goes to standard error in a single call, so results on standard output stay parseable and
  // error lines of parallel tasks stay whole.
  WriteOut(stderr, fmt::format("error with {}: {}\n", mtext::Quote(item), err.Message()));
}

// Runs task(i) for every i below n on at most kMultiWorkers threads and
// returns when all have ended; `launched` runs once every task is queued.
void RunPool(size_t n, const std::function<void(size_t)>& task, const std::function<void()>& launched) {
  // The shared counter hands each index to exactly one thread, so items are not repeated or left
  // out, but they finish in no fixed order. With n = 40, sixteen threads start, and each makes one
  // last fetch that is out of range, leaving the counter at 56.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) task(i);
  };
  std::vector<std::thread> workers;
  // No more threads than items are started: three keys use three threads, and an empty list uses
  // none.
  for (size_t w = 0; w < std::min(n, kMultiWorkers); ++w) {
    auto th = msync::StartThread(work);
    if (!th) break;  // the threads that did start take the rest
    workers.push_back(std::move(*th));
  }
  // Tasks may already be running, or even be finished, when this is called.
  launched();
  // If not a single thread could be started, the calling thread does all the work itself. With n =
  // 0 this returns at once.
  if (workers.empty()) work();
  // The workers use `work`, `next` and `task` by reference, so they must be joined before this
  // function returns.
  for (auto& th : workers) th.join();
}

// What the tasks of one command share. It is filled before the pool starts and only read
// afterwards, so the tasks need no lock for it.
struct MultiRun {
  std::shared_ptr<pb::Conn> conn;
  std::string nspace;
  std::vector<std::string> items;
};

// Returns nullopt when the address, the namespace or the first item is missing; the handlers turn
// that into exit status 1. Connect ends the command itself if the credential fails.
std::optional<MultiRun> StartMulti(mcli::Command& cmd, const ProtobufOptions& client) {
  if (cmd.Args.size() < 3) return std::nullopt;
  MultiRun run;
  run.conn = Connect(cmd.Args[0], FlagsOf(client));
  run.nspace = cmd.Args[1];
  run.items.assign(cmd.Args.begin() + 2, cmd.Args.end());
  return run;
}

// Has no result: failed items are reported on standard error and do not change the exit status, so
// a *-multi command can return 0 although some items failed. `verb` is used only in the debug
// lines.
void RunMulti(const MultiRun& run, bool debug, std::string_view verb,
              const std::function<merrors::Status(const std::string&)>& task) {
  if (debug) WriteOut(stderr, fmt::format("::: launching {}s...\n", verb));
  auto one = [&](size_t i) {
    const std::string& item = run.items[i];
    if (debug) WriteOut(stderr, fmt::format("-> {} {} {}\n", verb, mtext::Quote(run.nspace), mtext::Quote(item)));
    // A failure is printed and the pool goes on with the next item. Calling errexit here would end
    // the whole command, with the other transfers still running.
    if (auto st = task(item); !st) ItemError(item, Explained(st.error(), run.conn->Addr()));
    if (debug) WriteOut(stderr, fmt::format("<- {} {} {}\n", verb, mtext::Quote(run.nspace), mtext::Quote(item)));
  };
  RunPool(run.items.size(), one, [&] {
    if (debug) WriteOut(stderr, fmt::format("::: done launching {}s; waiting for completion\n", verb));
  });
}

int DeleteMultiFunc(mcli::Command& cmd) {
  auto run = StartMulti(cmd, deleteMultiCLI.client);
  if (!run) return 1;
  RunMulti(*run, false, "delete",
           [&](const std::string& key) { return run->conn->Delete(Bounded(), run->nspace, key); });
  return CloseAndSucceed(*run->conn);
}

int HeadMultiFunc(mcli::Command& cmd) {
  auto run = StartMulti(cmd, headMultiCLI.client);
  if (!run) return 1;
  RunMulti(*run, headMultiCLI.client.Debug, "head", [&](const std::string& key) -> merrors::Status {
    auto head = run->conn->Head(Bounded(), run->nspace, key);
    if (!head) return merrors::Fail(head.error());
    // Namespace, key and size go out in one write because many tasks print at once. The order of
    // the lines follows completion, not the command line.
    WriteOut(stdout, fmt::format("{} {} {}\n", run->nspace, key, head->size));
    return {};
  });
  return CloseAndSucceed(*run->conn);
}

int GetMultiFunc(mcli::Command& cmd) {
  auto run = StartMulti(cmd, getMultiCLI.client);
  if (!run) return 1;
  RunMulti(*run, getMultiCLI.client.Debug, "get", [&](const std::string& key) -> merrors::Status {
    const std::string& addr = run->conn->Addr();
    // Runs the same request and transfer, stall guard included, but creates no file, so it
    // measures or exercises the download alone.
    if (getMultiCLI.Discard) {
      auto got = run->conn->Get(Bounded(), run->nspace, key);
      if (!got) return merrors::Fail(got.error());
      DiscardWriter sink;
      return CopyContent(*got->content, sink, addr);
    }
    // The file exists before the request; a failed request leaves it empty.
    auto file = mio::OpenFile(mfilepath::Join({getMultiCLI.Dst, key}), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return merrors::Fail(file.error());
    auto got = run->conn->Get(Bounded(), run->nspace, key);
    if (!got) return merrors::Fail(got.error());
    // If the copy fails, the file remains with whatever was written up to then, and the item gets
    // an error line.
    if (auto st = CopyContent(*got->content, **file, addr); !st) return st;
    // The close result is returned because some file systems report a failed write only at close.
    return (*file)->Close();
  });
  return CloseAndSucceed(*run->conn);
}

int PutMultiFunc(mcli::Command& cmd) {
  auto run = StartMulti(cmd, putMultiCLI.client);
  if (!run) return 1;
  RunMulti(*run, false, "put", [&](const std::string& path) -> merrors::Status {
    auto f = StatAndOpen(path);
    if (!f) return merrors::Fail(f.error());
    uint64_t blob_hash = 0;
    // With --skip-hash the hash stays 0. Otherwise the file is read completely here and then again
    // by the upload.
    if (!putMultiCLI.SkipHash) {
      auto hash = HashAndRewind(path, *f);
      if (!hash) return merrors::Fail(hash.error());
      blob_hash = *hash;
    }
    // The key is the file argument as typed, directory part included.
    auto st = GuardedPut(*run->conn, run->nspace, path, f->size, blob_hash, *f->file);
    (void)f->file->Close();
    return st;
  });
  return CloseAndSucceed(*run->conn);
}

// The hidden older forms.
int DeprecatedDeleteFunc(mcli::Command& cmd) { return DeleteItem(cmd, FlagsOf(deprecatedDeleteCLI.client)); }
int DeprecatedDeleteNamespaceFunc(mcli::Command& cmd) {
  return DeleteNamespace(cmd, FlagsOf(deprecatedDeleteNamespaceCLI.client));
}
int DeprecatedGetFunc(mcli::Command& cmd) { return GetItem(cmd, FlagsOf(deprecatedGetCLI.client)); }
// The hidden form has no --full-info option, so it prints the size only.
int DeprecatedHeadFunc(mcli::Command& cmd) { return HeadItem(cmd, FlagsOf(deprecatedHeadCLI.client), false); }
int DeprecatedInfoFunc(mcli::Command& cmd) { return InfoRequest(cmd, FlagsOf(deprecatedInfoCLI.client)); }

// Unlike `cache put`, this requires the file argument and does not fall back to standard input.
// The fixed 0 passed to GuardedPut means that no hash is sent.
int DeprecatedPutFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 4) return 1;
  // The file comes first, before any credential; never a blob hash.
  OpenedFile f = OrExit(StatAndOpen(cmd.Args[3]), "");
  auto conn = Connect(cmd.Args[0], FlagsOf(deprecatedPutCLI.client));
  OrExit(GuardedPut(*conn, cmd.Args[1], cmd.Args[2], f.size, 0, *f.file), conn->Addr());
  (void)f.file->Close();
  return CloseAndSucceed(*conn);
}

// Attaches `cmd` to its parent and fills in its texts and handler. The parent is given the bare
// pointer, so `cmd` must outlive the command tree. Options are not handled here: after this call
// the caller registers them on the same object.
void Leaf(mcli::Command* parent, const std::string& name, mcli::Command* cmd, std::string quick, std::string help,
          int (*func)(mcli::Command&), bool hidden = false) {
  if (hidden) {
    parent->AddHiddenSubcommand(name, cmd);
  } else {
    parent->AddSubcommand(name, cmd);
  }
  cmd->QuickHelp = std::move(quick);
  cmd->Help = std::move(help);
  cmd->Func = func;
}

}  // namespace

// Builds the `cache` and `tool` leaves on the groups passed in. It must run before the command
// line is parsed, and only once, since a second call would add the same objects again. `program`
// is copied into a help text during the call and need not live longer.
void RegisterCacheClientCommands(const Groups& g, std::string_view program) {
  mcli::Command* cache = g.cache;
  Leaf(cache, "delete", &cacheDeleteCLI, "Delete an item from the cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nDelete an item from the cache.\n", CacheDeleteFunc);
  // The object appears twice because its `client` member holds the values while the object itself,
  // as a command, receives the option definitions. Passing two different leaves would store one
  // command's options in another's fields.
  cacheDeleteCLI.client.Register(cacheDeleteCLI);
  Leaf(cache, "delete-namespace", &cacheDeleteNamespaceCLI, "Delete all items under a namespace from the cache.",
       "\n{{.Command}} <ip:port> <namespace>\n\nDelete all items under a namespace from the cache.\n",
       CacheDeleteNamespaceFunc);
  cacheDeleteNamespaceCLI.client.Register(cacheDeleteNamespaceCLI);
  Leaf(cache, "get", &cacheGetCLI, "Get an item from the cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nGet an item from the cache.\n", CacheGetFunc);
  cacheGetCLI.client.Register(cacheGetCLI);
  Leaf(cache, "head", &cacheHeadCLI, "Check the cache for an item's existence.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\n"
       "Checks the cache for the existence of a value for namespace+key.  \n"
       "Output will be the size of the stored value or an error.\n",
       CacheHeadFunc);
  cacheHeadCLI.client.Register(cacheHeadCLI);
  // The parser stores the value through this pointer later, during parsing, so the target has to
  // be static and not a local.
  cacheHeadCLI.AddBool({"--full-info"},
                       "Show full information returned by the Head request, in one line per 'key: value' format.", "",
                       &cacheHeadCLI.FullInfo);
  Leaf(cache, "info", &cacheInfoCLI, "Send an info request to the cache.",
       "\n{{.Command}} <ip:port>\n\nSends an info request to the cache server and outputs the response.\n",
       CacheInfoFunc);
  cacheInfoCLI.client.Register(cacheInfoCLI);
  Leaf(cache, "keys-since", &cacheKeysSinceCLI,
       "Lists keys in use in the cache, within a namespace, created after a timestamp.",
       "\n{{.Command}} <ip:port> <namespace> <marker> <timestamp>\n\n"
       "Lists keys in use in the cache within a namespace, created after the marker and timestamp given. Because "
       "keys may hold special characters, the output is JSON: one object per key and timestamp.\n\n"
       "The marker is the last key known with the timestamp given. For example, if the last result of a run was "
       "keyA with 12345, the next run would pass keyA as the marker and 12345 as the timestamp, because another key "
       "may have been created with exactly the same timestamp.\n",
       CacheKeysSinceFunc);
  cacheKeysSinceCLI.client.Register(cacheKeysSinceCLI);
  Leaf(cache, "list-namespaces", &cacheListNamespacesCLI, "Lists namespaces in use in the cache.",
       "\n{{.Command}} <ip:port>\n\n"
       "Lists the namespaces in use in the cache. Because names may hold special characters, the output is in "
       "JSON form, one line per name.\n",
       CacheListNamespacesFunc);
  cacheListNamespacesCLI.client.Register(cacheListNamespacesCLI);
  Leaf(cache, "put", &cachePutCLI, "Put an item into the cache.",
       "\n{{.Command}} <ip:port> <namespace> <key> [file]\n\n"
       "Put an item into the cache.\n\n"
       "The [file] is optional; standard input is used when it is omitted.\n",
       CachePutFunc);
  cachePutCLI.client.Register(cachePutCLI);
  cachePutCLI.AddBool({"--skip-blob-hash"},
                      "Will skip calculating and sending the blob hash of the content; always true when receiving "
                      "content from stdin.",
                      "", &cachePutCLI.SkipBlobHash);
  cachePutCLI.AddString({"--blob-hash"},
                        "Will send a specific value as the blob hash, rather than calculating it or just sending 0.",
                        "", &cachePutCLI.BlobHash);
  Leaf(cache, "pull", &pullCLI, "Retrieve cached data from another agent or agents.",
       "\n{{.Command}} <ip:port> <remote-endpoint> ...\n\n"
       "Retrieves cached data from one or more other agents into the agent at <ip:port>.\n\n"
       "A <remote-endpoint> has the form protobuftls://host:port/namespace where the \"tls\" and the "
       "\"/namespace\" parts are optional. For example, protobuf://1.2.3.4:10080 pulls all keys of all namespaces "
       "from that agent, and protobuftls://1.2.3.4:10443/amazingproject pulls only that namespace, over TLS.\n\n"
       "Only data newer than what was retrieved before is pulled; the newest item pulled is recorded in the "
       "recipient's database as the start of a later pull. The pull can be scheduled externally, or the agent can "
       "be configured to pull by itself; see:\n\n"
       "    " +
           std::string(program) + " config help ProtobufRetrieveItems\n",
       PullFunc);
  // Uses the Protobuf option set, although its neighbours in the `cache` group use CacheOptions;
  // FlagsOf accepts either.
  pullCLI.client.Register(pullCLI);
  Leaf(cache, "push", &pushCLI, "Send all cached data to another agent.",
       "\n{{.Command}} <ip:port> <ip:port>\n\n"
       "Sends all cached data of the first agent to the second. All namespaces, keys and values are sent, and the "
       "destination accepts what it is missing or what is newer than what it has.\n\n"
       "The destination must be configured to accept put requests from the source, and the source to allow "
       "sending put requests to the destination.\n",
       PushFunc);
  pushCLI.client.Register(pushCLI);

  mcli::Command* tool = g.tool;
  // The one leaf here without connection options, since hashing is purely local.
  Leaf(tool, "blob-hash", &blobHashCLI, "Calculate the blob hash for content.",
       "\n{{.Command}} <file>\n\n"
       "Calculates the blob hash (XXH64) for the content of <file>, you may use a single dash `-` for <file> to "
       "represent stdin.\n",
       BlobHashFunc);
  Leaf(tool, "delete-multi", &deleteMultiCLI, "Delete multiple items from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key1> [key2]...\n\n"
       "delete-multi will delete each key's value from the cache.\n",
       DeleteMultiFunc);
  deleteMultiCLI.client.Register(deleteMultiCLI);
  Leaf(tool, "get-multi", &getMultiCLI, "Get multiple items from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key1> [key2]...\n\n"
       "get-multi will download each key's value to a file whose name is the key; use --dst <path> to indicate "
       "where the files will be created.\n",
       GetMultiFunc);
  getMultiCLI.client.Register(getMultiCLI);
  // The default "." makes keys land in the current directory. With --discard this value is not
  // used.
  getMultiCLI.AddString({"--dst"}, "Path where downloaded data will be stored.", ".", &getMultiCLI.Dst);
  getMultiCLI.AddBool({"--discard"}, "Discards all downloaded data; for testing.", "", &getMultiCLI.Discard);
  Leaf(tool, "head-multi", &headMultiCLI, "Check for value existence of multiple items.",
       "\n{{.Command}} <ip:port> <namespace> <key1> [key2]...\n\n"
       "head-multi will check for the existence of each key.  \n"
       "Each output line will be the namespace, key and size, or an error, for each key.\n",
       HeadMultiFunc);
  headMultiCLI.client.Register(headMultiCLI);
  Leaf(tool, "put-multi", &putMultiCLI, "Put multiple items into cache.",
       "\n{{.Command}} <ip:port> <namespace> <file1> [file2]...\n\n"
       "put-multi will upload each file under the given namespace and will use each file's name as its key.\n",
       PutMultiFunc);
  putMultiCLI.client.Register(putMultiCLI);
  putMultiCLI.AddBool({"--skip-hash"}, "Will skip calculating and sending the hash of the content.", "",
                      &putMultiCLI.SkipHash);

  // From here on the leaves are hidden. They repeat names from the `cache` group under `tool` and
  // keep their own option objects, so a change to a visible command's options does not reach them,
  // whereas a change to a shared handler body does.
  Leaf(tool, "delete", &deprecatedDeleteCLI, "Delete from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nDelete from cache.\n", DeprecatedDeleteFunc, true);
  deprecatedDeleteCLI.client.Register(deprecatedDeleteCLI);
  Leaf(tool, "delete-namespace", &deprecatedDeleteNamespaceCLI, "Delete all items under namespace from cache.",
       "\n{{.Command}} <ip:port> <namespace>\n\ndelete-namespace will delete all keys in given namespace from cache.\n",
       DeprecatedDeleteNamespaceFunc, true);
  deprecatedDeleteNamespaceCLI.client.Register(deprecatedDeleteNamespaceCLI);
  Leaf(tool, "get", &deprecatedGetCLI, "Get from cache.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\nGet from cache.\n", DeprecatedGetFunc, true);
  deprecatedGetCLI.client.Register(deprecatedGetCLI);
  Leaf(tool, "head", &deprecatedHeadCLI, "Check for value existence.",
       "\n{{.Command}} <ip:port> <namespace> <key>\n\n"
       "Check cache for the existence of a value for namespace+key.  \n"
       "Output will be the size of the stored value or an error.\n",
       DeprecatedHeadFunc, true);
  deprecatedHeadCLI.client.Register(deprecatedHeadCLI);
  Leaf(tool, "info", &deprecatedInfoCLI, "Send an info request.",
       "\n{{.Command}} <ip:port>\n\nSend an info request to the server and display the response.\n", DeprecatedInfoFunc,
       true);
  deprecatedInfoCLI.client.Register(deprecatedInfoCLI);
  Leaf(tool, "put", &deprecatedPutCLI, "Put into cache.",
       "\n{{.Command}} <ip:port> <namespace> <key> <file>\n\nPut into cache.\n", DeprecatedPutFunc, true);
  deprecatedPutCLI.client.Register(deprecatedPutCLI);
}

}  // namespace spedra::orvane_spedra
