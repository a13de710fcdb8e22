// The indenter behind prettyJSON.
//
// Oracles:
//  - the output with the white space between tokens removed equals the input
//    with the same white space removed (tokens are copied unchanged);
//  - it indents exactly the texts the grammar check accepts, and prettyJSON
//    hands back anything else unchanged;
//  - the output starts with a token, and indenting it again changes nothing.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/json.h"
#include "tools/outcome.h"

namespace {

using namespace lorwick;
namespace json = support::json;

// The text without JSON white space outside strings.
std::string squeeze(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  bool escaped = false;
  for (char c : s) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// An upper bound of the indented size: every byte, plus for each place
// where a line may start a line break and two spaces per level of depth.
std::size_t indentedBound(std::string_view s) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t breaks = 1;
  bool inString = false;
  bool escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == '[' || c == '{' || c == ']' || c == '}' || c == ',') breaks += 2;
  }
  return s.size() + breaks * (1 + 2 * deepest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const std::optional<std::string> out = json::indent(input);
  const std::string pretty = tools::prettyJSON(input);
  if (!out) {
    // A well-formed text may only be refused when its indented form could pass
    // the size limit (indentation grows with the square of the depth).
    FUZZ_CHECK(!json::valid(input) || indentedBound(input) > json::kMaxIndentedBytes,
               "a well-formed text was not indented");
    FUZZ_CHECK(pretty == input, "prettyJSON changed a text it could not indent");
    return 0;
  }
  FUZZ_CHECK(json::valid(input), "a text the grammar check refuses was indented");
  FUZZ_CHECK(pretty == *out, "prettyJSON differs from the indenter");
  FUZZ_CHECK(squeeze(*out) == squeeze(input), "the indenter changed a token:\n" + *out);
  FUZZ_CHECK(!out->empty() && out->front() != ' ' && out->front() != '\n' && out->front() != '\t' &&
                 out->front() != '\r',
             "the output starts with white space");
  const std::optional<std::string> again = json::indent(*out);
  FUZZ_CHECK(again && *again == *out, "indenting twice changed the text:\n" + *out);
  return 0;
}
