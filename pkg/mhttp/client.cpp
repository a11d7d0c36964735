/*
 * Implements the outgoing client twice: one that talks to the transport, and one that wraps
 * another client and differs only in its default context. In the first, Attempt builds a request,
 * sends it, reads the whole answer and then lets the status choose between returning, failing and
 * another try, while Do hands a request straight to the same transport. Per-call behaviour such as
 * the base URL, extra headers, byte counters and loggers comes from the context passed in, not
 * from the stored default. Settings are fixed at construction; the default context can change and
 * has its own lock.
 */
#include "pkg/mhttp/client.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/mhttp/client_transport.h"
#include "pkg/mtime/jitter.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a measured duration.
mtime::Duration Since(SteadyClock::time_point start) {
  return mtime::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start));
}

// A body for a log line: capped, or left out for calls marked so.
std::string LoggedBody(std::string_view body, bool never_log, size_t cap = kMaxLoggedBodyBytes) {
  if (never_log) return "[not logged]";
  if (body.size() <= cap) return std::string(body);
  // The full size follows the cut text: with the default cap, 5000 bytes give the first 4096 and
  // then "... [5000 bytes]".
  return fmt::format("{}... [{} bytes]", body.substr(0, cap), body.size());
}

// The client that does the work. Attempt keeps its changing state in local variables, so calls on
// several threads do not disturb each other's waits or counts.
class StandardClient : public Client {
 public:
  StandardClient(std::optional<Context> default_context, const ClientConfig& cfg)
      : delay_(cfg.Delay),
        attempts_(cfg.Attempts),
        timeout_(cfg.Timeout),
        keep_alive_(cfg.KeepAlive),
        insecure_skip_verify_(cfg.InsecureSkipVerify),
        auto_enable_http2_(cfg.AutoEnableHTTP2),
        chunk_size_(cfg.ChunkSize < 1 ? 1024 : cfg.ChunkSize),
        default_context_(std::move(default_context)),
        transport_(
            TransportOptions{cfg.Timeout, cfg.KeepAlive, cfg.InsecureSkipVerify, cfg.AutoEnableHTTP2, 10, nullptr}) {}

  merrors::Result<std::string> Attempt(const Context& ctx, std::string_view method, std::string_view target,
                                       std::string_view content_type, const std::optional<std::string>& body,
                                       bool require_auth_header, bool debug) override;

  merrors::Status AttemptJSON(const Context& ctx, std::string_view method, std::string_view path,
                              const std::optional<std::string>& body, nlohmann::json& out, bool require_auth_header,
                              bool debug) override {
    auto bytes = Attempt(ctx, method, path, "application/json", body, require_auth_header, debug);
    // Transport and status errors pass through unchanged, so a caller can still recognise
    // ErrUnauthorized.
    if (!bytes) return merrors::Fail(bytes.error());
    try {
      // Parsed after Attempt has returned, so malformed JSON is an error at once and causes no
      // further try. `out` keeps its old value then.
      out = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& e) {
      return merrors::Failf("json.Unmarshal error: {}", e.what());
    }
    return {};
  }

  int64_t Attempts() const override { return attempts_; }
  bool AutoEnableHTTP2() const override { return auto_enable_http2_; }
  int64_t ChunkSize() const override { return chunk_size_; }
  Context DefaultContext() const override {
    std::shared_lock lock(default_context_lock_);
    // Returns a copy made under the lock, so a later SetDefaultContext does not affect a caller
    // that already has one. Without a stored context the result is an empty one.
    return default_context_ ? *default_context_ : Context();
  }
  mtime::Duration Delay() const override { return delay_; }
  merrors::Result<Response> Do(Request request) override { return transport_.RoundTrip(std::move(request)); }
  bool InsecureSkipVerify() const override { return insecure_skip_verify_; }
  mtime::Duration KeepAlive() const override { return keep_alive_; }
  void SetDefaultContext(Context ctx) override {
    std::unique_lock lock(default_context_lock_);
    default_context_ = std::move(ctx);
  }
  mtime::Duration Timeout() const override { return timeout_; }

 private:
  const mtime::Duration delay_;
  const int64_t attempts_;
  const mtime::Duration timeout_;
  const mtime::Duration keep_alive_;
  const bool insecure_skip_verify_;
  const bool auto_enable_http2_;
  const int64_t chunk_size_;
  mutable std::shared_mutex default_context_lock_;
  // Neither Attempt nor Do reads this; a caller that wants it fetches it and passes it in.
  std::optional<Context> default_context_;  // guarded by default_context_lock_
  Transport transport_;
};

// Transport failures and 5xx answers go round the loop again; every other outcome returns from
// inside it. Reaching the end therefore means that all tries were used up.
merrors::Result<std::string> StandardClient::Attempt(const Context& ctx, std::string_view method,
                                                     std::string_view target, std::string_view content_type,
                                                     const std::optional<std::string>& body, bool require_auth_header,
                                                     bool debug) {
  std::string full_target(target);
  auto parsed = murl::ParseURL(target);
  if (!parsed || parsed->scheme.empty()) full_target = URLFromContext(ctx) + std::string(target);

  const mlog::Logger logger =
      LoggerFromContext(ctx).With({mlog::String("method", method), mlog::String("target", full_target)});
  const bool never_log = NoBodyLogFromContext(ctx);
  auto uniform = UniformFromContext(ctx);
  auto header_fn = AttemptHeaderFnFromContext(ctx);
  auto add_bytes_in = AddBytesInFnFromContext(ctx);
  auto add_bytes_out = AddBytesOutFnFromContext(ctx);
  auto http_logger = HTTPLoggerFromContext(ctx);

  // A local copy, because it doubles with each retry while delay_ stays the base for other calls.
  mtime::Duration delay = delay_;
  int64_t attempt = 0;
  for (; attempt < attempts_; ++attempt) {
    const bool more = attempt + 1 < attempts_;
    if (attempt > 0) {
      // The first try starts at once. With a delay of 1 s, the later waits are based on 1 s, 2 s
      // and 4 s; the jitter applies to each wait alone and does not build up in the doubling.
      std::this_thread::sleep_for(mtime::Jitter(delay).Chrono());
      delay = delay * 2;
    }
    // A try consumes its reader, so each one needs a new reader over the same bytes. An absent
    // body stays null, unlike an empty one.
    std::shared_ptr<ReadCloser> reader = body ? std::make_shared<ReplayableBody>(*body) : nullptr;
    auto built = uniform->NewRequest(method, full_target, reader, "");
    // A request that cannot be built would fail the same way again, so this ends the call without
    // a retry.
    if (!built) return merrors::Failf("NewRequest error: {}", built.error().Message());
    Request request = std::move(*built);

    // Called on each try, so the function can supply new values for a retry. A header that the
    // Uniform has already set wins over one from here.
    const Header extra = header_fn();
    for (const auto& [name, values] : extra) {
      if (!request.header.Has(name)) request.header.SetValues(name, values);
    }
    // Set after the extra headers, so those cannot override the content type or the length.
    request.header.Set("Content-Type", content_type.empty() ? "application/octet-stream" : content_type);
    const size_t body_len = body ? body->size() : 0;
    request.header.Set("Content-Length", std::to_string(body_len));
    request.content_length = static_cast<int64_t>(body_len);
    // Checked only now because the header may come from the Uniform or from the per-attempt
    // headers. Fails before anything is sent.
    if (require_auth_header && request.header.Get("Authorization").empty()) {
      return merrors::Failf("failed request due to no Authorization header value");
    }
    // Taken before the request is moved away; the Uniform needs it again for the response.
    const std::string id = request.header.Get(IDHeader);

    // The copy shares the body object with the request, so after the exchange its count tells how
    // much the transport read.
    Request sent = request;  // the transport consumes its copy; this one is for logging
    if (body && body->empty()) {
      // An empty body goes out as "Content-Length: 0" without a stream.
      request.body = nullptr;
    }
    // Started after the wait and the building, so the logged times cover the exchange alone.
    const auto start = SteadyClock::now();
    auto answer = transport_.RoundTrip(std::move(request));
    // Counted before the answer is checked, so failed tries count as well: a 100-byte body read in
    // full on three tries adds 300.
    if (body) {
      auto* counting = dynamic_cast<Body*>(sent.body.get());
      add_bytes_out(counting != nullptr ? static_cast<double>(counting->ByteCount()) : 0.0);
    }
    if (!answer) {
      std::vector<mlog::Field> fields{mlog::Err(answer.error())};
      // Shows the wait before jitter, and only when another try follows.
      if (more) fields.push_back(mlog::String("will retry after", delay.String()));
      logger.Warn("standardClient.Do error", fields);
      continue;
    }
    const mtime::Duration elapsed_header = Since(start);
    Response& resp = uniform->Response(*answer, id);
    std::string partial;
    std::optional<merrors::Error> read_error;
    std::string bytes;
    if (resp.body) {
      auto all = ReadAll(*resp.body, kMaxAttemptResponseBytes, &partial);
      if (all) {
        bytes = std::move(*all);
      } else {
        // Keeps the bytes that arrived before the failure, so they are still counted below.
        read_error = all.error();
        bytes = std::move(partial);
      }
      (void)resp.body->Close();  // fully read (or failed, which read_error reports)
    }
    add_bytes_in(static_cast<double>(bytes.size()));
    http_logger->LogFromClient(sent, resp, elapsed_header, Since(start), read_error);

    const int status = resp.status_code;
    // Caps what goes into error texts and the server-error log line at 1024 bytes; a shorter or
    // empty answer is taken whole.
    const std::string_view head = std::string_view(bytes).substr(0, 1024);
    if (status >= 200 && status < 300) {
      if (debug) logger.Debug("request successful", {mlog::String("response", LoggedBody(bytes, never_log))});
      return bytes;
    }
    // Only this range is retried. A 503 goes round again, while a 400 or a 302 that gets this far
    // is final and falls through to the errors below.
    if (status >= 500 && status < 600) {
      std::vector<mlog::Field> fields{
          mlog::Int("status", status),
          mlog::String("request_body", body ? LoggedBody(*body, never_log) : std::string()),
          mlog::String("response_body", never_log ? "[not logged]" : std::string(head)),
      };
      if (more) fields.push_back(mlog::String("will retry after", delay.String()));
      logger.Warn("received server error status", fields);
      continue;
    }
    if (status == 404) return merrors::Failf("server responded with 'not found'; status {}: {}", status, head);
    std::string text = fmt::format("server gave unexpected response status {}: {}", status, head);
    // The tag lets callers detect refused credentials without comparing the text.
    if (status == 401) return merrors::Fail(merrors::Error::Tagged(std::move(text), ErrUnauthorized));
    return merrors::Fail(merrors::Error(std::move(text)));
  }
  // Gives only the number of tries; the cause of each failure is in the warnings above. With
  // attempts_ at 0 or less the loop never runs and the text says 0.
  return merrors::Failf("gave up after {} attempts", attempt);
}

// Forwards calls and settings to the wrapped client, so several of these can share one transport
// while each keeps its own default context.
class ContextualClient : public Client {
 public:
  ContextualClient(Context default_context, ClientPtr client)
      : client_(std::move(client)), default_context_(std::move(default_context)) {}

  merrors::Result<std::string> Attempt(const Context& ctx, std::string_view method, std::string_view target,
                                       std::string_view content_type, const std::optional<std::string>& body,
                                       bool require_auth_header, bool debug) override {
    // Passes the caller's context on as it is; the default context here is not mixed in.
    return client_->Attempt(ctx, method, target, content_type, body, require_auth_header, debug);
  }
  merrors::Status AttemptJSON(const Context& ctx, std::string_view method, std::string_view path,
                              const std::optional<std::string>& body, nlohmann::json& out, bool require_auth_header,
                              bool debug) override {
    return client_->AttemptJSON(ctx, method, path, body, out, require_auth_header, debug);
  }
  int64_t Attempts() const override { return client_->Attempts(); }
  bool AutoEnableHTTP2() const override { return client_->AutoEnableHTTP2(); }
  int64_t ChunkSize() const override { return client_->ChunkSize(); }
  Context DefaultContext() const override {
    std::shared_lock lock(default_context_lock_);
    return default_context_;
  }
  mtime::Duration Delay() const override { return client_->Delay(); }
  merrors::Result<Response> Do(Request request) override { return client_->Do(std::move(request)); }
  bool InsecureSkipVerify() const override { return client_->InsecureSkipVerify(); }
  mtime::Duration KeepAlive() const override { return client_->KeepAlive(); }
  // Changes this wrapper only; the wrapped client keeps its own default.
  void SetDefaultContext(Context ctx) override {
    std::unique_lock lock(default_context_lock_);
    default_context_ = std::move(ctx);
  }
  mtime::Duration Timeout() const override { return client_->Timeout(); }

 private:
  // Must not be null, since the forwarding methods use it without a check. Shared ownership keeps
  // the wrapped client alive as long as this one.
  ClientPtr client_;
  mutable std::shared_mutex default_context_lock_;
  Context default_context_;  // guarded by default_context_lock_
};

}  // namespace

ClientPtr NewClient(Context default_context, const std::optional<ClientConfig>& cfg) {
  // Without a config Attempts is 0, so Attempt gives up without sending anything, while Do still
  // works.
  return std::make_shared<StandardClient>(std::move(default_context), cfg.value_or(ClientConfig{}));
}

ClientPtr NewContextualClient(Context default_context, ClientPtr client) {
  return std::make_shared<ContextualClient>(std::move(default_context), std::move(client));
}

}  // namespace spedra::mhttp
