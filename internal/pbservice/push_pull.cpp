// The push and pull requests of StandardHandlers: a push sends the whole
// local cache to another agent, a pull runs one pass of a one-shot item
// retriever over the endpoints it names; replication's parts of both are
// handed in (push_pull.h). Both answer with a stream of
// single-line JSON reports, the last one without Continues. Both end soon
// after the service is told to stop: a relay thread watches the service's
// shutdown latch and closes what the request's threads wait on.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "internal/pbservice/handlers.h"
#include "internal/pbservice/push_pull.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mcache/records.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/conn.h"
#include "product.h"

namespace spedra::pbservice {

namespace {

using Clock = std::chrono::steady_clock;

// How often the relay looks whether its request has ended.
constexpr auto kRelayPoll = std::chrono::milliseconds(50);
// The connection test of a push: a destination that accepts and never
// answers must not hold the request for ever.
constexpr auto kPushConnectTimeout = std::chrono::seconds(60);

// A text in double quotes with Go's backslash escapes where those are also
// JSON's (every printable text), else with JSON's own escapes, so that a
// report line always parses.
std::string QuoteJSON(std::string_view s) {
  std::string q = mtext::Quote(s);
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') continue;
    const char e = q[i + 1];
    if (e == 'x' || e == 'a' || e == 'v' || e == 'U' || (e >= '0' && e <= '7')) return mtext::JSONString(s);
    ++i;
  }
  return q;
}

std::string Elapsed(Clock::time_point start) { return QuoteJSON(mtime::Duration(Clock::now() - start).String()); }

// Raises `onStop` once when the service's shutdown latch is set before the
// relay is destroyed. A relay whose thread cannot start only logs: the
// request then runs to its end.
class StopRelay {
 public:
  StopRelay(const mlog::Logger& log, const mchan::Event& shutdown, std::function<void()> onStop) {
    auto t = msync::StartThread([this, &shutdown, onStop = std::move(onStop)] {
      while (!finished_.IsSet()) {
        if (shutdown.WaitFor(kRelayPoll)) {
          onStop();
          return;
        }
      }
    });
    if (t) {
      thread_ = std::move(*t);
    } else {
      log.Error("error starting stop relay", {mlog::Err(t.error())});
    }
  }
  ~StopRelay() {
    finished_.Set();
    if (thread_.joinable()) thread_.join();
  }
  StopRelay(const StopRelay&) = delete;
  StopRelay& operator=(const StopRelay&) = delete;

 private:
  mchan::Event finished_;
  std::thread thread_;
};

// What a push or a pull has done so far; shared by its threads.
struct Figures {
  explicit Figures(Clock::time_point started) : start(started) {}
  const Clock::time_point start;
  std::atomic<uint64_t> keys{0}, bytes{0}, supercededs{0}, errCount{0};
  msync::Mutex namespacesLock;
  std::set<std::string> namespaces SPEDRA_GUARDED_BY(namespacesLock);
  std::atomic<int> statusCode{0};

  void AddNamespace(const std::string& ns) SPEDRA_EXCLUDES(namespacesLock) {
    msync::MutexLock lock(&namespacesLock);
    namespaces.insert(ns);
  }
  // "namespaces":..,"keys":..,"bytes":..,"supercededs":..,"errors":..,"elapsed":..
  std::string Counts() SPEDRA_EXCLUDES(namespacesLock) {
    size_t n = 0;
    {
      msync::MutexLock lock(&namespacesLock);
      n = namespaces.size();
    }
    return fmt::format(R"("namespaces":{},"keys":{},"bytes":{},"supercededs":{},"errors":{},"elapsed":{})", n,
                       keys.load(), bytes.load(), supercededs.load(), errCount.load(), Elapsed(start));
  }
  void LogFields(std::vector<mlog::Field>& out) SPEDRA_EXCLUDES(namespacesLock) {
    size_t n = 0;
    {
      msync::MutexLock lock(&namespacesLock);
      n = namespaces.size();
    }
    out.push_back(mlog::Uint("namespaces", n));
    out.push_back(mlog::Uint("keys", keys.load()));
    out.push_back(mlog::Uint("bytes", bytes.load()));
    out.push_back(mlog::Uint("supercededs", supercededs.load()));
    out.push_back(mlog::Uint("errors", errCount.load()));
  }
};

// Sends one report line of a push (Resp = PushResponse) or pull.
template <typename Resp>
merrors::Status SendLine(PBServiceConn& pbsc, uint32_t id, int code, std::string_view line, bool last) {
  Resp r;
  r.set_code(static_cast<typename Resp::ReturnCode>(code));
  r.set_detail(std::string(line));
  auto seg = pb::MakeSegment(id, r, !last);
  if (!seg) return merrors::Failf("proto.Marshal error: {}", seg.error().Message());
  return pbsc.Send(*seg);
}

}  // namespace

// --- Push --------------------------------------------------------------------------------------

bool StandardHandlers::HandlePushRequest(const mlog::Logger& log, const Rpc::Segment& segment,
                                         google::protobuf::Message& payload, PBServiceConn& pbsc,
                                         const std::shared_ptr<StreamQueue>& queue, const mchan::Event& shutdown) {
  if (queue) queue->Close();  // ends the stream before the id may be reused
  auto& req = static_cast<CacheServer::PushRequest&>(payload);
  const std::string destination = req.destination();
  const uint32_t id = segment.id();
  Figures fig(Clock::now());
  std::string status = "ok";
  cleanup::Cleanup frame([&] {
    std::vector<mlog::Field> fields{mlog::String("destination", destination)};
    fig.LogFields(fields);
    fields.push_back(mlog::String("status", status));
    fields.push_back(mlog::Int("status_code", fig.statusCode.load()));
    fields.push_back(mlog::String("elapsed", mtime::Duration(Clock::now() - fig.start).String()));
    log.Debug("handled pushRequest", fields);
    CountRequest("push", fig.statusCode.load());
  });
  auto line = [&](std::string_view text, bool last) {
    return SendLine<CacheServer::PushResponse>(pbsc, id, fig.statusCode.load(), text, last);
  };
  auto lastLine = [&](std::string_view text) {
    if (auto st = line(text, true); !st) {
      logNetworkError(log, "sendResponse error", st.error());
      return false;
    }
    return true;
  };

  if (!Allowed("", pbsc, "push")) {
    status = "denied";
    fig.statusCode = CacheServer::PushResponse::DENIED;
    return lastLine("denied");
  }
  if (!replication.ValidHostPort || !replication.SendItem) {
    status = "error";
    fig.statusCode = CacheServer::PushResponse::ERROR;
    return lastLine(R"({"msg":"push is not available"})");
  }
  auto unableToConnect = [&](const merrors::Error& err) {
    fig.statusCode = CacheServer::PushResponse::ERROR;
    status = "error";
    return lastLine(fmt::format(R"({{"msg":"push unable to connect","destination":{},"error":{}}})",
                                QuoteJSON(destination), QuoteJSON(err.Message())));
  };
  // The destination comes from the client: only an address of this
  // protocol, never a URL of another one.
  if (!replication.ValidHostPort(destination)) {
    (void)unableToConnect(merrors::Error("destination must be host:port"));
    return false;
  }

  std::shared_ptr<pb::Conn> conn = pb::NewStandardConn(destination, pb::ConnConfig{});
  std::atomic<bool> stopping{false};
  std::shared_ptr<mchan::Chan<std::string>> values;
  std::shared_ptr<mchan::Chan<merrors::Error>> errors;
  msync::Mutex streamLock;  // guards the two queues while the relay may close them
  std::pair<pb::Context, std::function<void()>> infoCtx =
      pb::Context::Background().WithTimeout(kPushConnectTimeout).WithCancel();
  const std::function<void()> cancelInfo = infoCtx.second;
  StopRelay relay(log, shutdown, [&] {
    stopping = true;
    cancelInfo();
    {
      msync::MutexLock lock(&streamLock);
      if (errors) errors->Close();
      if (values) values->Close();
    }
    // Puts waiting on the destination end now.
    (void)conn->Close();
  });

  auto info = conn->Info(infoCtx.first, fmt::format(R"({{"agent_version":{}}})", mtext::Quote(Version)));
  if (!info) {
    (void)unableToConnect(info.error());
    (void)conn->Close();
    return false;
  }

  mcache::KeyStream<std::string> stream = cache->CairnCacheKeysByLeastEvictable();
  {
    msync::MutexLock lock(&streamLock);
    values = stream.ValuesPtr();
    errors = stream.ErrorsPtr();
    if (stopping) stream.Stop();
  }

  std::vector<std::thread> threads;
  auto start = [&](std::function<void()> fn) {
    auto t = msync::StartThread(std::move(fn));
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      log.Error("error starting push task", {mlog::Err(t.error())});
    }
  };
  // The error reader, apart from the workers: it ends only when the walk
  // has ended or been stopped.
  std::thread errorReader;
  if (auto t = msync::StartThread([&, errs = stream.ErrorsPtr()] {
        while (auto err = errs->Recv()) {
          fig.errCount.fetch_add(1);
          log.Error("error encountered during CairnCacheKeysByLeastEvictable", {mlog::Err(*err)});
          (void)line(fmt::format(R"({{"msg":"push error","error":{}}})", QuoteJSON(err->Message())), false);
        }
      });
      t) {
    errorReader = std::move(*t);
  } else {
    log.Error("error starting push task", {mlog::Err(t.error())});
  }

  msync::Mutex lastReportLock;
  Clock::time_point lastReport = Clock::now();
  std::atomic<uint64_t> consecutiveErrCount{0};
  const uint64_t errorLimit = static_cast<uint64_t>(pushErrorLimit);
  // Reports a failed item; true when the worker must stop.
  auto errFunc = [&](std::string_view msg, const std::string& ns, const std::string& key, const merrors::Error& err) {
    const std::vector<mlog::Field> fields{mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(err)};
    if (msg == "push error") {
      log.Debug(msg, fields);
    } else {
      log.Error(msg, fields);
    }
    (void)line(fmt::format(R"({{"msg":{},"namespace":{},"key":{},"error":{}}})", QuoteJSON(msg), QuoteJSON(ns),
                           QuoteJSON(key), QuoteJSON(err.Message())),
               false);
    fig.errCount.fetch_add(1);
    return consecutiveErrCount.fetch_add(1) + 1 > errorLimit;
  };
  auto worker = [&, values = stream.ValuesPtr()] {
    bool first = true;
    while (auto ck = values->Recv()) {
      if (stopping) return;
      if (!first) {
        bool report = false;
        {
          msync::MutexLock lock(&lastReportLock);
          if (Clock::now() - lastReport >= pushReportInterval.Chrono()) {
            lastReport = Clock::now();
            report = true;
          }
        }
        if (report) {
          (void)line(
              fmt::format(R"({{"msg":"push progress","destination":{},{}}})", QuoteJSON(destination), fig.Counts()),
              false);
        }
        if (pushDelay.Nanoseconds() > 0 && shutdown.WaitFor(pushDelay.Chrono())) return;
      }
      first = false;
      auto [ns, key] = mcache::NamespaceKeyFromCairnCacheKey(*ck);
      if (ns.empty() || key.empty()) {
        log.Warn("got a strange cacheKey from CairnCacheKeysByLeastEvictable",
                 {mlog::String("cacheKey", *ck), mlog::String("namespace", ns), mlog::String("key", key)});
        continue;
      }
      fig.AddNamespace(ns);
      fig.keys.fetch_add(1);
      auto opened = cache->OpenWithoutUpdatingAccessTime(ns, key);
      if (!opened) {
        if (merrors::Is(opened.error(), merrors::ErrNotExist)) continue;  // evicted or deleted since the walk
        if (errFunc("error encountered during cache open", ns, key, opened.error())) return;
        continue;
      }
      const std::shared_ptr<mcache::File> file = *opened;
      merrors::Status st =
          replication.SendItem(*conn, ns, key, *file, log,
                               {mlog::String("cacheKey", *ck), mlog::String("namespace", ns), mlog::String("key", key)},
                               [&](size_t n) { fig.bytes.fetch_add(n); });
      (void)file->Close();  // a reader: nothing to report
      if (st || merrors::Is(st.error(), pb::ErrSuperceded)) {
        if (!st) fig.supercededs.fetch_add(1);
        consecutiveErrCount = 0;
        continue;
      }
      if (stopping) return;  // the failure is the stop's own doing
      if (errFunc("push error", ns, key, st.error())) return;
    }
  };
  for (int64_t i = 0; i < pushWorkerCount; ++i) start(worker);
  for (auto& t : threads) t.join();
  // No worker is left to read the walk (all stopped on errors or the stop,
  // or the walk ended): closing its queues ends the store's feeder, and
  // with the error queue the error reader.
  {
    msync::MutexLock lock(&streamLock);
    stream.Stop();
  }
  if (errorReader.joinable()) errorReader.join();
  (void)conn->Close();
  return lastLine(
      fmt::format(R"({{"msg":"push completed","destination":{},{}}})", QuoteJSON(destination), fig.Counts()));
}

// --- Pull --------------------------------------------------------------------------------------

bool StandardHandlers::HandlePullRequest(const mlog::Logger& log, const Rpc::Segment& segment,
                                         google::protobuf::Message& payload, PBServiceConn& pbsc,
                                         const std::shared_ptr<StreamQueue>& queue, const mchan::Event& shutdown) {
  if (queue) queue->Close();  // ends the stream before the id may be reused
  auto& req = static_cast<CacheServer::PullRequest&>(payload);
  const std::vector<std::string> requested(req.endpoints().begin(), req.endpoints().end());
  const uint32_t id = segment.id();
  Figures fig(Clock::now());
  std::string status = "ok";
  cleanup::Cleanup frame([&] {
    std::vector<mlog::Field> fields{mlog::Strings("endpoints", requested)};
    fig.LogFields(fields);
    fields.push_back(mlog::String("status", status));
    fields.push_back(mlog::Int("status_code", fig.statusCode.load()));
    fields.push_back(mlog::String("elapsed", mtime::Duration(Clock::now() - fig.start).String()));
    log.Debug("handled pullRequest", fields);
    CountRequest("pull", fig.statusCode.load());
  });
  auto line = [&](std::string_view text, bool last) {
    return SendLine<CacheServer::PullResponse>(pbsc, id, fig.statusCode.load(), text, last);
  };
  auto lastLine = [&](std::string_view text) {
    if (auto st = line(text, true); !st) {
      logNetworkError(log, "sendResponse error", st.error());
      return false;
    }
    return true;
  };
  if (!Allowed("", pbsc, "pull")) {
    status = "denied";
    fig.statusCode = CacheServer::PullResponse::DENIED;
    return lastLine("denied");
  }
  if (!replication.Pull) {
    status = "error";
    fig.statusCode = CacheServer::PullResponse::ERROR;
    return lastLine(R"({"msg":"pull is not available"})");
  }

  msync::Mutex lastReportLock;
  Clock::time_point lastReport = Clock::now();
  auto onItem = [&](const std::string&, const std::string& ns, const std::string&, const mtime::Time&, bool superceded,
                    int64_t itemBytes, const std::optional<merrors::Error>& err) {
    fig.keys.fetch_add(1);
    if (superceded) fig.supercededs.fetch_add(1);
    if (itemBytes > 0) fig.bytes.fetch_add(static_cast<uint64_t>(itemBytes));
    if (err) fig.errCount.fetch_add(1);
    fig.AddNamespace(ns);
    bool report = false;
    {
      msync::MutexLock lock(&lastReportLock);
      if (Clock::now() - lastReport > pullReportInterval.Chrono()) {
        lastReport = Clock::now();
        report = true;
      }
    }
    if (err) (void)line(fmt::format(R"({{"msg":"pull error","error":{}}})", QuoteJSON(err->Message())), false);
    if (report) (void)line(fmt::format(R"({{"msg":"pull progress",{}}})", fig.Counts()), false);
  };
  auto signals = herdly::NewSignalQueue(1);
  {
    StopRelay relay(log, shutdown, [&] { signals->Close(); });
    replication.Pull(log, instrm, cache, agentCfg, requested, pullDelay, onItem, herdly::SignalReceiver(signals));
  }
  if (fig.keys.load() == 0) (void)line(R"({"msg":"pull encountered no new data"})", false);
  return lastLine(fmt::format(R"({{"msg":"pull completed",{}}})", fig.Counts()));
}

}  // namespace spedra::pbservice
