/*
 * Checks JSON parameters against constant tables of keys and types, and converts a name to a list
 * cursor and back. check() admits null or an object and passes the object to checkValue(), which
 * descends through nested shapes and extends a dotted path on the way, so the first fault found
 * names the member it lies in. The cursor pair does not touch the tables; its decoder accepts only
 * the exact form its encoder writes. Nothing here keeps state between calls.
 */
#include "protocol/server_params.h"

#include <array>
#include <cstdint>

#include <fmt/core.h>

namespace lorwick::protocol::params {

namespace {

// JSON has a single object type, so a string map is also reported as "object". kAny leaves the
// switch for the return below it.
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "boolean";
    case Kind::kObject:
    case Kind::kStringMap:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kAny:
      break;
  }
  return "any value";
}

// The top level has an empty path, so its keys get no leading dot: "roots" first, then
// "roots.listChanged".
std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string mismatch(std::string_view path, Kind want, const json::Value& got) {
  return fmt::format("member \"{}\": expected {}, got {}", path, kindName(want),
                     json::typeName(got.type()));
}

// The revision's client capability members whose types are known; anything
// else a client announces is accepted as it is.
constexpr Field kListChanged[] = {{"listChanged", Kind::kBool}};
// Only "roots" is checked one level down: {"roots":{"listChanged":1}} is a fault at
// "roots.listChanged". A Field refers to its members through a span, so a nested table must have
// static storage like kListChanged.
constexpr Field kCapabilityFields[] = {
    {"experimental", Kind::kObject}, {"roots", Kind::kObject, kListChanged},
    {"sampling", Kind::kObject},     {"elicitation", Kind::kObject},
    {"tasks", Kind::kObject},        {"extensions", Kind::kObject},
};

// name and version are what identifies a client; neither is required here, so
// a client that leaves one out is still served.
constexpr Field kImplementationFields[] = {
    {"name", Kind::kString},        {"title", Kind::kString},      {"version", Kind::kString},
    {"description", Kind::kString}, {"websiteUrl", Kind::kString}, {"icons", Kind::kArray},
};

// sextet() is the inverse of this table; the two must agree.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 also covers '=', which is how decodeCursor refuses padding in a wrong place.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> checkValue(const json::Value& v, Kind kind, Shape members,
                                      std::string_view path) {
  // Null leaves a member empty, whatever its type.
  if (v.isNull() || kind == Kind::kAny) return std::nullopt;
  switch (kind) {
    case Kind::kString:
      if (!v.isString()) return mismatch(path, kind, v);
      return std::nullopt;
    case Kind::kNumber:
      if (!v.isNumber()) return mismatch(path, kind, v);
      return std::nullopt;
    case Kind::kBool:
      if (!v.isBool()) return mismatch(path, kind, v);
      return std::nullopt;
    case Kind::kArray:
      if (!v.isArray()) return mismatch(path, kind, v);
      return std::nullopt;
    case Kind::kStringMap:
      if (!v.isObject()) return mismatch(path, kind, v);
      // Members go through the same null rule, so a null value in a string map passes.
      for (const auto& [key, member] : v.asObject()) {
        if (auto fault = checkValue(member, Kind::kString, {}, join(path, key))) return fault;
      }
      return std::nullopt;
    case Kind::kObject:
      if (!v.isObject()) return mismatch(path, kind, v);
      // Walks the known keys, not the object's: an absent key is no fault, an unknown one is never
      // looked at, and faults come in table order.
      for (const Field& f : members) {
        if (const json::Value* member = v.find(f.key)) {
          if (auto fault = checkValue(*member, f.kind, f.members, join(path, f.key))) {
            return fault;
          }
        }
      }
      return std::nullopt;
    case Kind::kAny:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> check(const json::Value& v, Shape shape) {
  if (v.isNull()) return std::nullopt;
  // Tested here because the path is still empty; checkValue would report a member with no name.
  if (!v.isObject()) {
    return fmt::format("expected an object, got {}", json::typeName(v.type()));
  }
  return checkValue(v, Kind::kObject, shape, "");
}

Shape clientCapabilities() {
  return kCapabilityFields;
}
Shape implementation() {
  return kImplementationFields;
}

// Each three bytes become four characters: "add" gives "YWRk". A remainder of two bytes gives
// three characters and one '=' ("ab" is "YWI="), one byte gives two and "==" ("a" is "YQ==").
std::string encodeCursor(std::string_view lastName) {
  std::string out;
  out.reserve((lastName.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= lastName.size(); i += 3) {
    // Without the step through unsigned char, a byte of 0x80 or above could be sign-extended and
    // overwrite the higher bits of n.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(lastName[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(lastName[i + 1])) << 8 |
                      static_cast<unsigned char>(lastName[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = lastName.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(lastName[i])) << 16;
    if (rest == 2)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(lastName[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// An empty cursor decodes to an empty name, matching encodeCursor.
std::optional<std::string> decodeCursor(std::string_view cursor) {
  if (cursor.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(cursor.size() / 4 * 3);
  for (std::size_t i = 0; i < cursor.size(); i += 4) {
    // Padding counts only in the last two places of the last group.
    bool last = i + 4 == cursor.size();
    std::array<int, 4> s{};
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = cursor[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        s[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      s[j] = sextet(c);
      if (s[j] < 0) return std::nullopt;
    }
    // "YWI=" makes n 0x616200 and yields "ab"; "YWJ=" makes 0x616240, whose low byte is not zero,
    // and is refused.
    std::uint32_t n = static_cast<std::uint32_t>(s[0]) << 18 |
                      static_cast<std::uint32_t>(s[1]) << 12 |
                      static_cast<std::uint32_t>(s[2]) << 6 | static_cast<std::uint32_t>(s[3]);
    // Canonical form only: the bits that padding drops must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>(n >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace lorwick::protocol::params
