// The profiling pages behind the index page that profiling tools expect:
// the command line, the list of threads (what Linux tells of them), a CPU
// profile of the whole process (cpu_profiler.h) and the symbol lookup that
// pprof makes for it (symbol_table.h). There is no execution trace of a
// language run time here: "trace" says so. Every other profile is unknown.

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/cleanup/cleanup.h"
#include "pkg/mhttp/answers.h"
#include "pkg/mhttp/cpu_profiler.h"
#include "pkg/mhttp/io.h"
#include "pkg/mhttp/pprof.h"
#include "pkg/mhttp/symbol_table.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {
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

void PlainText(HTTPResponseWriter& w, std::string_view body, int code = 200) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(body);  // a client that went away gets nothing either way
}

// The first value of a query parameter, unescaped; none when absent.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto key = murl::QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = murl::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    return value ? *value : std::string();
  }
  return std::nullopt;
}

// A CPU profile of `seconds` (default 30) for download; one at a time.
void ServeProfile(HTTPResponseWriter& w, Request& r) {
  int64_t seconds = kDefaultProfileSeconds;
  if (auto given = QueryValue(r.url.raw_query, "seconds"); given && !given->empty()) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(given->c_str(), &end, 10);
    if (errno != 0 || end == given->c_str() || *end != '\0' || v <= 0) {
      PlainText(w, "invalid value for seconds\n", 400);
      return;
    }
    if (v > kMaxProfileSeconds) {
      PlainText(w, fmt::format("a profile lasts at most {} seconds\n", kMaxProfileSeconds), 400);
      return;
    }
    seconds = v;
  }
  auto profile = CPUProfile::Start();
  if (!profile) {
    const bool busy = merrors::Is(profile.error(), ErrProfileRunning);
    PlainText(w, "Could not enable CPU profiling: " + profile.error().Message() + "\n", busy ? 409 : 500);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kProfileCollectEvery, end - std::chrono::steady_clock::now()));
    (*profile)->Collect();
  }
  const std::string bytes = (*profile)->Stop();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

// pprof's symbol lookup: a GET without addresses tells whether symbols are
// there ("num_symbols: N"); addresses ("0x..." joined by "+") in a POST
// body or in the query get one "address name" line each, unknown ones
// none.
void ServeSymbol(HTTPResponseWriter& w, Request& r) {
  std::string addresses;
  if (r.method == "POST") {
    if (r.body) {
      std::string partial;
      auto body = ReadAll(*r.body, kMaxSymbolRequestBytes + 1, &partial);
      if (!body) {
        PlainText(w, "could not read the addresses\n", 400);
        return;
      }
      addresses = std::move(*body);
    }
    if (addresses.size() > kMaxSymbolRequestBytes) {
      PlainText(w, fmt::format("at most {} bytes of addresses\n", kMaxSymbolRequestBytes), 413);
      return;
    }
  } else {
    addresses = r.url.raw_query;
  }
  auto table = SymbolTable::ForThisProcess();
  if (!table) {
    PlainText(w, "could not read the symbols: " + table.error().Message() + "\n", 500);
    return;
  }
  if (addresses.empty()) {
    PlainText(w, fmt::format("num_symbols: {}\n", table->size()));
    return;
  }
  std::string out;
  std::string_view rest = addresses;
  while (!rest.empty()) {
    const size_t plus = rest.find('+');
    std::string word(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    char* end = nullptr;
    errno = 0;
    const unsigned long long address = std::strtoull(word.c_str(), &end, 16);
    if (word.empty() || errno != 0 || *end != '\0') continue;
    if (auto name = table->Lookup(static_cast<uintptr_t>(address))) out += fmt::format("{:#x} {}\n", address, *name);
  }
  PlainText(w, out);
}

}  // namespace

void RouteDebugPProf(HTTPResponseWriter& w, Request& r, const Params& params) {
  std::string name = params.ByName("name");
  while (!name.empty() && name.front() == '/') name.erase(name.begin());
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name == "symbol") {
    ServeSymbol(w, r);
    return;
  }
  if (r.body) (void)r.body->Close();  // nothing is read from it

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
  if (name == "profile") {
    ServeProfile(w, r);
    return;
  }
  if (name == "trace") {
    PlainText(w, "no execution trace here: this agent has no language run time to trace; see profile\n", 501);
    return;
  }
  Error(w, "Unknown profile", 404);
}

void RouteDebugPProfSymbol(HTTPResponseWriter& w, Request& r) { ServeSymbol(w, r); }

}  // namespace spedra::mhttp
