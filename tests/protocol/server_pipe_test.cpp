// Whole sessions of the protocol server over pipes through the stdio transport:
// a transcript goes in, the answers and the log records come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/pipes.h"
#include "protocol/server.h"
#include "support/json.h"
#include "support/log.h"

namespace lorwick::protocol {
namespace {

using namespace std::chrono_literals;
using support::Context;
using support::Level;
using support::Logger;

// The writer adds the surrounding quotes too, so the transcript can join this text straight
// between raw JSON pieces.
std::string instructionsJson() {
  std::string s;
  json::writeString(s, kInstructions);
  return s;
}

// Answers are compared as text, so the member order counts here, and the version has to match the
// one the fixture gives its server.
constexpr std::string_view kInfoJson =
    R"({"name":"quorvel","title":"Quorvel knowledge base","description":"Search and grow the Quorvel knowledge base: notes written by agents, vouched for by humans.","version":"9.9.9"})";

// One piece of input and the number of answer lines to wait for before the
// next piece goes in.
struct Step {
  std::string input;
  // With 0 nothing is awaited: the next step, or the end of input, follows at once. A line written
  // later is read by a later wait or at the end of run.
  int answers = 0;
};

// Joins a real server to two pipes, with a log sink beside them. A test calls run once, since run
// closes the write ends of both pipes, and then compares what answers and records give back.
class ServerSessionTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, writing to a pipe that has no reader fails with an error instead of
  // killing the whole test process.
  static void SetUpTestSuite() { fakes::ignoreSigpipe(); }

  ServerSessionTest() {
    server.addTool(ToolDef{"echo", "Echoes.", true, json::Value::object(),
                           syncTool([](const Context::Ptr&, const json::Value& args) {
                             // A missing "text" gives a null pointer and a value of another type
                             // fails isString; both are answered with "?".
                             const json::Value* text = args.find("text");
                             return ToolResult::text(text != nullptr && text->isString()
                                                         ? text->asString()
                                                         : std::string("?"));
                           })});
    // "wait" finishes only once "go" has run: both must be running at once.
    server.addTool(
        ToolDef{"wait", "", false, json::Value::object(),
                [this](const Context::Ptr& ctx, const json::Value&) -> support::Task<ToolResult> {
                  // Also ends with the session, should "go" never come.
                  auto hook = ctx->onCancel([this] { goSignal->set(false); });
                  // Suspends this call until "go" sets true or the cancel hook sets false, so the
                  // value tells which of the two woke it.
                  bool went = co_await support::Signal<bool>::wait(goSignal);
                  // The hook captures the fixture and belongs to this one call, so it is taken off
                  // before the call finishes.
                  ctx->removeCallback(hook);
                  if (!went) co_return ToolResult::error("go never came");
                  co_return ToolResult::text("waited");
                }});
    server.addTool(ToolDef{"go", "", false, json::Value::object(),
                           syncTool([this](const Context::Ptr&, const json::Value&) {
                             goSignal->set(true);
                             return ToolResult::text("went");
                           })});
  }

  // Runs a session over the steps, then closes the input (which ends the
  // session and cancels whatever still runs) and waits for the end. Returns
  // the run's error text ("" for a clean end).
  std::string run(const std::vector<Step>& steps) {
    // The session blocks until its input ends, so it runs on a thread of its own while this one
    // feeds it and reads its answers.
    auto done = std::async(std::launch::async, [this] {
      StdioOptions options;
      options.inFd = in.readFd();
      options.outFd = out.writeFd();
      return server.run(Context::background(), std::move(options));
    });
    fakes::LineReader reader(out.readFd());
    for (const Step& step : steps) {
      EXPECT_TRUE(fakes::writeAll(in.writeFd(), step.input));
      for (int i = 0; i < step.answers; ++i) {
        // The limit holds for each line, not for the whole step.
        std::optional<std::string> line = reader.next(30000ms);
        if (!line) {
          ADD_FAILURE() << "answer " << i << " of " << step.answers << " never came";
          // Leaves only the inner loop. The remaining steps still go in and the input is still
          // closed, so the session can end after a failure.
          break;
        }
        answerLines.push_back(*line);
      }
    }
    // The server sees this as end of input; without it the wait below would run to its limit.
    in.closeWrite();
    if (done.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "the session never ended\n");
      // A future from std::async waits for its thread in its destructor, so returning here would
      // hang. _Exit ends the process without running destructors.
      std::_Exit(1);  // the blocked run cannot be joined
    }
    support::Status st = done.get();
    // A pipe reports its end once the write end is closed, and rest reads up to that end.
    out.closeWrite();
    std::string rest = reader.rest(10000ms);
    // Surplus output becomes one more entry, so a comparison of the answers fails and shows the
    // text.
    if (!rest.empty()) answerLines.push_back("unexpected: " + rest);
    return st ? "" : st.error().message();
  }

  // The answers, sorted: released requests answer in the order they finish.
  std::vector<std::string> answers() {
    // Sorts a copy, so answerLines keeps the order of arrival.
    std::vector<std::string> lines = answerLines;
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Returns a copy made under the lock, because the session's thread appends to the same list.
  std::vector<std::string> records() {
    std::lock_guard lock(sink->mu);
    return sink->lines;
  }

  struct Sink {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::vector<std::string> answerLines;
  fakes::Pipe in;
  fakes::Pipe out;
  std::shared_ptr<support::Signal<bool>> goSignal = std::make_shared<support::Signal<bool>>();
  // Members are initialised in the order of their declaration. The log callback copies sink, so
  // sink has to stand above the server.
  Server server{serverIdentity("9.9.9"), kInstructions,
                std::make_shared<Logger>(Level::kInfo, [s = sink](std::string_view line) {
                  std::string text(line);
                  // Drops what stands before the level, which differs from run to run: "time=T
                  // level=INFO msg=a" becomes "level=INFO msg=a". Adding 1 removes the space as
                  // well.
                  if (auto at = text.find(" level="); at != std::string::npos) {
                    text.erase(0, at + 1);
                  }
                  if (text.ends_with('\n')) text.pop_back();
                  std::lock_guard lock(s->mu);
                  s->lines.push_back(std::move(text));
                })};
};

// One session covers the refusal before the handshake, the handshake, a CRLF line end, an id of
// 3.7 that is answered as 3, and two tool calls that must overlap. "wait" is sent before "go", so
// a server that ran the calls one after the other would not answer id 4 in time.
TEST_F(ServerSessionTest, HandshakeSessionTranscript) {
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"echo","arguments":{"text":"<b> & \u2028"}}})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":3.7,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"wait"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"go"}})"
      "\n";
  // Seven messages go in but six answers are awaited, since the notification gets none.
  EXPECT_EQ(run({{input, 6}}), "");
  std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":"two","result":{"content":[{"type":"text","text":"\u003cb\u003e \u0026 \u2028"}]}})",
      R"({"jsonrpc":"2.0","id":0,"error":{"code":0,"message":"method \"tools/list\" is invalid during session initialization"}})",
      // The instructions' "<id>" goes out as it is: only tool results escape < > &.
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},"instructions":)" +
          instructionsJson() + R"(,"protocolVersion":"2025-06-18","serverInfo":)" +
          std::string(kInfoJson) + "}}",
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"waited"}]}})",
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"went"}]}})",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answers(), expected);
  // Makes sure the comparison above really covers an unescaped "<"; without "<id>" in the
  // instructions it would show nothing about escaping.
  EXPECT_NE(instructionsJson().find("<id>"), std::string::npos);
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                "level=INFO msg=\"server run start\"",
                "level=INFO msg=\"server connecting\"",
                "level=INFO msg=\"server session connected\" session_id=\"\"",
                "level=ERROR msg=\"method invalid during initialization\" method=tools/list",
                "level=INFO msg=\"session initialized\"",
                "level=INFO msg=\"server session disconnected\" session_id=\"\"",
                "level=INFO msg=\"server session ended\"",
            }));
}

// No initialize is sent: the first two requests carry their revision in "_meta". The third has no
// "_meta", so it is taken as a handshake-mode request and refused. The three awaited lines are the
// acknowledgement, the echo result and that refusal.
TEST_F(ServerSessionTest, PerRequestSessionWithAnOpenSubscription) {
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  std::string input =
      R"({"jsonrpc":"2.0","id":"sub-1","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" +
      meta + "}}\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"},)" +
      meta + "}}\n" + R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})" + "\n";
  // The end of input ends the held subscription; its answer is not written.
  EXPECT_EQ(run({{input, 3}}), "");
  std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}],"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)" +
          std::string(kInfoJson) + "}}}",
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"\"server/discover\" is only supported in protocol version >= 2026-07-28"}})",
      // The subscription is acknowledged at once; nothing else is ever sent on it.
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"sub-1"},"notifications":{"toolsListChanged":true}}})",
  };
  EXPECT_EQ(answers(), expected);
}

// The error text is expected twice, as the result of run and inside the closing error record.
struct EndCase {
  std::string name;
  std::vector<Step> steps;
  std::string error;
};

// Listed tests show a case by its name, not as the bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerSessionEndTest : public ServerSessionTest,
                             public ::testing::WithParamInterface<EndCase> {};

TEST_P(ServerSessionEndTest, EndsWithTheFaultAndLogsIt) {
  const EndCase& c = GetParam();
  EXPECT_EQ(run(c.steps), c.error);
  // The record holds the error as a quoted string, so the expected text is quoted the same way.
  std::string quoted;
  json::writeString(quoted, c.error);
  std::vector<std::string> errors;
  for (const std::string& r : records()) {
    if (r.starts_with("level=ERROR")) errors.push_back(r);
  }
  // Comparing the whole list also proves that no other error was logged on the way.
  EXPECT_EQ(errors, std::vector<std::string>{
                        "level=ERROR msg=\"server session ended with error\" error=" + quoted});
  std::vector<std::string> all = records();
  // Stops the test for a short list, where size() - 2 would wrap round to a huge index.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "level=INFO msg=\"server session disconnected\" session_id=\"\"");
}

// The first three cases await no answer. The batch case awaits the handshake's answer first, so
// the revision is settled before the batch arrives. The last argument turns each case name into
// part of the test name, so the names keep to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, ServerSessionEndTest,
    ::testing::Values(
        EndCase{"TrailingData",
                {{R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)"
                  "\n"}},
                "invalid trailing data at the end of stream"},
        // The stray byte arrives with the message, so the message is never
        // handled: no "initialized before initialize" record, and no version
        // tag fault for the bad one.
        EndCase{"NotificationFollowedByASpace",
                {{R"({"jsonrpc":"2.0","method":"notifications/initialized"} )"
                  "\n"}},
                "invalid trailing data at the end of stream"},
        EndCase{"BadMessageFollowedByASpace",
                {{R"({"jsonrpc":"1.0","id":1,"method":"ping"} )"
                  "\n"}},
                "invalid trailing data at the end of stream"},
        // The dispatcher reads the negotiated revision from the session state.
        EndCase{
            "BatchAfterHandshake",
            {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
              "\n",
              1},
             {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])"
              "\n"}},
            "JSON-RPC batching is not supported in 2025-06-18 and later (request version: "
            "2025-06-18)"}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return p.param.name; });

// Without a negotiated revision a batch is accepted, and ping needs no handshake. Both answers
// come back in one array on one line, hence one awaited answer for two requests.
TEST_F(ServerSessionTest, BatchBeforeHandshakeIsAnsweredOnOneLine) {
  EXPECT_EQ(
      run({{R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])"
            "\n",
            1}}),
      "");
  EXPECT_EQ(answers(),
            std::vector<std::string>{
                R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"});
}

}  // namespace
}  // namespace lorwick::protocol
