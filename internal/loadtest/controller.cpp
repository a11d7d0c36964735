/*
 * Posts JSON jobs over HTTP and turns the lines streamed back into atomic totals that are logged.
 * Init has to succeed before Run, because both phases use the configuration and HTTP client it
 * stores. Run finishes the put phase, joins included, before the get phase begins, and each posted
 * job gets a thread in followJob. In the get phase jobIndex_ numbers rounds of one job per prefix,
 * up to a fixed count or for as long as a scaler thread keeps adding them. stop_ is shared by the
 * signal watcher, the scaler and the job threads, while a separate signal per phase ends that
 * phase's progress thread.
 */
#include "internal/loadtest/controller.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/loadtest/itemsizes.h"
#include "internal/loadtest/jobs.h"
#include "pkg/mhttp/io.h"
#include "pkg/mjson/map.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/json_string.h"

namespace spedra::loadtest {

namespace {

using Clock = std::chrono::steady_clock;

// The id is the wall-clock time in milliseconds, written in hex: 255 ms after the epoch would give
// "ff".
std::string MakeID() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{:x}", ms.count());
}

// The elapsed time is converted to fractional seconds first, so 600 items in 1.5 s give 400 and
// not 600.
double Rate(uint64_t total, Clock::duration elapsed) {
  const double s = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(total) / s;
}

std::string Quoted(std::string_view s) { return mtext::JSONString(s); }

}  // namespace

// The id is fixed here, but the logger gets it in Init, once the configured name it is joined to
// is known.
Test::Test(std::string cfgPath, mlog::Logger logger)
    : cfgPath_(std::move(cfgPath)), logger_(std::move(logger)), id_(MakeID()) {}

std::shared_ptr<Test> NewTest(std::string cfgPath, mlog::Logger logger) {
  return std::make_shared<Test>(std::move(cfgPath), std::move(logger));
}

// The checks run on a local configuration, so a failed Init leaves cfg_ and http_ as they were.
// The size table is built just to validate the text; the jobs carry the configured sizes
// themselves.
merrors::Status Test::Init() {
  auto cfg = ReadTestConfig(cfgPath_);
  if (!cfg) return merrors::Fail(cfg.error());
  if (auto table = newItemSizes(cfg->ItemSizes); !table) return merrors::Fail(table.error());
  // Jobs go to clients by position: with none there is nowhere to send them.
  if (cfg->Clients.empty()) return merrors::Failf("no clients in {}; at least one is needed", Quoted(cfgPath_));
  cfg_ = std::move(*cfg);
  // This has to follow the move above, since it reads the name from cfg_. A test named "t" logs a
  // test_id of "t_" plus the id.
  logger_ = logger_.With({mlog::String("test_id", cfg_.Name + "_" + id_)});
  mhttp::ClientConfig hc;  // no time limit: a job's answer lasts as long as the job
  http_ = mhttp::NewClient(mhttp::Context(), hc);
  return {};
}

// The watcher thread polls for a signal while this thread runs the phases. It refers to the locals
// done and signals, so it must be joined before Run returns.
merrors::Status Test::Run(herdly::SignalReceiver signals) {
  std::atomic<bool> done{false};
  auto watcher = msync::StartThread([&] {
    while (!done.load()) {
      std::optional<herdly::SignalPtr> sig;
      // The 100 ms limit makes the loop look at done again when no signal comes. A closed queue
      // ends the watcher without stopping the test.
      const auto st = signals.RecvFor(sig, std::chrono::milliseconds(100));
      if (st == mchan::RecvStatus::kClosed) return;
      if (st == mchan::RecvStatus::kOk) {
        stop_->Raise();
        return;
      }
    }
  });
  if (!watcher) stop_->Raise();  // a test that cannot be stopped is not started
  if (!cfg_.SkipPuts) putPhase();
  getPhase();
  // Set before the join, as otherwise a watcher that never receives a signal would keep Run
  // waiting; now it ends within about one receive period.
  done.store(true);
  if (watcher) watcher->join();
  return {};
}

// Each counter is loaded once, so a count and its rate in the same log line come from the same
// value. The counters are separate atomics, so they may be from slightly different moments.
std::vector<mlog::Field> Test::putFields(Clock::time_point start) const {
  const auto elapsed = Clock::now() - start;
  const uint64_t count = putCount_.load(), success = putSuccessCount_.load(), bytes = putByteCount_.load(),
                 errors = putErrorCount_.load();
  return {mlog::Dur("elapsed", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
          mlog::Int("put_job_count", static_cast<int64_t>(cfg_.NamespacePrefixes.size())),
          mlog::Uint("count", count),
          mlog::Uint("success_count", success),
          mlog::Float("success_count_persec", Rate(success, elapsed)),
          mlog::Uint("byte_count", bytes),
          mlog::Float("byte_count_persec", Rate(bytes, elapsed)),
          mlog::Uint("error_count", errors),
          mlog::Float("error_count_persec", Rate(errors, elapsed))};
}

std::vector<mlog::Field> Test::getFields(Clock::time_point start, bool with_left) const {
  const auto elapsed = Clock::now() - start;
  const uint64_t count = getCount_.load(), success = getSuccessCount_.load(), bytes = getByteCount_.load(),
                 missing = getMissingCount_.load(), errors = getErrorCount_.load();
  // get_job_count is a number of rounds. The initial loop in getPhase draws one number past its
  // limit, hence the minus one: with GetJobs 2 it draws 1, 2 and 3, and 2 is logged.
  std::vector<mlog::Field> f = {mlog::Dur("elapsed", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
                                mlog::Uint("get_job_count", jobIndex_.load() - 1)};
  if (with_left) f.push_back(mlog::Uint("get_jobs_left", jobsLeft_.load()));
  for (auto& x : {mlog::Uint("count", count), mlog::Uint("success_count", success),
                  mlog::Float("success_count_persec", Rate(success, elapsed)), mlog::Uint("byte_count", bytes),
                  mlog::Float("byte_count_persec", Rate(bytes, elapsed)), mlog::Uint("missing_count", missing),
                  mlog::Float("missing_count_persec", Rate(missing, elapsed)), mlog::Uint("error_count", errors),
                  mlog::Float("error_count_persec", Rate(errors, elapsed))}) {
    f.push_back(x);
  }
  return f;
}

void Test::progressThread(bool put, Clock::time_point start, const StopSignalPtr& phase_done) {
  // The wait doubles as the timer: a timeout logs one line, and raising phase_done ends the loop
  // without waiting out the interval.
  while (!phase_done->WaitFor(progressInterval_)) {
    if (put) {
      logger_.Info("put jobs progress", putFields(start));
    } else {
      logger_.Info("get jobs progress", getFields(start, true));
    }
  }
}

void Test::putPhase() {
  const auto start = Clock::now();
  auto phase_done = std::make_shared<StopSignal>();
  auto progress = msync::StartThread([this, start, phase_done] { progressThread(true, start, phase_done); });
  std::string sizes;
  // The sizes are the same for each job, so they are encoded once and pasted into the bodies as
  // ready JSON.
  mjson::AppendJSON(sizes, nlohmann::json(cfg_.ItemSizes));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cfg_.NamespacePrefixes.size(); ++i) {
    const std::string& client = cfg_.Clients[i % cfg_.Clients.size()];
    // Keys in ascending order.
    const std::string body = fmt::format(
        "{{\"concurrency\":{},\"count\":{},\"item_sizes\":{},\"job\":\"put\",\"namespace_prefix\":{},\"span\":{},"
        "\"target\":{},\"timeout\":{}}}",
        cfg_.PutConcurrency, cfg_.ItemCount, sizes, Quoted(cfg_.NamespacePrefixes[i]), Quoted(cfg_.Span.String()),
        Quoted(cfg_.Target), Quoted(cfg_.RequestTimeout.String()));
    // client and body are captured by copy, because the loop's own variables are gone before the
    // thread has finished with them.
    auto t = msync::StartThread([this, client, body] { followJob(true, client, body); });
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      logger_.Error("put job error",
                    {mlog::String("client", client), mlog::String("request body", body), mlog::Err(t.error())});
    }
  }
  logger_.Info("put jobs started", {mlog::Int("put_job_count", static_cast<int64_t>(cfg_.NamespacePrefixes.size()))});
  for (auto& t : threads) t.join();
  // Raised after the job threads are joined, so progress goes on being logged while jobs run.
  // Joining the progress thread next keeps its lines ahead of the complete line.
  phase_done->Raise();
  if (progress) progress->join();
  logger_.Info("put jobs complete", putFields(start));
}

// Starts round j, one get job per prefix. Rounds count from 1 and the puts act as round 0, so the
// spread over clients carries on from them: with 2 prefixes and 3 clients the puts use clients 0
// and 1, round 1 uses 2 and 0, and round 2 uses 1 and 2.
void Test::launchGetJob(uint64_t j) {
  const size_t nprefix = cfg_.NamespacePrefixes.size();
  for (size_t i = 0; i < nprefix; ++i) {
    // Counted before the thread starts, as a quick job could otherwise decrement first and wrap
    // the unsigned counter.
    jobsLeft_.fetch_add(1);
    const std::string& client = cfg_.Clients[(i + j * nprefix) % cfg_.Clients.size()];
    // Keys in the order of the job's fields.
    const std::string body = fmt::format(
        "{{\n    \"job\": \"get\",\n    \"target\": {},\n    \"namespace_prefix\": {},\n    \"count\": {},\n"
        "    \"span\": {},\n    \"timeout\": {},\n    \"concurrency\": {},\n    \"loop\": {}\n}}",
        Quoted(cfg_.Target), Quoted(cfg_.NamespacePrefixes[i]), cfg_.ItemCount, Quoted(cfg_.Span.String()),
        Quoted(cfg_.RequestTimeout.String()), cfg_.GetConcurrency, cfg_.GetJobs < 1 ? "true" : "false");
    auto t = msync::StartThread([this, client, body] {
      followJob(false, client, body);
      jobsLeft_.fetch_sub(1);
    });
    if (!t) {
      // No thread will take this job off the count, so it is done here, and the round goes on with
      // the next prefix.
      jobsLeft_.fetch_sub(1);
      logger_.Error("get job error",
                    {mlog::String("client", client), mlog::String("request body", body), mlog::Err(t.error())});
      continue;
    }
    std::lock_guard lock(jobThreadsMu_);
    jobThreads_.push_back(std::move(*t));
  }
}

void Test::getPhase() {
  const auto start = Clock::now();
  auto phase_done = std::make_shared<StopSignal>();
  auto progress = msync::StartThread([this, start, phase_done] { progressThread(false, start, phase_done); });
  // The sign of GetJobs picks the mode and its size the number of initial rounds: 3 runs three
  // rounds, -3 runs three and then scales, 0 scales from the start.
  const uint64_t limit = static_cast<uint64_t>(cfg_.GetJobs > 0 ? cfg_.GetJobs : -cfg_.GetJobs);
  for (uint64_t j = jobIndex_.fetch_add(1) + 1; j <= limit; j = jobIndex_.fetch_add(1) + 1) launchGetJob(j);
  std::optional<std::thread> scaler;
  if (cfg_.GetJobs > 0) {
    logger_.Info("get jobs started");
  } else {
    logger_.Info("initial get jobs started; now auto-scaling");
    // Jobs that would start after the span has passed would do nothing
    // (the clients stop them at the span too): scaling ends there as well,
    // so that a test without errors still ends.
    const std::chrono::nanoseconds span =
        cfg_.Span.Nanoseconds() > 0 ? std::chrono::nanoseconds(cfg_.Span.Nanoseconds()) : kMaxJobSpan;
    // A span that is zero or negative has been replaced by kMaxJobSpan, so scaling has an end in
    // each case.
    auto t = msync::StartThread([this, start, span] {
      // Scaling ends at the first get error or at the span's end, and says
      // so; a stop ends it at once.
      while (getErrorCount_.load() == 0) {
        launchGetJob(jobIndex_.fetch_add(1) + 1);
        const auto left = span - (Clock::now() - start);
        if (left <= std::chrono::nanoseconds(0)) break;
        // Waits for the shorter of the interval and the time left: with 15 s between rounds and 4
        // s left it wakes after 4 s, and the check below ends the scaling.
        if (stop_->WaitFor(std::min<std::chrono::nanoseconds>(autoScaleInterval_, left))) return;
        if (Clock::now() - start >= span) break;
      }
      logger_.Info("auto-scaling done", {mlog::Uint("get_job_count", jobIndex_.load() - 1)});
    });
    if (t) {
      scaler = std::move(*t);
    } else {
      logger_.Error("get job error", {mlog::Err(t.error())});
    }
  }
  // The scaler must be joined before the thread list is taken, because launchGetJob appends to
  // that list.
  if (scaler) scaler->join();
  // Nothing adds job threads once the auto-scaler has ended.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(jobThreadsMu_);
    // The list is swapped out so that the joins, which last as long as the jobs, are made without
    // holding the mutex.
    threads.swap(jobThreads_);
  }
  for (auto& t : threads) t.join();
  phase_done->Raise();
  if (progress) progress->join();
  logger_.Info("get jobs complete", getFields(start, false));
}

// Runs on the job's own thread for as long as the client keeps answering. Lines are cut out of the
// reads by the loop at the end and handed to handle_line, which returns false to end the reading.
void Test::followJob(bool put, const std::string& client, const std::string& body) {
  const char* kind = put ? "put" : "get";
  const auto post_failed = [&](const merrors::Error& err) {
    logger_.Error(fmt::format("{} job error", kind),
                  {mlog::String("client", client), mlog::String("request body", body), mlog::Err(err)});
  };
  auto req = mhttp::NewRequest("POST", "http://" + client + "/job", mhttp::NewStringBody(body));
  if (!req) {
    post_failed(req.error());
    return;
  }
  req->header.Set("Content-Type", "application/json");
  req->content_length = static_cast<int64_t>(body.size());
  // Shared with the stop callback, which keeps its own reference to the source.
  auto abandon = std::make_shared<std::stop_source>();
  req->cancel = abandon->get_token();
  auto resp = http_->Do(std::move(*req));
  if (!resp) {
    post_failed(resp.error());
    return;
  }
  if (!resp->body) return;
  // A job followed after the stop is abandoned at its next line; reading
  // stops at once rather than waiting for one.
  const uint64_t sub = stop_->Subscribe([abandon] { abandon->request_stop(); });

  std::array<uint64_t, 5> prev{};  // the job's latest counters
  // The slots of keys, totals, prev and now match by index, and slot 0 is the number of items
  // tried. Puts have no missing count, so their fourth slot is the error count and a null ends the
  // list.
  const std::array<const char*, 5> keys =
      put ? std::array<const char*, 5>{"put_count", "success_count", "byte_count", "error_count", nullptr}
          : std::array<const char*, 5>{"get_count", "success_count", "byte_count", "missing_count", "error_count"};
  std::array<std::atomic<uint64_t>*, 5> totals =
      put ? std::array<std::atomic<uint64_t>*, 5>{&putCount_, &putSuccessCount_, &putByteCount_, &putErrorCount_,
                                                  nullptr}
          : std::array<std::atomic<uint64_t>*, 5>{&getCount_, &getSuccessCount_, &getByteCount_, &getMissingCount_,
                                                  &getErrorCount_};
  const std::string progress_msg = put ? "put job progress" : "get job progress";

  auto handle_line = [&](const std::string& line) -> bool {
    if (stop_->Raised()) return false;
    auto m = mjson::Map::Decode(line);
    if (!m) {
      logger_.Error("received non-json response line", {mlog::String("line", line), mlog::Err(m.error())});
      return true;
    }
    std::optional<merrors::Error> err;
    const std::string msg = m->Str("msg", "", err);
    // An error from reading msg is dropped, so the check further down reports errors in the
    // counters alone.
    err.reset();
    if (msg == progress_msg) {
      logger_.Debug(progress_msg, {mlog::String("client", client), mlog::Raw("jmap", m->JSON())});
      std::array<uint64_t, 5> now{};
      for (size_t k = 0; k < keys.size() && keys[k] != nullptr; ++k) {
        now[k] = static_cast<uint64_t>(m->Int(keys[k], 0, err));
      }
      if (err) logger_.Error("received weird json response line", {mlog::String("line", line), mlog::Err(*err)});
      for (size_t k = 0; k < keys.size() && keys[k] != nullptr; ++k) {
        // The client's counters are running sums, so just the growth is added: success counts of 5
        // and then 9 add 5 and 4. prev belongs to this job, which lets many jobs share one total.
        totals[k]->fetch_add(now[k] - prev[k]);
        prev[k] = now[k];
      }
    } else if (!put && msg == "completed get job") {
      // prev[0] holds get_count from the latest progress line; with an ItemCount of 300, ending at
      // 299 gives the warning.
      if (prev[0] < static_cast<uint64_t>(cfg_.ItemCount)) {
        logger_.Warn("get job did not perform a complete download",
                     {mlog::Int("item_count", cfg_.ItemCount), mlog::Uint("get_count", prev[0])});
      }
    } else {
      logger_.Debug(fmt::format("{} job msg", kind), {mlog::String("client", client), mlog::Raw("jmap", m->JSON())});
    }
    return true;
  };

  std::string pending;
  std::vector<char> buf(16 * 1024);
  std::optional<merrors::Error> read_error;
  const merrors::Error too_long("bufio.Scanner: token too long");
  bool going = true;
  while (going) {
    const mhttp::IOResult got = resp->body->Read(buf);
    // The bytes are taken before the error is looked at, since one read can bring both.
    pending.append(buf.data(), got.n);
    size_t at;
    // A read can hold several lines or part of one. The newline's index equals the line's length,
    // so 65535 bytes plus the newline just fit, while 65536 do not.
    while (going && (at = pending.find('\n')) != std::string::npos) {
      // A line and its end must fit the limit, however the reads cut it.
      if (at >= kMaxResponseLine) {
        read_error = too_long;
        going = false;
        break;
      }
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      going = handle_line(line);
    }
    if (!going) break;
    // This many bytes without a newline can no longer become a line that fits, so pending stops
    // growing here.
    if (pending.size() >= kMaxResponseLine) {
      read_error = too_long;
      break;
    }
    if (got.err) {
      // At the end of the answer, a last line without a newline is still handled. Other errors are
      // kept for the message below unless the stop was raised, since the stop itself cancels the
      // read.
      if (got.AtEOF()) {
        if (!pending.empty()) (void)handle_line(pending);
      } else if (!stop_->Raised()) {
        read_error = *got.err;
      }
      break;
    }
  }
  // Takes the callback out of stop_, which outlives this job.
  stop_->Unsubscribe(sub);
  if (read_error) {
    const std::string text = "reading: " + read_error->Message() + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
  }
  (void)resp->body->Close();
}

}  // namespace spedra::loadtest
