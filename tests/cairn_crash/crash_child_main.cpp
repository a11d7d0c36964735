// The process that the crash test kills: it opens the database, continues
// the numbered commit stream after the stored counter, and writes each
// number ("n\n") to standard output right after its commit returned.
//
//   cairn_crash_child PATH [MAX_COMMITS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/cairn_crash/workload.h"

using namespace spedra;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: cairn_crash_child PATH [MAX_COMMITS]\n");
    return 2;
  }
  uint64_t max = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : ~0ull;
  cairn::Options opts = cairn::DefaultOptions;
  opts.Timeout = std::chrono::seconds(10);
  auto db = cairn::Open(argv[1], 0664, &opts);
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 3;
  }
  uint64_t n = 0;
  auto st = (*db)->View([&](cairn::Tx& tx) -> merrors::Status {
    n = cairncrash::Counter(tx);
    return {};
  });
  if (!st) {
    fprintf(stderr, "read counter: %s\n", st.error().Message().c_str());
    return 3;
  }
  for (uint64_t done = 0; done < max; ++done) {
    ++n;
    auto ops = cairncrash::CommitOps(n);
    st = (*db)->Update([&](cairn::Tx& tx) { return cairncrash::ApplyToTx(ops, tx); });
    if (!st) {
      fprintf(stderr, "commit %llu: %s\n", static_cast<unsigned long long>(n), st.error().Message().c_str());
      return 4;
    }
    std::string line = std::to_string(n) + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
  }
  st = (*db)->Close();
  return st ? 0 : 6;
}
