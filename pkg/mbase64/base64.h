// Base64 as Go's encoding/base64 writes and reads it: the standard
// alphabet with "=" padding (certificates, account files) and the URL
// alphabet without padding (JWT segments). Decoding skips CR and LF, and
// fails with "illegal base64 data at input byte N" on a foreign character,
// wrong padding or a truncated final group.
//
// Plain functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mbase64 {

std::string StdEncode(std::string_view data);
merrors::Result<std::string> StdDecode(std::string_view text);
std::string RawURLEncode(std::string_view data);
merrors::Result<std::string> RawURLDecode(std::string_view text);

}  // namespace spedra::mbase64
