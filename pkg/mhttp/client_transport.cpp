/*
 * Runs HTTP exchanges over libcurl and returns the answer body as a stream. RoundTrip builds one
 * Transfer per request, which sets up an easy handle, drives it until the final headers are in,
 * and then passes into the ownership of the CurlBody that the caller reads and closes. No worker
 * thread is started: the transfer advances on the caller's thread while AwaitHeaders or ReadBody
 * calls Step. The libcurl callbacks leave their results in Transfer's fields, which those two
 * loops test. Transfers of one Transport share connections, DNS entries and TLS sessions through
 * Shared, which each of them keeps alive.
 */
#include "pkg/mhttp/client_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "pkg/mhttp/counting.h"
#include "pkg/mtext/quote.h"

namespace spedra::mhttp {

// The end is reported by a call of its own, not together with the last bytes: 10 bytes read
// through a 4-byte buffer give 4, 4, 2 and then ErrEOF. An empty buffer yields zero bytes without
// an error, even at the end.
IOResult ReplayableBody::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (pos_ >= data_.size()) return IOResult{0, merrors::Error(merrors::ErrEOF)};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return IOResult{n, std::nullopt};
}

// Looks at the body itself and then through one Body wrapper, no deeper. The result is a borrowed
// pointer, so the caller has to hold on to the body as long as it uses it; a null body gives null.
ReplayableBody* FindReplayable(const std::shared_ptr<ReadCloser>& body) {
  if (auto* r = dynamic_cast<ReplayableBody*>(body.get())) return r;
  if (auto* counting = dynamic_cast<Body*>(body.get())) return dynamic_cast<ReplayableBody*>(counting->Wrapped().get());
  return nullptr;
}

// Held by shared_ptr from the Transport and from each Transfer, so the share handle outlives the
// easy handles attached to it, even when a body is still being read after the Transport is gone.
struct Transport::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  ~Shared() {
    // This runs before the mutexes are destroyed, which matters because libcurl takes the locks
    // through the callbacks during the cleanup.
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global setup has to come before its other calls, and call_once makes concurrent
// construction of several Transports wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// One mutex per kind of shared data. The access mode is ignored, so readers exclude each other as
// well.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Transport::Shared*>(user)->locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Transport::Shared*>(user)->locks[data].unlock();
}

// "Get", "Post": the operation word of Go's URL errors.
std::string OpWord(std::string_view method) {
  std::string out(method);
  // Starts at index 1, so the first letter stays as given. The cast to unsigned char is needed
  // because std::tolower is undefined for negative values.
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Rejects control bytes, space, DEL, non-ASCII bytes and the separators. NUL is caught by the
    // first test, before strchr could match it against the string's terminator.
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// CR and LF are refused, so a value cannot end its line and begin another header. Tab and bytes
// from 0x80 up pass, and an empty value is valid.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Returns a view into the argument's storage, so it is valid only as long as that storage. Line
// ends are stripped at the back only.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One exchange: the easy handle, its own multi handle that the caller's
// thread drives, and the buffered part of the answer.
class Transfer {
 public:
  Transfer(std::shared_ptr<Transport::Shared> shared, const TransportOptions& options)
      : shared_(std::move(shared)), options_(options) {
    // An empty string here lets TransferError tell whether libcurl wrote a message of its own.
    errbuf_[0] = '\0';
  }
  ~Transfer() { Cleanup(); }

  merrors::Status Start(Request& request);
  // Runs until the final answer's headers are in (or the exchange fails).
  merrors::Status AwaitHeaders();
  // Moves the head out, so call it once, after AwaitHeaders has succeeded. The body bytes stay
  // behind in buf_ for ReadBody.
  Response TakeResponse() { return std::move(response_); }
  bool finished() const { return finished_; }

  // Body side.
  IOResult ReadBody(std::span<char> buf);
  void Cleanup();

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnWrite(char* data, size_t size, size_t n, void* user);
  static size_t OnRead(char* out, size_t size, size_t n, void* user);
  static int OnSeek(void* user, curl_off_t offset, int origin);

  // One round of the transfer; then waits up to `wait` for activity
  // unless what the caller waits for (the headers, or body bytes) is in.
  void Step(std::chrono::milliseconds wait, bool for_headers);
  merrors::Error TransferError(CURLcode code) const;
  merrors::Error CanceledError() const;
  // Bytes received but not yet read: with 10 bytes in buf_ and buf_pos_ at 4, it is 6. buf_pos_
  // must not pass buf_.size(), or the subtraction wraps around.
  size_t Buffered() const { return buf_.size() - buf_pos_; }

  std::shared_ptr<Transport::Shared> shared_;
  TransportOptions options_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::stop_token cancel_;
  // Wakes the poll of the transfer's thread when a stop is requested;
  // released before the multi handle.
  std::unique_ptr<std::stop_callback<std::function<void()>>> wake_;
  // libcurl keeps only the pointer to this list, so it must live until the easy handle is gone.
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::string method_;
  std::string url_;

  std::shared_ptr<ReadCloser> request_body_;
  ReplayableBody* replayable_ = nullptr;  // inside request_body_, when it is one
  int max_redirects_ = 0;
  bool upload_done_ = true;
  // Set when the body returned its last bytes together with EOF: OnRead passes the bytes on first
  // and reports the end at its next call.
  bool upload_eof_next_ = false;
  // A declared body length: libcurl stops reading at it and never asks
  // for the end, so the body counts as sent once that many bytes went.
  int64_t upload_length_ = -1;
  int64_t uploaded_ = 0;
  std::optional<merrors::Error> upload_error_;

  Response response_;
  // Ends the loop in AwaitHeaders. From then on OnHeader leaves response_ alone, so trailers
  // cannot change a head that was already handed out.
  bool headers_done_ = false;
  // True between a status line and the blank line that closes its block; header lines outside such
  // a block are dropped.
  bool saw_status_ = false;
  std::string buf_;
  size_t buf_pos_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  // Makes Cleanup idempotent and turns later reads into errors. It is a plain bool, so reading and
  // closing must not overlap on different threads.
  bool cleaned_ = false;
};

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->headers_done_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer or a redirect came before.
    t->response_ = Response();
    t->saw_status_ = true;
    size_t sp = line.find(' ');
    t->response_.proto = std::string(line.substr(0, sp));
    if (t->response_.proto == "HTTP/2") t->response_.proto = "HTTP/2.0";
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    int code = 0;
    // Reads at most three digits: "HTTP/1.1 404 Not Found" gives 4, 40, 404. A line without a code
    // leaves 0.
    for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->response_.status_code = code;
    // Index 4 skips the code and the space after it. HTTP/2 has no reason phrase, so for "HTTP/2
    // 200" the text comes from StatusText.
    std::string_view reason = rest.size() > 4 ? TrimOWS(rest.substr(4)) : std::string_view();
    if (reason.empty()) reason = StatusText(code);
    t->response_.status = fmt::format("{} {}", code, reason);
    return len;
  }
  if (line.empty()) {
    if (!t->saw_status_) return len;
    const int code = t->response_.status_code;
    // 101 is final although it is a 1xx code: after it the connection switches protocols and no
    // further HTTP answer follows.
    const bool interim = code >= 100 && code < 200 && code != 101;
    // Has to match when libcurl follows a redirect by itself. With max_redirects_ at 0 a 302
    // counts as the final answer and goes to the caller; otherwise its head is passed over and the
    // wait goes on.
    const bool followed =
        code >= 300 && code < 400 && code != 304 && t->response_.header.Has("Location") && t->max_redirects_ > 0;
    if (!interim && !followed) t->headers_done_ = true;
    t->saw_status_ = false;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && t->saw_status_) {
    t->response_.header.Add(TrimOWS(line.substr(0, colon)), TrimOWS(line.substr(colon + 1)));
  }
  return len;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Nothing is taken from this chunk; libcurl keeps it and delivers it again after the pause. The
  // limit is tested before appending, so buf_ may exceed it by up to one chunk.
  if (t->Buffered() >= Transport::kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Drops the consumed prefix only once it makes up half the buffer, so the cost of moving the
  // rest stays in proportion to the bytes read. With 100 bytes, that happens from position 50 on.
  if (t->buf_pos_ > 0 && t->buf_pos_ >= t->buf_.size() / 2) {
    t->buf_.erase(0, t->buf_pos_);
    t->buf_pos_ = 0;
  }
  t->buf_.append(data, len);
  // Body bytes mean the head is over, so AwaitHeaders can return.
  t->headers_done_ = true;
  return len;
}

size_t Transfer::OnRead(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request_body_ || t->upload_eof_next_) {
    t->upload_done_ = true;
    return 0;
  }
  IOResult r = t->request_body_->Read(std::span<char>(out, size * n));
  if (r.err && !r.AtEOF()) {
    // Kept because libcurl reports only CURLE_ABORTED_BY_CALLBACK; TransferError puts this message
    // back into the error.
    t->upload_error_ = *r.err;
    return CURL_READFUNC_ABORT;
  }
  t->uploaded_ += static_cast<int64_t>(r.n);
  if (t->upload_length_ >= 0 && t->uploaded_ >= t->upload_length_) t->upload_done_ = true;
  if (r.AtEOF()) {
    if (r.n > 0) {
      t->upload_eof_next_ = true;
      return r.n;
    }
    t->upload_done_ = true;
    return 0;
  }
  return r.n;
}

// Called when libcurl must send the body again, for instance after a redirect. Only a rewind to
// the start of a replayable body is supported, and the upload state is reset with it so that
// OnRead starts over.
int Transfer::OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->replayable_ == nullptr || origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  t->replayable_->Rewind();
  t->upload_done_ = false;
  t->upload_eof_next_ = false;
  t->uploaded_ = 0;
  return CURL_SEEKFUNC_OK;
}

// Prepares everything but sends nothing; the first Step does that. On an early return the handles
// and the header list made so far are released by the destructor.
merrors::Status Transfer::Start(Request& request) {
  method_ = request.method.empty() ? "GET" : request.method;
  const murl::URL& u = request.url;
  url_ = u.String();
  const std::string op = OpWord(method_);
  if (u.scheme != "http" && u.scheme != "https") {
    return merrors::Failf("{} {}: unsupported protocol scheme {}", op, mtext::Quote(url_), mtext::Quote(u.scheme));
  }
  if (u.host.empty()) return merrors::Failf("{} {}: http: no Host in request URL", op, mtext::Quote(url_));
  // This is what goes to libcurl, while url_ serves the error messages. libcurl copies its string
  // options, so a local string is enough.
  const std::string wire_url = u.scheme + "://" + u.host + u.RequestURI();

  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return merrors::Failf("{} {}: out of memory", op, mtext::Quote(url_));

  curl_easy_setopt(easy_, CURLOPT_URL, wire_url.c_str());
  curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this, libcurl would resolve "/../" and "/./" in the path before sending it.
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  // Otherwise a proxy's answer to CONNECT would reach OnHeader, and its 200 would be taken for the
  // final answer.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  request_body_ = request.body;
  replayable_ = FindReplayable(request_body_);
  // A body that cannot be sent twice cannot follow a redirect.
  max_redirects_ = request_body_ && replayable_ == nullptr ? 0 : options_.max_redirects;
  if (max_redirects_ > 0) {
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects_));
  }
  // Credentials stay with the host they were meant for.
  curl_easy_setopt(easy_, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // 2TLS offers HTTP/2 during the TLS handshake only; plain http requests stay on HTTP/1.1.
  curl_easy_setopt(
      easy_, CURLOPT_HTTP_VERSION,
      options_.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options_.timeout.Nanoseconds() > 0) {
    // At least 1 ms, because libcurl takes a connect timeout of 0 as its built-in default.
    const long ms = static_cast<long>(std::max<int64_t>(1, options_.timeout.Milliseconds()));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, ms);
  }
  if (options_.keep_alive.Nanoseconds() > 0) {
    // Whole seconds, rounded down but at least 1: 1.5 s becomes 1, and 0.2 s becomes 1 instead of
    // 0.
    const long secs = static_cast<long>(std::max<int64_t>(1, options_.keep_alive.Nanoseconds() / 1000000000));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (options_.insecure_skip_verify) {
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const ProxySettings& proxies = options_.proxies != nullptr ? *options_.proxies : EnvironmentProxySettings();
  auto proxy = proxies.ProxyFor(u);
  // Set even when there is no proxy for this URL, since libcurl would otherwise consult the proxy
  // environment variables on its own.
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  // Headers: the ones the transport computes itself are left out.
  bool has_accept = false;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, values] : request.header) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer" || name == "Host" ||
        name == "Connection") {
      continue;
    }
    if (!ValidHeaderName(name)) {
      return merrors::Failf("{} {}: net/http: invalid header field name {}", op, mtext::Quote(url_),
                            mtext::Quote(name));
    }
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        return merrors::Failf("{} {}: net/http: invalid header field value for {}", op, mtext::Quote(url_),
                              mtext::Quote(name));
      }
      // "Name;" sends a header with an empty value.
      std::string line = name;
      line += v.empty() ? ";" : ": ";
      line += v;
      // The list copies the string, so the loop may reuse its local. A name with several values
      // yields one line for each.
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    has_accept |= name == "Accept";
    has_expect |= name == "Expect";
    has_content_type |= name == "Content-Type";
  }
  if (!request.host.empty() && request.host != u.host) {
    if (!ValidHeaderValue(request.host)) {
      return merrors::Failf("{} {}: http: invalid Host header", op, mtext::Quote(url_));
    }
    headers_ = curl_slist_append(headers_, ("Host: " + request.host).c_str());
  }
  // A name with nothing after the colon removes the header libcurl would add itself: its default
  // Accept, and the Expect that would make a large upload wait for a 100 answer.
  if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
  if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");

  const bool bodyless_write = !request_body_ && (method_ == "POST" || method_ == "PUT" || method_ == "PATCH");
  // libcurl would label a body without a type as a form; the request goes
  // out with the headers its caller gave, as Go's client sends it.
  if ((request_body_ || bodyless_write) && !has_content_type) {
    headers_ = curl_slist_append(headers_, "Content-Type:");
  }
  if (method_ == "HEAD") {
    // Tells libcurl not to wait for a body, whatever Content-Length the answer declares.
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (request_body_ || bodyless_write) {
    // POST mode is what makes libcurl send a body; for PUT, PATCH and others CURLOPT_CUSTOMREQUEST
    // below then replaces just the method word.
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    if (request_body_) {
      upload_done_ = false;
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
      if (request.content_length > 0) {
        upload_length_ = request.content_length;
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.content_length));
      } else {
        // Without a positive length the body goes out in chunks, upload_length_ stays at -1, and
        // the end is known only when OnRead returns 0.
        headers_ = curl_slist_append(headers_, "Transfer-Encoding: chunked");
      }
    } else {
      // Without post fields, POST mode would take the body from the read callback, which reads
      // stdin by default.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(multi_, easy_);
  cancel_ = request.cancel;
  if (cancel_.stop_possible()) {
    // curl_multi_wakeup may be called from any thread.
    wake_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        cancel_, std::function<void()>([multi = multi_] { curl_multi_wakeup(multi); }));
  }
  return {};
}

// The callbacks run inside curl_multi_perform, so the fields are tested again before polling;
// otherwise data that had just arrived would sit through the whole wait. A stop request ends the
// poll early, and the calling loop then sees it.
void Transfer::Step(std::chrono::milliseconds wait, bool for_headers) {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      finished_ = true;
      // Copied at once, since the message is only valid until the handle is removed or cleaned up.
      result_ = msg->data.result;
    }
  }
  if (finished_ || (for_headers ? headers_done_ : Buffered() > 0)) return;
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

// Builds the text from the operation, the URL and a detail, then tags it by kind so that callers
// can tell timeouts, network failures and certificate failures apart. The detail is the body's own
// error, the redirect limit, or libcurl's message, with the generic text for the code as the last
// resort.
merrors::Error Transfer::TransferError(CURLcode code) const {
  const std::string op = OpWord(method_);
  std::string detail;
  if (code == CURLE_ABORTED_BY_CALLBACK && upload_error_) {
    detail = upload_error_->Message();
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    detail = fmt::format("stopped after {} redirects", options_.max_redirects);
  } else if (code == CURLE_PARTIAL_FILE) {
    // The connection ended before the declared length had arrived, which is reported as an
    // unexpected EOF and not as a normal end.
    return merrors::Error::Tagged(fmt::format("{} {}: {}", op, mtext::Quote(url_), merrors::ErrUnexpectedEOF.text),
                                  merrors::ErrUnexpectedEOF);
  } else {
    detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  }
  std::string text = fmt::format("{} {}: {}", op, mtext::Quote(url_), detail);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return merrors::Error::Tagged(text, merrors::ErrDeadlineExceeded);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PROXY:
      return merrors::Error::Tagged(text, ErrNetworkOp);
    case CURLE_PEER_FAILED_VERIFICATION:
      return merrors::Error::Tagged(text, ErrCertificate);
    default:
      return merrors::Error(text);
  }
}

merrors::Error Transfer::CanceledError() const {
  return merrors::Error::Tagged(fmt::format("{} {}: {}", OpWord(method_), mtext::Quote(url_), ErrCanceled.text),
                                ErrCanceled);
}

merrors::Status Transfer::AwaitHeaders() {
  std::optional<Clock::time_point> header_wait_start;
  const auto timeout = options_.timeout.Chrono();
  while (!headers_done_ && !finished_) {
    if (cancel_.stop_requested()) return merrors::Fail(CanceledError());
    // Bounds each poll, so the timeout below is checked about every 100 ms even on a silent
    // connection.
    auto wait = std::chrono::milliseconds(100);
    if (timeout.count() > 0) {
      if (!header_wait_start) {
        // The wait for the answer starts once the whole request is out.
        long request_bytes = 0;
        curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &request_bytes);
        if (request_bytes > 0 && upload_done_) header_wait_start = Clock::now();
      } else if (Clock::now() - *header_wait_start > timeout) {
        return merrors::Fail(merrors::Error::Tagged(
            fmt::format("{} {}: {}", OpWord(method_), mtext::Quote(url_), ErrResponseHeaderTimeout.text),
            ErrResponseHeaderTimeout, merrors::ErrDeadlineExceeded));
      }
    }
    Step(wait, true);
  }
  // Once the head is in, a failure that came with the rest of the answer
  // belongs to the body: its reader gets it after the bytes that arrived.
  if (finished_ && result_ != CURLE_OK && !headers_done_) return merrors::Fail(TransferError(result_));
  return {};
}

// Serves buffered bytes first and drives the transfer only when there are none, so a failure
// surfaces after the data that came before it. It blocks until there is at least one byte, the
// end, an error or a stop request.
IOResult Transfer::ReadBody(std::span<char> buf) {
  if (buf.empty()) return {};
  for (;;) {
    if (cleaned_) return IOResult{0, merrors::Error("http: read on closed response body")};
    if (cancel_.stop_requested()) return IOResult{0, CanceledError()};
    if (Buffered() > 0) {
      size_t n = std::min(buf.size(), Buffered());
      std::memcpy(buf.data(), buf_.data() + buf_pos_, n);
      buf_pos_ += n;
      if (buf_pos_ == buf_.size()) {
        buf_.clear();
        buf_pos_ = 0;
      }
      // Resuming at half the limit, not just below it, avoids pausing and resuming with every
      // small read.
      if (paused_ && Buffered() < Transport::kMaxBuffered / 2) {
        // Cleared before the call because OnWrite may run inside it and set the flag again.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver held data at once
      }
      return IOResult{n, std::nullopt};
    }
    if (finished_) {
      if (result_ == CURLE_OK) return IOResult{0, merrors::Error(merrors::ErrEOF)};
      return IOResult{0, TransferError(result_)};
    }
    Step(std::chrono::milliseconds(1000), false);
  }
}

// The order matters: the stop callback uses the multi handle, so it goes first; the easy handle
// leaves the multi handle before either is freed; and the header list goes after the easy handle
// that points to it.
void Transfer::Cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  wake_.reset();  // waits for a wake-up running on another thread
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  easy_ = nullptr;
  multi_ = nullptr;
  headers_ = nullptr;
  buf_.clear();
  buf_.shrink_to_fit();
}

// The streamed answer body; owns the transfer.
class CurlBody : public ReadCloser {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  IOResult Read(std::span<char> buf) override { return t_->ReadBody(buf); }
  // Frees the connection state at once but keeps the Transfer object, so a later Read gets an
  // error and a second Close does nothing.
  merrors::Status Close() override {
    t_->Cleanup();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

Transport::Transport(TransportOptions options) : options_(options), shared_(std::make_shared<Shared>()) {
  GlobalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &LockShare);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
  // The lock callbacks get the raw Shared pointer, whose address stays the same because the object
  // lives on the heap.
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() = default;

// Returns once the final head is in; the body is still arriving and is fetched as the caller
// reads. On failure the Transfer is destroyed here, which releases its handles.
merrors::Result<Response> Transport::RoundTrip(Request request) {
  auto t = std::make_unique<Transfer>(shared_, options_);
  if (auto st = t->Start(request); !st) return merrors::Fail(st.error());
  if (auto st = t->AwaitHeaders(); !st) return merrors::Fail(st.error());
  Response resp = t->TakeResponse();
  if (request.method == "HEAD") {
    // A HEAD answer has no body, so the Transfer is not handed on and ends with this function.
    resp.body = NewStringBody("");
    return resp;
  }
  if (resp.content_length < 0) {
    auto len = resp.header.Get("Content-Length");
    // Only digits, and at most 18 of them, so std::stoll can neither throw nor overflow, as a
    // 64-bit value holds any 18-digit number. Any other text leaves the length negative.
    if (!len.empty() && len.find_first_not_of("0123456789") == std::string::npos && len.size() < 19) {
      resp.content_length = std::stoll(len);
    }
  }
  resp.body = std::make_shared<CurlBody>(std::move(t));
  return resp;
}

}  // namespace spedra::mhttp
