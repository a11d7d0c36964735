// HTML escaping of text put into a page or an attribute: & < > " ' become
// entities (as Go's html.EscapeString writes them), everything else is kept.
// The template form also writes + as "&#43;" and a NUL byte as U+FFFD, as
// values substituted into an HTML template are.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mtext {

std::string HTMLEscape(std::string_view s);
std::string HTMLTemplateEscape(std::string_view s);

}  // namespace spedra::mtext
