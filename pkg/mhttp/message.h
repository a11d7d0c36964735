// HTTP requests and responses, shared by the client and the server.
//
// Request and Response are plain values in the shape of Go's net/http
// types: method, URL, header set and a streamed body. The client fills a
// Request and gets a Response; the server parses a Request and answers
// through an HTTPResponseWriter (response_writer.h). Neither type locks:
// one thread owns a message at a time, although the body may be read on
// one thread while another logs the byte count of a counting Body.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/io.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {

struct Request {
  std::string method = "GET";
  murl::URL url;
  std::string proto = "HTTP/1.1";
  Header header;
  // Absent for a request without a body.
  std::shared_ptr<ReadCloser> body;
  // -1: unknown. For an outgoing request 0 with a body present also means
  // unknown, as in Go.
  int64_t content_length = 0;
  // The Host header's value on the server; the URL's host on the client.
  std::string host;
  // The peer's "ip:port" on the server; empty for outgoing requests.
  std::string remote_addr;
  // The request target as the request line carried it (server only).
  std::string request_uri;
  // Outgoing requests: once a stop is requested here, the wait for the
  // answer and every later read of its body fail at once with
  // ErrCanceled (as a cancelled context ends a Go request). The default
  // token never stops.
  std::stop_token cancel;
};

// The error of an exchange ended through Request::cancel.
inline constexpr merrors::Sentinel ErrCanceled{"context canceled"};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Header header;
  // Absent when there is no body.
  std::shared_ptr<ReadCloser> body;
  int64_t content_length = -1;
};

// Go's http.NewRequest: an empty method means GET; the method must be a
// token ("net/http: invalid method \"...\"") and the URL must parse (the
// parse error unchanged). The host comes from the URL.
merrors::Result<Request> NewRequest(std::string_view method, std::string_view url, std::shared_ptr<ReadCloser> body);

// The standard reason phrase ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace spedra::mhttp
