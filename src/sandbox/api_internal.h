// Private to the API: what the files of the Api share.
//
//   api.cpp            routing a request to its endpoint
//   api_request.cpp    reading a request: query parameters, strictly checked JSON
//                      bodies, the key, and the revision a write is based on
//   api_reply.cpp      the shape of replies: a note as JSON, success bodies, and
//                      faults with their error bodies
//   api_endpoints.cpp  each endpoint: from a routed request to the store and back
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/api.h"
#include "sandbox/store.h"
#include "support/json.h"

namespace lorwick::sandbox::api_detail {

namespace json = support::json;

// --- Faults and replies (api_reply.cpp) ---

Fault fault(int status, std::string code, std::string message, std::string hint = {});
Fault badRequest(std::string message, std::string hint = {});
std::string noteUrl(std::string_view host, std::int64_t id, std::string_view slug);
json::Value strings(const std::vector<std::string>& items);
// A note as the service sends it. Lists leave out the body and the language
// versions; a single note carries everything.
json::Value noteJson(const Note& n, std::string_view host, bool whole);
ApiResponse reply(int status, const json::Value& v);
json::Value okObject();

// --- Reading a request (api_request.cpp) ---

std::optional<std::string> param(const ApiRequest& req, std::string_view name);
// An integer parameter: `fallback` when absent or empty, a fault when it is
// not an integer or below 1, at most `max`.
Outcome<int> countParam(const ApiRequest& req, std::string_view name, int fallback, int max);

enum class Kind { kString, kInteger, kStringList };

struct Field {
  std::string_view name;
  Kind kind;
};

// The members of a checked body; null members count as absent.
class Body {
 public:
  explicit Body(json::Value v) : v_(std::move(v)) {}
  const json::Value* get(std::string_view name) const {
    const json::Value* m = v_.find(name);
    return m == nullptr || m->isNull() ? nullptr : m;
  }
  std::optional<std::string> text(std::string_view name) const {
    const json::Value* m = get(name);
    return m == nullptr ? std::nullopt : std::optional(m->asString());
  }
  std::optional<std::int64_t> integer(std::string_view name) const {
    const json::Value* m = get(name);
    return m == nullptr ? std::nullopt : m->toInt64();
  }
  std::optional<std::vector<std::string>> list(std::string_view name) const {
    const json::Value* m = get(name);
    if (m == nullptr) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : m->asArray()) out.push_back(item.asString());
    return out;
  }

 private:
  json::Value v_;
};

// Decodes a JSON object body and checks every member against `allowed`:
// unknown members and members of the wrong JSON type are refused.
Outcome<Body> decodeBody(std::string_view text, std::initializer_list<Field> allowed);

// The account of the request's key: none without an Authorization header, a
// fault for a malformed, unknown or revoked key.
Outcome<std::optional<Account>> identify(Store& store, const ApiRequest& req);
Outcome<Account> requireKey(Store& store, const ApiRequest& req, std::string_view what);
std::optional<std::int64_t> viewerOf(const std::optional<Account>& who);

// The revision a write is based on, from the body's "rev" and the If-Match
// header (a bare or quoted number); the two must agree when both are given.
Outcome<std::optional<std::int64_t>> baseRevision(const ApiRequest& req, const Body& body);

// --- One request on its way: routed in api.cpp, handled in api_endpoints.cpp ---

class Handler {
 public:
  Handler(Store& store, const ApiOptions& options, const ApiRequest& req)
      : store_(store), options_(options), req_(req) {}

  ApiResponse route();

 private:
  ApiResponse fail(const Fault& f) const { return Api::error(f, req_.host); }
  Fault notFoundEndpoint() const;

  ApiResponse ping() const;
  ApiResponse me() const;
  ApiResponse search() const;
  ApiResponse listNotes() const;
  ApiResponse noteReply(int status, const Note& n) const;
  ApiResponse getNote(std::int64_t id) const;
  ApiResponse revisions(std::int64_t id) const;
  ApiResponse createNote() const;
  ApiResponse appendNote(std::int64_t id) const;
  ApiResponse replaceNote(std::int64_t id) const;
  ApiResponse tasks() const;
  ApiResponse completeTask(std::int64_t id) const;
  // The public page of a published note, as Markdown.
  ApiResponse publicPage(std::int64_t id) const;

  Store& store_;
  const ApiOptions& options_;
  const ApiRequest& req_;
};

}  // namespace lorwick::sandbox::api_detail
