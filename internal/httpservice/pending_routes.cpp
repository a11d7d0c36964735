// Routes whose handlers are built by later work: each answers 501 until
// its own implementation replaces the one function here. The route table
// (service.cpp) already registers them under their conditions.

#include "internal/httpservice/answers.h"
#include "internal/httpservice/service.h"

namespace spedra::httpservice {
namespace {

void NotBuiltYet(mhttp::HTTPResponseWriter& w) { Error(w, "Not Implemented", 501); }

}  // namespace

// The dashboard's web files.
void Standard::routeDashboardFiles(mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState&) { NotBuiltYet(w); }

}  // namespace spedra::httpservice
