/*
 * Builds outgoing requests from a method, a URL and a body, and maps status codes to their reason
 * phrases. NewRequest validates the method, parses the URL, then derives the host and, where it
 * can, the content length. Failures come back as error values, and no request is returned with
 * them.
 */
#include "pkg/mhttp/message.h"

#include "pkg/mtext/quote.h"

namespace spedra::mhttp {
namespace {

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Go drops an empty port (":") from the host of a new request.
std::string RemoveEmptyPort(std::string host) {
  // The only colon must also be the last character: "host:" becomes "host", "host:80" is
  // untouched, and "[::1]:" keeps its colon because an earlier one is found first.
  if (!host.empty() && host.back() == ':' && host.find(':') == host.size() - 1) host.pop_back();
  return host;
}

}  // namespace

merrors::Result<Request> NewRequest(std::string_view method, std::string_view url, std::shared_ptr<ReadCloser> body) {
  // The default is applied before validation, which would reject an empty method.
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return merrors::Failf("net/http: invalid method {}", mtext::Quote(method));
  auto u = murl::ParseURL(url);
  if (!u) return merrors::Fail(u.error());
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  // Only the host field loses an empty port; r.url.host keeps the text as parsed.
  r.host = RemoveEmptyPort(r.url.host);
  r.body = std::move(body);
  // Only a string body tells its length in advance. For a null body or another kind the cast gives
  // null and content_length keeps its default.
  if (auto* s = dynamic_cast<StringBody*>(r.body.get())) {
    // Counts what is left, not the full size: a body of 5 bytes with 2 already read gives 3.
    r.content_length = static_cast<int64_t>(s->Remaining());
  }
  return r;
}

// The views refer to string literals, so they stay valid for the life of the program. A code not
// listed, such as 299, gives an empty text, which callers have to expect.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace spedra::mhttp
