/*
 * Turns service errors into tool results and supplies small helpers for note references, request
 * paths and table cells. toolError builds its text in layers: the error's own message, advice
 * chosen by its code, and for a 409 the server's copy of the note, indented and cut to a cap.
 * parseNoteID goes from trimming through the digit search to a checked conversion. Nothing here
 * keeps state between calls.
 */
#include "tools/outcome.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "support/json.h"
#include "support/text.h"

namespace lorwick::tools {

namespace {

struct Advice {
  std::string_view code;
  std::string_view text;
};

// Each text begins with a newline because toolError appends it directly to the error message.
constexpr std::array<Advice, 4> kAdvice{{
    {"rev_conflict",
     "\nSomeone (or an earlier call) wrote in the meantime. Re-read the note with get_note, "
     "merge your change, then retry with the current rev."},
    {"unauthorized", "\nLORWICK_KEY is missing, revoked, or wrong."},
    {"agent_not_allowed",
     "\nThis is by design: an agent may write drafts, but publishing, trust levels, comments "
     "and ratings are human actions."},
    {"bad_json",
     "\nThe server rejects unknown fields, so an extra or misspelled parameter is the usual "
     "cause."},
}};

// Unlike std::isdigit this ignores the locale and is defined for negative char values, which UTF-8
// bytes can have.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the run of ASCII digits starting at `pos`.
std::size_t digitRun(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && isDigit(s[end])) ++end;
  return end - pos;
}

// The digits of the leftmost id in `s`: digits at the very start win, else
// the first "/n/" (either case of "n") that is followed by a digit.
std::string_view findIdDigits(std::string_view s) {
  if (std::size_t n = digitRun(s, 0); n > 0) return s.substr(0, n);
  // A "/n/" without a digit after it does not end the search: in "/n/abc/n/45" the first match
  // yields no digits and the second gives "45". The bound i + 3 keeps the byte after the second
  // slash inside `s`.
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == '/' && (s[i + 1] == 'n' || s[i + 1] == 'N') && s[i + 2] == '/') {
      if (std::size_t n = digitRun(s, i + 3); n > 0) return s.substr(i + 3, n);
    }
  }
  return {};
}

}  // namespace

// An unknown code gives an empty view, so the caller can append the result without a test.
std::string_view adviceFor(std::string_view code) {
  for (const Advice& a : kAdvice) {
    if (a.code == code) return a.text;
  }
  return {};
}

const client::APIError* asAPIError(const support::Error& err) {
  return err.find<client::APIError>();
}

protocol::ToolResult toolError(const support::Error& err) {
  const client::APIError* api = asAPIError(err);
  if (api == nullptr) return protocol::ToolResult::error(err.message());
  std::string text = api->text();
  text += adviceFor(api->Code);
  // This depends on the HTTP status and the advice on the code, so either can appear without the
  // other. Indenting comes before the cut, so the cap limits the text as shown.
  if (api->Status == 409 && !api->Raw.empty()) {
    text += "\n\nCurrent server copy:\n";
    text += support::cutBytes(prettyJSON(api->Raw), kServerCopyCap);
  }
  return protocol::ToolResult::error(std::move(text));
}

support::Result<std::int64_t> parseNoteID(std::string_view ref) {
  std::string_view digits = findIdDigits(support::trimSpace(ref));
  if (digits.empty()) {
    return support::fail(fmt::format(
        "{} is not a note id; pass the number, an id-slug, or a /n/... URL", support::quote(ref)));
  }
  // Accumulate with an overflow check; leading zeros never overflow, so a long
  // run of zeros before a small id still resolves.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t id = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Equivalent to id * 10 + d > kMax without computing the overflowing product. With id
    // 922337203685477580, a next digit of 7 passes and gives exactly kMax, while 8 lowers the
    // bound to 922337203685477579 and is refused.
    if (id > (kMax - d) / 10) {
      return support::fail(fmt::format("note id {} is out of range (the largest note id is {})",
                                       support::quote(digits), kMax));
    }
    id = id * 10 + d;
  }
  return id;
}

std::string notePath(std::int64_t id, std::string_view rest) {
  constexpr std::string_view kPrefix = "/api/v1/notes/";
  std::string path;
  // 20 is the longest decimal form of a 64-bit integer, minus sign included.
  path.reserve(kPrefix.size() + 20 + rest.size());
  path += kPrefix;
  support::appendInt(path, id);
  path += rest;
  return path;
}

// Keeps a value within one Markdown table cell: "a|b" becomes "a\|b" and a newline becomes a
// space. The cap applies after escaping, so added backslashes count towards it.
std::string escCell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return support::cutBytes(out, kCellCap);
}

// Text that cannot be indented comes back unchanged, so a body that is not JSON is still shown.
std::string prettyJSON(std::string_view bytes) {
  if (std::optional<std::string> indented = support::json::indent(bytes)) {
    return std::move(*indented);
  }
  return std::string(bytes);
}

}  // namespace lorwick::tools
