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

namespace spedra::mhttp {

// `text` and a newline as text/plain with "X-Content-Type-Options: nosniff".
void Error(HTTPResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(HTTPResponseWriter& w);
// "Location" = url (bytes outside printable ASCII %-escaped); GET and HEAD
// answers get a small HTML page naming the target, as Go's redirect does.
void Redirect(HTTPResponseWriter& w, const Request& r, std::string_view url, int code);
// `json` (compact JSON) and "\n" with the JSON headers and `code`.
void WriteJSON(HTTPResponseWriter& w, int code, std::string_view json);

}  // namespace spedra::mhttp
