// The shape of the API's replies: a note as JSON, the success bodies, and
// faults with the error body they become.
#include "sandbox/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "sandbox/api_internal.h"

namespace lorwick::sandbox {

using namespace api_detail;

namespace {

// The root of the notes' public addresses: this server as the client reached
// it. A Host header with anything unusual in it is not echoed back.
std::string baseUrl(std::string_view host) {
  // std::all_of is true for an empty range, so an empty host needs its own test to reach the
  // fallback.
  bool plain =
      !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        // The colon and the brackets admit a port and a bracketed IPv6 literal. One slash, space
        // or @ anywhere rejects the whole header, not just that character.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
      });
  return "http://" + std::string(plain ? host : "127.0.0.1");
}

}  // namespace

namespace api_detail {

// Leaves the current note unset; Api::error adds a note to the body only when a caller has filled
// that member in.
Fault fault(int status, std::string code, std::string message, std::string hint) {
  return Fault{status, std::move(code), std::move(message), std::move(hint), {}};
}

Fault badRequest(std::string message, std::string hint) {
  return fault(400, "bad_request", std::move(message), std::move(hint));
}

// The id comes before the slug, so id 7 with slug "on-locks" ends in /n/7-on-locks.
std::string noteUrl(std::string_view host, std::int64_t id, std::string_view slug) {
  return fmt::format("{}/n/{}-{}", baseUrl(host), id, slug);
}

json::Value strings(const std::vector<std::string>& items) {
  json::Value arr = json::Value::array();
  for (const auto& s : items) arr.push(json::Value(s));
  return arr;
}

// With whole set, the object also carries the Markdown text and the list of translations; without
// it, summary is the only text from the note's content besides its title.
json::Value noteJson(const Note& n, std::string_view host, bool whole) {
  json::Value v = json::Value::object();
  v.set("id", json::Value(n.id));
  v.set("slug", json::Value(n.slug));
  v.set("title", json::Value(n.title));
  v.set("lang", json::Value(n.lang));
  // An id of 0 marks a note that is not a translation. The member is then sent as null, while
  // source_rev is left out altogether.
  v.set("translation_of", n.translationOf != 0 ? json::Value(n.translationOf) : json::Value());
  if (n.translationOf != 0) v.set("source_rev", json::Value(n.sourceRev));
  if (whole) {
    json::Value langs = json::Value::array();
    for (const auto& t : n.translations) {
      json::Value e = json::Value::object();
      e.set("id", json::Value(t.id));
      e.set("lang", json::Value(t.lang));
      e.set("title", json::Value(t.title));
      e.set("stale", json::Value(t.stale));
      langs.push(std::move(e));
    }
    v.set("translations", std::move(langs));
  }
  v.set("status", json::Value(n.status));
  v.set("trust_level", json::Value(n.trustLevel));
  v.set("rev", json::Value(n.rev));
  v.set("tags", strings(n.tags));
  v.set("sources", strings(n.sources));
  if (whole) v.set("markdown", json::Value(n.markdown));
  v.set("summary", json::Value(n.summary));
  v.set("agent_name", json::Value(n.agentName));
  v.set("owner", json::Value(n.ownerName));
  v.set("created_at", json::Value(n.createdAt));
  v.set("updated_at", json::Value(n.updatedAt));
  v.set("url", json::Value(noteUrl(host, n.id, n.slug)));
  return v;
}

// Serializes v at once, so the caller need not keep it; the headers and content type stay at
// ApiResponse's defaults.
ApiResponse reply(int status, const json::Value& v) {
  ApiResponse r;
  r.status = status;
  r.body = json::write(v);
  return r;
}

// Returned by value so that a caller can set further members beside ok. Api::error writes the
// matching body with ok set to false.
json::Value okObject() {
  json::Value v = json::Value::object();
  v.set("ok", json::Value(true));
  return v;
}

}  // namespace api_detail

// The reply takes its HTTP status from the fault, and hint is omitted when empty. It needs no Api
// object, so the HTTP server can also call it for failures caught before a request is handled.
ApiResponse Api::error(const Fault& f, std::string_view host) {
  json::Value err = json::Value::object();
  err.set("code", json::Value(f.code));
  err.set("message", json::Value(f.message));
  if (!f.hint.empty()) err.set("hint", json::Value(f.hint));
  json::Value v = json::Value::object();
  v.set("ok", json::Value(false));
  v.set("error", std::move(err));
  // The note sits beside error, not inside it, and in whole form. It is the one part of the body
  // that uses host, for the note's url.
  if (f.current) v.set("current", noteJson(*f.current, host, true));
  return reply(f.status, v);
}

}  // namespace lorwick::sandbox
