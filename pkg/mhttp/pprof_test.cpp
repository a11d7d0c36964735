/*
 * Drives the profiling pages through a real router, with requests and answers held in memory, and
 * checks what they return. The main test keeps one thread busy in a known function, takes a
 * profile over the page, splits the binary answer with Parse and sends the innermost addresses to
 * the symbol page, which must name that function. The busy loop is steered by a global flag that
 * has to be set before its thread starts and cleared before the join. The other tests cover
 * refused durations, symbol lookups by POST and GET, and the trace page.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mhttp/cpu_profiler.h"
#include "pkg/mhttp/io.h"
#include "pkg/mhttp/pprof.h"
#include "pkg/mhttp/router.h"
#include "pkg/mhttp/symbol_table.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {
namespace {

std::atomic<bool> g_spin{false};
// Takes a bit of the busy loop's result, so that the compiler cannot drop the arithmetic as
// unused.
std::atomic<uint64_t> g_sink{0};

// Burns CPU until told to stop: the profile must find it.
[[gnu::noinline]] void ProfiledBusyLoop() {
  uint64_t x = 1;
  while (g_spin.load(std::memory_order_relaxed)) {
    // The flag is read only once per 100000 rounds, which keeps nearly all the time in this
    // function's own arithmetic. The unsigned product wraps around, which is well defined.
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    g_sink.fetch_add(x & 1, std::memory_order_relaxed);
  }
}

// Kept out of line so that the function has code at an address of its own for the lookup test.
[[gnu::noinline]] int KnownSymbolForLookup(int v) { return v * 3 + static_cast<int>(g_sink.load()); }

struct Sample {
  uint64_t count = 0;
  std::vector<uintptr_t> pcs;
};

struct ParsedProfile {
  std::vector<uintptr_t> header;
  std::vector<Sample> samples;
  std::string maps;
};

// Reads the binary CPU profile format: a 5-word header, samples, the
// 3-word trailer, then the memory map as text. Fails the test on any
// breach of the format.
ParsedProfile Parse(const std::string& bytes) {
  ParsedProfile p;
  size_t at = 0;
  // Reads the next word and moves on, or returns false and leaves the position alone when fewer
  // bytes than a word remain. The copy through memcpy makes the alignment of the string's data
  // irrelevant.
  auto word = [&](uintptr_t* out) {
    if (at + sizeof(uintptr_t) > bytes.size()) return false;
    std::memcpy(out, bytes.data() + at, sizeof(uintptr_t));
    at += sizeof(uintptr_t);
    return true;
  };
  for (int i = 0; i < 5; ++i) {
    uintptr_t w = 0;
    EXPECT_TRUE(word(&w)) << "short header";
    p.header.push_back(w);
  }
  for (;;) {
    uintptr_t count = 0, depth = 0;
    if (!word(&count) || !word(&depth)) {
      // ADD_FAILURE with a return stands in for ASSERT, which gtest allows only in functions
      // returning void. Without the return, the loop would never end on input that lacks a
      // trailer.
      ADD_FAILURE() << "no trailer";
      return p;
    }
    if (count == 0) {
      // Starts at 1 so that a failed read cannot pass for the zero expected below.
      uintptr_t last = 1;
      EXPECT_EQ(depth, 1u) << "trailer";
      EXPECT_TRUE(word(&last));
      EXPECT_EQ(last, 0u) << "trailer";
      break;
    }
    Sample s;
    s.count = count;
    EXPECT_GE(depth, 1u);
    // A breach is only recorded here; with a depth that is far too large, the loop below still
    // ends, when the bytes run out.
    EXPECT_LE(depth, 64u);
    for (uintptr_t i = 0; i < depth; ++i) {
      uintptr_t pc = 0;
      if (!word(&pc)) {
        ADD_FAILURE() << "sample cut short";
        return p;
      }
      s.pcs.push_back(pc);
    }
    p.samples.push_back(std::move(s));
  }
  p.maps = bytes.substr(at);
  return p;
}

struct Answer {
  int code = 0;
  Header header;
  std::string body;
};

// The profiling pages as a server mounts them, served in memory.
class PProfTest : public ::testing::Test {
 protected:
  PProfTest() {
    EXPECT_TRUE(router_.Add("GET", "/debug/pprof/*name", [](HTTPResponseWriter& w, Request& r, RouteState& st) {
      RouteDebugPProf(w, r, st.params);
    }));
    EXPECT_TRUE(router_.Add("POST", "/debug/pprof/symbol",
                            [](HTTPResponseWriter& w, Request& r, RouteState&) { RouteDebugPProfSymbol(w, r); }));
  }

  // Serves one request and returns a copy of the recorded answer. The request, recorder and route
  // state belong to the call and only the router is shared, which lets the profile test call this
  // from two threads at once.
  Answer Do(const std::string& method, const std::string& target, std::string body = "") const {
    Request r;
    r.method = method;
    auto url = murl::ParseRequestURI(target);
    EXPECT_TRUE(url) << target;
    if (url) r.url = *url;
    // The size has to be taken before the next line moves the string away.
    r.content_length = static_cast<int64_t>(body.size());
    r.body = NewStringBody(std::move(body));
    ResponseRecorder rec;
    RouteState st;
    router_.ServeHTTP(rec, r, st);
    return Answer{rec.Code(), rec.SentHeader(), rec.Body()};
  }

 private:
  Router<> router_;
};

TEST_F(PProfTest, CPUProfileOfTheWholeProcessBesideItsWork) {
  {
    // While one profile runs, another is refused.
    auto held = CPUProfile::Start();
    ASSERT_TRUE(held) << held.error().Message();
    Answer second = Do("GET", "/debug/pprof/profile?seconds=1");
    EXPECT_EQ(second.code, 409);
    EXPECT_EQ(second.body, "Could not enable CPU profiling: a CPU profile is already running\n");
  }

  // Set before the thread starts; otherwise the loop could see false and return at once.
  g_spin = true;
  std::thread busy(ProfiledBusyLoop);
  Answer profile;
  std::atomic<bool> profiled{false};
  std::thread profiler([&] {
    profile = Do("GET", "/debug/pprof/profile?seconds=2");
    // Set after the answer is stored. The main thread polls only this flag and reads the answer
    // after the join, so the two never touch it together.
    profiled = true;
  });
  // Other pages answer as ever meanwhile.
  int answered = 0;
  while (!profiled) {
    EXPECT_EQ(Do("GET", "/debug/pprof/cmdline").code, 200);
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joined before the flag is cleared, so the busy loop runs for the whole profile.
  profiler.join();
  g_spin = false;
  busy.join();
  EXPECT_GT(answered, 0);

  ASSERT_EQ(profile.code, 200);
  EXPECT_EQ(profile.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(profile.header.Get("Content-Disposition"), "attachment; filename=\"profile\"");
  const ParsedProfile p = Parse(profile.body);
  EXPECT_EQ(p.header, (std::vector<uintptr_t>{0, 3, 0, 10000, 0}));
  ASSERT_FALSE(p.samples.empty());
  EXPECT_NE(p.maps.find("r-xp"), std::string::npos) << "the memory map follows the samples";

  // The busy loop is where the samples are, as the symbol lookup names
  // the innermost addresses.
  std::string addresses;
  // Builds "0x...+0x...", the form the symbol page splits at "+"; the separator is left out before
  // the first address.
  for (const Sample& s : p.samples) addresses += fmt::format("{}{:#x}", addresses.empty() ? "" : "+", s.pcs[0]);
  Answer names = Do("POST", "/debug/pprof/symbol", addresses);
  ASSERT_EQ(names.code, 200);
  EXPECT_NE(names.body.find("ProfiledBusyLoop()"), std::string::npos) << names.body.substr(0, 2000);

  // Once it ended, the next profile may run.
  Answer again = Do("GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(again.code, 200);
  Parse(again.body);
}

// These requests are refused before a profile starts, so the test does not wait. "1x" fails
// because the number must reach the end of the text, 0 and -5 because it must be positive, and 601
// is one above the limit.
TEST_F(PProfTest, ProfileDurations) {
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"seconds=abc", "invalid value for seconds\n"},
      {"seconds=0", "invalid value for seconds\n"},
      {"seconds=-5", "invalid value for seconds\n"},
      {"seconds=1x", "invalid value for seconds\n"},
      {"seconds=601", "a profile lasts at most 600 seconds\n"},
  };
  for (const auto& c : cases) {
    Answer a = Do("GET", "/debug/pprof/profile?" + c.query);
    EXPECT_EQ(a.code, 400) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
}

TEST_F(PProfTest, SymbolLookupNamesTheExecutablesFunctions) {
  auto table = SymbolTable::ForThisProcess();
  ASSERT_TRUE(table) << table.error().Message();
  Answer count = Do("GET", "/debug/pprof/symbol");
  EXPECT_EQ(count.code, 200);
  EXPECT_EQ(count.body, fmt::format("num_symbols: {}\n", table->size()));
  EXPECT_GT(table->size(), 1000u);

  const auto known = reinterpret_cast<uintptr_t>(&KnownSymbolForLookup);
  const std::string name = "spedra::mhttp::(anonymous namespace)::KnownSymbolForLookup(int)";
  // The start of the function and an address inside it; an address in no
  // function and a word that is none get no line.
  const std::string asked = fmt::format("{:#x}+{:#x}+0x1+zz+", known, known + 1);
  const std::string want = fmt::format("{:#x} {}\n{:#x} {}\n", known, name, known + 1, name);
  Answer post = Do("POST", "/debug/pprof/symbol", asked);
  EXPECT_EQ(post.code, 200);
  EXPECT_EQ(post.body, want);
  // The page splits the raw query without unescaping it, so "+" still separates addresses here.
  Answer get = Do("GET", "/debug/pprof/symbol?" + asked);
  EXPECT_EQ(get.body, want);

  // One byte over kMaxSymbolRequestBytes. The page reads up to one byte more than the limit, which
  // is how it tells a body that is too long from one that just fits.
  Answer large = Do("POST", "/debug/pprof/symbol", std::string((1 << 20) + 1, '1'));
  EXPECT_EQ(large.code, 413);
}

TEST_F(PProfTest, NoExecutionTrace) {
  Answer trace = Do("GET", "/debug/pprof/trace?seconds=1");
  EXPECT_EQ(trace.code, 501);
  EXPECT_EQ(trace.body, "no execution trace here: this agent has no language run time to trace; see profile\n");
}

}  // namespace
}  // namespace spedra::mhttp
