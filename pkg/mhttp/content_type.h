// DetectContentType: the media type of an answer whose handler named none,
// guessed from its first bytes in the manner of Go's http.DetectContentType
// (the common signatures only: HTML, XML, PDF, gzip, ZIP, the usual images,
// plain text, else octet-stream). A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mhttp {

std::string DetectContentType(std::string_view data);

}  // namespace spedra::mhttp
