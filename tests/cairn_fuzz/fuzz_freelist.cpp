// Fuzz target: arbitrary bytes as a free-list page. The first 8 bytes give
// the high-water mark, the rest is the page. read must load the list or
// return an error; a loaded list must allocate, write itself back and read
// back to the same ids, for both free-list kinds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cairn/internal/freelist.h"

using namespace spedra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 + cairn::pageHeaderSize) return 0;
  uint64_t high_water;
  memcpy(&high_water, data, 8);
  high_water %= 1u << 20;  // keeps allocations within reason
  std::vector<uint8_t> page(data + 8, data + size);
  for (const char* kind : {"array", "hashmap"}) {
    cairn::Freelist fl(kind);
    if (!fl.read(cairn::PageRef(page.data(), page.size()), high_water)) continue;
    std::vector<cairn::Pgid> ids = fl.getFreePageIDs();
    for (size_t i = 1; i < ids.size(); ++i) {
      if (ids[i - 1] >= ids[i]) abort();  // not ascending after a successful read
    }
    for (cairn::Pgid id : ids) {
      if (id < 2 || id >= high_water) abort();
    }
    // Write the list into a page of its own size and read it back.
    std::vector<uint8_t> out(fl.size() + 64, 0);
    fl.write(out.data());
    cairn::Freelist back(kind);
    if (!back.read(cairn::PageRef(out.data(), out.size()), high_water)) abort();
    if (back.getFreePageIDs() != ids) abort();
    // Allocation takes runs out of the list and never a page twice.
    for (size_t n = 1; n <= 3; ++n) {
      cairn::Pgid got = fl.allocate(10, n);
      if (got == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        if (fl.freed(got + j)) abort();
      }
    }
    fl.reindex();
    (void)fl.copyall();
  }
  return 0;
}
