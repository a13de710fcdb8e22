// Service errors: what a reply outside 200-299 becomes. parseError reads the
// service's structured error body when there is one and otherwise keeps the
// trimmed (and possibly cut) body text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace lorwick::client {

struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Hint;
  std::string Raw;

  // "lorwick API error (HTTP %d)[ %s code][: %s message][ | hint: %s][: %s raw]"
  std::string text() const;
};

// Never fails: every body (empty, HTML, invalid JSON) yields an APIError.
APIError parseError(int status, std::string_view body);

// The APIError as an error value whose message is its text and whose payload
// is the APIError itself (found with Error::find<APIError>()).
support::Error toError(APIError e);

}  // namespace lorwick::client
