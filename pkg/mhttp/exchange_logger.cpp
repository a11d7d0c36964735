/*
 * Turns one HTTP exchange into one structured log record. Both entry points gather the shared
 * fields through Common, add the byte counts that the counting wrappers can supply, and hand over
 * to Finish, which appends the error, picks the level and calls the counter. Headers go in as JSON
 * text from HeaderLogJSON, which masks the names listed by RedactedHeaders. Byte counts are read
 * at the time of the call, so logging before a body is used up records a partial count.
 */
#include "pkg/mhttp/exchange_logger.h"

#include <set>

#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/redact.h"
#include "pkg/mlog/encoder.h"

namespace spedra::mhttp {
namespace {

bool IsError(const std::optional<merrors::Error>& err) {
  // An empty ErrSlice is how "no errors collected" arrives.
  return err && !(err->Message().empty() && err->Members().empty() && err->Cause() == nullptr);
}

class StandardLogger : public Logger {
 public:
  StandardLogger(mlog::Logger logger, std::string message, CounterInc counter_inc)
      : logger_(std::move(logger)), message_(std::move(message)), counter_inc_(std::move(counter_inc)) {}

  void LogFromClient(const Request& request, const Response& response, mtime::Duration elapsed_header,
                     mtime::Duration elapsed, const std::optional<merrors::Error>& err,
                     const std::vector<mlog::Field>& extra) const override {
    std::vector<mlog::Field> fields =
        Common(request, request.remote_addr, response.status_code, elapsed_header, elapsed, response.header, extra);
    // The cast gives null for an absent body as well as for one that is not a counting Body; the
    // field is then left out instead of being logged as 0.
    if (auto* b = dynamic_cast<const Body*>(request.body.get())) {
      fields.push_back(mlog::Int("bytes_out", b->ByteCount()));
    }
    if (auto* b = dynamic_cast<const Body*>(response.body.get())) {
      fields.push_back(mlog::Int("bytes_in", b->ByteCount()));
    }
    Finish(fields, response.status_code, err, request.method);
  }

  void LogFromServer(HTTPResponseWriter& writer, const Request& request, int status, mtime::Duration elapsed_header,
                     mtime::Duration elapsed, const std::optional<merrors::Error>& err,
                     const std::vector<mlog::Field>& extra) const override {
    std::vector<mlog::Field> fields =
        Common(request, request.remote_addr, status, elapsed_header, elapsed, writer.Header(), extra);
    // The directions are swapped against LogFromClient: here the request body is what came in, and
    // the writer counts what went out.
    if (auto* b = dynamic_cast<const Body*>(request.body.get())) {
      fields.push_back(mlog::Int("bytes_in", b->ByteCount()));
    }
    // Casting the pointer, not the reference, makes any other kind of writer yield null instead of
    // throwing std::bad_cast.
    if (auto* w = dynamic_cast<const ResponseWriter*>(&writer)) {
      fields.push_back(mlog::Int("bytes_out", w->ByteCount()));
    }
    Finish(fields, status, err, request.method);
  }

 private:
  std::vector<mlog::Field> Common(const Request& request, const std::string& remote, int status,
                                  mtime::Duration elapsed_header, mtime::Duration elapsed,
                                  const Header& response_header, const std::vector<mlog::Field>& extra) const {
    std::vector<mlog::Field> fields(extra.begin(), extra.end());
    // Room for the ten fields below plus the two byte counts and the error that the callers may
    // still append.
    fields.reserve(extra.size() + 13);
    fields.push_back(mlog::String("host", request.host));
    fields.push_back(mlog::String("scheme", request.url.scheme));
    fields.push_back(mlog::String("method", request.method));
    fields.push_back(mlog::String("target", RedactURL(request.url.RequestURI())));
    fields.push_back(mlog::String("remote", remote));
    fields.push_back(mlog::Int("status", status));
    fields.push_back(mlog::Int("elapsed_header_ns", elapsed_header.Nanoseconds()));
    fields.push_back(mlog::Int("elapsed_ns", elapsed.Nanoseconds()));
    fields.push_back(mlog::Raw("request_header", HeaderLogJSON(request.header)));
    fields.push_back(mlog::Raw("response_header", HeaderLogJSON(response_header)));
    return fields;
  }

  void Finish(std::vector<mlog::Field>& fields, int status, const std::optional<merrors::Error>& err,
              const std::string& method) const {
    bool failed = IsError(err);
    if (failed) fields.push_back(mlog::Err(*err));
    // A 503 without an error and a 200 with one both go to the error level; a 404 without an error
    // stays at debug.
    if (failed || (status >= 500 && status <= 599)) {
      logger_.Error(message_, fields);
    } else {
      logger_.Debug(message_, fields);
    }
    // Runs for failed and successful exchanges alike, whatever level was chosen; the counter is
    // optional.
    if (counter_inc_) counter_inc_(status, method);
  }

  const mlog::Logger logger_;
  const std::string message_;
  const CounterInc counter_inc_;
};

// Ignores both kinds of exchange and holds no counter, so nothing is counted either.
class NopLogger : public Logger {
 public:
  void LogFromClient(const Request&, const Response&, mtime::Duration, mtime::Duration,
                     const std::optional<merrors::Error>&, const std::vector<mlog::Field>&) const override {}
  void LogFromServer(HTTPResponseWriter&, const Request&, int, mtime::Duration, mtime::Duration,
                     const std::optional<merrors::Error>&, const std::vector<mlog::Field>&) const override {}
};

}  // namespace

const std::vector<std::string>& RedactedHeaders() {
  // Set-Cookie and Proxy-Authorization carry credentials as much as the
  // first three do, in either direction.
  static const std::vector<std::string> kNames = {"Authorization", "Cookie", "X-Agent-Jwt", "Set-Cookie",
                                                  "Proxy-Authorization"};
  return kNames;
}

std::string HeaderLogJSON(const Header& header) {
  // Built on first use and deliberately never freed, so it stays usable during static destruction.
  // The lookup is case-sensitive: a name added to RedactedHeaders must be spelled as the header's
  // keys are.
  static const auto* redacted = new std::set<std::string>(RedactedHeaders().begin(), RedactedHeaders().end());
  std::string out = "{";
  bool first = true;
  for (const auto& [name, values] : header) {
    if (!first) out += ',';
    first = false;
    mlog::AppendQuoted(out, name);
    out += ':';
    // One marker stands for the whole header, so the log does not show how many values there were.
    if (redacted->count(name)) {
      mlog::AppendQuoted(out, "NO-SIR");
      continue;
    }
    bool location = name == "Location";
    auto value = [&](const std::string& v) { mlog::AppendQuoted(out, location ? RedactURL(v) : v); };
    // A single value becomes a plain string, several become an array, and a name without values
    // becomes an empty array: {"Accept":"a","Via":["x","y"]}.
    if (values.size() == 1) {
      value(values[0]);
      continue;
    }
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      value(values[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::shared_ptr<Logger> NewLogger(mlog::Logger logger, std::string message, CounterInc counter_inc) {
  return std::make_shared<StandardLogger>(std::move(logger), std::move(message), std::move(counter_inc));
}

std::shared_ptr<Logger> NewNOPLogger() { return std::make_shared<NopLogger>(); }

}  // namespace spedra::mhttp
