// HTML escaping of text put into a page or an attribute: & < > " ' become
// entities (as Go's html.EscapeString writes them), everything else is kept.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mtext {

std::string HTMLEscape(std::string_view s);

}  // namespace spedra::mtext
