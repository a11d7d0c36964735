// The HTTP exchange log: one structured line per exchange.
//
// A Logger writes, after an outgoing exchange (LogFromClient) or after
// serving a request (LogFromServer), one line with the caller's extra
// fields first and then host, scheme, method, target, remote, status,
// elapsed_header_ns, elapsed_ns, request_header, response_header, the
// byte counts of counting bodies and writers, and the error. Credentials
// in headers are masked as "NO-SIR" and URL signatures are redacted. The
// line is at error level for a 5xx status or an error, at debug level
// otherwise; then the counting function gets the status and method.
//
// Loggers hold no mutable state of their own and may be shared by any
// number of threads; the counting function must be safe to call from
// several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"

namespace spedra::mhttp {

class Logger {
 public:
  virtual ~Logger() = default;
  // After an outgoing exchange that got an answer. An error that is an
  // ErrSlice without members counts as none.
  virtual void LogFromClient(const Request& request, const Response& response, mtime::Duration elapsed_header,
                             mtime::Duration elapsed, const std::optional<merrors::Error>& err,
                             const std::vector<mlog::Field>& extra = {}) const = 0;
  // After serving a request with `status`.
  virtual void LogFromServer(HTTPResponseWriter& writer, const Request& request, int status,
                             mtime::Duration elapsed_header, mtime::Duration elapsed,
                             const std::optional<merrors::Error>& err,
                             const std::vector<mlog::Field>& extra = {}) const = 0;
};

// Called once per line with the status code and the request method.
using CounterInc = std::function<void(int status, std::string_view method)>;

// The header names whose values the exchange log masks.
const std::vector<std::string>& RedactedHeaders();

// The header set as the log lines show it: one JSON object in ascending
// name order, the values of RedactedHeaders() as "NO-SIR", a Location
// through RedactURL, one value as a string, several as a list.
std::string HeaderLogJSON(const Header& header);

// A logger writing to `logger` with `message`; a null `counter_inc`
// counts nothing.
std::shared_ptr<Logger> NewLogger(mlog::Logger logger, std::string message, CounterInc counter_inc);
// A logger that writes and counts nothing.
std::shared_ptr<Logger> NewNOPLogger();

}  // namespace spedra::mhttp
