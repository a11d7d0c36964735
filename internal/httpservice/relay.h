// Small pieces shared by the routes that pass upstream answers on: header
// copying, body streaming through one fixed buffer, and header value
// helpers.
//
// Pure functions over the values they are given; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/io.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::httpservice {

// ASCII letters compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);

// A Content-Length value as a decimal number, or -1.
int64_t decimalLength(std::string_view v);

// The answer's headers onto the response's, each name replacing what the
// response had, without hop-by-hop headers (the server frames the answer
// itself) and without `removed`.
void copyAnswerHeaders(mhttp::HTTPResponseWriter& w, const mhttp::Response& res,
                       std::initializer_list<const char*> removed = {});

// Writes `prefix` and then the rest of `body` (absent: nothing more) as it
// arrives; the read or write error that broke the copy, if one did.
std::optional<merrors::Error> relayBody(mhttp::HTTPResponseWriter& w, std::string_view prefix, mhttp::ReadCloser* body);

}  // namespace spedra::httpservice
