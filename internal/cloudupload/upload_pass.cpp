#include "internal/cloudupload/upload_pass.h"

#include <cctype>
#include <cstring>
#include <thread>

#include "herdly/forwarder.h"
#include "pkg/mchan/chan.h"
#include "pkg/msync/thread.h"

namespace spedra::cloudupload {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
// How "&" looks inside a string that Go's JSON encoder wrote.
constexpr std::string_view kJSONAmpersand = "\\u0026";

std::atomic<int64_t> passes_in_flight{0};

bool IsSensitiveName(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "auth" || n == "password" || n == "secret" || n == "signature") return true;
  return n.size() >= 5 && n.compare(n.size() - 5, 5, "token") == 0;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Where a query value (or a URL's authority) ends inside free text.
bool EndsValue(char c) { return c == '\0' || std::strchr("&#\"' \t\r\n\\<>", c) != nullptr; }

std::string ScrubUserInfo(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t scheme_end = text.find("://", from);
    if (scheme_end == std::string_view::npos) break;
    size_t start = scheme_end + 3;
    size_t end = start;
    while (end < text.size() && !EndsValue(text[end]) && text[end] != '/' && text[end] != '?') ++end;
    size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(from, start - from));
    if (at != std::string_view::npos) {
      out.append(kRedacted);
      start += at;
    }
    out.append(text.substr(start, end - start));
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string ScrubQuery(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t name_start;
    if (text[i] == '?' || text[i] == '&') {
      name_start = i + 1;
    } else if (text.substr(i, kJSONAmpersand.size()) == kJSONAmpersand) {
      name_start = i + kJSONAmpersand.size();
    } else {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text.substr(i, name_start - i));
    size_t eq = name_start;
    while (eq < text.size() && IsNameChar(text[eq])) ++eq;
    if (eq > name_start && eq < text.size() && text[eq] == '=' &&
        IsSensitiveName(text.substr(name_start, eq - name_start))) {
      out.append(text.substr(name_start, eq + 1 - name_start));
      size_t end = eq + 1;
      while (end < text.size() && !EndsValue(text[end])) ++end;
      if (end > eq + 1) out.append(kRedacted);
      i = end;
    } else {
      i = name_start;
    }
  }
  return out;
}

}  // namespace

bool IsUnauthorized(const merrors::Error& err) { return merrors::Is(err, mhttp::ErrUnauthorized); }

mhttp::Context UploadContext(const mhttp::Client& service, const mlog::Logger& logger,
                             std::function<void(mhttp::Header&)> edit) {
  mhttp::Context base = service.DefaultContext();
  mhttp::AttemptHeaderFn own = mhttp::AttemptHeaderFnFromContext(base);
  mhttp::Context ctx = mhttp::ContextWithLogger(base, logger);
  return mhttp::ContextWithAttemptHeaderFn(ctx, [own = std::move(own), edit = std::move(edit)] {
    mhttp::Header h = own();
    if (edit) edit(h);
    return h;
  });
}

ConfigUpdateTrigger::ConfigUpdateTrigger(std::function<bool()> update) : state_(std::make_shared<State>()) {
  state_->update = std::move(update);
}

bool ConfigUpdateTrigger::Fire() {
  bool idle = false;
  if (!state_->running.compare_exchange_strong(idle, true)) return false;
  auto started = msync::StartDetachedThread([state = state_] {
    if (state->update) (void)state->update();  // the updater logs its failures
    state->running.store(false);
  });
  if (!started) {
    state_->running.store(false);
    return false;
  }
  return true;
}

void LogAttemptFailure(const mlog::Logger& logger, const merrors::Error& err, ConfigUpdateTrigger& trigger) {
  const mlog::Field field = mlog::String("error", Scrub(err.Message()));
  if (IsUnauthorized(err)) {
    logger.Error("uploader.serviceClient.Attempt error; 401, so calling updateConfig", {field});
    (void)trigger.Fire();  // false: an update is running already
    return;
  }
  logger.Error("uploader.serviceClient.Attempt error", {field});
}

PassRunner::PassRunner() : busy_(std::make_shared<std::atomic<bool>>(false)) {}

PassOutcome PassRunner::Run(const herdly::SignalReceiver& signals, std::function<void()> pass) {
  bool idle = false;
  if (!busy_->compare_exchange_strong(idle, true)) return PassOutcome::kSkipped;
  passes_in_flight.fetch_add(1);
  // true: the pass ended; false: a stop came first.
  auto mailbox = std::make_shared<mchan::Chan<bool>>(2);
  auto job = std::make_shared<std::function<void()>>(std::move(pass));
  auto finish = [job, mailbox, busy = busy_] {
    (*job)();
    busy->store(false);
    passes_in_flight.fetch_sub(1);
    mailbox->TrySend(true);
  };
  if (!msync::StartDetachedThread(finish)) {
    // No thread to spare: run the pass here, unstoppable, rather than skip it.
    finish();
    return PassOutcome::kEnded;
  }
  herdly::SignalForwarder forwarder;
  // Without a thread to watch for the stop, the pass is simply awaited.
  (void)forwarder.Start(signals, [mailbox](const herdly::SignalPtr& signal, const std::stop_token&) {
    if (signal->HupSignal()) return true;
    mailbox->TrySend(false);
    return false;
  });
  std::optional<bool> first = mailbox->Recv();
  return first.value_or(true) ? PassOutcome::kEnded : PassOutcome::kStopped;
}

int64_t PassesInFlight() { return passes_in_flight.load(); }

bool WaitForPassesToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (passes_in_flight.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Scrub(std::string_view text) { return ScrubQuery(ScrubUserInfo(text)); }

}  // namespace spedra::cloudupload
