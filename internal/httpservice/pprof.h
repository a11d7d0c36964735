// The profiling pages under /debug/pprof/*name, shared by the front end
// and the load-test client. Stateless: any thread may call it.
#pragma once

#include "internal/httpservice/router.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::httpservice {

void RouteDebugPProf(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

}  // namespace spedra::httpservice
