// Which tools a run offers, from the read-only switch and the list of names.
#include "tools/selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lorwick::tools {
namespace {

using Names = std::vector<std::string>;

// The names as the error messages list them: in alphabetical order, unlike the catalogue, which
// starts with search_notes.
const std::string kAllNames =
    "append_section, complete_translation, create_draft, get_note, get_revisions, list_my_notes, "
    "list_translation_tasks, search_notes, update_draft";

// The result is nested: the outer level says whether the settings were accepted, the inner
// optional whether there is a filter.
TEST(ChooseTools, OffersWhatTheSettingsAskFor) {
  struct Case {
    const char* what;  // what differs
    bool readOnly;
    std::optional<std::string> list;
    std::optional<Names> want;  // nullopt: all nine, no filter
  };
  // One row traced: " get_note , ,search_notes,get_note," is split at the commas, the blanks
  // around the names are trimmed, the empty items are dropped and the second get_note adds
  // nothing. What is left comes out in catalogue order, search_notes before get_note. Listing all
  // nine names still gives a filter of nine, not nullopt.
  const std::vector<Case> cases = {
      {"neither setting", false, std::nullopt, std::nullopt},
      {"read-only", true, std::nullopt,
       Names{"search_notes", "get_note", "list_my_notes", "get_revisions",
             "list_translation_tasks"}},
      {"a list, in catalogue order whatever its own", false, "update_draft,get_note",
       Names{"get_note", "update_draft"}},
      {"white space, empty items and repeats", false, " get_note , ,search_notes,get_note,",
       Names{"search_notes", "get_note"}},
      {"read-only leaves the list's writing tools out", true, "get_note,create_draft",
       Names{"get_note"}},
      {"every name listed", false,
       "search_notes,get_note,list_my_notes,get_revisions,create_draft,append_section,"
       "update_draft,list_translation_tasks,complete_translation",
       Names{"search_notes", "get_note", "list_my_notes", "get_revisions", "create_draft",
             "append_section", "update_draft", "list_translation_tasks", "complete_translation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = chooseTools(c.readOnly, c.list);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares optionals, so "no filter" equals only "no filter" and never an empty list.
    EXPECT_EQ(*got, c.want);
  }
}

// A bad list is refused as a whole: "get_note,serch_notes" does not quietly offer get_note alone.
TEST(ChooseTools, RefusesWhatNamesNoTool) {
  struct Case {
    const char* what;  // what differs
    bool readOnly;
    std::string list;
    std::string want;
  };
  // In "get note\t" the tab at the end is trimmed and the inner space kept, so the message quotes
  // "get note". The last row names real tools, but read-only removes both, and that has a message
  // of its own.
  const std::vector<Case> cases = {
      {"a misspelt name", false, "get_note,serch_notes",
       "LORWICK_TOOLS: \"serch_notes\" is not a tool; the tools are " + kAllNames},
      {"a name in another letter case", false, "Get_Note",
       "LORWICK_TOOLS: \"Get_Note\" is not a tool; the tools are " + kAllNames},
      {"a name that needs quoting", false, "get note\t",
       "LORWICK_TOOLS: \"get note\" is not a tool; the tools are " + kAllNames},
      {"only commas", false, " , ,", "LORWICK_TOOLS names no tool; the tools are " + kAllNames},
      {"only writing tools under read-only", true, "create_draft,update_draft",
       "LORWICK_TOOLS names only writing tools, which LORWICK_READ_ONLY leaves out: no tool is "
       "left to offer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = chooseTools(c.readOnly, c.list);
    // Must stop the test on a success, since error() may only be read from a failed result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace lorwick::tools
