// The program's standard streams, as a client sees them from outside: bytes
// pass unchanged both ways, a closed output ends the session, and the end of
// input ends the process while calls still wait on the service. These run
// against the Linux binary and, through wine, against the Windows exe, whose
// streams start in text mode and whose reader cannot simply be woken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "fakes/process.h"
#include "support/json.h"

namespace lorwick::app {
namespace {

namespace json = support::json;
using fakes::ChildProcess;
using fakes::FakeService;
using fakes::ProcessSpec;
using fakes::Reply;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Generous: wine takes a while to start a process on a busy machine. A
// program that waits for the end of its input instead of ending on its own
// runs into this bound, because these tests keep its input open.
constexpr milliseconds kWait(30'000);

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"streams","version":"1"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

ProcessSpec program(const std::string& base) {
  ProcessSpec spec;
  spec.program = fakes::programUnderTest(LORWICK_BINARY);
  spec.unsetEnv = {"LORWICK_KEY", "LORWICK_DEBUG"};
  spec.setEnv = {{"LORWICK_BASE", base}, {"LORWICK_TIMEOUT", "60"}};
  return spec;
}

// Sends each piece of input in turn and reads its answers (until that many
// lines have come or the output ends) before the next; then closes standard
// input. Reading the answers first matters: the end of input, or a fault in
// the input, abandons requests still running, and their answers with them.
struct Step {
  std::string input;
  std::size_t answers;
};
fakes::ProcessResult converse(const ProcessSpec& spec, const std::vector<Step>& steps) {
  auto child = ChildProcess::start(spec);
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return {};
  std::string out;
  for (const Step& step : steps) {
    // A program that has stopped reading makes the write fail; its result
    // tells why.
    if (!child->write(step.input, kWait)) break;
    for (std::size_t i = 0; i < step.answers; ++i) {
      auto line = child->readLine(kWait);
      if (!line) break;
      out += *line + "\n";
    }
  }
  child->closeStdin();
  fakes::ProcessResult r = child->finish(kWait);
  r.out = out + r.out;
  return r;
}

// The ids of the responses in `out`, one JSON message per line, in ascending
// order (released requests are answered as they finish).
std::vector<long long> answeredIds(const std::string& out) {
  std::vector<long long> ids;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto v = json::parse(out.substr(start, end - start));
    if (v) {
      const json::Value* id = v->find("id");
      if (id != nullptr && id->isNumber() && id->toInt64()) ids.push_back(*id->toInt64());
    }
    start = end + 1;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Line ends are written as "\n" alone, whatever the system; a text-mode
// stdout would turn each into "\r\n".
TEST(Streams, OutputHasNoCarriageReturns) {
  std::string input = std::string(kInitialize) + "\n" + kInitialized + "\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
           "\n";
  input += R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
           "\n";
  const fakes::ProcessResult r = converse(program("http://127.0.0.1:9"), {{input, 3}});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(answeredIds(r.out), (std::vector<long long>{1, 2, 3}));
  // The tool list's descriptions hold line breaks of their own, escaped.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'), 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  EXPECT_EQ(r.err, "");
}

// Input bytes reach the framer unchanged: CRLF line ends frame messages like
// LF does, and a 0x1A byte is an ordinary byte (here an invalid one that ends
// the session with an error), not a silent end of input.
TEST(Streams, InputBytesArriveUnchanged) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int status;
    std::vector<long long> answered;
    std::string errPart;  // "" when standard error stays empty
  };
  const std::string init = kInitialize;
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string ping3 = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const std::string ping3WithByte = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":")"
                                    "\x1a"
                                    R"("}})";
  const std::vector<Case> cases = {
      {"CRLF line ends",
       {{init + "\r\n" + ping2 + "\r\n", 2}, {ping3 + "\r\n", 1}},
       0,
       {1, 2, 3},
       ""},
      {"0x1A between messages",
       {{init + "\n" + ping2 + "\n", 2}, {"\x1a" + ping3 + "\n", 1}},
       1,
       {1, 2},
       "err=\"invalid character '\\\\x1a' looking for beginning of value\""},
      {"0x1A inside a text",
       {{init + "\n" + ping2 + "\n", 2}, {ping3WithByte + "\n", 1}},
       1,
       {1, 2},
       "err=\"invalid character '\\\\x1a' in string literal\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fakes::ProcessResult r = converse(program("http://127.0.0.1:9"), c.steps);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(answeredIds(r.out), c.answered) << r.out;
    if (c.errPart.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.errPart));
    }
  }
}

// A client that closed its end of standard output: the first answer fails
// with the system's reason, and the session ends although standard input
// stays open.
TEST(Streams, ClosedOutputEndsTheSessionAtOnce) {
  ProcessSpec spec = program("http://127.0.0.1:9");
  spec.brokenStdout = true;
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->write(std::string(kInitialize) + "\n", kWait));
  // Standard input is still open: only the failed write can end the run.
  const fakes::ProcessResult r = child->finish(kWait);
  EXPECT_FALSE(r.timedOut) << r.err;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("msg=\"lorwick-mcp stopped\" err=\"write output: broken pipe\""));
}

// The end of input while tool calls wait on a service that never answers:
// the calls are abandoned, nothing more is written, and the process ends.
TEST(Streams, EndOfInputWithCallsInFlightEndsTheProcess) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.on("", "/api/v1/notes/42", Reply::neverAnswer());
  svc.on("", "/api/v1/notes/43", Reply::neverAnswer());

  auto child = ChildProcess::start(program(svc.url()));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->write(std::string(kInitialize) + "\n" + kInitialized + "\n", kWait));
  auto first = child->readLine(kWait);
  ASSERT_TRUE(first.has_value()) << child->stderrSoFar();
  for (int id : {42, 43}) {
    ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                 R"(,"method":"tools/call","params":{"name":"get_note",)"
                                 R"("arguments":{"note":")" +
                                 std::to_string(id) + R"("}}})" + "\n",
                             kWait));
  }
  // Both calls have reached the service and wait there.
  ASSERT_TRUE(svc.waitForRequests(2, kWait)) << child->stderrSoFar();
  child->closeStdin();
  const fakes::ProcessResult r = child->finish(kWait);
  EXPECT_FALSE(r.timedOut) << r.err;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

std::string pings(int first, int last) {
  std::string out;
  for (int id = first; id <= last; ++id) {
    out += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
  }
  return out;
}

std::vector<long long> idRange(long long first, long long last) {
  std::vector<long long> ids;
  for (long long id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Reads answer lines until `count` have come or the output ends.
std::string readLines(ChildProcess& child, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    auto line = child.readLine(kWait);
    if (!line) break;
    out += *line + "\n";
  }
  return out;
}

// A client that writes all its requests before it reads any answer: far more
// answers than the output pipe holds pile up, and the program must go on
// reading meanwhile, or client and program wait on each other for ever. Also
// with an output the host made non-blocking, where a full pipe is no failure.
TEST(Streams, AClientThatReadsLateBlocksNothing) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking output" : "blocking output");
    ProcessSpec spec = program("http://127.0.0.1:9");
    spec.nonBlockingStdout = nonBlocking;
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child.has_value()) << child.error();
    const std::string input =
        std::string(kInitialize) + "\n" + kInitialized + "\n" + pings(2, 5001);
    ASSERT_TRUE(child->writeWithoutReading(input, kWait)) << child->stderrSoFar();
    const std::string out = readLines(*child, 5001);
    child->closeStdin();
    const fakes::ProcessResult r = child->finish(kWait);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(answeredIds(out + r.out), idRange(1, 5001));
    EXPECT_EQ(r.err, "");
  }
}

// A cancellation that arrives while the client is not reading its answers
// still ends the call's exchange with the service at once.
TEST(Streams, ACancellationTakesEffectWhileOutputWaits) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.on("", "/api/v1/notes/42", Reply::neverAnswer());
  auto child = ChildProcess::start(program(svc.url()));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->write(std::string(kInitialize) + "\n" + kInitialized + "\n", kWait));
  ASSERT_TRUE(child->readLine(kWait).has_value()) << child->stderrSoFar();
  ASSERT_TRUE(child->write(R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":)"
                           R"({"name":"get_note","arguments":{"note":"42"}}})"
                           "\n",
                           kWait));
  ASSERT_TRUE(svc.waitForRequests(1, kWait)) << child->stderrSoFar();
  // More answers than the output pipe holds, then the cancellation behind
  // them, all unread.
  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})"
      "\n";
  ASSERT_TRUE(child->writeWithoutReading(pings(100, 3099) + cancel, kWait));
  EXPECT_TRUE(svc.waitForAbandoned(1, kWait)) << "the service still holds the call";
  EXPECT_EQ(child->stdoutSoFar(), "");  // nothing was read meanwhile
  const std::string out = readLines(*child, 3001);
  child->closeStdin();
  const fakes::ProcessResult r = child->finish(kWait);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<long long> want = idRange(100, 3099);
  want.push_back(42);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(answeredIds(out + r.out), want);
}

// Started with a standard descriptor closed: the program's own descriptors
// never take its number. A closed input is an empty one, a closed output a
// failed write, and a closed error stream loses only the log.
TEST(Streams, ClosedStandardDescriptorsAtStart) {
  // wine opens files of its own on the descriptors it is started without, so
  // the Windows program would see handles to those; its absent handles are
  // tested natively instead (absent_handles_test.cpp).
  if (fakes::programUnderWine()) GTEST_SKIP() << "wine reuses closed descriptors";
  struct Case {
    int fd;
    int status;
    std::vector<long long> answered;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {0, 0, {}, ""},
      {1, 1, {}, "msg=\"lorwick-mcp stopped\" err=\"write output: bad file descriptor\""},
      {2, 0, {1, 2}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fd " + std::to_string(c.fd));
    ProcessSpec spec = program("http://127.0.0.1:9");
    spec.closedDescriptors = {c.fd};
    // Records to lose on a closed error stream.
    if (c.fd == 2) spec.setEnv.emplace_back("LORWICK_DEBUG", "1");
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child.has_value()) << child.error();
    // A program that does not read its input makes this write fail or
    // stall; its exit tells the rest.
    (void)child->write(std::string(kInitialize) + "\n" + pings(2, 2), kWait);
    const std::string out = c.fd == 1 ? "" : readLines(*child, c.answered.size());
    child->closeStdin();
    const fakes::ProcessResult r = child->finish(kWait);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(answeredIds(out + r.out), c.answered);
    if (c.errPart.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.errPart));
    }
  }
}

// With the descriptors running out, whatever cannot be opened is named for
// what it is ("too many open files", once), at whatever point the limit is
// met: the session's own loop, a socket for a call, the self-test's client.
// The limit is raised one descriptor at a time until a call reaches the
// service.
TEST(Streams, RunningOutOfDescriptorsIsNamed) {
  if (fakes::programUnderWine()) GTEST_SKIP() << "the descriptor limit is a POSIX one";
#ifdef __SANITIZE_ADDRESS__
  // The program under test is built like this test. UBSan's check of a
  // virtual call opens a pipe for each check it cannot settle otherwise, and
  // reports a false fault when no descriptor is left for it.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.on("GET", "/api/v1/notes/1", Reply::json(200, R"({"note":{"id":1,"title":"T"}})"));
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_note",)"
      R"("arguments":{"note":"1"}}})";
  auto limited = [&](int limit, std::vector<std::string> args) {
    ProcessSpec spec = program(svc.url());
    args.insert(args.begin(),
                {"-c", R"(ulimit -n "$0" && exec "$@")", std::to_string(limit), spec.program});
    spec.program = "/bin/sh";
    spec.args = std::move(args);
    return spec;
  };
  bool socketNamed = false;
  bool reached = false;
  for (int limit = 4; limit <= 48 && !reached; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const fakes::ProcessResult served =
        converse(limited(limit, {}), {{std::string(kInitialize) + "\n" + call + "\n", 2}});
    const auto check = [](const fakes::ProcessResult& r) {
      EXPECT_FALSE(r.timedOut);
      EXPECT_TRUE(r.exited) << r.err;  // never a crash
      EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("Couldn't connect"), std::string::npos) << r.out;
    };
    check(served);
    if (served.status == 127) continue;  // the loader itself ran out
    if (served.out.find("socket: too many open files") != std::string::npos) socketNamed = true;
    if (served.status == 1) {
      EXPECT_THAT(served.err, HasSubstr("too many open files\""));
    } else if (served.out.find(R"("id":2)") != std::string::npos &&
               served.out.find("cannot reach") == std::string::npos) {
      reached = true;
    }
    fakes::ProcessResult selftest = *fakes::runProcess(limited(limit, {"-selftest"}), "", kWait);
    check(selftest);
    if (selftest.err.find("cannot reach") != std::string::npos) {
      EXPECT_THAT(selftest.err, HasSubstr("too many open files"));
    }
  }
  EXPECT_TRUE(reached);
  EXPECT_TRUE(socketNamed);
}

}  // namespace
}  // namespace lorwick::app
