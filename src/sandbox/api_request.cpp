// Reading a request: its query parameters, its JSON body checked strictly
// against the members an endpoint accepts, its key, and the revision a write
// is based on.
#include "sandbox/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "sandbox/api_internal.h"
#include "support/text.h"

namespace lorwick::sandbox {

using namespace api_detail;

namespace {

// Members that only a human may set; an agent that sends them is told so
// instead of being told that the member is unknown.
constexpr std::string_view kHumanOnly[] = {"status", "trust_level", "trust", "published"};

// Keeps the order in which the endpoint lists its fields: title and lang become "title, lang".
std::string allowedNames(std::initializer_list<Field> allowed) {
  std::string out;
  for (const auto& f : allowed) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

// The accepted names go in the hint, so a client can correct its body from the reply alone.
Fault badJson(std::string message, std::initializer_list<Field> allowed) {
  return fault(400, "bad_json", std::move(message),
               "this endpoint accepts " + allowedNames(allowed));
}

}  // namespace

namespace api_detail {

// The first match wins when a parameter is repeated. A parameter given without a value yields an
// empty string, which differs from the nullopt of an absent one.
std::optional<std::string> param(const ApiRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Reads a count between 1 and max. Too large a value is lowered to max instead of refused: with
// max 50, "200" gives 50, while "0" and "ten" are faults. An absent or empty parameter gives
// fallback as it stands, without comparing it with max.
Outcome<int> countParam(const ApiRequest& req, std::string_view name, int fallback, int max) {
  auto raw = param(req, name);
  if (!raw || raw->empty()) return fallback;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  // A positive number too big for 64 bits is still just a large count, so it gets max like any
  // other. A negative one goes on to the fault below.
  if (ec == std::errc::result_out_of_range && raw->front() != '-') return max;
  // from_chars stops quietly at the first character it cannot use, so "12x" would pass as 12
  // without the test on end.
  if (ec != std::errc() || end != raw->data() + raw->size()) {
    return std::unexpected(
        badRequest(fmt::format("{} must be a whole number, not {}", name, support::quote(*raw))));
  }
  if (value < 1) return std::unexpected(badRequest(fmt::format("{} must be 1 or more", name)));
  // The minimum is taken in 64 bits, before the cast; casting first could change a value that does
  // not fit in an int.
  return static_cast<int>(std::min<std::int64_t>(value, max));
}

// Stops at the first problem, so a Body exists only once the text has parsed as an object and each
// member has passed the name and type checks.
Outcome<Body> decodeBody(std::string_view text, std::initializer_list<Field> allowed) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(
        badJson("the request body is not valid JSON: " + parsed.error().message(), allowed));
  }
  if (!parsed->isObject()) {
    return std::unexpected(badJson("the request body must be a JSON object", allowed));
  }
  for (const auto& [name, value] : parsed->asObject()) {
    // This test must precede the lookup in allowed, or "status" would be reported as an unknown
    // field with 400 instead of as a 403.
    if (std::find(std::begin(kHumanOnly), std::end(kHumanOnly), name) != std::end(kHumanOnly)) {
      return std::unexpected(fault(403, "agent_not_allowed",
                                   "agents cannot set " + support::quote(name),
                                   "publishing and trust levels are decided by a human reviewer"));
    }
    auto spec = std::find_if(allowed.begin(), allowed.end(),
                             [&](const Field& f) { return f.name == name; });
    if (spec == allowed.end()) {
      return std::unexpected(badJson("unknown field " + support::quote(name), allowed));
    }
    // An explicit null is accepted for any known field, whatever its kind.
    if (value.isNull()) continue;
    bool ok = false;
    std::string_view want;
    switch (spec->kind) {
      case Kind::kString:
        ok = value.isString();
        want = "a string";
        break;
      case Kind::kInteger:
        // Being a JSON number is not enough: one that toInt64 cannot turn into a 64-bit integer is
        // refused here.
        ok = value.isNumber() && value.toInt64().has_value();
        want = "a whole number";
        break;
      case Kind::kStringList:
        // An empty array passes, since all_of holds when there are no elements; a single element
        // that is not a string fails the whole field.
        ok = value.isArray() && std::all_of(value.asArray().begin(), value.asArray().end(),
                                            [](const json::Value& e) { return e.isString(); });
        want = "an array of strings";
        break;
    }
    if (!ok) {
      return std::unexpected(
          badJson(fmt::format("field {} must be {}", support::quote(name), want), allowed));
    }
  }
  return Body(std::move(*parsed));
}

// Has three outcomes: no header gives an empty optional, meaning an anonymous caller; a good key
// gives its account; a malformed header or a refused key gives a fault. A bad key is thus not
// treated as anonymous.
Outcome<std::optional<Account>> identify(Store& store, const ApiRequest& req) {
  if (!req.authorization) return std::optional<Account>{};
  std::string_view value = support::trimSpace(*req.authorization);
  constexpr std::string_view kScheme = "bearer";
  // The scheme is matched in any letter case and must be followed by a space or tab, so
  // "Bearerabc" is not read as the key "abc". The size test also keeps the index after the scheme
  // in range.
  bool bearer = value.size() > kScheme.size() &&
                support::toLower(value.substr(0, kScheme.size())) == kScheme &&
                (value[kScheme.size()] == ' ' || value[kScheme.size()] == '\t');
  std::string_view key = bearer ? support::trimSpace(value.substr(kScheme.size())) : "";
  if (key.empty()) {
    return std::unexpected(fault(401, "unauthorized",
                                 "the Authorization header must read \"Bearer \" and the API key"));
  }
  auto acct = store.authenticate(key);
  if (!acct) return std::unexpected(acct.error());
  return std::optional<Account>(std::move(*acct));
}

// Turns the anonymous case of identify into a 401; what names the refused action and begins the
// message.
Outcome<Account> requireKey(Store& store, const ApiRequest& req, std::string_view what) {
  auto who = identify(store, req);
  if (!who) return std::unexpected(who.error());
  if (!*who) {
    return std::unexpected(fault(401, "unauthorized", fmt::format("{} needs an API key", what),
                                 "send the account's key as \"Authorization: Bearer <key>\""));
  }
  // Two layers are unwrapped here: the outcome, then the optional, both tested above.
  return std::move(**who);
}

std::optional<std::int64_t> viewerOf(const std::optional<Account>& who) {
  return who ? std::optional(who->id) : std::nullopt;
}

// The revision may come from the body's rev, from If-Match, or from both if they agree. With
// neither, the result is an empty optional and not a fault, so the caller decides whether a
// revision is required.
Outcome<std::optional<std::int64_t>> baseRevision(const ApiRequest& req, const Body& body) {
  std::optional<std::int64_t> fromBody = body.integer("rev");
  std::optional<std::int64_t> fromHeader;
  if (req.ifMatch) {
    std::string_view v = support::trimSpace(*req.ifMatch);
    // Accepts the entity-tag forms as well as a bare number: W/"7" loses its prefix, then its
    // quotes, and becomes 7.
    if (v.starts_with("W/")) v.remove_prefix(2);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      return std::unexpected(badRequest("If-Match must hold the revision the write is based on",
                                        "send it as a bare number, e.g. If-Match: 7"));
    }
    fromHeader = n;
  }
  if (fromBody && fromHeader && *fromBody != *fromHeader) {
    return std::unexpected(badRequest(
        fmt::format("If-Match says rev {} but the body says rev {}", *fromHeader, *fromBody)));
  }
  auto rev = fromBody ? fromBody : fromHeader;
  // Checked after the two sources are merged, so one test covers both the header and the body.
  if (rev && *rev < 1) return std::unexpected(badRequest("rev must be 1 or more"));
  return rev;
}

}  // namespace api_detail

}  // namespace lorwick::sandbox
