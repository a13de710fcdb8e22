// Checking JSON text and re-indenting it, both through the scanner
// (json_scan.h): no Value is built.
#include <string>

#include "support/json.h"
#include "support/json_scan.h"

namespace lorwick::support::json {

bool valid(std::string_view text) {
  return detail::scan(text, detail::ScanOptions{10000, false}, nullptr, nullptr);
}

std::optional<std::string> indent(std::string_view text) {
  // Check first: indenting grows the text, and a fault near the end (or too
  // deep nesting) should not cost that growth. Indentation grows with the
  // square of the nesting depth, so a few kilobytes of deeply nested input
  // could otherwise ask for gigabytes; such text is left as it is.
  std::size_t size = 0;
  detail::ScanOptions opts{10000, false, &size};
  if (!detail::scan(text, opts, nullptr, nullptr)) return std::nullopt;
  if (size > kMaxIndentedBytes) return std::nullopt;
  opts.indentedBytes = nullptr;
  std::string out;
  if (!detail::scan(text, opts, nullptr, &out)) return std::nullopt;
  return out;
}

}  // namespace lorwick::support::json
