// The performance commands: `cache perf get/head/put` and the hidden older
// suite `tool perf`. Both drive the service through the shared load engine
// (pkg/pbload), the same request loop the pxmv2 benchmark measures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/orvane-spedra/client_auth.h"
#include "cmd/orvane-spedra/common.h"
#include "cmd/orvane-spedra/perf_report.h"
#include "cmd/orvane-spedra/statsd.h"
#include "pkg/mio/io.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"
#include "pkg/pbload/content.h"
#include "pkg/pbload/load.h"
#include "pkg/pbload/watchdog.h"

namespace spedra::orvane_spedra {

namespace {

// Sends timed requests to a cache service and reports counts and rates, by two separate paths. For
// the cache commands, ParamsOf copies the parsed options into PerfParams, and perfRun prepares
// connections and content, lets the load engine call one lambda per request and prints a report.
// For the older suite, DeprecatedPerfFunc prepares keys and values, and PerfSuite runs named tests
// one after another, keeping a PerfLog of each for stats.csv and the statsd gauges. On both paths
// a setup failure ends the command, while a failed request is only counted.
struct CachePerfGetCLI : mcli::Command {
  CacheOptions client;
  CachePerfOptions perf;
  // Zero or less means no cap: every request then uses its own number as the key.
  int64_t MaxKey = 0;
};

struct CachePerfHeadCLI : mcli::Command {
  CacheOptions client;
  CachePerfOptions perf;
  int64_t MaxKey = 0;
};

struct CachePerfPutCLI : mcli::Command {
  CacheOptions client;
  CachePerfOptions perf;
  // The same default is written again as text where --size is registered; change both together.
  int64_t Size = 131072;
};

// Numbers are kept as the user gave them; DeprecatedPerfFunc raises those that are too small
// before use. Namespace gets its default, "perf", only from the option's registration.
struct DeprecatedPerfCLI : mcli::Command {
  ProtobufOptions client;
  int64_t Concurrency = 100;
  int64_t Connections = 10;
  int64_t Count = 10000;
  bool Eviction = false;
  std::string Namespace;
  int64_t Size = 131072;
};

CachePerfGetCLI cachePerfGetCLI;
CachePerfHeadCLI cachePerfHeadCLI;
CachePerfPutCLI cachePerfPutCLI;
DeprecatedPerfCLI deprecatedPerfCLI;

// Every request of the older suite waits at most this long for its answer
// and for each piece of a get's content, so that a stalled service cannot
// hold the suite for ever.
constexpr std::chrono::seconds kSuiteRequestTimeout{60};

void WriteLine(FILE* f, std::string_view text) {
  // One call per line: lines of parallel workers never mix.
  (void)std::fwrite(text.data(), 1, text.size(), f);
}

std::string ResolveAuth(std::string_view user, std::string_view agent_jwt, bool insecure_skip_verify) {
  auto auth = resolveAuthValue(user, agent_jwt, insecure_skip_verify);
  if (!auth) errexit(auth.error());
  return std::move(*auth);
}

// The configuration is built anew in each round because it is moved into the connection. Callers
// pass n of at least 1, since requests pick a connection by a remainder that would otherwise
// divide by zero.
std::vector<std::shared_ptr<pb::Conn>> MakeConns(const std::string& addr, int64_t n, bool tls,
                                                 bool insecure_skip_verify, const std::string& auth) {
  std::vector<std::shared_ptr<pb::Conn>> conns;
  for (int64_t i = 0; i < n; ++i) {
    pb::ConnConfig cfg;
    cfg.TLS = tls;
    cfg.InsecureSkipVerify = insecure_skip_verify;
    cfg.Auth = auth;
    conns.push_back(pb::NewStandardConn(addr, std::move(cfg)));
  }
  return conns;
}

// A failed close is only printed: the measurements are done by then, and the exit status does not
// change.
void CloseConns(const std::vector<std::shared_ptr<pb::Conn>>& conns) {
  for (const auto& c : conns) {
    if (auto st = c->Close(); !st) WriteLine(stderr, st.error().Message() + "\n");
  }
}

// The process-wide generator; never seeded, so every run makes the same
// content and key order.
std::mt19937_64& ProcessRandom() {
  // The generator has no lock, so it may be used only while no workers run. perfRun and KeyList
  // both draw from it before the first request.
  static std::mt19937_64 gen;
  return gen;
}

// `size` bytes from `gen`; a size that cannot be allocated ends the command
// before any request.
pbload::ContentBuffer RandomBytes(std::mt19937_64& gen, int64_t size) {
  // The size must not be negative, as the cast would turn it into a huge number; callers raise it
  // to 0 first.
  auto content = pbload::ContentBuffer::Allocate(static_cast<uint64_t>(size));
  if (!content) errexit(content.error());
  const std::span<char> out = content->span();
  // Each draw fills eight bytes and the last copy is cut to what is left: for 20 bytes, the copies
  // are 8, 8 and 4. A size of 0 draws nothing.
  for (size_t i = 0; i < out.size(); i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, out.size() - i));
  }
  return std::move(*content);
}

// --- cache perf get|head|put ------------------------------------------------

struct PerfParams {
  // One of "get", "head" or "put". perfRun treats anything that is neither "put" nor "head" as a
  // get.
  std::string op;
  std::string addr;
  std::string user;
  std::string agent_jwt;
  bool tls = false;
  bool insecure_skip_verify = false;
  std::string nspace;
  int64_t concurrency = 0;
  int64_t connections = 0;
  int64_t count = 0;
  // Set for puts only; it stays 0 for get and head, whose content buffer is then empty.
  int64_t size = 0;
  std::chrono::nanoseconds at_least{0};
  std::chrono::nanoseconds timeout{0};
  bool errors = false;
  bool json = false;
  // Set for get and head only, so the keys of a put run never wrap.
  int64_t max_key = 0;
};

// Bytes that all put content readers of the process have handed out.
std::atomic<int64_t> readerByteCount{0};

void PrintRequestError(const PerfParams& p, std::string_view key, const merrors::Error& err) {
  if (p.json) {
    // The doubled braces are fmt's way to print a single brace.
    WriteLine(stdout, fmt::format("{{\"msg\":\"error with {}\",\"namespace\":{},\"key\":{},\"error\":{}}}\n", p.op,
                                  mtext::Quote(p.nspace), mtext::Quote(key), mtext::Quote(err.Message())));
  } else {
    WriteLine(stdout,
              fmt::format("error with {} {} {}: {}\n", p.op, mtext::Quote(p.nspace), mtext::Quote(key), err.Message()));
  }
}

// For a get that was answered but whose content then failed; a get with no good answer goes to
// PrintRequestError.
void PrintReadError(const PerfParams& p, std::string_view key, const merrors::Error& err) {
  if (p.json) {
    WriteLine(stdout, fmt::format("{{\"msg\":\"error reading from get\",\"namespace\":{},\"key\":{},\"error\":{}}}\n",
                                  mtext::Quote(p.nspace), mtext::Quote(key), mtext::Quote(err.Message())));
  } else {
    WriteLine(stdout, fmt::format("error reading from get {} {}: {}\n", mtext::Quote(p.nspace), mtext::Quote(key),
                                  err.Message()));
  }
}

void PrintReport(const PerfParams& p, const pbload::Figures& f, int64_t content_bytes) {
  const double seconds = f.Seconds();
  // A head request moves no content, so its report leaves out the byte count and the bit rate.
  const bool has_bytes = p.op != "head";
  const char* bytes_key = p.op == "put" ? "content_bytes_sent" : "content_bytes_received";
  // The JSON form is a single line without the per-second rates; a reader can work them out from
  // the elapsed time and the counts.
  if (p.json) {
    std::string line =
        fmt::format("{{\"msg\":\"results\",\"elapsed_seconds\":{:.2f},\"requests\":{},\"successes\":{},\"failures\":{}",
                    seconds, f.requests, f.successes, f.failures);
    if (has_bytes) line += fmt::format(",\"{}\":{}", bytes_key, content_bytes);
    WriteLine(stdout, line + "}\n");
    return;
  }
  std::string out = fmt::format("{:.2f} seconds elapsed", seconds);
  if (seconds >= 60) out += ", or " + mtime::Duration(f.elapsed).String();
  out += "\n";
  out += cachePerfThousandsSep(f.requests, "requests sent") + "\n";
  out += cachePerfThousandsSep(f.successes, "successes") + "\n";
  out += cachePerfThousandsSep(f.failures, "failures") + "\n";
  const std::string bytes_label = p.op == "put" ? "content bytes sent" : "content bytes received";
  if (has_bytes) out += cachePerfHumanSize(static_cast<double>(content_bytes), bytes_label, "B") + "\n";
  out += "\n";
  out += cachePerfHumanSize(f.PerSecond(static_cast<double>(f.requests)), "requests per second", "rps") + "\n";
  if (has_bytes) {
    // The conversion to double comes before the factor 8, so a large byte count cannot overflow an
    // integer. 1,000,000 bytes in 2 seconds are 4,000,000 bits per second.
    out += cachePerfHumanSize(f.PerSecond(static_cast<double>(content_bytes) * 8), "bits per second", "bps") + "\n";
  }
  WriteLine(stdout, out);
}

// Everything that can fail as a whole is done before the first request: login, connections,
// content and watchdog. The result is 0 even if requests failed; failures show in the report and,
// with the errors option, as lines during the run.
int perfRun(PerfParams p) {
  // These limits protect later steps: connections is a divisor, concurrency sizes the watchdog,
  // and size is cast to an unsigned type.
  p.connections = std::max<int64_t>(p.connections, 1);
  p.count = std::max<int64_t>(p.count, 1);
  p.concurrency = std::max<int64_t>(p.concurrency, 1);
  p.size = std::max<int64_t>(p.size, 0);
  const std::string auth = ResolveAuth(p.user, p.agent_jwt, p.insecure_skip_verify);
  const auto conns = MakeConns(p.addr, p.connections, p.tls, p.insecure_skip_verify, auth);
  // Must live until the run is over, because all puts read from this one buffer through the view
  // below.
  const pbload::ContentBuffer buffer = RandomBytes(ProcessRandom(), p.size);
  const std::string_view content = buffer.view();
  // All puts send the same content, so one hash serves them all, and its cost stays out of the
  // measured time.
  const uint64_t blob_hash = pb::BlobHash(content);

  // Has one slot per worker, which the worker's number selects when a get drains its content. It
  // must be started before the run and stopped after it.
  pbload::Watchdog dog(static_cast<size_t>(p.concurrency));
  errexit(dog.Start());
  auto request = [&](const pbload::Draw& d) -> pbload::Outcome {
    // Request numbers start at 1, so the remainder is taken from one less and shifted back, which
    // keeps key 0 from appearing. With max_key 2, the numbers 1, 2, 3, 4 give the keys 1, 2, 1, 2.
    const int64_t n = p.max_key <= 0 ? d.id : ((d.id - 1) % p.max_key) + 1;
    const std::string key = std::to_string(n);
    // Connections are chosen by request number and not by worker, so with more workers than
    // connections one connection can carry several requests at once.
    pb::Conn& conn = *conns[static_cast<size_t>(d.id % p.connections)];
    const pb::Context ctx = pb::Context::Background().WithTimeout(p.timeout);
    pbload::Outcome out;
    if (p.op == "put") {
      // Every put needs a reader of its own, since a reader is used up by sending; the content
      // behind it is shared and not copied.
      pbload::SharedContentReader reader(content, &readerByteCount);
      auto st = conn.Put(ctx, p.nspace, key, mtime::Now(), static_cast<uint64_t>(p.size), blob_hash, reader);
      if (!st) out.error = st.error();
    } else if (p.op == "head") {
      auto h = conn.Head(ctx, p.nspace, key);
      if (!h) out.error = h.error();
    } else {
      auto got = conn.Get(ctx, p.nspace, key);
      if (!got) {
        out.error = got.error();
      } else {
        // The answer's time limit has ended; each piece gets a limit of its own.
        const pbload::Drained drained =
            pbload::DrainContent(*got->content, dog, static_cast<size_t>(d.worker), p.timeout, p.addr);
        // Recorded before the checks, so the bytes of a get that broke off still count in the
        // report.
        out.bytes = drained.bytes;
        // The size is compared first: if 100 bytes were announced and 40 came, the size mismatch
        // is reported even when the drain also gave an error. That error is used only when the
        // byte counts agree.
        if (drained.bytes != got->size) {
          out.error = merrors::Error(
              fmt::format("mismatched expected size {} with actual size read {}", got->size, drained.bytes));
        } else if (drained.error) {
          out.error = drained.error;
        }
        // This branch returns by itself, so a content failure is not printed a second time as a
        // request error.
        if (out.error && p.errors) PrintReadError(p, key, *out.error);
        return out;
      }
    }
    if (out.error && p.errors) PrintRequestError(p, key, *out.error);
    return out;
  };
  auto figures = pbload::Run(pbload::LoadOptions(p.concurrency, p.count, p.at_least), request);
  // Stopped before the result is looked at, so the failure exit below also happens with the
  // watchdog down.
  dog.Stop();
  if (!figures) errexit(figures.error());
  // Put outcomes carry no byte count, so the total for puts comes from the readers, and for gets
  // from the drained bytes.
  PrintReport(p, *figures, p.op == "put" ? readerByteCount.load() : figures->bytes);
  CloseConns(conns);
  return 0;
}

// A template because the three command types have client and perf members of the same names but no
// common base that holds them. The caller must have checked that Args holds at least the address.
template <typename CLI>
PerfParams ParamsOf(const CLI& c, std::string op) {
  PerfParams p;
  p.op = std::move(op);
  p.addr = c.Args[0];
  p.nspace = c.Args.size() > 1 ? c.Args[1] : "memory-discard";
  p.user = c.client.User;
  p.agent_jwt = c.client.AgentJWT;
  p.tls = c.client.TLS;
  p.insecure_skip_verify = c.client.InsecureSkipVerify;
  p.concurrency = c.perf.Concurrency;
  p.connections = c.perf.Connections;
  p.count = c.perf.Count;
  p.at_least = c.perf.AtLeast.Chrono();
  p.timeout = c.perf.Timeout.Chrono();
  p.errors = c.perf.Errors;
  p.json = c.perf.JSON;
  return p;
}

int CachePerfGetFunc(mcli::Command&) {
  // This check must come before ParamsOf, which reads Args[0].
  if (cachePerfGetCLI.Args.empty() || cachePerfGetCLI.Args.size() > 2) return 1;
  PerfParams p = ParamsOf(cachePerfGetCLI, "get");
  p.max_key = cachePerfGetCLI.MaxKey;
  return perfRun(std::move(p));
}

int CachePerfHeadFunc(mcli::Command&) {
  if (cachePerfHeadCLI.Args.empty() || cachePerfHeadCLI.Args.size() > 2) return 1;
  PerfParams p = ParamsOf(cachePerfHeadCLI, "head");
  p.max_key = cachePerfHeadCLI.MaxKey;
  return perfRun(std::move(p));
}

int CachePerfPutFunc(mcli::Command&) {
  if (cachePerfPutCLI.Args.empty() || cachePerfPutCLI.Args.size() > 2) return 1;
  PerfParams p = ParamsOf(cachePerfPutCLI, "put");
  // Negative sizes pass through here and are raised to 0 in perfRun.
  p.size = cachePerfPutCLI.Size;
  return perfRun(std::move(p));
}

// --- tool perf ----------------------------------------------------------------

// The suite's log: JSON lines on standard output, written only with --debug.
class PerfLogger {
 public:
  explicit PerfLogger(bool debug) : debug_(debug) {}
  // Workers share one logger: it holds only a constant flag, and each call builds its own line. An
  // empty logger name leaves that field out, as in {"level":"error","msg":"..."}.
  void Log(std::string_view level, std::string_view logger, std::string_view msg) const {
    if (!debug_) return;
    std::string line = "{\"level\":" + mtext::JSONString(level);
    if (!logger.empty()) line += ",\"logger\":" + mtext::JSONString(logger);
    line += ",\"msg\":" + mtext::JSONString(msg) + "}\n";
    WriteLine(stdout, line);
  }

 private:
  const bool debug_;
};

// The figures of one finished test, which feed the printed summary, the CSV row and the gauges.
struct PerfLog {
  std::string Name;
  int64_t NumOps = 0;
  uint64_t PutPercent = 0;
  uint64_t GetPercent = 0;
  // The size of one value, not the total moved.
  int64_t Bytes = 0;
  double Elapsed = 0;
  double IOPS = 0;
  double Bandwidth = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t PutErr = 0;
  uint64_t GetErr = 0;

  // The order must match the header row in WriteStatsCSV, since nothing else ties a number to its
  // column.
  std::vector<std::string> GetLog() const {
    return {Name,
            std::to_string(NumOps),
            std::to_string(PutPercent),
            std::to_string(GetPercent),
            std::to_string(Bytes),
            fmt::format("{:.6f}", Elapsed),
            fmt::format("{:.6f}", IOPS),
            fmt::format("{:.6f}", Bandwidth),
            std::to_string(Hits),
            std::to_string(Misses),
            std::to_string(PutErr),
            std::to_string(GetErr)};
  }
};

// The numbers seed*count .. seed*count+count-1 as keys, shuffled. A count
// whose list cannot be allocated ends the command before any request.
std::vector<int64_t> KeyList(int64_t count, int64_t seed) {
  std::vector<int64_t> keys;
  try {
    // resize throws length_error for a count beyond what a vector can ever hold and bad_alloc when
    // memory runs out; both end in the same message.
    keys.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    errexit(merrors::Errorf("cannot allocate a list of {} keys", count));
  } catch (const std::length_error&) {
    errexit(merrors::Errorf("cannot allocate a list of {} keys", count));
  }
  // With a count of 10000, seed 0 gives 0 to 9999 and seed 10 gives 100000 to 109999, so the two
  // lists the suite uses share no key.
  for (int64_t i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = seed * count + i;
  std::shuffle(keys.begin(), keys.end(), ProcessRandom());
  return keys;
}

// Uses a generator of its own, so the content depends only on seed and size and not on what was
// drawn from ProcessRandom before.
pbload::ContentBuffer Value(int64_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  return RandomBytes(gen, size);
}

// Describes one test: whether to delete the keys first, whether to store them all beforehand, and
// what share of the timed requests are puts, from 0 to 100. keys and value are borrowed and must
// outlive the call to RunTest.
struct SuiteTest {
  std::string name;
  uint64_t put_percent = 0;
  bool empty = false;
  bool fill = false;
  const std::vector<int64_t>* keys = nullptr;
  std::string_view value;
};

// Runs its tests one at a time over the same connections. Only the calling thread touches the list
// of results, after the workers of a test are done, so the list needs no lock.
class PerfSuite {
 public:
  // `refill` is the value of seed 10 that the timed puts of a filled test
  // store.
  PerfSuite(const DeprecatedPerfCLI& cli, std::vector<std::shared_ptr<pb::Conn>> conns, int64_t concurrency,
            int64_t size, std::string_view refill, const PerfLogger& log)
      : nspace_(cli.Namespace),
        conns_(std::move(conns)),
        concurrency_(concurrency),
        size_(size),
        refill_(refill),
        log_(log) {}

  // Prepares the store, times one request per key and records the figures. Deletes and fills run
  // one by one before the clock starts, and their failures are ignored; a fill that failed shows
  // up as misses in a test that reads.
  void RunTest(const SuiteTest& t) {
    const auto& keys = *t.keys;
    std::string_view value = t.value;
    if (t.empty) {
      for (size_t i = 0; i < keys.size(); ++i) {
        // A key that is not there is as good as deleted.
        (void)ConnAt(i).Delete(Bounded(), nspace_, std::to_string(keys[i]));
      }
    }
    if (t.fill) {
      for (size_t i = 0; i < keys.size(); ++i) {
        mio::StringReader r = mio::StringReader::View(value);
        (void)ConnAt(i).Put(Bounded(), nspace_, std::to_string(keys[i]), mtime::Now(), value.size(), 0, r);
      }
      // The timed puts store content that differs from the filled one.
      value = refill_;
    }

    // Atomic because all workers of the run add to them at the same time.
    std::atomic<uint64_t> hits{0}, misses{0}, put_err{0}, get_err{0};
    pbload::Watchdog dog(static_cast<size_t>(concurrency_));
    errexit(dog.Start());
    const uint64_t p = t.put_percent;
    auto request = [&](const pbload::Draw& d) -> pbload::Outcome {
      // Request numbers start at 1 and the run is given keys.size() as its count, so number 1
      // takes the first key and the last number takes the last.
      const int64_t k = keys[static_cast<size_t>(d.id - 1)];
      const std::string key = std::to_string(k);
      const auto n = static_cast<uint64_t>(d.seq);
      // Chosen by the key's value, so the timed requests for one key use the same connection in
      // every test: with 10 connections, key 23 goes to index 3.
      pb::Conn& conn = ConnAt(static_cast<size_t>(k));
      // Spreads the puts evenly without chance: a request is a put when the running total p * n /
      // 100 moves to the next whole number. For p = 25 the totals for n = 0 to 4 are 0, 0, 0, 0,
      // 1, so n = 3 is a put and the three before it are gets. p = 0 gives gets only, p = 100 puts
      // only.
      if ((p * n) / 100 == (p * (n + 1)) / 100) {
        auto got = conn.Get(Bounded(), nspace_, key);
        if (!got) {
          // A missing key counts as a miss and any other failure as a get error, but the load
          // engine is told of an error in both cases.
          log_.Log("error", "", got.error().Message());
          (merrors::Is(got.error(), pb::ErrKeyNotFound) ? misses : get_err).fetch_add(1);
          return pbload::Outcome(got.error());
        }
        pbload::Drained drained =
            pbload::DrainContent(*got->content, dog, static_cast<size_t>(d.worker), kSuiteRequestTimeout, conn.Addr());
        // Unlike perfRun, this keeps the drain's own error and compares sizes only after a drain
        // without one. A hit needs both checks to pass.
        if (!drained.error && drained.bytes != got->size) {
          drained.error = merrors::Error(
              fmt::format("mismatched expected size {} with actual size read {}", got->size, drained.bytes));
        }
        if (drained.error) {
          log_.Log("error", "", drained.error->Message());
          get_err.fetch_add(1);
        } else {
          hits.fetch_add(1);
        }
        return pbload::Outcome(drained.bytes, drained.error);
      }
      mio::StringReader r = mio::StringReader::View(value);
      // size_ must equal the length of value, as it announces what the reader will deliver; both
      // values of the suite are made with that size. The suite passes 0 where perfRun passes a
      // blob hash.
      auto st = conn.Put(Bounded(), nspace_, key, mtime::Now(), static_cast<uint64_t>(size_), 0, r);
      if (!st) {
        log_.Log("error", "", st.error().Message());
        put_err.fetch_add(1);
        return pbload::Outcome(st.error());
      }
      return {};
    };
    auto figures = pbload::Run(pbload::LoadOptions(concurrency_, static_cast<int64_t>(keys.size())), request);
    dog.Stop();
    if (!figures) errexit(figures.error());

    PerfLog rec;
    rec.Name = t.name;
    rec.NumOps = static_cast<int64_t>(keys.size());
    rec.PutPercent = p;
    rec.GetPercent = 100 - p;
    rec.Bytes = size_;
    rec.Elapsed = static_cast<double>(figures->elapsed.count()) / 1e9;
    rec.IOPS = rec.Elapsed > 0 ? static_cast<double>(rec.NumOps) / rec.Elapsed : 0;
    // A nominal rate in bytes: every request counts with the full value size, misses and failures
    // included. 10,000 requests of 131072 bytes in 2 seconds give 655,360,000. The test for a
    // positive time avoids a division by zero.
    rec.Bandwidth = rec.Elapsed > 0 ? static_cast<double>(rec.Bytes * rec.NumOps) / rec.Elapsed : 0;
    rec.Hits = hits.load();
    rec.Misses = misses.load();
    rec.PutErr = put_err.load();
    rec.GetErr = get_err.load();
    WriteLine(stdout, fmt::format("{} ops of {}% put and {}% get with {} bytes each, {:.2f}s total, {:.2f} r/s, "
                                  "{:.2f} b/s, {} hits, {} misses, {} put errors, {} get errors\n",
                                  rec.NumOps, rec.PutPercent, rec.GetPercent, rec.Bytes, rec.Elapsed, rec.IOPS,
                                  rec.Bandwidth, rec.Hits, rec.Misses, rec.PutErr, rec.GetErr));
    // Moves the record away, so it must stay the last use of rec.
    perfLogs_.push_back(std::move(rec));
  }

  const std::vector<PerfLog>& Logs() const { return perfLogs_; }
  const std::vector<std::shared_ptr<pb::Conn>>& Conns() const { return conns_; }

 private:
  static pb::Context Bounded() { return pb::Context::Background().WithTimeout(kSuiteRequestTimeout); }
  // Needs at least one connection; DeprecatedPerfFunc makes sure of that by raising the number to
  // 1.
  pb::Conn& ConnAt(size_t i) { return *conns_[i % conns_.size()]; }

  const std::string nspace_;
  const std::vector<std::shared_ptr<pb::Conn>> conns_;
  const int64_t concurrency_;
  const int64_t size_;
  // This view and the logger reference below are borrowed. DeprecatedPerfFunc declares their
  // owners before the suite, so they are destroyed after it.
  const std::string_view refill_;
  const PerfLogger& log_;
  std::vector<PerfLog> perfLogs_;
};

merrors::Status WriteStatsCSV(const std::vector<PerfLog>& logs) {
  // Written to the working directory, replacing the results of an earlier run.
  const int fd = ::open("stats.csv", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", "stats.csv", errno));
  std::string text = CSVRecord({"name", "NumOps", "PutPercent", "GetPercent", "bytes", "Elapsed", "IOPS", "Bandwidth",
                                "Hits", "Misses", "PutErr", "GetErr"}) +
                     "\n";
  for (const auto& l : logs) text += CSVRecord(l.GetLog()) + "\n";
  size_t done = 0;
  // write may take only part of the text: if 600 of 1000 bytes were taken, the next call starts at
  // 600. An interrupted call wrote nothing, so it is repeated from the same place.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close can overwrite errno.
      const int err = errno;
      ::close(fd);
      return merrors::Fail(merrors::Error::Os("write", "stats.csv", err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

// Drops the fraction toward zero, so 12.9 becomes 12. Infinity and NaN have no integer value and
// converting them is undefined, so they become 0.
int64_t Whole(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::trunc(v));
}

void SendGauges(const std::vector<PerfLog>& logs, const PerfLogger& log) {
  const char* env = std::getenv(kStatsdAddressEnv);  // NOLINT(concurrency-mt-unsafe): nothing sets it meanwhile
  // A variable that is set but empty counts as unset here and gives the default address.
  const std::string address = env != nullptr && *env != '\0' ? env : std::string(kDefaultStatsdAddress);
  auto client = StatsdClient::Dial(address);
  // Failing to set up the client ends the command with an error, while a gauge that fails below is
  // only logged, and so seen only with --debug.
  if (!client) errexit(client.error());
  log.Log("info", "Statsd", fmt::format("Connected to '{}'", address));
  for (const auto& l : logs) {
    const std::pair<const char*, int64_t> gauges[] = {
        {"PutPercent", static_cast<int64_t>(l.PutPercent)},
        {"GetPercent", static_cast<int64_t>(l.GetPercent)},
        {"Bytes", l.Bytes},
        {"Elapsed", Whole(l.Elapsed)},
        {"IOPS", Whole(l.IOPS)},
        {"Bandwidth", Whole(l.Bandwidth)},
        {"Hits", static_cast<int64_t>(l.Hits)},
        {"Misses", static_cast<int64_t>(l.Misses)},
        {"PutErr", static_cast<int64_t>(l.PutErr)},
        {"GetErr", static_cast<int64_t>(l.GetErr)},
    };
    for (const auto& [name, value] : gauges) {
      // The test's name is used as it stands, so the hits of one test go out as "spedra.Hit
      // Reads.Hits".
      if (auto st = (*client)->Gauge("spedra." + l.Name + "." + name, value); !st) {
        log.Log("error", "Statsd", st.error().Message());
      }
    }
  }
  if (auto st = (*client)->Close(); !st) log.Log("error", "Statsd", st.error().Message());
}

int DeprecatedPerfFunc(mcli::Command&) {
  DeprecatedPerfCLI& c = deprecatedPerfCLI;
  if (c.Args.size() != 1) return 1;
  const PerfLogger log(c.client.Debug);
  const std::string auth = ResolveAuth(c.client.User, c.client.AgentJWT, c.client.InsecureSkipVerify);
  const int64_t count = std::max<int64_t>(c.Count, 1);
  // Every test that uses this list holds a pointer to it, so it must stay in place until the last
  // one has run.
  const std::vector<int64_t> keys = KeyList(count, 0);
  const int64_t size = std::max<int64_t>(c.Size, 0);
  // Both values are made before any request: seed 0 for the fills and the
  // first puts, seed 10 for what the timed puts of a filled test and the
  // eviction tests store.
  const pbload::ContentBuffer value0 = Value(size, 0);
  const pbload::ContentBuffer value10_buffer = Value(size, 10);
  const std::string_view value = value0.view();
  const std::string_view value10 = value10_buffer.view();
  const int64_t connections = std::max<int64_t>(c.Connections, 1);
  PerfSuite suite(c, MakeConns(c.Args[0], connections, c.client.TLS, c.client.InsecureSkipVerify, auth),
                  std::max<int64_t>(c.Concurrency, 1), size, value10, log);
  if (!c.Eviction) {
    // Each of these tests deletes the keys first, so none depends on what the one before it left.
    // "Missed Reads" then reads from the emptied store, while "Hit Reads" fills it again
    // beforehand.
    const std::vector<SuiteTest> tests = {
        {"Insertion", 100, true, false, &keys, value},   {"Override", 100, true, true, &keys, value},
        {"Missed Reads", 0, true, false, &keys, value},  {"Hit Reads", 0, true, true, &keys, value},
        {"Mixed 25% Put", 25, true, true, &keys, value}, {"Mixed 50% Put", 50, true, true, &keys, value},
        {"Mixed 75% Put", 75, true, true, &keys, value},
    };
    for (const auto& t : tests) suite.RunTest(t);
  } else {
    const std::vector<int64_t> keys10 = KeyList(count, 10);
    std::mt19937_64 now_gen(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    // Seeded from the clock, so unlike the key order the share of puts differs from run to run. It
    // lies between 0 and 99, so this test is never all puts; the share used is kept in the
    // results.
    const auto mixed = static_cast<uint64_t>(std::uniform_int_distribution<int>(0, 99)(now_gen));
    suite.RunTest({"Cold cache Put", 100, true, false, &keys, value});
    // These two tests delete nothing: the new keys are stored on top of those from the cold cache
    // test, and the mixed test works on what is left of them. Their order therefore matters.
    suite.RunTest({"Eviction", 100, false, false, &keys10, value10});
    suite.RunTest({"Mixed Put/Get", mixed, false, false, &keys10, value10});
  }
  CloseConns(suite.Conns());
  // The file is written before the gauges are sent, so the results are on disk even if statsd
  // cannot be set up.
  errexit(WriteStatsCSV(suite.Logs()));
  SendGauges(suite.Logs(), log);
  return 0;
}

// Shared by get and head, whose key limits work the same way.
constexpr const char* kMaxKeyHelp =
    "Keys are the requests' sequence numbers; --max-key resets the sequence at that limit, so a limit of 2 gives "
    "the keys 1, 2, 1, 2 and so on.";

}  // namespace

void RegisterPerfCommands(const Groups& g) {
  g.cache_perf->Help =
      "\n{{.Command}} <subcommand> [args]...\n\n"
      "These are quick cache performance tests. For more intricate and heavier tests, see the \"tool load-test\" "
      "and \"tool load-test-client\" commands.\n\n"
      "A connectivity test that changes no stored items is a put and a get to an address alone:\n\n"
      "    {{.Command}} put 127.0.0.1:10080\n"
      "    {{.Command}} get 127.0.0.1:10080\n\n"
      "Each sends 10,000 requests to the memory-discard namespace: the puts are thrown away and the gets are "
      "answered with random data. If a run ends too soon to tell much, lengthen it with --at-least 15s or a larger "
      "--count.\n\n"
      "A true test of the disk path first puts into a named namespace and then gets from it. Gets that outnumber "
      "the earlier puts must cap their keys with --max-key; after a default put run of 10,000 keys:\n\n"
      "    {{.Command}} put 127.0.0.1:10080 perftest\n"
      "    {{.Command}} get --count 50000 --max-key 10000 127.0.0.1:10080 perftest\n";

  const std::string keys =
      "An omitted namespace means \"memory-discard\". The keys are the sequence numbers of the requests: a run "
      "with --count 3 uses the keys \"1\", \"2\" and \"3\".";
  g.cache_perf->AddSubcommand("get", &cachePerfGetCLI);
  cachePerfGetCLI.QuickHelp = "Performance test get requests.";
  cachePerfGetCLI.Help = "\n{{.Command}} <ip:port> [namespace]\n\n" + keys +
                         " With --max-key the key is capped, counts above it rotating back to \"1\".\n\n"
                         "The memory-discard namespace does no disk reads on the service side: it answers each get "
                         "with random content of as many bytes as the key's number (1 byte for the key \"1\", 2 "
                         "bytes for \"2\"), so it tests network connectivity only.\n";
  // Each option group adds its options to the command that contains it, so the parsed values land
  // where ParamsOf reads them.
  cachePerfGetCLI.client.Register(cachePerfGetCLI);
  cachePerfGetCLI.perf.Register(cachePerfGetCLI);
  cachePerfGetCLI.AddInt({"--max-key"}, kMaxKeyHelp, "", &cachePerfGetCLI.MaxKey);
  cachePerfGetCLI.Func = CachePerfGetFunc;

  g.cache_perf->AddSubcommand("head", &cachePerfHeadCLI);
  cachePerfHeadCLI.QuickHelp = "Performance test head requests.";
  cachePerfHeadCLI.Help = "\n{{.Command}} <ip:port> [namespace]\n\n" + keys +
                          " With --max-key the key is capped, counts above it rotating back to \"1\".\n\n"
                          "The memory-discard namespace does no disk reads on the service side and treats every "
                          "integer key as present.\n";
  cachePerfHeadCLI.client.Register(cachePerfHeadCLI);
  cachePerfHeadCLI.perf.Register(cachePerfHeadCLI);
  cachePerfHeadCLI.AddInt({"--max-key"}, kMaxKeyHelp, "", &cachePerfHeadCLI.MaxKey);
  cachePerfHeadCLI.Func = CachePerfHeadFunc;

  g.cache_perf->AddSubcommand("put", &cachePerfPutCLI);
  cachePerfPutCLI.QuickHelp = "Performance test put requests.";
  cachePerfPutCLI.Help = "\n{{.Command}} <ip:port> [namespace]\n\n" + keys +
                         "\n\nThe memory-discard namespace saves nothing to disk on the service side, so neither "
                         "disk space nor good cached items are at risk.\n";
  cachePerfPutCLI.client.Register(cachePerfPutCLI);
  cachePerfPutCLI.perf.Register(cachePerfPutCLI);
  cachePerfPutCLI.AddInt({"--size"}, "Size of each value.", "131072", &cachePerfPutCLI.Size);
  cachePerfPutCLI.Func = CachePerfPutFunc;

  // Left out of the listed subcommands but still runnable by name.
  g.tool->AddHiddenSubcommand("perf", &deprecatedPerfCLI);
  deprecatedPerfCLI.QuickHelp = "Performance tester.";
  deprecatedPerfCLI.Help = "\n{{.Command}} <ip:port>\n\nPerformance tester for the PXMV2 endpoint.\n";
  deprecatedPerfCLI.client.Register(deprecatedPerfCLI);
  deprecatedPerfCLI.AddInt({"--concurrency"}, "Maximum number of concurrent requests.", "100",
                           &deprecatedPerfCLI.Concurrency);
  deprecatedPerfCLI.AddInt({"--connections"}, "Maximum number of concurrent connections.", "10",
                           &deprecatedPerfCLI.Connections);
  deprecatedPerfCLI.AddInt({"--count"}, "Number of requests, of each type, to perform.", "10000",
                           &deprecatedPerfCLI.Count);
  deprecatedPerfCLI.AddBool({"--eviction"}, "Run eviction test suite.", "", &deprecatedPerfCLI.Eviction);
  deprecatedPerfCLI.AddString({"--namespace"}, "Nae to use for performance testing.", "perf",
                              &deprecatedPerfCLI.Namespace);
  deprecatedPerfCLI.AddInt({"--size"}, "Size of each value.", "131072", &deprecatedPerfCLI.Size);
  deprecatedPerfCLI.Func = DeprecatedPerfFunc;
}

}  // namespace spedra::orvane_spedra
