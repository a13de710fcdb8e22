// Tool outcomes and the helpers every tool handler shares: turning a failure
// into an error result (with advice for the service's known error codes and,
// on a revision conflict, the server's current copy), finding a service error
// inside an error chain, resolving the agent's note reference to a note id,
// making a text safe for one Markdown table cell, and indenting JSON for
// display.
//
// Thread safety: every function here is pure (it reads only its arguments and
// constant tables) and may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/api_error.h"
#include "protocol/server.h"
#include "support/error.h"

namespace lorwick::tools {

inline constexpr std::size_t kServerCopyCap = 4000;  // bytes of a conflict's server copy
inline constexpr std::size_t kCellCap = 80;          // bytes of one table cell

// The error result for any failure. For a service error found in the chain
// the text is that error's own text (not the wrappers'), then the advice for
// its code, then for status 409 with a body the indented server copy, cut at
// kServerCopyCap bytes. Any other failure reads exactly as its message.
protocol::ToolResult toolError(const support::Error& err);

// The first service error along the chain, or nullptr. The pointer lives as
// long as `err` (errors share their state, so as long as any copy of it).
const client::APIError* asAPIError(const support::Error& err);

// The advice line(s) appended for a service error code, "" for codes without
// advice. Codes match exactly, letter case included.
std::string_view adviceFor(std::string_view code);

// Resolves a note reference: a number ("42"), an id-slug ("42-title") or a
// note URL holding "/n/<id>" (the "n" in either case). Leading and trailing
// Unicode white space is ignored; the id is the leftmost match of either
// digits at the very start or "/n/" followed by digits, read as a signed
// 64-bit integer. Only ASCII digits count and no sign is accepted. Runs in
// time linear in the length of the reference, whatever it holds.
support::Result<std::int64_t> parseNoteID(std::string_view ref);

// The service path of note `id`, "/api/v1/notes/<id>", with `rest` after it.
std::string notePath(std::int64_t id, std::string_view rest = {});

// One Markdown table cell: "|" becomes "\|", each line feed a space, and the
// result is cut at kCellCap bytes with "…" after the cut.
std::string escCell(std::string_view text);

// The bytes re-indented as JSON with two spaces per level, or unchanged when
// they are not exactly one well-formed JSON value.
std::string prettyJSON(std::string_view bytes);

}  // namespace lorwick::tools
