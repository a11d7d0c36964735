// The item-size table of the load-test put jobs: exactly 10,000 sizes in
// bytes, in shuffled order, built from size rules "x% y-z" (x percent
// of the items between y and z bytes; y and z may carry thousands commas).
// The build is seeded alike every time, so one list of size rules
// always gives the same table.
//
// A built table is read-only and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::loadtest {

inline constexpr size_t kItemSizesLen = 10000;

using ItemSizeTable = std::vector<uint64_t>;

merrors::Result<ItemSizeTable> newItemSizes(const std::vector<std::string>& cfgs);

}  // namespace spedra::loadtest
