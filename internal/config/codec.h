// Reading and writing the configuration file's JSON.
//
// The reader follows the lenient rules the agent has always applied to its
// file (it takes over files written by earlier versions): keys match field
// names exactly or else ignoring letter case, a later duplicate wins, null
// keeps a field, unknown keys are skipped, durations are duration text or
// nanoseconds, clock times are 24- or 12-hour, and anything after the first
// JSON value is ignored. Wrong types, fractional or out-of-range integers
// and syntax errors are errors with the decoder's Go-style messages.
//
// The writer gives the exact file bytes: four-blank indentation, HTML-safe
// escaping, DashboardPassword and PolicyRequired left out when empty.
//
// Pure functions over a Config; safe from any thread for distinct records.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace spedra::config {

enum class DecodeOutcome {
  kDecoded,  // an object or null was read into the record
  kEmpty,    // the input held no JSON value (empty or blanks only)
};

// Decodes `text` over the fields of `c`. On error the record may be
// partly changed; callers discard it. The error text is the decoder's
// message alone (callers add their own context).
merrors::Result<DecodeOutcome> DecodeConfigJSON(std::string_view text, Config& c);

// The record as an indented JSON object followed by one newline.
std::string EncodeConfigJSON(const Config& c);

}  // namespace spedra::config
