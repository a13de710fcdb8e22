// parseNoteID, against a slow and obvious reading of its rule: trim Unicode
// white space, then take the leftmost match of digits at the very start or of
// "/n/" (either case) followed by digits, the digit run as long as possible.
//
// Oracles:
//  - an accepted reference yields exactly the id the rule gives, never a
//    negative one (0 is a valid id);
//  - a reference without a match fails with the quoted reference and the fixed
//    advice; a digit run past the 64-bit range fails with the digits quoted
//    and "out of range".
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/text.h"
#include "tools/outcome.h"

namespace {

using namespace lorwick;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view referenceDigits(std::string_view s) {
  std::size_t start = std::string_view::npos;
  if (!s.empty() && isDigit(s[0])) {
    start = 0;
  } else {
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
      if (s[i] == '/' && (s[i + 1] == 'n' || s[i + 1] == 'N') && s[i + 2] == '/' &&
          isDigit(s[i + 3])) {
        start = i + 3;
        break;
      }
    }
  }
  if (start == std::string_view::npos) return {};
  std::size_t end = start;
  while (end < s.size() && isDigit(s[end])) ++end;
  return s.substr(start, end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view ref = fuzz::asText(data, size);
  const support::Result<std::int64_t> got = tools::parseNoteID(ref);
  const std::string_view digits = referenceDigits(support::trimSpace(ref));

  if (digits.empty()) {
    FUZZ_CHECK(!got, "accepted without a match: " + support::quote(ref));
    FUZZ_CHECK(
        got.error().message() ==
            support::quote(ref) + " is not a note id; pass the number, an id-slug, or a /n/... URL",
        "wrong refusal text: " + got.error().message());
    return 0;
  }

  // Past the range, by comparing the digits without leading zeros with the
  // largest id; otherwise the value.
  std::string_view significant =
      digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  constexpr std::string_view kLargest = "9223372036854775807";
  const bool tooLarge = significant.size() > kLargest.size() ||
                        (significant.size() == kLargest.size() && significant > kLargest);
  if (tooLarge) {
    FUZZ_CHECK(!got, "accepted an id past the range: " + std::string(digits));
    const std::string& text = got.error().message();
    FUZZ_CHECK(text.find(support::quote(digits)) != std::string::npos &&
                   text.find("out of range") != std::string::npos,
               "wrong out-of-range text: " + text);
    return 0;
  }
  FUZZ_CHECK(got.has_value(), "refused " + support::quote(ref) + ": " + got.error().message());
  FUZZ_CHECK(*got >= 0, "a negative id");
  const std::uint64_t value = significant.empty() ? 0 : std::stoull(std::string(significant));
  FUZZ_CHECK(static_cast<std::uint64_t>(*got) == value,
             "wrong id " + std::to_string(*got) + " for " + support::quote(ref));
  return 0;
}
