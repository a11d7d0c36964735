// The small standard answers every handler of the front end uses, shaped
// as Go's net/http writes them: plain-text errors, the 404 page and
// redirects; and the agent's JSON answers (compact JSON, one newline,
// "Content-Type" and "Content-Length").
//
// Pure helpers over the writer they are given; safe from any thread.
#pragma once

#include <string_view>

#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::httpservice {

// `text` and a newline as text/plain with "X-Content-Type-Options: nosniff".
void Error(mhttp::HTTPResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(mhttp::HTTPResponseWriter& w);
// "Location" = url (bytes outside printable ASCII %-escaped); GET and HEAD
// answers get a small HTML page naming the target, as Go's redirect does.
void Redirect(mhttp::HTTPResponseWriter& w, const mhttp::Request& r, std::string_view url, int code);
// `json` (compact JSON) and "\n" with the JSON headers and `code`.
void WriteJSON(mhttp::HTTPResponseWriter& w, int code, std::string_view json);

}  // namespace spedra::httpservice
