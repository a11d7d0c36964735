// Go's %q of a string (strconv.Quote): double quotes around the text, with
// \a \b \f \n \r \t \v \\ \" escaped, other control bytes and DEL as \xNN,
// bytes of invalid UTF-8 as \xNN, non-printable runes as \uNNNN or
// \UNNNNNNNN, and printable Unicode kept as it is.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mtext {

std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

}  // namespace spedra::mtext
