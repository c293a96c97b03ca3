#include "json/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace json {
namespace {

// count code points first, first + stride, ... each fold to itself + delta.
struct FoldRun {
  char32_t first;
  uint16_t count;
  uint8_t stride;
  int32_t delta;
};

constexpr FoldRun kRuns[] = {
#include "json/case_fold_table.inc"
};

static_assert(std::is_sorted(std::begin(kRuns), std::end(kRuns),
                             [](const FoldRun& a, const FoldRun& b) { return a.first < b.first; }));

}  // namespace

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last run that starts at or before c is the only one that can hold it.
  auto it = std::upper_bound(std::begin(kRuns), std::end(kRuns), c,
                             [](char32_t v, const FoldRun& r) { return v < r.first; });
  if (it == std::begin(kRuns)) return c;
  const FoldRun& r = *std::prev(it);
  const char32_t offset = c - r.first;
  if (offset % r.stride != 0 || offset / r.stride >= r.count) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

}  // namespace json
