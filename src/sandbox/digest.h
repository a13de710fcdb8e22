// The search's Markdown digest: the hits of one search rendered as a
// prompt-ready page that never exceeds a character budget. Hits are shown in
// order; when the next one does not fit whole, its excerpt is shortened, and
// the hits that are left out are counted in a closing line.
//
// Thread safety: pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorwick::sandbox {

struct DigestHit {
  std::int64_t id = 0;
  std::int64_t rev = 0;
  std::string title;
  std::string lang;
  std::string status;
  std::string trustLevel;
  std::vector<std::string> tags;
  std::string url;
  std::string excerpt;  // Markdown; shown as a block quote
};

// The digest, at most `budget` characters (Unicode code points) long.
std::string renderDigest(std::string_view query, const std::vector<DigestHit>& hits,
                         std::size_t budget);

}  // namespace lorwick::sandbox
