// MD5String: the MD5 digest of a text's bytes as 32 lower-case hex digits
// (item paths are built from these). Cannot fail; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mio {

std::string MD5String(std::string_view text);

}  // namespace spedra::mio
