#include "pkg/mhttp/server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "pkg/mhttp/content_type.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/server_limits.h"
#include "pkg/mhttp/server_wire.h"
#include "pkg/mnet/tcp.h"
#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using wire::EqualFold;
using wire::HasToken;
using wire::HTTPDate;
using wire::IsHeaderTooLarge;
using wire::ReasonPhrase;
using wire::RequestParser;
using wire::SerializeHead;
using wire::TrimOWS;
using wire::ValidHostHeader;

// --- Shared state ------------------------------------------------------------------

struct HTTPServer::State {
  State(HandlerFunc h, mlog::Logger l, ServerOptions o) : handler(std::move(h)), logger(std::move(l)), options(o) {}

  struct Tracked {
    mnet::ConnPtr conn;
    bool idle = true;
  };

  // Adds a connection; false once the server stopped.
  bool Register(uint64_t& id, const mnet::ConnPtr& conn) SPEDRA_EXCLUDES(mu) {
    msync::MutexLock lock(&mu);
    if (shutting_down || closed) return false;
    id = ++next_id;
    conns[id] = Tracked{conn, true};
    return true;
  }
  void Unregister(uint64_t id) SPEDRA_EXCLUDES(mu) {
    msync::MutexLock lock(&mu);
    conns.erase(id);
    changed.SignalAll();
  }
  // Marks a connection idle (waiting for its next request) or busy. False
  // when it must end instead: the server closed, or is shutting down and
  // the connection has no request in hand.
  bool MarkIdle(uint64_t id, bool idle) SPEDRA_EXCLUDES(mu) {
    msync::MutexLock lock(&mu);
    if (closed) return false;
    if (idle && shutting_down) return false;
    auto it = conns.find(id);
    if (it != conns.end()) it->second.idle = idle;
    return true;
  }
  bool ShuttingDown() const SPEDRA_EXCLUDES(mu) {
    msync::MutexLock lock(&mu);
    return shutting_down || closed;
  }

  const HandlerFunc handler;
  const mlog::Logger logger;
  const ServerOptions options;

  mutable msync::Mutex mu;
  msync::CondVar changed;  // signalled when a connection leaves
  bool shutting_down SPEDRA_GUARDED_BY(mu) = false;
  bool closed SPEDRA_GUARDED_BY(mu) = false;
  std::vector<mnet::ListenerPtr> listeners SPEDRA_GUARDED_BY(mu);
  std::unordered_map<uint64_t, Tracked> conns SPEDRA_GUARDED_BY(mu);
  uint64_t next_id SPEDRA_GUARDED_BY(mu) = 0;
};

namespace {

// One connection's thread of work: reads requests, runs the handler, writes
// answers. The body reader and the 100-continue answer may run on another
// thread than the handler (a handler may hand the body to a client
// library), hence the two locks:
//   body_mu_   the read buffer and parser while a body is read
//   write_mu_  the socket's write side and the head-sent flags
// Lock order: body_mu_ before write_mu_.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<HTTPServer::State> state, mnet::ConnPtr conn, uint64_t id)
      : state_(std::move(state)), conn_(std::move(conn)), id_(id), buf_(kReadBufferBytes) {}

  void Run() {
    remote_ = conn_->RemoteAddr().String();
    try {
      while (ServeOne()) {
      }
    } catch (const std::exception& e) {
      // Only allocation failures can come here; they end this connection.
      state_->logger.Error(fmt::format("http: connection from {} failed: {}", remote_, e.what()));
    }
    (void)conn_->Close();  // a second close after a stop fails; nothing to report
    state_->Unregister(id_);
  }

  // --- Called by the request body (any thread). ---
  IOResult ReadBody(uint64_t exchange, std::span<char> buf) SPEDRA_EXCLUDES(body_mu_, write_mu_);
  void CloseBody(uint64_t exchange) SPEDRA_EXCLUDES(body_mu_);

  // --- Called by the response writer (the handler's thread). ---
  // Sends bytes; a failure marks the connection broken.
  merrors::Status Send(std::string_view data) SPEDRA_EXCLUDES(write_mu_);
  // Before a final head goes out: whether the connection can carry another
  // request after this answer (false closes it; see Go's rules).
  bool PrepareForHead() SPEDRA_EXCLUDES(body_mu_, write_mu_);
  // Sends the final head (and any bytes after it) and notes it sent.
  merrors::Status SendHead(std::string_view head_and_body) SPEDRA_EXCLUDES(write_mu_);

  bool close_after() const { return close_after_.load(); }
  void set_close_after() { close_after_.store(true); }
  bool broken() const { return broken_.load(); }
  int version() const { return version_; }
  bool shutting_down() const { return state_->ShuttingDown(); }

 private:
  bool ServeOne();
  bool ReadHead();
  void AnswerAndClose(int status, std::string_view detail);
  void SkipEmptyLines();
  size_t Available() const { return end_ - begin_; }
  // Reads more bytes into the buffer: the count (0 at the end of the
  // stream) or the read error.
  merrors::Result<size_t> Fill();
  // Reads and drops body bytes until the body ends, `limit` bytes went or
  // a failure; true when the body ended.
  bool DiscardLocked(size_t limit) SPEDRA_REQUIRES(body_mu_);
  IOResult ReadBodyLocked(std::span<char> buf) SPEDRA_REQUIRES(body_mu_);
  void SendContinueIfDue() SPEDRA_EXCLUDES(write_mu_);
  void EndExchange() SPEDRA_EXCLUDES(body_mu_);
  void LingerClose();

  const std::shared_ptr<HTTPServer::State> state_;
  const mnet::ConnPtr conn_;
  const uint64_t id_;
  std::string remote_;

  msync::Mutex body_mu_ SPEDRA_ACQUIRED_BEFORE(write_mu_);
  // The read buffer: unconsumed bytes are [begin_, end_). The connection
  // thread uses it between exchanges, body readers during one.
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::optional<RequestParser> parser_;
  uint64_t exchange_ SPEDRA_GUARDED_BY(body_mu_) = 0;  // the body of exchange N is readable while N is current
  bool body_open_ SPEDRA_GUARDED_BY(body_mu_) = false;
  std::optional<merrors::Error> body_error_ SPEDRA_GUARDED_BY(body_mu_);

  msync::Mutex write_mu_;
  bool expect_continue_ SPEDRA_GUARDED_BY(write_mu_) = false;
  bool continue_sent_ SPEDRA_GUARDED_BY(write_mu_) = false;
  bool head_sent_ SPEDRA_GUARDED_BY(write_mu_) = false;

  int version_ = 11;
  std::atomic<bool> close_after_{false};
  std::atomic<bool> broken_{false};
};

// The request body: a stream over the connection for one exchange.
class ConnBody : public ReadCloser {
 public:
  ConnBody(std::shared_ptr<ServerConn> conn, uint64_t exchange) : conn_(std::move(conn)), exchange_(exchange) {}
  IOResult Read(std::span<char> buf) override { return conn_->ReadBody(exchange_, buf); }
  merrors::Status Close() override {
    conn_->CloseBody(exchange_);
    return {};
  }

 private:
  const std::shared_ptr<ServerConn> conn_;
  const uint64_t exchange_;
};

// The response writer of one exchange, with Go's rules (see server.h).
class ConnResponseWriter : public HTTPResponseWriter {
 public:
  ConnResponseWriter(ServerConn& conn, bool head, bool keep_alive_10)
      : conn_(conn), head_(head), keep_alive_10_(keep_alive_10) {}

  mhttp::Header& Header() override { return handler_header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) return;  // later calls change nothing, as in Go
    if (code < 100 || code > 999) code = 500;
    if (code < 200 && code != 101) {
      if (code == 100) return;  // the body reader answers Expect itself
      // An informational answer goes out at once, with the current fields.
      mhttp::Header h = handler_header_;
      (void)conn_.Send(SerializeHead(conn_.version(), code, h));  // a failure shows at the next write
      return;
    }
    wrote_header_ = true;
    status_ = code;
    sent_header_ = handler_header_;
    if (sent_header_.Has("Content-Length")) {
      std::string v = sent_header_.Get("Content-Length");
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (!v.empty() && end != nullptr && *end == '\0' && errno == 0 && n >= 0 && v[0] != '+' && v[0] != '-') {
        declared_ = n;
      } else {
        sent_header_.Del("Content-Length");
      }
    }
  }

  IOResult Write(std::string_view data) override {
    if (aborted_) return {0, merrors::Error("http: write after the exchange was abandoned")};
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed()) return {0, merrors::Error(ErrBodyNotAllowed)};
    if (write_error_) return {0, *write_error_};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return {0, merrors::Error(ErrContentLength)};
    }
    written_ += static_cast<int64_t>(data.size());
    if (!committed_) {
      if (buffered_.size() + data.size() <= kResponseBufferBytes) {
        buffered_.append(data);
        return {data.size(), std::nullopt};
      }
      if (auto st = Commit(false, data); !st) return {0, st.error()};
      return {data.size(), std::nullopt};
    }
    if (auto st = SendBody(data); !st) return {0, st.error()};
    return {data.size(), std::nullopt};
  }

  // Sends what is held back now, head included; later writes go straight
  // out. A streamed answer (one line at a time) needs this.
  merrors::Status Flush() {
    if (aborted_) return merrors::Fail(merrors::Error("http: write after the exchange was abandoned"));
    if (!wrote_header_) WriteHeader(200);
    if (write_error_) return merrors::Fail(*write_error_);
    if (!committed_) return Commit(false, {});
    return {};
  }

  // Nothing more goes out; the connection closes after the handler.
  void Abort() {
    aborted_ = true;
    conn_.set_close_after();
  }
  bool aborted() const { return aborted_; }

  // After the handler returned: the rest of the answer.
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) {
      (void)Commit(true, {});  // a failure has marked the connection broken
    } else if (chunked_ && !head_ && !write_error_) {
      (void)conn_.Send("0\r\n\r\n");
    }
    // An answer shorter than it declared leaves the client waiting for
    // bytes that never come: only closing tells it.
    if (!head_ && BodyAllowed() && declared_ >= 0 && written_ != declared_) conn_.set_close_after();
  }

 private:
  bool BodyAllowed() const { return !((status_ >= 100 && status_ <= 199) || status_ == 204 || status_ == 304); }

  // Sends the head, the held-back bytes and `more`.
  merrors::Status Commit(bool final, std::string_view more) {
    committed_ = true;
    mhttp::Header h = sent_header_;
    h.Del("Transfer-Encoding");
    if (HasToken(h, "Connection", "close")) conn_.set_close_after();
    const bool allowed = BodyAllowed();
    if (allowed && !h.Has("Content-Type") && !h.Has("Content-Encoding")) {
      std::string_view sample = buffered_.empty() ? more : std::string_view(buffered_);
      if (!sample.empty()) h.Set("Content-Type", DetectContentType(sample));
    }
    if (!allowed) {
      if (status_ != 304) h.Del("Content-Length");
    } else if (declared_ >= 0) {
      // the handler's length stands
    } else if (final) {
      if (!head_ || written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (head_) {
      // a HEAD answer longer than the buffer names no length
    } else if (conn_.version() >= 11) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      conn_.set_close_after();  // HTTP/1.0: the end of the connection ends the body
    }
    if (!conn_.PrepareForHead() || conn_.shutting_down()) conn_.set_close_after();
    if (conn_.close_after()) {
      h.Set("Connection", "close");
    } else if (keep_alive_10_) {
      h.Set("Connection", "keep-alive");
    } else {
      h.Del("Connection");
    }
    if (!h.Has("Date")) h.Set("Date", HTTPDate());

    std::string out = SerializeHead(conn_.version(), status_, h);
    if (allowed && !head_) {
      std::string_view parts[2] = {buffered_, more};
      for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (chunked_) {
          out += fmt::format("{:x}\r\n", part.size());
          out.append(part);
          out += "\r\n";
        } else {
          out.append(part);
        }
      }
    }
    buffered_.clear();
    auto st = conn_.SendHead(out);
    if (!st) write_error_ = st.error();
    return st;
  }

  merrors::Status SendBody(std::string_view data) {
    if (head_ || data.empty()) return {};
    merrors::Status st;
    if (chunked_) {
      scratch_.clear();
      scratch_ += fmt::format("{:x}\r\n", data.size());
      scratch_.append(data);
      scratch_ += "\r\n";
      st = conn_.Send(scratch_);
    } else {
      st = conn_.Send(data);
    }
    if (!st) write_error_ = st.error();
    return st;
  }

  ServerConn& conn_;
  const bool head_;
  const bool keep_alive_10_;
  mhttp::Header handler_header_;
  mhttp::Header sent_header_;  // as it was at WriteHeader
  bool wrote_header_ = false;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buffered_;
  std::string scratch_;
  bool committed_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  std::optional<merrors::Error> write_error_;
};

}  // namespace

void AbortResponse(HTTPResponseWriter& w) {
  if (auto* conn_writer = dynamic_cast<ConnResponseWriter*>(&w)) conn_writer->Abort();
}

merrors::Status FlushResponse(HTTPResponseWriter& w) {
  if (auto* conn_writer = dynamic_cast<ConnResponseWriter*>(&w)) return conn_writer->Flush();
  return {};
}

namespace {

// --- ServerConn ---------------------------------------------------------------------

merrors::Result<size_t> ServerConn::Fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) return merrors::Failf("read buffer full");
  auto n = conn_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return n;
  end_ += *n;
  return n;
}

void ServerConn::SkipEmptyLines() {
  // Clients may send a line break after a body; RFC 9112 lets the server
  // skip empty lines before a request line.
  while (Available() >= 1 && (buf_[begin_] == '\r' || buf_[begin_] == '\n')) ++begin_;
}

void ServerConn::AnswerAndClose(int status, std::string_view detail) {
  std::string text = fmt::format("{} {}", status, ReasonPhrase(status));
  std::string body = detail.empty() ? text : fmt::format("{}: {}", text, detail);
  std::string out =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text, body);
  (void)Send(out);  // the connection closes either way
  LingerClose();
}

bool ServerConn::ReadHead() {
  conn_->SetReadDeadline(mnet::Conn::After(state_->options.head_deadline));
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  // Bodies are streamed, never held: no limit on their size.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->eager(false);
  for (;;) {
    beast::error_code ec;
    size_t used = parser_->put(boost::asio::const_buffer(buf_.data() + begin_, Available()), ec);
    begin_ += used;
    if (!ec && parser_->is_header_done()) break;
    if (!ec || ec == bhttp::error::need_more) {
      auto n = Fill();
      // A head that stops coming (deadline), a broken socket or a client
      // that went away: nothing sensible can be answered.
      if (!n || *n == 0) return false;
      continue;
    }
    AnswerAndClose(IsHeaderTooLarge(ec) ? 431 : 400, ec.message());
    return false;
  }
  conn_->SetReadDeadline(mnet::kNoDeadline);
  parser_->eager(true);
  return true;
}

bool ServerConn::ServeOne() {
  SkipEmptyLines();
  if (Available() == 0) {
    if (!state_->MarkIdle(id_, true)) return false;
    auto n = Fill();
    if (!n || *n == 0) return false;
  }
  if (!state_->MarkIdle(id_, false)) return false;
  if (!ReadHead()) return false;

  RequestParser& p = *parser_;
  version_ = p.version;
  Request req;
  req.method = p.method;
  req.proto = p.version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  req.request_uri = p.target;
  req.remote_addr = remote_;
  std::vector<std::string> hosts;
  for (auto& [name, value] : p.fields) {
    if (CanonicalHeaderKey(name) == "Host") {
      hosts.push_back(value);
      continue;
    }
    req.header.Add(name, value);
  }
  if (p.target == "*") {
    if (req.method != "OPTIONS") {
      AnswerAndClose(400, "");
      return false;
    }
    req.url.path = "*";
  } else {
    auto url = murl::ParseRequestURI(p.target);
    if (!url) {
      AnswerAndClose(400, "");
      return false;
    }
    req.url = std::move(*url);
  }
  if (hosts.size() > 1) {
    AnswerAndClose(400, "too many Host headers");
    return false;
  }
  if (hosts.empty() && version_ >= 11 && req.method != "CONNECT") {
    AnswerAndClose(400, "missing required Host header");
    return false;
  }
  // Only plain chunked framing is understood; any other coding would leave
  // the body's end unknown and its bytes read as the next request.
  const std::vector<std::string>& codings = req.header.Values("Transfer-Encoding");
  if (!codings.empty() && (codings.size() > 1 || !EqualFold(TrimOWS(codings[0]), "chunked"))) {
    AnswerAndClose(501, "unsupported transfer encoding");
    return false;
  }
  req.host = hosts.empty() ? "" : hosts[0];
  if (!ValidHostHeader(req.host)) {
    AnswerAndClose(400, "malformed Host header");
    return false;
  }
  if (!req.url.host.empty()) req.host = req.url.host;  // absolute form wins
  if (p.chunked()) {
    req.content_length = -1;
  } else if (auto cl = p.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }

  const bool has_body = !p.is_done();
  bool expect_continue = false;
  if (req.header.Has("Expect")) {
    if (EqualFold(req.header.Get("Expect"), "100-continue")) {
      expect_continue = version_ >= 11 && has_body;
    } else {
      (void)Send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      LingerClose();
      return false;
    }
  }
  bool keep_alive_10 = false;
  close_after_.store(false);
  if (version_ >= 11) {
    if (HasToken(req.header, "Connection", "close")) close_after_.store(true);
  } else if (HasToken(req.header, "Connection", "keep-alive")) {
    keep_alive_10 = true;
  } else {
    close_after_.store(true);
  }

  uint64_t exchange;
  {
    msync::MutexLock lock(&body_mu_);
    exchange = ++exchange_;
    body_open_ = true;
    body_error_.reset();
  }
  {
    msync::MutexLock lock(&write_mu_);
    expect_continue_ = expect_continue;
    continue_sent_ = false;
    head_sent_ = false;
  }
  req.body = std::make_shared<ConnBody>(shared_from_this(), exchange);

  ConnResponseWriter writer(*this, req.method == "HEAD", keep_alive_10);
  bool crashed = false;
  try {
    state_->handler(writer, req);
  } catch (const std::exception& e) {
    crashed = true;
    state_->logger.Error(fmt::format("http: panic serving {}: {}", remote_, e.what()));
  } catch (...) {
    crashed = true;
    state_->logger.Error(fmt::format("http: panic serving {}", remote_));
  }
  const bool aborted = writer.aborted();
  if (!crashed && !aborted) writer.Finish();
  req.body.reset();
  EndExchange();
  if (crashed || aborted || broken_.load()) return false;
  bool body_left;
  {
    msync::MutexLock lock(&body_mu_);
    body_left = !parser_->is_done();
  }
  if (body_left) close_after_.store(true);
  if (close_after_.load()) {
    LingerClose();
    return false;
  }
  return true;
}

void ServerConn::EndExchange() {
  // A reader on another thread that is still blocked in the socket is
  // woken by closing the connection, which then cannot be reused.
  if (!body_mu_.TryLock()) {
    broken_.store(true);
    (void)conn_->Close();
    body_mu_.Lock();
  }
  body_open_ = false;
  ++exchange_;
  body_mu_.Unlock();
}

void ServerConn::LingerClose() {
  if (broken_.load()) return;
  if (!conn_->Shutdown()) return;
  conn_->SetReadDeadline(mnet::Conn::After(kCloseLinger));
  char scratch[4096];
  for (;;) {
    auto n = conn_->Read(std::span<char>(scratch, sizeof scratch));
    if (!n || *n == 0) break;
  }
}

merrors::Status ServerConn::Send(std::string_view data) {
  msync::MutexLock lock(&write_mu_);
  auto st = conn_->Write(data);
  if (!st) {
    broken_.store(true);
    close_after_.store(true);
  }
  return st;
}

merrors::Status ServerConn::SendHead(std::string_view head_and_body) {
  msync::MutexLock lock(&write_mu_);
  head_sent_ = true;
  auto st = conn_->Write(head_and_body);
  if (!st) {
    broken_.store(true);
    close_after_.store(true);
  }
  return st;
}

bool ServerConn::PrepareForHead() {
  bool unanswered_continue;
  {
    msync::MutexLock lock(&write_mu_);
    unanswered_continue = expect_continue_ && !continue_sent_;
    // From here no 100 Continue may follow: the final answer is coming.
    expect_continue_ = false;
  }
  if (!body_mu_.TryLock()) return false;  // another thread is reading the body
  bool reusable = true;
  if (!parser_->is_done()) {
    if (unanswered_continue || body_error_ || !body_open_) {
      // The client holds back a body it was not asked for, or the body is
      // broken: whatever follows on the wire is no request of ours.
      reusable = false;
    } else {
      // Clients that send the whole request before reading can deadlock
      // with an answer that waits on them: drop a small remainder now.
      conn_->SetReadDeadline(mnet::Conn::After(kDiscardDeadline));
      reusable = DiscardLocked(kMaxDiscardBytes);
      conn_->SetReadDeadline(mnet::kNoDeadline);
    }
  }
  body_mu_.Unlock();
  return reusable;
}

void ServerConn::SendContinueIfDue() {
  msync::MutexLock lock(&write_mu_);
  if (!expect_continue_ || continue_sent_ || head_sent_) return;
  continue_sent_ = true;
  if (!conn_->Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    broken_.store(true);
    close_after_.store(true);
  }
}

IOResult ServerConn::ReadBody(uint64_t exchange, std::span<char> buf) {
  msync::MutexLock lock(&body_mu_);
  if (exchange != exchange_ || !body_open_) return {0, merrors::Error(ErrBodyReadAfterClose)};
  if (buf.empty()) return {};
  if (body_error_) return {0, *body_error_};
  if (parser_->is_done()) return {0, merrors::Error(merrors::ErrEOF)};
  SendContinueIfDue();
  return ReadBodyLocked(buf);
}

IOResult ServerConn::ReadBodyLocked(std::span<char> buf) {
  RequestParser& p = *parser_;
  p.SetDestination(buf);
  while (!p.is_done() && p.filled < p.dest_size) {
    if (Available() > 0) {
      beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(buf_.data() + begin_, Available()), ec);
      begin_ += used;
      if (ec == bhttp::error::need_buffer) break;
      if (ec && ec != bhttp::error::need_more) {
        body_error_ = merrors::Error(fmt::format("malformed request body: {}", ec.message()));
        break;
      }
      if (!ec && used > 0) continue;
    }
    // More input is needed: hand over what is there rather than wait.
    if (p.filled > 0) break;
    auto n = Fill();
    if (!n || *n == 0) {
      body_error_ = n ? merrors::Error(merrors::ErrUnexpectedEOF) : n.error();
      break;
    }
  }
  size_t got = p.filled;
  p.SetDestination({});
  if (got > 0) return {got, std::nullopt};
  if (body_error_) return {0, *body_error_};
  return {0, merrors::Error(merrors::ErrEOF)};
}

bool ServerConn::DiscardLocked(size_t limit) {
  char scratch[16 * 1024];
  size_t total = 0;
  while (!parser_->is_done() && total <= limit) {
    IOResult r = ReadBodyLocked(std::span<char>(scratch, sizeof scratch));
    total += r.n;
    if (r.err) return r.AtEOF() && parser_->is_done();
  }
  return parser_->is_done();
}

void ServerConn::CloseBody(uint64_t exchange) {
  msync::MutexLock lock(&body_mu_);
  if (exchange == exchange_) body_open_ = false;
}

}  // namespace

// --- HTTPServer ---------------------------------------------------------------------

HTTPServer::HTTPServer(HandlerFunc handler, mlog::Logger logger, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handler), std::move(logger), options)) {}

HTTPServer::~HTTPServer() = default;

merrors::Status HTTPServer::Serve(const mnet::ListenerPtr& listener) {
  {
    msync::MutexLock lock(&state_->mu);
    if (state_->shutting_down || state_->closed) return {};
    state_->listeners.push_back(listener);
  }
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      if (state_->ShuttingDown()) return {};
      if (mnet::IsTransientAcceptError(conn.error())) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        state_->logger.Error(
            fmt::format("http: Accept error: {}; retrying in {}ms", conn.error().Message(), backoff.count()));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return merrors::Fail(conn.error());
    }
    backoff = std::chrono::milliseconds(0);
    mnet::ConnPtr c = std::move(*conn);
    uint64_t id = 0;
    if (!state_->Register(id, c)) {
      (void)c->Close();  // the server stopped under us
      return {};
    }
    auto sc = std::make_shared<ServerConn>(state_, c, id);
    if (auto st = msync::StartDetachedThread([sc] { sc->Run(); }); !st) {
      state_->logger.Error("http: cannot serve connection", {mlog::Err(st.error())});
      (void)c->Close();
      state_->Unregister(id);
    }
  }
}

merrors::Status HTTPServer::Shutdown(const pendingherdly::ShutdownContext& ctx) {
  std::vector<mnet::ListenerPtr> listeners;
  {
    msync::MutexLock lock(&state_->mu);
    state_->shutting_down = true;
    listeners = state_->listeners;
    for (auto& [id, t] : state_->conns) {
      if (t.idle) (void)t.conn->Close();  // wakes its thread, which ends
    }
  }
  std::optional<merrors::Error> first;
  for (auto& l : listeners) {
    auto st = l->Close();
    if (!st && !merrors::Is(st.error(), mnet::ErrNetClosed) && !first) first = st.error();
  }
  msync::MutexLock lock(&state_->mu);
  while (!state_->conns.empty()) {
    // Connections that become idle close themselves; closing idle ones
    // again here catches one that went idle between the two steps.
    for (auto& [id, t] : state_->conns) {
      if (t.idle) (void)t.conn->Close();
    }
    auto wake = std::min(ctx.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    state_->changed.WaitUntil(&state_->mu, wake);
    if (std::chrono::steady_clock::now() >= ctx.deadline && !state_->conns.empty()) {
      return merrors::Fail(merrors::Error(ErrShutdownDeadline));
    }
  }
  if (first) return merrors::Fail(*first);
  return {};
}

merrors::Status HTTPServer::Close() {
  std::vector<mnet::ListenerPtr> listeners;
  std::vector<mnet::ConnPtr> conns;
  {
    msync::MutexLock lock(&state_->mu);
    state_->closed = true;
    listeners = state_->listeners;
    for (auto& [id, t] : state_->conns) conns.push_back(t.conn);
  }
  std::optional<merrors::Error> first;
  for (auto& l : listeners) {
    auto st = l->Close();
    if (!st && !merrors::Is(st.error(), mnet::ErrNetClosed) && !first) first = st.error();
  }
  for (auto& c : conns) (void)c->Close();  // connections already closed need nothing
  if (first) return merrors::Fail(*first);
  return {};
}

}  // namespace spedra::mhttp
