#include "tools/selection.h"

#include <algorithm>

#include "support/text.h"

namespace lorwick::tools {

const std::array<ToolName, 9> kToolNames = {{
    {"search_notes", true},
    {"get_note", true},
    {"list_my_notes", true},
    {"get_revisions", true},
    {"create_draft", false},
    {"append_section", false},
    {"update_draft", false},
    {"list_translation_tasks", true},
    {"complete_translation", false},
}};

namespace {

// The tools' names in the order tools/list shows them, for messages.
std::string sortedNames() {
  std::vector<std::string_view> names;
  for (const ToolName& t : kToolNames) names.push_back(t.name);
  std::ranges::sort(names);
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

support::Result<std::optional<std::vector<std::string>>> chooseTools(
    bool readOnly, const std::optional<std::string>& list) {
  if (!readOnly && !list) return std::nullopt;

  const std::vector<std::string> named =
      list ? support::splitList(*list) : std::vector<std::string>();
  for (const std::string& item : named) {
    const bool known =
        std::ranges::any_of(kToolNames, [&item](const ToolName& t) { return t.name == item; });
    if (!known) {
      return support::fail("LORWICK_TOOLS: " + support::quote(item) +
                           " is not a tool; the tools are " + sortedNames());
    }
  }

  std::vector<std::string> offered;
  for (const ToolName& t : kToolNames) {
    if (readOnly && !t.readOnly) continue;
    if (list && std::ranges::find(named, t.name) == named.end()) continue;
    offered.emplace_back(t.name);
  }
  if (offered.empty()) {
    return support::fail(named.empty()
                             ? "LORWICK_TOOLS names no tool; the tools are " + sortedNames()
                             : "LORWICK_TOOLS names only writing tools, which LORWICK_READ_ONLY "
                               "leaves out: no tool is left to offer");
  }
  return offered;
}

}  // namespace lorwick::tools
