// URLs as they may be shown: in error texts, log records and the self-test
// report.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace lorwick::client {

// The URL with the password of its user information, if any, replaced by
// "***" ("http://user:***@host/x"); everything else is left exactly as given.
// A user name alone is kept: it is not a secret.
std::string redactUrl(std::string_view url);

}  // namespace lorwick::client
