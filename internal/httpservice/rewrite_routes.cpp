// The large-file batch and upload routes: the request goes to the Versa
// service once, and a small successful answer comes back with its storage
// links pointing at the agent's own transfer routes (link_rewrite.h).

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/httpservice/link_rewrite.h"
#include "internal/httpservice/relay.h"
#include "internal/httpservice/transfer_routes.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/uniform.h"

namespace spedra::httpservice {
namespace {

// The most of an answer read for rewriting; a larger one is relayed.
constexpr size_t kParseLimit = 1 << 20;
constexpr size_t kGzipInputBytes = 32 * 1024;

// The gzip-decoded stream of an answer body.
class GzipBody : public mhttp::ReadCloser {
 public:
  explicit GzipBody(std::shared_ptr<mhttp::ReadCloser> body) : body_(std::move(body)), in_(kGzipInputBytes) {}
  ~GzipBody() override {
    // inflateEnd may run only on a stream that inflateInit2 has set up, which started_ records.
    if (started_) inflateEnd(&zs_);
  }
  // A copy would share zlib's internal state, and both destructors would free it.
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  // Reads the stream's first bytes: fails when they are no gzip data.
  merrors::Status Start() {
    // 15 selects the largest window and the added 16 makes zlib accept the gzip wrapper only.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return merrors::Failf("gzip: cannot start decompression");
    started_ = true;
    char probe[1];
    // The span is empty so that no decoded byte is lost before the first Read, but inflate rejects
    // a null output pointer, hence the one-byte array behind it.
    mhttp::IOResult first = Inflate(std::span<char>(probe, 0), true);
    if (first.err && !first.AtEOF()) return merrors::Fail(*first.err);
    return {};
  }

  mhttp::IOResult Read(std::span<char> buf) override {
    // With no output room inflate could make no progress on pending data, and the loop in Inflate
    // would not end.
    if (buf.empty()) return {};
    return Inflate(buf, false);
  }
  merrors::Status Close() override { return body_->Close(); }

 private:
  // Inflates into buf; with `header_only`, stops once the gzip header has
  // been read (or input ran out).
  mhttp::IOResult Inflate(std::span<char> buf, bool header_only) {
    if (ended_) return {0, merrors::Error(merrors::ErrEOF)};
    for (;;) {
      // in_ is refilled only once zlib has used all of it, because next_in points into that buffer
      // and a new read overwrites it.
      if (zs_.avail_in == 0 && !input_done_) {
        mhttp::IOResult rd = body_->Read(in_);
        if (rd.err && !rd.AtEOF()) return {0, *rd.err};
        if (rd.AtEOF()) input_done_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(rd.n);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t n = buf.size() - zs_.avail_out;
      // The last bytes are returned without an error; ended_ makes the following call report the
      // end. If the stream ends with nothing left to hand out, the end is reported at once.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return {n, n > 0 ? std::nullopt : std::optional<merrors::Error>(merrors::Error(merrors::ErrEOF))};
      }
      // Z_BUF_ERROR only says that no progress was possible this time; the loop goes on to fetch
      // more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return {n, merrors::Errorf("gzip: invalid data")};
      if (n > 0) return {n, std::nullopt};
      // Any consumed input is enough, so a header split over reads, say 4 of its 10 bytes, passes
      // Start and the remainder is checked by later reads.
      if (header_only && (zs_.total_in > 0 || input_done_)) {
        if (input_done_ && zs_.avail_in == 0 && zs_.total_in == 0) return {0, merrors::Errorf("gzip: empty stream")};
        return {};
      }
      // Input ran out before the gzip trailer: a truncated answer gets its own error instead of
      // passing as a complete, shorter one.
      if (input_done_ && zs_.avail_in == 0) return {0, merrors::Error(merrors::ErrUnexpectedEOF)};
    }
  }

  std::shared_ptr<mhttp::ReadCloser> body_;
  std::vector<char> in_;
  z_stream zs_{};
  bool started_ = false;
  bool input_done_ = false;
  bool ended_ = false;
};

// The parsed length wins over the header text. The result is -1 when neither gives a usable
// number, and the size is then found out by reading.
int64_t DeclaredLength(const mhttp::Response& res) {
  return res.content_length >= 0 ? res.content_length : decimalLength(res.header.Get("Content-Length"));
}

// Reads up to kParseLimit bytes; `full` when the limit was reached.
struct Prefix {
  std::string bytes;
  bool full = false;
  std::optional<merrors::Error> err;
};
// `full` is set even when the body ends exactly at the limit: 1,048,575 bytes come back complete,
// 1,048,576 count as full. On an error, `bytes` keeps what arrived before it.
Prefix ReadPrefix(mhttp::ReadCloser& body) {
  Prefix p;
  std::vector<char> buf(kProxyCopyBufferBytes);
  while (p.bytes.size() < kParseLimit) {
    // Capping the last read keeps it from taking bytes past the limit, so the remainder can be
    // relayed from the same body.
    const size_t want = std::min(buf.size(), kParseLimit - p.bytes.size());
    mhttp::IOResult rd = body.Read(std::span<char>(buf.data(), want));
    p.bytes.append(buf.data(), rd.n);
    if (rd.AtEOF()) return p;
    if (rd.err) {
      p.err = rd.err;
      return p;
    }
  }
  p.full = true;
  return p;
}

}  // namespace

void TransferRoutes::routeLFSBatch(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  rewriteRoute(w, r, st, true);
}

void TransferRoutes::routeUploads(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  rewriteRoute(w, r, st, false);
}

// The answer goes one of three ways: relayed untouched, relayed as a decoded prefix plus the rest,
// or parsed, rewritten and sent as new text. Nothing is written to `w` until the way is settled,
// so earlier failures can still become a 500 or 502.
void TransferRoutes::rewriteRoute(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st, bool batch) {
  if (r.method != "POST") {
    proxy_.routeVersa(w, r, st);
    return;
  }
  const mhttp::Context ctx = versaClient_->DefaultContext();
  const mlog::Logger logger =
      mhttp::LoggerFromContext(ctx).With({mlog::String("route", batch ? "lfs-batch" : "uploads"),
                                          mlog::String("method", r.method), mlog::String("target", r.url.String())});
  std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
  std::string target = r.url.EscapedPath();
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  auto req = uniform->NewRequest(r.method, mhttp::URLFromContext(ctx) + target, r.body, "");
  if (!req) {
    logger.Error("NewRequest error", {mlog::Err(req.error())});
    w.WriteHeader(500);
    return;
  }
  req->content_length = 0;  // streamed as it arrives, chunked
  for (const auto& [name, values] : r.header) req->header.SetValues(name, values);
  // The client's own headers go in first and these fill the gaps, so an editor's Authorization is
  // kept and the agent's is used when there is none.
  for (const auto& [name, values] : mhttp::AttemptHeaderFnFromContext(ctx)()) {
    if (!req->header.Has(name)) req->header.SetValues(name, values);
  }
  const std::string id = req->header.Get(mhttp::IDHeader);
  const auto start = std::chrono::steady_clock::now();
  auto res = versaClient_->Do(*req);
  const auto* sent = dynamic_cast<const mhttp::Body*>(req->body.get());
  // Counted after Do, when the body has been streamed, and before the error check, so bytes of a
  // failed exchange are metered too.
  mhttp::AddBytesOutFnFromContext(ctx)(static_cast<double>(sent != nullptr ? sent->ByteCount() : 0));
  if (!res) {
    logger.Warn("versaClient.Do error", {mlog::Err(res.error())});
    w.WriteHeader(500);
    return;
  }
  const mtime::Duration header_latency(std::chrono::steady_clock::now() - start);
  uniform->Response(*res, id);
  // Kept apart from the possibly decoded `body` below: closing and byte counting work on the
  // answer as received, so a gzip answer is counted compressed.
  const std::shared_ptr<mhttp::ReadCloser> raw_body = res->body;

  // finish reads this by reference, so an error has to be stored before the call that logs.
  std::optional<merrors::Error> exchange_err;
  bool logged = false;
  // Closes the answer; with `log`, once, counts its bytes and logs the
  // exchange (the upload route does so only after reading a small answer).
  auto finish = [&](bool log) {
    closeQuietly(raw_body);
    if (!log || logged) return;
    logged = true;
    const auto* counted = dynamic_cast<const mhttp::Body*>(raw_body.get());
    mhttp::AddBytesInFnFromContext(ctx)(static_cast<double>(counted != nullptr ? counted->ByteCount() : 0));
    mhttp::HTTPLoggerFromContext(ctx)->LogFromClient(
        *req, *res, header_latency, mtime::Duration(std::chrono::steady_clock::now() - start), exchange_err);
  };
  auto relay_whole = [&] {
    copyAnswerHeaders(w, *res);
    w.WriteHeader(res->status_code);
    // Status and perhaps part of the body are already out, so a broken copy can't be turned into
    // an error answer; the mark tells the pipeline to abandon the exchange.
    if (relayBody(w, "", raw_body.get())) st.aborted = true;
  };
  const bool success = res->status_code / 100 == 2;
  const int64_t declared = DeclaredLength(*res);

  // A failed batch answer is relayed unread, with its Etag and encoding intact. A failed upload
  // answer goes on, to have its body logged further down.
  if (batch && !success) {
    logger.Warn("got bad upstream response status", {mlog::Int("status", res->status_code)});
    relay_whole();
    finish(true);
    return;
  }
  // Equality counts as too large, in step with ReadPrefix. The declared size is that of the
  // encoded body, and an unknown one (-1) passes on to the reading below.
  if (declared >= static_cast<int64_t>(kParseLimit)) {
    logger.Debug("body too large for intercept parsing", {mlog::Int("content_length", declared)});
    relay_whole();
    finish(batch);
    return;
  }
  std::shared_ptr<mhttp::ReadCloser> body = raw_body ? raw_body : mhttp::NewStringBody("");
  if (equalFold(res->header.Get("Content-Encoding"), "gzip")) {
    auto gz = std::make_shared<GzipBody>(body);
    if (auto started = gz->Start(); !started) {
      logger.Warn("gzip decoding error",
                  {mlog::Err(started.error()), mlog::Raw("header", mhttp::HeaderLogJSON(res->header))});
      w.WriteHeader(502);
      finish(batch);
      return;
    }
    body = gz;
  }
  Prefix prefix = ReadPrefix(*body);
  if (prefix.full) {
    logger.Debug("body too large for intercept parsing");
    // The body sent from here is the decoded one, which the upstream's length, encoding and Etag
    // no longer describe.
    copyAnswerHeaders(w, *res, {"Content-Length", "Content-Encoding", "Etag"});
    w.WriteHeader(res->status_code);
    // The prefix has already been taken from `body`, so it goes out first and the copy resumes
    // where ReadPrefix stopped.
    if (relayBody(w, prefix.bytes, body.get())) st.aborted = true;
    finish(batch);
    return;
  }
  exchange_err = prefix.err;
  // Uploads are logged here, before status and JSON are looked at; the later finish(false) calls
  // just close. Batch exchanges are logged on the way out and so include an encoding error.
  if (!batch) finish(true);
  if (prefix.err) {
    logger.Debug("error reading response", {mlog::Err(*prefix.err)});
    w.WriteHeader(502);
    finish(batch);
    return;
  }
  // Only uploads get here, as failed batch answers returned above.
  if (!success) {
    logger.Warn("got bad upstream response status",
                {mlog::Int("status", res->status_code), mlog::String("body", prefix.bytes)});
    copyAnswerHeaders(w, *res, {"Content-Length", "Content-Encoding", "Etag"});
    w.WriteHeader(res->status_code);
    if (w.Write(prefix.bytes).err) st.aborted = true;
    finish(batch);
    return;
  }
  auto tree = parseAnswerJSON(prefix.bytes);
  if (tree && !tree->is_object() && !tree->is_null()) {
    // An array, a string, a number or a boolean is no answer of these
    // calls; null decodes as an empty object would and passes as null.
    tree = merrors::Fail(merrors::Errorf("answer is a JSON {}, not an object", tree->type_name()));
  }
  if (!tree) {
    std::vector<mlog::Field> fields = {mlog::Err(tree.error())};
    if (batch) fields.push_back(mlog::String("body", std::string_view(prefix.bytes).substr(0, 1024)));
    logger.Warn("got bad upstream response body", fields);
    w.WriteHeader(502);
    finish(batch);
    return;
  }
  const std::string service_url = url_->url();
  const std::string project = st.params.ByName("project_id");
  // The transfer routes will take these links (and no others) back.
  auto remember = [&](std::string_view link) { storageHosts_->Remember(project, link); };
  if (batch) {
    rewriteBatchLinks(*tree, service_url, project, remember);
  } else {
    rewriteUploadLinks(*tree, service_url, project, remember);
  }
  auto text = encodeAnswerJSON(*tree);
  if (!text) {
    logger.Warn("could not encode new response", {mlog::Err(text.error())});
    exchange_err = text.error();
    w.WriteHeader(502);
    finish(batch);
    return;
  }
  // Content-Length needs no removal because the next line replaces it. The order matters: copying
  // afterwards would bring back the upstream's length, which is wrong once links have changed
  // size.
  copyAnswerHeaders(w, *res, {"Content-Encoding", "Etag"});
  w.Header().Set("Content-Length", std::to_string(text->size()));
  w.WriteHeader(res->status_code);
  if (w.Write(*text).err) st.aborted = true;
  finish(batch);
}

}  // namespace spedra::httpservice
