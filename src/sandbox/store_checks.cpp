// The checks on what a write may hold: titles, bodies, language tags, agent
// names, tag and source lists, and trust levels.
#include "sandbox/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "sandbox/markdown.h"
#include "sandbox/store_internal.h"
#include "support/text.h"

namespace lorwick::sandbox {

namespace store_detail {

// These checks look only at their arguments and never touch the database, so callers can run them
// before taking the store's lock. The single-value checks return an empty optional when the value
// passes and a bad_request fault otherwise, while cleanList returns the tidied list itself. Title
// length is counted in characters, the other limits in bytes or entries.
std::optional<Fault> checkTitle(std::string_view title) {
  if (support::isBlank(title)) return badRequest("title must not be blank");
  if (support::runeCount(title) > kMaxTitleRunes) {
    return badRequest(fmt::format("title is longer than {} characters", kMaxTitleRunes));
  }
  return std::nullopt;
}

std::optional<Fault> checkMarkdown(std::string_view markdown, std::string_view field) {
  if (support::isBlank(markdown)) return badRequest(fmt::format("{} must not be blank", field));
  // The limit is 1 << 20 = 1048576 bytes, and a text of exactly that size still passes.
  if (markdown.size() > kMaxMarkdownBytes) {
    return badRequest(fmt::format("{} is longer than {} bytes", field, kMaxMarkdownBytes),
                      "split the material into several notes");
  }
  return std::nullopt;
}

std::optional<Fault> checkLang(std::string_view lang) {
  if (!validLangTag(lang)) {
    return badRequest("lang " + support::quote(lang) + " is not a language tag",
                      "use a BCP-47 tag such as en, zh-Hans or fr");
  }
  return std::nullopt;
}

// An empty name passes, as only the length is limited.
std::optional<Fault> checkAgentName(std::string_view name) {
  if (name.size() > kMaxAgentNameBytes) {
    return badRequest(fmt::format("agent_name is longer than {} bytes", kMaxAgentNameBytes));
  }
  return std::nullopt;
}

Outcome<std::vector<std::string>> cleanList(const std::vector<std::string>& items,
                                            std::string_view field, std::size_t maxItems,
                                            std::size_t maxBytes) {
  std::vector<std::string> out;
  for (const auto& raw : items) {
    std::string_view item = support::trimSpace(raw);
    if (item.empty())
      return std::unexpected(badRequest(fmt::format("{} holds a blank entry", field)));
    if (item.size() > maxBytes) {
      return std::unexpected(
          badRequest(fmt::format("an entry of {} is longer than {} bytes", field, maxBytes)));
    }
    // Compares the trimmed text exactly, so " a" and "a" merge while "A" and "a" both stay. The
    // first occurrence sets the order.
    if (std::find(out.begin(), out.end(), item) == out.end()) out.emplace_back(item);
  }
  // Counted after duplicates are dropped: with a limit of 20, 21 entries that include one repeat
  // are accepted.
  if (out.size() > maxItems) {
    return std::unexpected(
        badRequest(fmt::format("{} holds more than {} entries", field, maxItems)));
  }
  return out;
}

}  // namespace store_detail

// The match is exact, so "Proven" and an empty string are both refused.
bool validTrustLevel(std::string_view level) {
  return std::find(std::begin(kTrustLevels), std::end(kTrustLevels), level) !=
         std::end(kTrustLevels);
}

}  // namespace lorwick::sandbox
