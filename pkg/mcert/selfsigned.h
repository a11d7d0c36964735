// A self-signed TLS certificate for an agent that has none from upstream:
// a new 2048-bit RSA key, a random serial number below 2^128, valid from now
// for the given days, subject organisation "Acme Co", usable as a CA and for
// server authentication, with each comma-separated entry of the host list
// as an IP address (when it reads as one) or else a DNS name.
//
// Pure function (it reads the clock and the random source); safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mcert {

struct PEMPair {
  std::string certificate;  // one "CERTIFICATE" block
  std::string private_key;  // one PKCS#1 "RSA PRIVATE KEY" block
};

inline constexpr int kValidDays = 365;

merrors::Result<PEMPair> GenerateSelfSigned(std::string_view hosts, int valid_days = kValidDays);

}  // namespace spedra::mcert
