// Runs the built program as a child process and checks what it prints and how
// it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/process.h"
#include "main/flags.h"
#include "main/version.h"
#include "support/json.h"

namespace lorwick::app {
namespace {

using fakes::ProcessResult;
using fakes::ProcessSpec;
using fakes::runProcess;

// The program with the given words, an environment free of the tester's own
// LORWICK_* settings, and a base URL on the loopback interface in case
// anything ever tried to reach the service.
ProcessSpec program(std::vector<std::string> args, std::string argv0 = "lorwick-mcp") {
  ProcessSpec spec;
  spec.program = fakes::programUnderTest(LORWICK_BINARY);
  spec.argv0 = std::move(argv0);
  spec.args = std::move(args);
  spec.unsetEnv = {"LORWICK_KEY", "LORWICK_TIMEOUT", "LORWICK_DEBUG", "LORWICK_READ_ONLY",
                   "LORWICK_TOOLS"};
  spec.setEnv = {{"LORWICK_BASE", "http://127.0.0.1:9"}};
  return spec;
}

// A log record's time carries the zone's offset as +hh:mm (Z for UTC), and
// is that instant: read back against the zone's offset, it is now. The zones
// are given in the POSIX TZ form, which wine turns into the Windows program's
// system time zone.
TEST(App, LogTimesCarryTheZoneOffset) {
  struct Case {
    std::string tz;
    std::string suffix;
    int offsetMinutes;
  };
  const std::vector<Case> cases = {
      {"<+0530>-5:30", "+05:30", 330},
      {"<-0330>3:30", "-03:30", -210},
      {"UTC0", "Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ProcessSpec spec = program({});
    spec.setEnv.emplace_back("TZ", c.tz);
    spec.setEnv.emplace_back("LORWICK_DEBUG", "1");
    const auto before = std::chrono::system_clock::now();
    auto r = runProcess(spec, "");
    ASSERT_TRUE(r.has_value()) << r.error();
    // time=2026-12-18T05:31:10.773+05:30 level=INFO ...
    const std::string& err = r->err;
    ASSERT_TRUE(err.starts_with("time=")) << err;
    const std::string stamp = err.substr(5, err.find(' ') - 5);
    ASSERT_EQ(stamp.size(), 23 + c.suffix.size()) << stamp;
    EXPECT_EQ(stamp.substr(23), c.suffix);
    std::tm tm{};
    int millis = 0;
    ASSERT_EQ(std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon,
                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis),
              7)
        << stamp;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The local reading taken as UTC, less the offset, is the instant.
    const std::time_t asUtc = timegm(&tm) - c.offsetMinutes * 60;
    const auto logged = std::chrono::system_clock::from_time_t(asUtc);
    EXPECT_GT(logged, before - std::chrono::minutes(2)) << stamp;
    EXPECT_LT(logged, std::chrono::system_clock::now() + std::chrono::minutes(2)) << stamp;
  }
}

struct RunCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(App, CommandLineModes) {
  const std::string version = std::string("lorwick-mcp ") + kBuildVersion + "\n";
  const std::string usage = usageText(fakes::programNameSeen("lorwick-mcp"));
  const std::vector<RunCase> cases = {
      {{"-version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      // The version wins; the self-test would have written to stderr.
      {{"-selftest", "-version"}, 0, version, ""},
      {{"-h"}, 0, "", usage},
      {{"--help=1", "-bogus"}, 0, "", usage},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"-version=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -version: parse error\n" + usage},
      {{"---version"}, 2, "", "bad flag syntax: ---version\n" + usage},
      // These end up serving; stdin is already closed, so the session ends
      // cleanly at once.
      {{}, 0, "", ""},
      {{"-version=false"}, 0, "", ""},
      {{"serve", "-version"}, 0, "", ""},
      {{"--", "-version"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const auto r = runProcess(program(c.args), "");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->timedOut);
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(App, UsageNamesTheProgramAsInvoked) {
  if (fakes::programUnderWine()) GTEST_SKIP() << "wine names the program by its Windows path";
  const std::string argv0 = "/opt/tools/lorwick mcp";
  const auto r = runProcess(program({"-help"}, argv0), "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->err, usageText(argv0));
  EXPECT_EQ(r->err.substr(0, r->err.find('\n')), "Usage of /opt/tools/lorwick mcp:");
}

// Words and environment values that are not ASCII arrive as UTF-8: on
// Windows they are read as UTF-16 from the system, not in the ANSI code page.
TEST(App, NonAsciiWordsAndEnvironmentArriveAsUtf8) {
  const std::string word =
      "-b\xC3\xA4"
      "d-\xE4\xB8\xAD";  // "-bäd-中"
  const auto bad = runProcess(program({word}), "");
  ASSERT_TRUE(bad.has_value()) << bad.error();
  EXPECT_EQ(bad->status, 2);
  EXPECT_EQ(bad->err.substr(0, bad->err.find('\n')), "flag provided but not defined: " + word);

  ProcessSpec spec = program({"-selftest"});
  const std::string base = "http://127.0.0.1:9/kb-\xC3\xA4-\xE4\xB8\xAD";  // ä, 中
  spec.setEnv = {{"LORWICK_BASE", base}, {"LORWICK_TIMEOUT", "5"}};
  const auto selftest = runProcess(spec, "", std::chrono::milliseconds(30'000));
  ASSERT_TRUE(selftest.has_value()) << selftest.error();
  EXPECT_EQ(selftest->status, 1);
  EXPECT_EQ(selftest->err.substr(0, selftest->err.find('\n')), "base URL : " + base);
}

// LORWICK_DEBUG is read raw: exactly "1" or "true" lets info records through.
TEST(App, DebugSettingOpensInfoRecords) {
  struct Case {
    std::string value;
    bool infoShown;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"true", true}, {"True", false}, {"1 ", false}, {"0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.value + "]");
    ProcessSpec spec = program({});
    spec.setEnv.emplace_back("LORWICK_DEBUG", c.value);
    const auto r = runProcess(spec, "");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err.find(" level=INFO msg=\"server run start\"") != std::string::npos, c.infoShown)
        << r->err;
    if (!c.infoShown) {
      EXPECT_EQ(r->err, "");
    }
  }
}

// The tool settings shape the session: a tool that is not offered is missing
// from the list and is an unknown tool to a call, while an offered one runs.
TEST(App, ToolSettingsChooseTheToolsOfTheSession) {
  namespace json = support::json;
  struct Case {
    const char* what;  // what differs
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> listed;
    std::string withheld;  // called, and must be an unknown tool
  };
  const std::vector<Case> cases = {
      {"read-only",
       {{"LORWICK_READ_ONLY", "1"}},
       {"get_note", "get_revisions", "list_my_notes", "list_translation_tasks", "search_notes"},
       "create_draft"},
      {"a list",
       {{"LORWICK_TOOLS", "get_note, update_draft"}},
       {"get_note", "update_draft"},
       "search_notes"},
      {"read-only off and a blank list change nothing",
       {{"LORWICK_READ_ONLY", " false "}, {"LORWICK_TOOLS", "  "}},
       {"append_section", "complete_translation", "create_draft", "get_note", "get_revisions",
        "list_my_notes", "list_translation_tasks", "search_notes", "update_draft"},
       "publish_note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessSpec spec = program({});
    for (const auto& kv : c.env) spec.setEnv.push_back(kv);
    auto child = fakes::ChildProcess::start(spec);
    ASSERT_TRUE(child.has_value()) << child.error();
    const auto ask = [&](const std::string& line) -> std::optional<json::Value> {
      if (!child->write(line + "\n")) return std::nullopt;
      const auto answer = child->readLine();
      if (!answer) return std::nullopt;
      auto v = json::parse(*answer);
      if (!v) return std::nullopt;
      return std::move(*v);
    };
    ASSERT_TRUE(ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                    R"("protocolVersion":"2025-06-18","capabilities":{},)"
                    R"("clientInfo":{"name":"t","version":"1"}}})"));
    const auto list = ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    ASSERT_TRUE(list);
    std::vector<std::string> listed;
    for (const json::Value& t : list->find("result")->find("tools")->asArray()) {
      listed.push_back(t.find("name")->asString());
    }
    EXPECT_EQ(listed, c.listed);

    const auto call = ask(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" +
                          c.withheld + R"(","arguments":{}}})");
    ASSERT_TRUE(call);
    ASSERT_NE(call->find("error"), nullptr) << json::write(*call);
    EXPECT_EQ(json::write(*call->find("error")),
              R"({"code":-32602,"message":"unknown tool \")" + c.withheld + R"(\""})");

    // An offered tool runs: its argument check answers with an error result.
    const auto offered = ask(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":")" +
                             c.listed[0] + R"(","arguments":{"bogus":1}}})");
    ASSERT_TRUE(offered);
    ASSERT_NE(offered->find("result"), nullptr) << json::write(*offered);
    EXPECT_EQ(json::write(*offered->find("result")->find("isError")), "true");

    child->closeStdin();
    const auto end = child->finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, "");
  }
}

// A tool setting that offers something else than the user meant stops the
// program before it serves, as a bad command line does; -version still
// prints its line.
TEST(App, WrongToolSettingsStopTheStart) {
  struct Case {
    const char* what;  // what differs
    std::vector<std::string> args;
    std::pair<std::string, std::string> setting;
    int status;
    std::string out;
    std::string err;
  };
  const std::string names =
      "append_section, complete_translation, create_draft, get_note, get_revisions, "
      "list_my_notes, list_translation_tasks, search_notes, update_draft";
  const std::vector<Case> cases = {
      {"a name that is not a tool",
       {},
       {"LORWICK_TOOLS", "get_note,get_notes"},
       2,
       "",
       "lorwick-mcp: LORWICK_TOOLS: \"get_notes\" is not a tool; the tools are " + names + "\n"},
      {"a read-only value that is no boolean",
       {},
       {"LORWICK_READ_ONLY", "yes"},
       2,
       "",
       "lorwick-mcp: LORWICK_READ_ONLY: invalid boolean value \"yes\"; 1 or true offers only the "
       "tools that read, 0 or false all of them\n"},
      {"the self-test refuses it too",
       {"-selftest"},
       {"LORWICK_TOOLS", ","},
       2,
       "",
       "lorwick-mcp: LORWICK_TOOLS names no tool; the tools are " + names + "\n"},
      {"-version is not held up",
       {"-version"},
       {"LORWICK_TOOLS", "nothing"},
       0,
       std::string("lorwick-mcp ") + kBuildVersion + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessSpec spec = program(c.args);
    spec.setEnv.push_back(c.setting);
    const auto r = runProcess(spec, "");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

// Writing the version line into a pipe that nobody reads fails: that is
// status 1, and not a silent death by SIGPIPE.
TEST(App, VersionIntoAClosedPipeFails) {
  ProcessSpec spec = program({"-version"});
  spec.brokenStdout = true;
  const auto r = runProcess(spec, "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(r->status, 1);
}

}  // namespace
}  // namespace lorwick::app
