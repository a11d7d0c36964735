// Removal of secrets from URLs before they are logged.
//
// RedactURL replaces the value of every "Signature=" parameter that
// starts a word (the value runs to the next "&" or the end) with NO-SIR,
// as signed storage links carry their signatures. A pure function; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mhttp {

std::string RedactURL(std::string_view url);

}  // namespace spedra::mhttp
