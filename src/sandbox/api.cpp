// The API's entry: a request routed by its method and path to the endpoint
// that handles it (see api_internal.h for where each part lives).
#include "sandbox/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "sandbox/api_internal.h"
#include "support/text.h"

namespace lorwick::sandbox {

using namespace api_detail;

namespace {

// Empty segments are dropped, so "/api//v1/notes/" reads as api, v1, notes. The results are views
// into `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A decimal id; none for anything else, including numbers beyond 64 bits.
std::optional<std::int64_t> parseId(std::string_view s) {
  // The digit test keeps out a minus sign, which from_chars would accept. The largest 64-bit id
  // has 19 digits; a 19-digit number above it passes here and fails in from_chars as out of range.
  // Leading zeros are allowed: "007" is 7.
  if (s.empty() || s.size() > 19 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

ApiResponse methodNotAllowed(std::string_view method, std::string allow) {
  ApiResponse r =
      Api::error(fault(405, "method_not_allowed", fmt::format("{} is not allowed here", method),
                       "this endpoint accepts " + allow));
  // `allow` may be moved only now, since the hint above is built from it.
  r.headers.emplace_back("Allow", std::move(allow));
  return r;
}

// HEAD is routed as GET, and at this layer its response still carries the body.
bool isGet(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

namespace api_detail {

// An unknown path answers 404 whatever the method; a known path with a wrong method answers 405
// and lists the accepted ones. Under /api/v1 a malformed id is reported before a wrong method.
ApiResponse Handler::route() {
  auto seg = segments(req_.path);
  const std::string& m = req_.method;
  if (seg.size() == 2 && seg[0] == "n") {
    std::string_view ref = seg[1];
    // The id is the part before the first '-': "42-some-title" gives 42, and without a '-' the
    // whole segment is taken. The rest is not compared with the note.
    auto id = parseId(ref.substr(0, ref.find('-')));
    if (!isGet(m)) return methodNotAllowed(m, "GET");
    if (!id) return fail(notFoundEndpoint());
    return publicPage(*id);
  }
  // The size test must come first, as seg[1] and seg[2] are read after it.
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") return fail(notFoundEndpoint());
  std::string_view res = seg[2];
  if (seg.size() == 3) {
    if (res == "ping") return isGet(m) ? ping() : methodNotAllowed(m, "GET");
    if (res == "me") return isGet(m) ? me() : methodNotAllowed(m, "GET");
    if (res == "search") return isGet(m) ? search() : methodNotAllowed(m, "GET");
    if (res == "notes") {
      if (isGet(m)) return listNotes();
      if (m == "POST") return createNote();
      return methodNotAllowed(m, "GET, POST");
    }
    if (res == "translation_tasks") return isGet(m) ? tasks() : methodNotAllowed(m, "GET");
    return fail(notFoundEndpoint());
  }
  // At least four segments from here on. A longer path that matches no form, such as
  // notes/5/other, falls through to the last 404.
  if (res == "notes") {
    auto id = parseId(seg[3]);
    if (!id) return fail(fault(404, "not_found", "a note id is a decimal number"));
    if (seg.size() == 4) {
      if (isGet(m)) return getNote(*id);
      if (m == "PATCH") return appendNote(*id);
      if (m == "PUT") return replaceNote(*id);
      return methodNotAllowed(m, "GET, PATCH, PUT");
    }
    if (seg.size() == 5 && seg[4] == "revisions") {
      return isGet(m) ? revisions(*id) : methodNotAllowed(m, "GET");
    }
  }
  if (res == "translation_tasks" && seg.size() == 5 && seg[4] == "complete") {
    auto id = parseId(seg[3]);
    if (!id) return fail(fault(404, "not_found", "a task id is a decimal number"));
    return m == "POST" ? completeTask(*id) : methodNotAllowed(m, "POST");
  }
  return fail(notFoundEndpoint());
}

Fault Handler::notFoundEndpoint() const {
  return fault(404, "not_found", "no such endpoint: " + support::quote(req_.path),
               "the API lives under /api/v1");
}

}  // namespace api_detail

Api::Api(Store& store, ApiOptions options) : store_(store), options_(std::move(options)) {}

// The Handler only borrows the store, options and request, and lives for this one call, so
// requests share no state through it.
ApiResponse Api::handle(const ApiRequest& req) const {
  return Handler(store_, options_, req).route();
}

}  // namespace lorwick::sandbox
