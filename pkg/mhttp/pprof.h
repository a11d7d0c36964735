// The profiling pages under /debug/pprof/*name, served by the agent's
// front end and the load-test client: the index, cmdline, threads, a CPU profile
// ("profile?seconds=N", one at a time in the process), pprof's symbol
// lookup ("symbol", also as a POST) and "trace", which answers 501.
// Any thread may call them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mhttp/router.h"

namespace spedra::mhttp {

// A CPU profile without "seconds".
inline constexpr int64_t kDefaultProfileSeconds = 30;
// The longest CPU profile: the page needs no login, a running profile
// refuses every other one, and a graceful stop waits for it (the server
// cannot tell that its client left).
inline constexpr int64_t kMaxProfileSeconds = 600;
// How often a running profile drains its sample ring.
inline constexpr std::chrono::milliseconds kProfileCollectEvery{100};
// The addresses of one symbol lookup: pprof asks for a few thousand.
inline constexpr size_t kMaxSymbolRequestBytes = 1 << 20;

// GET /debug/pprof/*name, the page named by the parameter "name".
void RouteDebugPProf(HTTPResponseWriter& w, Request& r, const Params& params);
// POST /debug/pprof/symbol: the lookup of the addresses in the body.
void RouteDebugPProfSymbol(HTTPResponseWriter& w, Request& r);

}  // namespace spedra::mhttp
