// The profiling pages: what Linux can tell of this process without a
// profiler — the command line and the list of threads — behind the index
// page that profiling tools expect. Every other profile is unknown.

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/httpservice/answers.h"
#include "internal/httpservice/pprof.h"
#include "internal/httpservice/service.h"
#include "pkg/cleanup/cleanup.h"

namespace spedra::httpservice {
namespace {

// The index page; %THREADS% is the thread count.
constexpr std::string_view indexTmpl = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
<div><a href="cmdline">cmdline</a></div>
<div><a href="profile">profile</a> [will download profile data]</div>
<div><a href="symbol">symbol</a></div>
<div><a href="trace">trace</a> [will download trace data]</div>
<br>
profiles:<br>
<table>
<tr><td align=right>%THREADS%<td><a href="threads?debug=1">threads</a>
</table>
<br>
<a href="threads?debug=2">full thread list</a>
</body>
</html>
)";

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ThreadInfo {
  long tid = 0;
  std::string name;
  std::string state;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
};

// The process's threads from /proc/self/task, by thread id.
std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  cleanup::Cleanup close_dir([dir] { closedir(dir); });
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own
  while (struct dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    ThreadInfo t;
    t.tid = tid;
    std::string base = fmt::format("/proc/self/task/{}/", tid);
    t.name = ReadSmallFile(base + "comm");
    while (!t.name.empty() && (t.name.back() == '\n' || t.name.back() == '\r')) t.name.pop_back();
    // stat: "tid (comm) state ppid ..."; the name may hold blanks and
    // parentheses, so fields are counted after the last ')'.
    std::string stat = ReadSmallFile(base + "stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 1));
      std::vector<std::string> f;
      std::string item;
      while (fields >> item) f.push_back(item);
      if (!f.empty()) t.state = f[0];
      // Fields 14 and 15 of stat (utime, stime) are the 12th and 13th here.
      if (f.size() > 12) {
        t.utime = std::strtoull(f[11].c_str(), nullptr, 10);
        t.stime = std::strtoull(f[12].c_str(), nullptr, 10);
      }
    }
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

void PlainText(mhttp::HTTPResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(body);  // a client that went away gets nothing either way
}

}  // namespace

void RouteDebugPProf(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  if (r.body) (void)r.body->Close();  // nothing is read from it
  st.stream = kStreamMeta;
  std::string name = st.params.ByName("name");
  while (!name.empty() && name.front() == '/') name.erase(name.begin());
  while (!name.empty() && name.back() == '/') name.pop_back();

  if (name.empty()) {
    std::string page(indexTmpl);
    page.replace(page.find("%THREADS%"), 9, std::to_string(Threads().size()));
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(page);
    return;
  }
  if (name == "cmdline") {
    std::string cmdline = ReadSmallFile("/proc/self/cmdline");
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    PlainText(w, cmdline);
    return;
  }
  if (name == "threads") {
    const bool detailed = r.url.raw_query.find("debug=2") != std::string::npos;
    std::vector<ThreadInfo> threads = Threads();
    std::string body = fmt::format("threads: {}\n", threads.size());
    for (const ThreadInfo& t : threads) {
      if (detailed) {
        body += fmt::format("{} {} {} utime={} stime={}\n", t.tid, t.state, t.name, t.utime, t.stime);
      } else {
        body += fmt::format("{} {}\n", t.tid, t.name);
      }
    }
    PlainText(w, body);
    return;
  }
  Error(w, "Unknown profile", 404);
}

void Standard::RouteDebugPProf(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  httpservice::RouteDebugPProf(w, r, st);
}

}  // namespace spedra::httpservice
