/*
 * Carries a request to the upstream and its answer back. doProxy builds the outgoing copy with
 * rewriteRequest, sends it through the current transport, strips the connection's own headers from
 * the answer and relays the rest. The transports nest, so their repeats multiply: with 3 attempts
 * in UpstreamTransport, each of which may be doubled by ReverseProxyRoundTripper, a body-less GET
 * can reach the upstream 6 times. An answer's body is an open stream, so whoever drops an answer
 * has to close its body first.
 */
#include "internal/httpservice/upstream.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "internal/httpservice/relay.h"
#include "pkg/mhttp/client_transport.h"
#include "pkg/mnet/conn.h"
#include "pkg/mtime/jitter.h"

namespace spedra::httpservice {
namespace {

constexpr mtime::Duration kDefaultTransportTimeout = std::chrono::seconds(15);

// Strips the spaces and tabs allowed around list elements. The result is a view into the argument,
// so it must not outlive that string.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any comma-separated element of the values is `token`, ignoring
// case.
bool ValuesContainToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Without a further comma substr takes all that remains, so the last element is still
      // compared before the loop ends. The whole element has to match: "gzip, Trailers" contains
      // "trailers", but "trailers;q=1" does not.
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (equalFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Gives "/v1/x" for "/v1/" and "/x", for "/v1" and "x", and for "/v1" and "/x". An empty side
// counts as having no slash, so "/v1" with an empty path becomes "/v1/".
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  const bool a_slash = !a.empty() && a.back() == '/';
  const bool b_slash = !b.empty() && b.front() == '/';
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The target's path in front of the request's, with one "/" between them;
// the escaped forms are joined as well when either path needs its own.
void JoinURLPath(const murl::URL& a, const murl::URL& b, murl::URL& out) {
  if (a.raw_path.empty() && b.raw_path.empty()) {
    out.path = SingleJoiningSlash(a.path, b.path);
    out.raw_path.clear();
    return;
  }
  const std::string a_escaped = a.EscapedPath();
  const std::string b_escaped = b.EscapedPath();
  // The slashes are looked for in the escaped forms, so an encoded slash at the joint is data and
  // not a separator: "/v1" and "%2Fx" become "/v1/%2Fx", with "/v1//x" as the decoded path.
  const bool a_slash = !a_escaped.empty() && a_escaped.back() == '/';
  const bool b_slash = !b_escaped.empty() && b_escaped.front() == '/';
  if (a_slash && b_slash) {
    // The length test keeps substr from throwing on an empty decoded path.
    out.path = a.path + b.path.substr(b.path.empty() ? 0 : 1);
    out.raw_path = a_escaped + b_escaped.substr(1);
  } else if (!a_slash && !b_slash) {
    out.path = a.path + "/" + b.path;
    out.raw_path = a_escaped + "/" + b_escaped;
  } else {
    out.path = a.path + b.path;
    out.raw_path = a_escaped + b_escaped;
  }
}

bool IsServerError(int status) { return status >= 500 && status <= 599; }

// A body with any length other than 0, a negative one included, counts as present. Such a body is
// a stream that may already be consumed, so the request cannot simply be sent again.
bool BodyLess(const mhttp::Request& request) { return !request.body || request.content_length == 0; }

// The project's libcurl transport with the proxy's options.
class HTTPTransport : public RoundTripper {
 public:
  HTTPTransport(mtime::Duration timeout, mtime::Duration keep_alive, bool ignore_tls, mhttp::ProxySettings proxies)
      : proxies_(std::move(proxies)), transport_(Options(timeout, keep_alive, ignore_tls, &proxies_)) {}

  merrors::Result<mhttp::Response> RoundTrip(const mhttp::Request& request) override {
    return transport_.RoundTrip(request);
  }

 private:
  static mhttp::TransportOptions Options(mtime::Duration timeout, mtime::Duration keep_alive, bool ignore_tls,
                                         const mhttp::ProxySettings* proxies) {
    mhttp::TransportOptions o;
    o.timeout = timeout.Nanoseconds() == 0 ? kDefaultTransportTimeout : timeout;
    o.keep_alive = keep_alive;
    o.insecure_skip_verify = ignore_tls;
    o.http2 = false;
    o.max_redirects = 0;  // redirects go back to the editor (or to the taps)
    o.proxies = proxies;
    return o;
  }

  // Must stay declared before transport_: the transport's options hold a pointer to it, and
  // members are built in this order and destroyed in reverse. For the same reason the object must
  // not be copied or moved.
  const mhttp::ProxySettings proxies_;
  mhttp::Transport transport_;
};

class StandardUpstreamController : public UpstreamController {
 public:
  StandardUpstreamController(std::optional<murl::URL> target, std::shared_ptr<RoundTripper> transport)
      : target_(std::move(target)), transport_(std::move(transport)) {}

  // A failure before the answer's head is written can still become a 502. Once WriteHeader has
  // sent the upstream's status, a broken copy can no longer be reported to the client that way, so
  // it is returned as kAborted.
  ProxyOutcome doProxy(mhttp::HTTPResponseWriter& w, mhttp::Request& r) override {
    if (!target_) {
      std::fprintf(stderr, "http: proxy error: no upstream URL\n");
      w.WriteHeader(502);
      return ProxyOutcome::kAnswered;
    }
    mhttp::Request out = rewriteRequest(*target_, r);
    auto res = transport_->RoundTrip(out);
    if (!res) {
      std::fprintf(stderr, "http: proxy error: %s\n", res.error().Message().c_str());
      w.WriteHeader(502);
      return ProxyOutcome::kAnswered;
    }
    // These headers describe the connection to the upstream, not the one to the client, so they go
    // before the copy below.
    removeHopByHopHeaders(res->header);
    mhttp::Header& h = w.Header();
    for (const auto& [name, values] : res->header) {
      // Add keeps repeated headers such as Set-Cookie as separate values, where Set would leave
      // just the last. The copying has to be done before WriteHeader.
      for (const auto& v : values) h.Add(name, v);
    }
    w.WriteHeader(res->status_code);
    // Copied as it arrives, without flushes of its own.
    const std::optional<merrors::Error> broken = relayBody(w, "", res->body.get());
    closeQuietly(res->body);
    if (!broken) return ProxyOutcome::kAnswered;
    std::fprintf(stderr, "httputil: ReverseProxy error during body copy: %s\n", broken->Message().c_str());
    return ProxyOutcome::kAborted;
  }

  std::shared_ptr<RoundTripper> getTransport() const override { return transport_; }
  void setTransport(std::shared_ptr<RoundTripper> transport) override { transport_ = std::move(transport); }

 private:
  const std::optional<murl::URL> target_;
  std::shared_ptr<RoundTripper> transport_;
};

}  // namespace

// Accepts a null closer and lets neither an error nor an exception out, so cleanup never changes
// the outcome of the exchange around it.
void closeQuietly(const std::shared_ptr<mhttp::ReadCloser>& closer) {
  if (!closer) return;
  try {
    (void)closer->Close();
  } catch (...) {  // a close that throws is as good as closed here
  }
}

void removeHopByHopHeaders(mhttp::Header& header) {
  // The names are copied out first, because deleting headers while walking views into the
  // "Connection" values could leave those views dangling. "Connection: close, X-Foo" thus removes
  // X-Foo; "close" normally matches no header.
  std::vector<std::string> named;
  for (const auto& v : header.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (!item.empty()) named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : named) header.Del(name);
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                           "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    header.Del(name);
  }
}

mhttp::Request rewriteRequest(const murl::URL& target, const mhttp::Request& in) {
  mhttp::Request out;
  out.method = in.method;
  out.proto = "HTTP/1.1";
  out.header = in.header;
  out.content_length = in.content_length;
  // Dropping the stream at length 0 makes the request count as body-less in both retrying
  // transports. Any other length keeps the body, which rules out a second try.
  if (in.content_length != 0) out.body = in.body;

  out.url = in.url;
  out.url.scheme = target.scheme;
  out.url.host = target.host;
  // User information is taken from neither URL, so credentials written into the target's URL do
  // not reach the upstream this way.
  out.url.user.clear();
  out.url.has_user = false;
  out.url.fragment.clear();
  JoinURLPath(target, in.url, out.url);
  // With one side empty, plain concatenation yields the other without a stray "&"; "k=1" and "a=2"
  // give "k=1&a=2".
  if (target.raw_query.empty() || in.url.raw_query.empty()) {
    out.url.raw_query = target.raw_query + in.url.raw_query;
  } else {
    out.url.raw_query = target.raw_query + "&" + in.url.raw_query;
  }
  out.host = target.host;

  // Looked up before the removal below, which deletes "Te". Only this one token is put back, so
  // "gzip, trailers" goes upstream as "trailers".
  const bool te_trailers = ValuesContainToken(in.header.Values("Te"), "trailers");
  removeHopByHopHeaders(out.header);
  if (te_trailers) out.header.Set("Te", "trailers");

  // Done after the hop-by-hop removal, so a "Connection" value naming X-Forwarded-For can drop the
  // earlier entries but not the one added here. If the remote address does not split into host and
  // port, the header goes on as it is.
  if (auto hostport = mnet::SplitHostPort(in.remote_addr)) {
    std::string client_ip = hostport->first;
    const auto& prior = out.header.Values("X-Forwarded-For");
    if (!prior.empty()) {
      // Several header lines are folded into one: lines "a" and "b, c" with client d become "a, b,
      // c, d". The old values are read to the end before Set replaces them.
      std::string joined;
      for (const auto& p : prior) {
        if (!joined.empty()) joined += ", ";
        joined += p;
      }
      client_ip = joined + ", " + client_ip;
    }
    out.header.Set("X-Forwarded-For", client_ip);
  }
  return out;
}

mhttp::Response newErrorResponse(const mhttp::Request&, mhttp::Response* replaced, std::string_view message) {
  if (replaced != nullptr) closeQuietly(replaced->body);
  mhttp::Response res;
  res.status_code = 502;
  res.status = "502 Bad Gateway";
  res.header.Set("Content-Type", "text/plain");
  // The header and content_length both give the size in bytes and must agree with the body, since
  // doProxy copies the header to the client.
  res.header.Set("Content-Length", std::to_string(message.size()));
  res.body = mhttp::NewStringBody(std::string(message));
  res.content_length = static_cast<int64_t>(message.size());
  return res;
}

std::shared_ptr<RoundTripper> createTransport(mtime::Duration timeout, mtime::Duration keep_alive, bool ignore_tls,
                                              mhttp::ProxySettings proxies) {
  return std::make_shared<HTTPTransport>(timeout, keep_alive, ignore_tls, std::move(proxies));
}

std::shared_ptr<UpstreamController> newUpstreamController(std::string_view target, mtime::Duration timeout,
                                                          mtime::Duration keep_alive, bool insecure_skip_verify,
                                                          bool /*auto_enable_http2*/) {
  std::optional<murl::URL> url;
  // A target can parse and still lack a host, as a bare path does. It is treated like one that
  // does not parse, and doProxy then answers 502.
  if (auto parsed = murl::ParseURL(target); parsed && !parsed->host.empty()) url = std::move(*parsed);
  auto transport =
      std::make_shared<ReverseProxyRoundTripper>(createTransport(timeout, keep_alive, insecure_skip_verify));
  return std::make_shared<StandardUpstreamController>(std::move(url), std::move(transport));
}

merrors::Result<mhttp::Response> UpstreamTransport::RoundTrip(const mhttp::Request& request) {
  // Everything else gets a single pass: a body may be spent after the first try, and repeating a
  // POST could carry out its action twice, even without a body.
  if (!BodyLess(request) || !(request.method == "GET" || request.method == "HEAD" || request.method == "TRACE" ||
                              request.method == "DELETE" || request.method == "OPTIONS")) {
    return roundTripper_->RoundTrip(request);
  }
  // A local copy, because the object is shared between request threads and the delay grows per
  // request.
  mtime::Duration delay = delay_;
  std::optional<merrors::Result<mhttp::Response>> last;
  const std::string id = request.header.Get("X-Request-Id");
  // At least one try, whatever the setting says.
  const int64_t attempts = std::max<int64_t>(attempts_, 1);
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // Jitter varies the sleep but not the stored delay, so it does not build up. With 3 attempts
      // and a delay of 1 second the waits are based on 1 and then 2 seconds; there is none before
      // the first try or after the last.
      std::this_thread::sleep_for(mtime::Jitter(delay).Chrono());
      delay *= 2;
    }
    // The earlier 5xx answer is closed only when another try follows, so the body of the final one
    // stays open for the caller.
    if (last && *last) closeQuietly((*last)->body);
    last = roundTripper_->RoundTrip(request);
    if (!*last) {
      logger_.Warn("got error while proxying", {mlog::String("X-Request-Id", id), mlog::Err((*last).error())});
      continue;
    }
    if (IsServerError((*last)->status_code)) {
      logger_.Warn("got 5xx while proxying",
                   {mlog::String("X-Request-Id", id), mlog::Int("status", (*last)->status_code)});
      continue;
    }
    // Any status outside 500 to 599 ends the loop, so a 404 is returned without a retry.
    return std::move(*last);
  }
  // Reached when no attempt succeeded. The loop ran at least once, so last is set; the caller gets
  // the final error, or the final 5xx answer with its body still to be read and closed.
  return std::move(*last);
}

merrors::Result<mhttp::Response> ReverseProxyRoundTripper::RoundTrip(const mhttp::Request& request) {
  auto res = transport_->RoundTrip(request);
  // Looks at the length alone, so the method does not matter here. The second result replaces the
  // first whatever it is: a 503 followed by a failed connection ends as the 502 below.
  if (res && IsServerError(res->status_code) && request.content_length == 0) {
    closeQuietly(res->body);
    res = transport_->RoundTrip(request);
  }
  if (res) return res;
  const merrors::Error& err = res.error();
  // As an answer instead of an error, this failure counts as a 5xx in UpstreamTransport, which
  // retries it and, if it persists, passes the text on to the client.
  if (merrors::Is(err, mhttp::ErrNetworkOp)) return newErrorResponse(request, nullptr, "unable to connect to host");
  if (merrors::Is(err, mhttp::ErrResponseHeaderTimeout)) {
    return newErrorResponse(request, nullptr, "upstream request timeout");
  }
  // The transport has no failure of the other kinds such a proxy maps
  // ("request canceled", "waiting for connection", "upstream response read
  // timeout"): it never waits for a pooled connection, sets no time-out on
  // a body, and a cancelled exchange ends in mhttp::ErrCanceled, which goes
  // back as an error, as a cancelled context does.
  return res;
}

}  // namespace spedra::httpservice
