/*
 * Checks how the command line becomes switches, an exit decision and the text for standard error.
 * A table feeds word lists to parseSwitches and compares the outcome, with the error text matched
 * in full, so a changed word, order or line end in a message fails a row. The table keeps the
 * program name fixed; a second test varies it. The expected help text comes from two sides: the
 * table uses a hand-written copy, while the second test calls usageText and checks its first line.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorwick::app {
namespace {

// Compared for equality, so the four spaces and the tab before each description count. The name in
// the first line has to equal the one the table test passes to parseSwitches.
const std::string kUsage =
    "Usage of lorwick-mcp:\n"
    "  -selftest\n"
    "    \tverify the base URL and API key, then exit\n"
    "  -version\n"
    "    \tprint the version and exit\n";

struct FlagCase {
  // The program name is not among the words; parseSwitches takes it separately.
  std::vector<std::string_view> words;
  bool version;
  bool selftest;
  // True for help and for errors alike; the status tells them apart, 0 for help and 2 for an
  // error.
  bool exit;
  int status;
  std::string err;  // the full standard-error text
};

TEST(Flags, Table) {
  const std::vector<FlagCase> cases = {
      {{}, false, false, false, 0, ""},
      {{"-version"}, true, false, false, 0, ""},
      {{"--version"}, true, false, false, 0, ""},
      {{"-selftest"}, false, true, false, 0, ""},
      {{"-version", "-selftest"}, true, true, false, 0, ""},
      {{"-version=false"}, false, false, false, 0, ""},
      {{"-version=T", "--selftest=1"}, true, true, false, 0, ""},
      {{"-version=True", "-version=0"}, false, false, false, 0, ""},  // last one wins
      {{"-version=f", "-version"}, true, false, false, 0, ""},
      // Parsing stops at the first word that is not a switch.
      {{"serve", "-version"}, false, false, false, 0, ""},
      {{"-version", "false"}, true, false, false, 0, ""},
      {{"-", "-version"}, false, false, false, 0, ""},
      {{"", "-version"}, false, false, false, 0, ""},
      {{"--", "-version"}, false, false, false, 0, ""},
      {{"-selftest", "--", "-bogus"}, false, true, false, 0, ""},
      {{"x", "-bogus"}, false, false, false, 0, ""},
      // Help, also with a value, also after another switch.
      {{"-h"}, false, false, true, 0, kUsage},
      {{"--help"}, false, false, true, 0, kUsage},
      {{"-help=nonsense"}, false, false, true, 0, kUsage},
      {{"-version", "-h", "-bogus"}, true, false, true, 0, kUsage},
      // Errors: one line, then the help text, status 2.
      {{"-bogus"}, false, false, true, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"--bogus=1"}, false, false, true, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-Version"}, false, false, true, 2, "flag provided but not defined: -Version\n" + kUsage},
      {{"---x"}, false, false, true, 2, "bad flag syntax: ---x\n" + kUsage},
      {{"-=x"}, false, false, true, 2, "bad flag syntax: -=x\n" + kUsage},
      {{"--=x"}, false, false, true, 2, "bad flag syntax: --=x\n" + kUsage},
      {{"-version=yes"},
       false,
       false,
       true,
       2,
       "invalid boolean value \"yes\" for -version: parse error\n" + kUsage},
      {{"-selftest="},
       false,
       false,
       true,
       2,
       "invalid boolean value \"\" for -selftest: parse error\n" + kUsage},
      {{"-version=a=b"},
       false,
       false,
       true,
       2,
       "invalid boolean value \"a=b\" for -version: parse error\n" + kUsage},
      {{"-version=\"x\"\t\xFF"},
       false,
       false,
       true,
       2,
       "invalid boolean value \"\\\"x\\\"\\t\\xff\" for -version: parse error\n" + kUsage},
      {{"-version=TRUE ", "-version"},
       false,
       false,
       true,
       2,
       "invalid boolean value \"TRUE \" for -version: parse error\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets make empty words visible: {"", "-version"} is traced as "[][-version]", an
    // empty list as nothing.
    for (auto w : c.words) trace += "[" + std::string(w) + "]";
    SCOPED_TRACE(trace);
    const SwitchParse p = parseSwitches("lorwick-mcp", c.words);
    EXPECT_EQ(p.exit, c.exit);
    EXPECT_EQ(p.exitStatus, c.status);
    EXPECT_EQ(p.errText, c.err);
    // After an error the switch values are left open, so the two false entries in the status 2
    // rows are only fillers. After help they do count: {"-version", "-h", "-bogus"} must still
    // report version as set.
    if (!c.exit || c.status == 0) {
      EXPECT_EQ(p.switches.version, c.version);
      EXPECT_EQ(p.switches.selftest, c.selftest);
    }
  }
}

TEST(Flags, UsageNamesTheProgramAsTyped) {
  const std::vector<std::string_view> words = {"-nope"};
  // The name is used as given: the directory stays, a space is not quoted, and an empty name gives
  // "Usage of :".
  for (std::string_view name : {"./build/lorwick-mcp", "/usr/bin/lorwick mcp", ""}) {
    SCOPED_TRACE(std::string(name));
    const std::string usage = usageText(name);
    // Without a line break find returns npos, and npos + 1 wraps to 0: the piece is then empty and
    // the comparison fails instead of throwing.
    EXPECT_EQ(usage.substr(0, usage.find('\n') + 1), "Usage of " + std::string(name) + ":\n");
    EXPECT_EQ(parseSwitches(name, words).errText, "flag provided but not defined: -nope\n" + usage);
  }
}

}  // namespace
}  // namespace lorwick::app
