// OurIPToReachURL: the local IP address this machine uses to reach the
// host of a URL, learnt by opening (and at once closing) a TCP connection
// to it. Nothing is sent. Safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "pkg/mtime/duration.h"

namespace spedra::mnet {

merrors::Result<std::string> OurIPToReachURL(std::string_view url, mtime::Duration timeout);

// The same with the dialer replaced (tests check the port choice).
using DialFunc = std::function<merrors::Result<ConnPtr>(const std::string& address, mtime::Duration timeout)>;
merrors::Result<std::string> OurIPToReachURLWith(std::string_view url, mtime::Duration timeout, const DialFunc& dial);

}  // namespace spedra::mnet
