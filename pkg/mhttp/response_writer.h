// The server side of an exchange: a response writer and a handler.
//
// HTTPResponseWriter is what a handler writes its answer to, in the shape
// of Go's http.ResponseWriter: change Header() first, then WriteHeader
// (status) once, then Write the body; a Write without WriteHeader sends
// 200. A Beast-based server implements it over a connection;
// ResponseRecorder keeps the answer in memory so that a handler can be
// called directly (the metrics uploader scrapes the metrics handler this
// way, tests do the same).
//
// A writer is used by the one thread serving its request. A Handler may be
// called from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "pkg/mhttp/header.h"
#include "pkg/mhttp/io.h"
#include "pkg/mhttp/message.h"

namespace spedra::mhttp {

class HTTPResponseWriter {
 public:
  virtual ~HTTPResponseWriter() = default;
  // The header set that WriteHeader will send; changes after WriteHeader
  // have no effect on the wire.
  virtual mhttp::Header& Header() = 0;
  virtual IOResult Write(std::string_view data) = 0;
  virtual void WriteHeader(int status_code) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(HTTPResponseWriter& w, Request& r) = 0;
};

// Keeps a handler's answer in memory. The header set is taken as it was
// at WriteHeader (or the first Write); later changes are not recorded.
class ResponseRecorder : public HTTPResponseWriter {
 public:
  mhttp::Header& Header() override { return header_; }
  IOResult Write(std::string_view data) override;
  void WriteHeader(int status_code) override;

  // The status sent: 200 when the handler wrote without WriteHeader, 200
  // as well when it wrote nothing at all.
  int Code() const { return wrote_header_ ? code_ : 200; }
  bool WroteHeader() const { return wrote_header_; }
  // The header set as sent.
  const mhttp::Header& SentHeader() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  mhttp::Header header_;
  mhttp::Header sent_header_;
  bool wrote_header_ = false;
  int code_ = 200;
  std::string body_;
};

}  // namespace spedra::mhttp
