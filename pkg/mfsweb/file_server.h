// ServeFile: answers a request for one name of a FileSystem the way a
// static web file server does (Go's http.FileServer, which the dashboard
// route was first written against), with a few safer choices.
//
//   // GET /dashboard/*filepath
//   mfsweb::ServeFile(w, r, fs, params.ByName("filepath"));
//
// What it does, in order:
// - a name with a NUL byte or a ".." element (however it was escaped in
//   the request) is answered 400 "invalid URL path";
// - ".../index.html" is redirected (301) to "./", a folder named without
//   its trailing "/" to the name with it, a file named with one to the
//   name without; a redirect keeps the query;
// - a missing name is answered 404 "404 page not found", one that may not
//   be read 403 "403 Forbidden", any other failure 500;
// - a folder is answered by its "index.html" when it has one, else by a
//   listing of its entries (sorted, folders with a trailing "/");
// - "Last-Modified" carries the file's modification time, and
//   "If-Modified-Since" (unless "If-None-Match" is sent) gets 304 Not
//   Modified when the file is no newer; "If-Unmodified-Since" gets 412
//   when it is;
// - "Content-Type" comes from the name's extension (TypeByExtension),
//   application/octet-stream when unknown, always with
//   "X-Content-Type-Options: nosniff"; "Cache-Control: no-cache" makes
//   browsers ask again each time, so a replaced file shows at the next load;
// - a file that keeps a gzip form is sent as is with "Content-Encoding:
//   gzip" when the request's "Accept-Encoding" takes gzip, and decoded
//   otherwise; such answers carry "Vary: Accept-Encoding".
// Ranges are not served: every answer is the whole file.
//
// A pure function over its arguments; safe from any thread as long as the
// FileSystem's Open is.
#pragma once

#include <string_view>

#include "pkg/mfsweb/file_system.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::mfsweb {

void ServeFile(mhttp::HTTPResponseWriter& w, const mhttp::Request& r, const FileSystem& fs, std::string_view name);

// True when an "Accept-Encoding" value takes gzip (by name or "*") with a
// quality above zero.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace spedra::mfsweb
