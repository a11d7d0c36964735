// GET /dashboard/*filepath: the dashboard's web files, from the persist
// directory's "dashboard" folder where it holds the file, else built in.

#include "dashboardembed/embed.h"
#include "internal/httpservice/service.h"
#include "pkg/mfsweb/file_server.h"
#include "pkg/mfsweb/layered_fs.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::httpservice {

void Standard::routeDashboardFiles(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  // Built per request (a path and a pointer): the folder is looked at anew
  // every time, so files put there or removed count at once.
  // Without a persist directory only the built-in files are served, never
  // a "dashboard" folder of the working directory.
  const std::string local = persistPath_.empty() ? std::string() : mfilepath::Join({persistPath_, "dashboard"});
  const mfsweb::LayeredFileSystem files(local, &dashboardembed::HTTP());
  mfsweb::ServeFile(w, r, files, st.params.ByName("filepath"));
}

}  // namespace spedra::httpservice
