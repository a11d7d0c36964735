// What the front end keeps for one request beside the request itself, and
// the router whose handlers get it. The request pipeline (service.h) makes
// one per request; route handlers bind their parameters in it and leave
// their marks there, which the pipeline reads to choose the meters and the
// exchange log.
//
// A RequestState belongs to the thread serving its request.
#pragma once

#include <string>

#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/router.h"

namespace spedra::httpservice {

// The internal request marks, by the header names clients might forge:
// the pipeline strips both from every incoming request. The marks
// themselves live in RequestState.
inline constexpr char streamHeader[] = "X-ZOQA-Stream";
inline constexpr char cachedHeader[] = "X-ZOQA-Cached";
inline constexpr char kStreamMeta[] = "meta";
inline constexpr char kStreamProxied[] = "proxied";
inline constexpr char kCachedMark[] = "cached";

// The marks travel here, never as headers, so no client can set them.
struct RequestState {
  mhttp::Params params;
  std::string stream;      // "meta" (the agent's own answer) or "proxied"; empty: unmarked
  std::string cached;      // "cached" when the answer came from the cache
  mhttp::Context context;  // carries the caller's identity, resolved once
  // A handler gave the answer up midway (a copy broke): the pipeline then
  // abandons the exchange (AbortResponse) and neither meters nor logs it.
  bool aborted = false;
};

using Router = mhttp::Router<RequestState>;
using Handle = Router::Handle;

}  // namespace spedra::httpservice
