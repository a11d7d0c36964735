/*
 * Takes load-test jobs over HTTP, runs each inside its own request and streams its records back as
 * JSON lines. routeJob decodes and checks the body, picks up the client's stop signal, builds a
 * get, put or delete job and then runs it. Serve creates that stop signal, and stopServing removes
 * and raises it, so jobs are accepted only between the two. The signal and the HTTP server each
 * have their own lock, and neither lock is held while a job runs.
 */
#include "internal/loadtest/client.h"

#include <nlohmann/json.hpp>

#include "internal/loadtest/jobs.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mhttp/io.h"
#include "pkg/mhttp/pprof.h"
#include "pkg/mjson/map.h"
#include "pkg/mtext/go_value.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/time.h"

namespace spedra::loadtest {

namespace {

// Used when a put job names no sizes: each item is then 4096 bytes, so three puts write 12288.
constexpr char kDefaultItemSizes[] = "100% 4096-4096";

// Raw puts the job into the log record as a JSON object, not as a quoted string.
mlog::Field JMap(const mjson::Map& jmap) { return mlog::Raw("jmap", jmap.JSON()); }

// Usable only until the 200 goes out, since it sets headers and a status of its own.
void Refuse(mhttp::HTTPResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  (void)w.Write(body + "\n");
}

// The request's body, at most kMaxJobRequestBytes of it.
std::string ReadBody(mhttp::Request& r) {
  if (!r.body) return {};
  std::string partial;
  auto all = mhttp::ReadAll(*r.body, kMaxJobRequestBytes, &partial);
  // A failed read falls back to what was collected in partial, so routeJob judges the body only by
  // whether it decodes.
  return all ? std::move(*all) : partial;
}

}  // namespace

// The job handler captures this without owning it: router_ is a member, so its handlers do not
// outlive the client. ServeHTTP holds the reference that keeps the client alive during a request.
Client::Client(mlog::Logger logger) : logger_(std::move(logger)), progressInterval_(std::chrono::seconds(15)) {
  using mhttp::RouteState;
  // Fixed, valid patterns: adding them cannot fail.
  (void)router_.Add("POST", "/job",
                    [this](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RouteState&) { routeJob(w, r); });
  (void)router_.Add("GET", "/debug/pprof/*name", [](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RouteState& st) {
    mhttp::RouteDebugPProf(w, r, st.params);
  });
}

// The client must be owned by a shared_ptr: for one that is not, weak_from_this() in ServeHTTP
// yields null and nothing would keep it alive under a running job.
std::shared_ptr<Client> NewClient(mlog::Logger logger) { return std::make_shared<Client>(std::move(logger)); }

void Client::ServeHTTP(mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
  // A job may outlast a closed server: the client lives while it runs.
  const std::shared_ptr<Client> self = weak_from_this().lock();
  active_.fetch_add(1);
  mhttp::RouteState state;
  router_.ServeHTTP(w, r, state);
  active_.fetch_sub(1);
}

merrors::Status Client::Serve(mnet::ListenerPtr listener) {
  {
    msync::MutexLock lock(&shutdownChanLock_);
    // Created before the server accepts requests, because routeJob refuses jobs while there is no
    // signal.
    if (!shutdownChan_) shutdownChan_ = std::make_shared<StopSignal>();
  }
  auto server = std::make_shared<mhttp::HTTPServer>(
      [this](mhttp::HTTPResponseWriter& w, mhttp::Request& r) { ServeHTTP(w, r); }, logger_);
  {
    // Stored before the blocking Serve call below, so that close() on another thread can find the
    // server.
    msync::MutexLock lock(&httpServerLock_);
    httpServer_ = server;
  }
  const auto addr = listener->Addr();
  logger_.Info("load test client ready", {mlog::String("addr", addr ? addr->String() : "")});
  merrors::Status st = server->Serve(listener);
  // Also needed when the server ends by itself, without close(): running jobs are told to stop and
  // later ones are refused.
  stopServing();
  return st;
}

// Both close() and Serve call this. The first call takes the signal out under the lock, and a
// second finds null and does nothing. Raise runs after the lock is released, so whatever it sets
// off does not run under shutdownChanLock_.
void Client::stopServing() {
  StopSignalPtr signal;
  {
    msync::MutexLock lock(&shutdownChanLock_);
    signal = std::move(shutdownChan_);
    shutdownChan_.reset();
  }
  if (signal) signal->Raise();
}

// Copies the pointer under the lock and closes the server outside it. The jobs' signal is raised
// even if closing fails or no server was ever started, and the returned status is that of the
// server's Close.
merrors::Status Client::close() {
  std::shared_ptr<mhttp::HTTPServer> server;
  {
    msync::MutexLock lock(&httpServerLock_);
    server = httpServer_;
  }
  merrors::Status st;
  if (server) st = server->Close();
  stopServing();
  return st;
}

merrors::Status Client::Close() { return close(); }

merrors::Status Client::Shutdown(const pendingherdly::ShutdownContext&) { return close(); }

// The checks run in a fixed order and the first to fail answers 400: the body, the job kind, the
// parameters, the stop signal, the item sizes of a put, and last what the job's own constructor
// rejects. Once the 200 has gone out, a failure can only stop the job or be logged.
void Client::routeJob(mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
  auto decoded = mjson::Map::Decode(ReadBody(r));
  if (!decoded) {
    // There is no decoded map to log yet, so the field is a literal null.
    logger_.Error("json decode error", {mlog::Raw("jmap", "null"), mlog::Err(decoded.error())});
    Refuse(w, "json decode error");
    return;
  }
  mjson::Map jmap = std::move(*decoded);

  const nlohmann::json* kind = jmap.Find("job");
  if (kind == nullptr || !kind->is_string()) {
    // The detailed error goes to the log only, and the poster gets the fixed text. If Str reports
    // no error, the same text is logged instead.
    std::optional<merrors::Error> err;
    (void)jmap.Str("job", "", err);  // only for the error it sets
    if (!err) err = merrors::Error("\"job\" should be a string");
    logger_.Error("error parsing job", {JMap(jmap), mlog::Err(*err)});
    Refuse(w, "\"job\" should be a string");
    return;
  }
  const std::string jobType = kind->get<std::string>();
  // The match is exact: "PUT" is refused.
  if (jobType != "get" && jobType != "put" && jobType != "delete") {
    logger_.Error("unknown job type", {JMap(jmap)});
    Refuse(w, "unknown job type " + mtext::Quote(jobType));
    return;
  }

  // One err is shared by the seven reads and keeps the first failure, so their order decides which
  // key is named. Absent keys take the defaults given here.
  std::optional<merrors::Error> err;
  const std::string target = jmap.Str("target", "", err);
  const std::string namespacePrefix = jmap.Str("namespace_prefix", "", err);
  const int64_t count = jmap.Int("count", 0, err);
  const auto span = jmap.Duration("span", std::chrono::nanoseconds(0), err);
  const auto timeout = jmap.Duration("timeout", std::chrono::nanoseconds(0), err);
  const int64_t concurrency = jmap.Int("concurrency", 0, err);
  const bool loop = jmap.Bool("loop", false, err);
  if (err) {
    logger_.Error("error parsing job", {JMap(jmap), mlog::Err(*err)});
    Refuse(w, err->Message());
    return;
  }

  StopSignalPtr clientShutdownChan;
  {
    msync::MutexLock lock(&shutdownChanLock_);
    // A copy, so the signal stays alive for this job even after stopServing has dropped the
    // client's own pointer.
    clientShutdownChan = shutdownChan_;
  }
  if (!clientShutdownChan) {
    logger_.Error("already shutting down", {JMap(jmap)});
    Refuse(w, "already shutting down");
    return;
  }

  // The job stops with the client, when its poster has gone away (a
  // progress line could not be written), and in any case when this
  // request is done with it.
  auto shutdownChan = std::make_shared<StopSignal>();
  // Kept apart from the client's signal: raising that one for a single lost poster would stop the
  // other jobs too. Both links lead into this job's own shutdownChan.
  auto progressErrChan = std::make_shared<StopSignal>();
  StopLink on_client_stop(clientShutdownChan, shutdownChan);
  StopLink on_progress_error(progressErrChan, shutdownChan);
  // Declared after the links and so destroyed before them: the signal is raised on each return
  // below, refusals included, while the links still exist.
  cleanup::Cleanup jobDone([shutdownChan] { shutdownChan->Raise(); });

  // fetch_add gives the old value, so the first job gets 1. The id is drawn before the item sizes
  // are checked, and a job refused there uses it up.
  const uint64_t jobID = jobID_.fetch_add(1) + 1;

  // Takes the record by value because it adds fields to it. Each line is flushed at once, and a
  // failed write or flush is both logged and returned.
  auto send = [&](nlohmann::json record) -> merrors::Status {
    record["job_id"] = jobID;
    record["ts"] = mtime::FormatRFC3339(mtime::Now());
    std::string line;
    mjson::AppendJSON(line, record);
    line += '\n';
    auto wrote = w.Write(line);
    merrors::Status st = wrote.err ? merrors::Status(merrors::Fail(*wrote.err)) : mhttp::FlushResponse(w);
    if (!st) logger_.Error("error sending message", {mlog::Uint("id", jobID), JMap(jmap)});
    return st;
  };
  // Progress lines run on this thread only, so the flag needs no lock.
  auto sendProgress = [&](nlohmann::json record) {
    // After one failed line the later ones are dropped without another attempt or log entry.
    if (progressErrChan->Raised()) return;
    if (!send(std::move(record))) progressErrChan->Raise();
  };

  // The parameters that every kind takes alike.
  const auto fill = [&](auto& c) {
    c.target = target;
    c.namespacePrefix = namespacePrefix;
    c.count = count;
    c.span = span;
    c.timeout = timeout;
    c.concurrency = concurrency;
    c.progressInterval = progressInterval_;
  };
  merrors::Result<std::unique_ptr<Job>> made = merrors::Fail(merrors::Error("no job"));
  if (jobType == "get") {
    GetJobConfig c;
    fill(c);
    // The loop flag is type-checked for each kind of job but passed on only here.
    c.loop = loop;
    c.progress = [&](uint64_t gets, uint64_t successes, uint64_t bytes, uint64_t missing, uint64_t errors) {
      sendProgress({{"msg", "get job progress"},
                    {"get_count", gets},
                    {"success_count", successes},
                    {"byte_count", bytes},
                    {"missing_count", missing},
                    {"error_count", errors}});
    };
    // Single errors go to the debug log; the poster sees only their count in the progress lines.
    c.errored = [this](const std::string& ns, const std::string& key, const merrors::Error& e) {
      logger_.Debug("get job error", {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(e)});
    };
    made = newGetJob(std::move(c));
  } else if (jobType == "put") {
    // The default is written into jmap itself, so the log lines show the sizes used and the Find
    // below has an entry to point at.
    if (!jmap.Has("item_sizes")) jmap.Set("item_sizes", nlohmann::json::array({kDefaultItemSizes}));
    const nlohmann::json& list = *jmap.Find("item_sizes");
    std::optional<std::string> bad;
    std::vector<std::string> rules;
    if (!list.is_array()) {
      bad = "not a list of interfaces; was a " + mtext::GoTypeName(list);
    } else {
      for (const auto& item : list) {
        if (!item.is_string()) {
          bad = "not a list of strings; for example " + mtext::GoTypeName(item) + " " + mtext::GoPrint(item);
          break;
        }
        rules.push_back(item.get<std::string>());
      }
    }
    std::shared_ptr<const ItemSizeTable> table;
    if (!bad) {
      // An empty list gets this far and is refused here, because its percentages do not add up to
      // 100%.
      auto built = newItemSizes(rules);
      if (built) {
        table = std::make_shared<const ItemSizeTable>(std::move(*built));
      } else {
        bad = built.error().Message();
      }
    }
    if (bad) {
      const merrors::Error e(*bad);
      logger_.Error("bad item_sizes", {JMap(jmap), mlog::Err(e)});
      Refuse(w, "bad item_sizes: " + *bad);
      return;
    }
    PutJobConfig c;
    fill(c);
    c.itemSizes = table;
    c.progress = [&](uint64_t puts, uint64_t successes, uint64_t bytes, uint64_t errors) {
      sendProgress({{"msg", "put job progress"},
                    {"put_count", puts},
                    {"success_count", successes},
                    {"byte_count", bytes},
                    {"error_count", errors}});
    };
    c.errored = [this](const std::string& ns, const std::string& key, uint64_t size, const merrors::Error& e) {
      logger_.Debug("put job error",
                    {mlog::String("namespace", ns), mlog::String("key", key), mlog::Uint("size", size), mlog::Err(e)});
    };
    made = newPutJob(std::move(c));
  } else {
    // Only "delete" is left, as unknown kinds were refused above.
    DeleteJobConfig c;
    fill(c);
    c.progress = [&](uint64_t deletes, uint64_t successes, uint64_t errors) {
      sendProgress({{"msg", "delete job progress"},
                    {"delete_count", deletes},
                    {"success_count", successes},
                    {"error_count", errors}});
    };
    c.errored = [this](const std::string& ns, const std::string& key, const merrors::Error& e) {
      logger_.Debug("delete job error", {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(e)});
    };
    made = newDeleteJob(std::move(c));
  }
  // Nothing has been written yet, so a bad configuration, such as a looping get without a count,
  // can still be answered with 400.
  if (!made) {
    logger_.Error("error parsing job", {JMap(jmap), mlog::Err(made.error())});
    Refuse(w, made.error().Message());
    return;
  }

  // The length is not known until the job ends, hence chunked. Headers must be set before
  // WriteHeader sends them.
  w.Header().Set("Transfer-Encoding", "chunked");
  w.WriteHeader(200);
  const std::string launched = "launched " + jobType + " job";
  // If the poster is already gone, the job is not run at all.
  if (!send({{"msg", launched}})) return;
  logger_.Info(launched, {mlog::Uint("id", jobID), JMap(jmap)});
  (*made)->run(shutdownChan);
  // Logged whenever run returns, so a job that was stopped early is reported as completed too.
  const std::string completed = "completed " + jobType + " job";
  logger_.Info(completed, {mlog::Uint("id", jobID), JMap(jmap)});
  (void)send({{"msg", completed}});  // a poster gone by now misses only this line
}

}  // namespace spedra::loadtest
