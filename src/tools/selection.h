// Which of the nine tools a run offers. Start-up reads two settings: a
// read-only switch that leaves out the four writing tools, and a list of the
// tools to offer. Both are checked against the tools' names and hints here,
// without building the catalogue, so that a wrong name stops the program
// before it serves instead of quietly offering less than was asked for.
//
// Thread safety: pure functions over constant data.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace lorwick::tools {

struct ToolName {
  std::string_view name;
  bool readOnly;
};

// The nine tools' names and read-only hints, in catalogue order.
extern const std::array<ToolName, 9> kToolNames;

// The names of the tools to offer, in catalogue order, or nullopt for all
// nine when neither setting asks for fewer. `list` is the comma-separated
// list (nullopt when unset); white space around each name is dropped, and so
// are empty items. A name that is not a tool, or a choice that leaves no tool
// at all, fails with the text to show the user. Under `readOnly` a writing
// tool named in the list is not offered either.
support::Result<std::optional<std::vector<std::string>>> chooseTools(
    bool readOnly, const std::optional<std::string>& list);

}  // namespace lorwick::tools
