/*
 * Answers one HTTP request from a FileSystem. ServeFile checks the name, settles redirects, opens
 * the file and swaps a folder for its index page; then SendContent streams a file or ListFolder
 * writes a listing. Header fields are set before WriteHeader and the body comes last, so each path
 * picks its status before it sends anything. Conditional headers are weighed before content
 * headers are set, which lets a 304 or 412 go out without them. The helpers share no state beyond
 * the writer, the request and the open File.
 */
#include "pkg/mfsweb/file_server.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/mfsweb/content_type.h"
#include "pkg/mfsweb/http_time.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/html.h"
#include "pkg/murl/url.h"

namespace spedra::mfsweb {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Each piece of a file streamed to the client.
constexpr size_t kCopyBufferBytes = 32 * 1024;

// Drops any Content-Length set earlier, since it would describe another body. The text is sent
// with a newline added, so a 404 body is "404 page not found\n".
void PlainError(mhttp::HTTPResponseWriter& w, std::string_view text, int code) {
  mhttp::Header& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);  // a client that went away gets nothing either way
}

// Maps the sentinel inside a failed Open to a status; an error that matches none of them becomes
// 500, and its own message is not sent to the client.
void ErrorFor(mhttp::HTTPResponseWriter& w, const merrors::Error& err) {
  if (merrors::Is(err, merrors::ErrNotExist)) {
    PlainError(w, "404 page not found", 404);
  } else if (merrors::Is(err, merrors::ErrPermission)) {
    PlainError(w, "403 Forbidden", 403);
  } else if (merrors::Is(err, ErrInvalidName)) {
    PlainError(w, "400 Bad Request", 400);
  } else {
    PlainError(w, "500 Internal Server Error", 500);
  }
}

// A redirect relative to the request's own path, keeping its query.
void LocalRedirect(mhttp::HTTPResponseWriter& w, const mhttp::Request& r, std::string target) {
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around list items.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A time at or before the epoch counts as "no date known": no Last-Modified is sent for it and the
// date conditions are skipped.
bool IsUnset(TimePoint t) { return t.time_since_epoch().count() <= 0; }

// kNone means the header is absent or unusable, so the next condition decides; kTrue and kFalse
// are the outcome of a condition that did apply.
enum class Cond { kNone, kTrue, kFalse };

Cond CheckIfUnmodifiedSince(const mhttp::Request& r, TimePoint mod) {
  const std::string v = r.header.Get("If-Unmodified-Since");
  if (v.empty() || IsUnset(mod)) return Cond::kNone;
  auto t = ParseHTTPTime(v);
  if (!t) return Cond::kNone;
  // HTTP dates have whole seconds. Without the floor, a file changed at 10.6 s would look newer
  // than the 10 s its own Last-Modified gave, and a client echoing that date would get 412.
  return std::chrono::floor<std::chrono::seconds>(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

// There are no entity tags here, so only "*" (any version) can match.
Cond CheckIfNoneMatch(const mhttp::Request& r) {
  // Walks the comma-separated list. "\"abc\", *" yields the items "\"abc\"" and "*", and the
  // second makes the condition false; a list of tags alone gives kTrue, meaning send the file.
  const std::string v = r.header.Get("If-None-Match");
  if (v.empty()) return Cond::kNone;
  size_t start = 0;
  while (start < v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    const std::string_view tag = TrimSpace(std::string_view(v).substr(start, comma - start));
    if (tag == "*") return Cond::kFalse;
    start = comma + 1;
  }
  return Cond::kTrue;
}

Cond CheckIfModifiedSince(const mhttp::Request& r, TimePoint mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string v = r.header.Get("If-Modified-Since");
  if (v.empty() || IsUnset(mod)) return Cond::kNone;
  auto t = ParseHTTPTime(v);
  if (!t) return Cond::kNone;
  // The same floor as above, with the outcome turned round: not newer than the client's copy is
  // kFalse, which leads to 304.
  return std::chrono::floor<std::chrono::seconds>(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

// A 304 has no body, so the fields describing one are removed; a Last-Modified set earlier stays.
void WriteNotModified(mhttp::HTTPResponseWriter& w) {
  mhttp::Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// True when the answer was given by the conditional headers alone.
bool AnsweredByPreconditions(mhttp::HTTPResponseWriter& w, const mhttp::Request& r, TimePoint mod) {
  // The order matters: If-Unmodified-Since can end the request with 412 first, and once
  // If-None-Match is present its outcome is final, so If-Modified-Since is not looked at.
  if (CheckIfUnmodifiedSince(r, mod) == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kTrue:
      return false;
    case Cond::kNone:
      break;
  }
  if (CheckIfModifiedSince(r, mod) == Cond::kFalse) {
    WriteNotModified(w);
    return true;
  }
  return false;
}

void SetLastModified(mhttp::HTTPResponseWriter& w, TimePoint mod) {
  if (!IsUnset(mod)) w.Header().Set("Last-Modified", FormatHTTPTime(mod));
}

// A link to an entry: escaped, and with "./" before a name whose first
// part would read as a URL scheme.
std::string EntryHref(const std::string& name) {
  std::string href = murl::EscapePath(name);
  // Without a "/" find returns npos, which is greater than any colon position. So "a:b" becomes
  // "./a:b" if the colon survives escaping, while a name with no colon is left as it is.
  const size_t colon = href.find(':');
  if (colon != std::string::npos && href.find('/') > colon) href = "./" + href;
  return href;
}

void ListFolder(mhttp::HTTPResponseWriter& w, const mhttp::Request& r, File& dir) {
  auto entries = dir.ReadDir();
  if (!entries) {
    PlainError(w, "Error reading directory", 500);
    return;
  }
  // The page is built whole before the status is sent, so its exact length is known and HEAD
  // reports the same length as GET.
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileInfo& e : *entries) {
    const std::string name = e.is_dir ? e.name + "/" : e.name;
    // The link is escaped twice, for the URL and then for the HTML attribute; the visible text
    // needs only the HTML escaping.
    body += "<a href=\"" + mtext::HTMLEscape(EntryHref(name)) + "\">" + mtext::HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(body);  // a client that went away gets nothing either way
}

void SendContent(mhttp::HTTPResponseWriter& w, const mhttp::Request& r, File& f) {
  const FileInfo& info = f.Stat();
  mhttp::Header& h = w.Header();
  // Set before the preconditions run, so that a 304 carries the date too.
  SetLastModified(w, info.mod_time);
  if (AnsweredByPreconditions(w, r, info.mod_time)) return;
  std::string type = TypeByExtension(info.name);
  h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-cache");
  const std::optional<std::string_view> gzipped = f.Gzipped();
  // Vary goes on both forms, since a cache that stored the plain one must also know that the
  // answer depends on Accept-Encoding.
  if (gzipped) h.Set("Vary", "Accept-Encoding");
  if (gzipped && AcceptsGzip(r.header.Get("Accept-Encoding"))) {
    h.Set("Content-Encoding", "gzip");
    h.Set("Content-Length", std::to_string(gzipped->size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(*gzipped);  // a client that went away gets nothing either way
    return;
  }
  // This is the decoded size, so it has to equal the total that Read delivers below.
  h.Set("Content-Length", std::to_string(info.size));
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return;  // a failed read leaves the answer short; the client sees it cut
    if (w.Write(std::string_view(buf.data(), *n)).err) return;
  }
}

}  // namespace

// Takes the list item by item. For "br, gzip;q=0.5" the item "br" is skipped, then "gzip" is found
// with quality 0.5 and the answer is true. An item without a q counts as 1.
bool AcceptsGzip(std::string_view accept_encoding) {
  size_t start = 0;
  while (start < accept_encoding.size()) {
    size_t comma = accept_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    std::string_view item = accept_encoding.substr(start, comma - start);
    start = comma + 1;
    std::string_view coding = item.substr(0, item.find(';'));
    coding = TrimSpace(coding);
    std::string lower(coding);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower != "gzip" && lower != "x-gzip" && lower != "*") continue;
    double q = 1;
    const size_t semi = item.find(';');
    if (semi != std::string_view::npos) {
      std::string_view param = TrimSpace(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // strtod needs a terminated string, which a view into the header is not. Text that is not
        // a number gives 0 and so counts as a refusal.
        q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      }
    }
    if (q > 0) return true;
  }
  return false;
}

void ServeFile(mhttp::HTTPResponseWriter& w, const mhttp::Request& r, const FileSystem& fs, std::string_view name) {
  // upath keeps the trailing "/" that RootedName removes. The redirects below depend on that
  // slash, while lookups use the cleaned name.
  std::string upath(name);
  if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');
  // NUL and ".." are refused before anything else, however the request
  // spelled them.
  auto rooted = RootedName(upath);
  if (!rooted) {
    PlainError(w, "invalid URL path", 400);
    return;
  }
  // Decided before the open, so it applies whether or not the page exists. The folder's own
  // request opens the index directly further down, so this cannot loop.
  if (upath.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  auto opened = fs.Open(*rooted);
  if (!opened) {
    ErrorFor(w, opened.error());
    return;
  }
  std::unique_ptr<File> f = std::move(*opened);
  if (f->Stat().is_dir) {
    if (upath.back() != '/') {
      // For "/static/js" the target is "js/", which the browser resolves against "/static/". The
      // root never gets here, as its upath ends in "/".
      LocalRedirect(w, r, mfilepath::Base(upath) + "/");
      return;
    }
  } else if (upath.back() == '/') {
    // In "/static/js/app.js/" the browser takes app.js for a folder, so the target has to step up
    // first: "../app.js".
    LocalRedirect(w, r, "../" + mfilepath::Base(upath));
    return;
  }
  if (f->Stat().is_dir) {
    // The root is special-cased to avoid "//index.html". An index that cannot be opened, or is
    // itself a folder, leaves f as the folder, and the listing is shown.
    const std::string index = (*rooted == "/" ? std::string() : *rooted) + "/index.html";
    if (auto page = fs.Open(index); page && !(*page)->Stat().is_dir) f = std::move(*page);
  }
  if (f->Stat().is_dir) {
    if (CheckIfModifiedSince(r, f->Stat().mod_time) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, f->Stat().mod_time);
    ListFolder(w, r, *f);
    return;
  }
  SendContent(w, r, *f);
}

}  // namespace spedra::mfsweb
