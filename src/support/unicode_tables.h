// Unicode range tables generated from the Unicode database by
// scripts/gen_unicode_tables.py (see src/support/unicode_tables.cpp). Each
// table is sorted by its `lo` field and its ranges never overlap, so a lookup
// is a binary search. Only support/text.cpp should need them.
//
// Thread safety: constant data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lorwick::support::unicode {

struct RuneRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

// Every stride-th code point from lo to hi (inclusive) maps to itself plus
// delta; with a stride of 2 the code points in between map to themselves.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  std::int32_t stride;
  std::int32_t delta;
};

extern const char kUnicodeVersion[];

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
extern const RuneRange kPrintRanges[];
extern const std::size_t kPrintRangesSize;
// The White_Space property.
extern const RuneRange kSpaceRanges[];
extern const std::size_t kSpaceRangesSize;
// The simple lower-case mapping.
extern const CaseRange kLowerRanges[];
extern const std::size_t kLowerRangesSize;

}  // namespace lorwick::support::unicode
