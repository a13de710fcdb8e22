#include "sandbox/digest.h"

#include <fmt/format.h>

#include "sandbox/markdown.h"
#include "support/text.h"

namespace lorwick::sandbox {

namespace {

// A hit's excerpt never takes more than this, however large the budget.
constexpr std::size_t kExcerptRunes = 600;
// A hit is shown with a shortened excerpt only when this much of it fits.
constexpr std::size_t kMinExcerptRunes = 40;

std::string blockTop(const DigestHit& h) {
  std::string out =
      fmt::format("\n## {}\n- id {} · rev {} · {} · trust: {} · language: {}", h.title, h.id, h.rev,
                  h.status, h.trustLevel, h.lang.empty() ? "-" : h.lang);
  if (!h.tags.empty()) out += fmt::format(" · tags: {}", fmt::join(h.tags, ", "));
  out += "\n";
  if (!h.url.empty()) out += fmt::format("- {}\n", h.url);
  return out;
}

std::string quoted(std::string_view text) {
  if (text.empty()) return {};
  std::string out = "\n";
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line.empty() ? ">" : "> ";
    out += line;
    out += "\n";
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string leftOut(std::size_t count, std::size_t budget) {
  return fmt::format(
      "\n_{} more hit(s) left out to stay within {} characters; raise the budget or narrow the "
      "query._\n",
      count, budget);
}

std::size_t runes(std::string_view s) {
  return support::runeCount(s);
}

}  // namespace

std::string renderDigest(std::string_view query, const std::vector<DigestHit>& hits,
                         std::size_t budget) {
  if (hits.empty()) {
    return cutRunes(fmt::format("No notes match {}.\n", support::quote(query)), budget);
  }
  std::string out = fmt::format("# {} note(s) match {}\n", hits.size(), support::quote(query));
  std::size_t used = runes(out);
  // Room kept for the closing line whenever a later hit might be left out;
  // the count of the largest case bounds every smaller one.
  const std::size_t reserve = runes(leftOut(hits.size(), budget));
  std::size_t shown = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const bool last = i + 1 == hits.size();
    std::string top = blockTop(hits[i]);
    std::string full = cutRunes(hits[i].excerpt, kExcerptRunes);
    std::string body = quoted(full);
    std::size_t need = runes(top) + runes(body);
    std::size_t keep = last ? 0 : reserve;
    if (used + need + keep <= budget) {
      out += top;
      out += body;
      used += need;
      ++shown;
      continue;
    }
    // This hit does not fit whole: show it with a shorter excerpt when enough
    // of it fits, then stop.
    std::size_t keepAfter = last ? 0 : reserve;
    std::size_t topRunes = runes(top);
    if (used + topRunes + keepAfter < budget) {
      std::size_t room = budget - used - topRunes - keepAfter;
      std::size_t take = std::min(room, runes(full));
      std::string shorter;
      while (take >= kMinExcerptRunes) {
        shorter = quoted(cutRunes(full, take));
        std::size_t size = runes(shorter);
        if (size <= room) break;
        take -= std::min(take, size - room);
        shorter.clear();
      }
      if (!shorter.empty()) {
        out += top;
        out += shorter;
        used += topRunes + runes(shorter);
        ++shown;
      }
    }
    break;
  }
  if (shown < hits.size()) out += leftOut(hits.size() - shown, budget);
  // The budget is a promise: a budget too small for even the first line
  // still gets no more than it asked for.
  return cutRunes(out, budget);
}

}  // namespace lorwick::sandbox
