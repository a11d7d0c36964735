// The stable share of agents that take a newly announced version: an agent
// is selected for a sample percentage when SampleKey(its id) is at most
// SampleThreshold(percentage). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace spedra::agent {

// The first 8 bytes of the SHA-256 digest of `text`, little-endian.
uint64_t SampleKey(std::string_view text);
// sample/100 * 2^64 in double precision, truncated to an unsigned integer
// (for a sample between 0 and 100).
uint64_t SampleThreshold(double sample);

}  // namespace spedra::agent
