// The dispatcher and the protocol service with no streams at all: messages
// handed in one at a time with a session state, answer lines taken back, as
// a transport that carries each request on its own (one POST, one answer)
// drives them. The session state goes from one dispatcher to a fresh one the
// way such a transport carries it between requests.
#include "protocol/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/message_decode.h"
#include "protocol/server.h"
#include "protocol/server_handler.h"
#include "support/event_loop.h"
#include "support/json.h"
#include "support/log.h"

namespace lorwick::protocol {
namespace {

using namespace std::chrono_literals;
using support::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every wait in these tests is bounded by this.
constexpr auto kWait = 10s;

// The lines a dispatcher hands back, in order: "answer <id> <line>" ("batch"
// for a batch's line) and "note <from> <line>"; and how often it said it was
// idle.
class Recorder final : public Dispatcher::Sink {
 public:
  void answer(const Id* id, std::string line) override {
    add("answer " + (id != nullptr ? id->text() : std::string("batch")) + " " + line);
  }
  void notification(const Id* from, std::string line) override {
    add("note " + (from != nullptr ? from->text() : std::string("-")) + " " + line);
  }
  void idle() override {
    std::lock_guard lock(mu_);
    ++idles_;
    cv_.notify_all();
  }
  // The lines since the last take().
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  int idles() {
    std::lock_guard lock(mu_);
    return idles_;
  }
  // Waits until at least `n` idle reports have come.
  bool waitForIdles(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return idles_ >= n; });
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int idles_ = 0;
};

// One message as a transport decodes it from its text.
Incoming one(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto msg = decodeMessage(value ? *value : json::Value());
  EXPECT_TRUE(msg && msg->has_value()) << text;
  Incoming in;
  if (msg && *msg) in.messages.push_back(std::move(**msg));
  return in;
}

Incoming batchOf(std::initializer_list<std::string_view> texts) {
  Incoming in;
  in.isBatch = true;
  for (std::string_view t : texts) in.messages.push_back(std::move(one(t).messages.front()));
  return in;
}

std::shared_ptr<support::Logger> quiet() {
  return std::make_shared<support::Logger>(support::Level::kError, [](std::string_view) {});
}

// The protocol service with two tools, and a loop on a thread of its own that
// every dispatcher lives on.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    handler.addTool(ToolDef{"echo", "Echoes.", true, json::Value::object(),
                            syncTool([](const Context::Ptr&, const json::Value& args) {
                              const json::Value* text = args.find("text");
                              return ToolResult::text(text != nullptr && text->isString()
                                                          ? text->asString()
                                                          : std::string("?"));
                            })});
    // Waits until its call's context ends, and tells the test with what.
    handler.addTool(
        ToolDef{"wait", "", false, json::Value::object(),
                [this](const Context::Ptr& ctx, const json::Value&) -> support::Task<ToolResult> {
                  co_await support::whenDone(ctx);
                  waitCause.set_value(ctx->cause() ? ctx->cause()->message() : "<none>");
                  co_return ToolResult::text("waited");
                }});
    loop.startThread();
  }

  // Runs `fn` on the loop thread and waits for it.
  void onLoop(std::function<void()> fn) {
    std::promise<void> done;
    loop.post([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  }

  ServerHandler handler{serverIdentity("7.7.7"), kInstructions, quiet()};
  std::promise<std::string> waitCause;
  support::EventLoop loop;
};

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";

TEST_F(DispatcherTest, HandshakeStateTravelsFromOneDispatcherToTheNext) {
  // Each step is served by a dispatcher of its own.
  struct Step {
    const char* what;
    bool fresh;  // starts from a fresh session state, not from the one carried
    bool keep;   // the state it leaves is carried on to the next step
    std::string_view input;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"gated before the handshake",
       true,
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"(answer 1 {"jsonrpc":"2.0","id":1,"error":{"code":0,"message":"method \"tools/list\" is invalid during session initialization"}})"}},
      {"the handshake",
       true,
       true,
       kInitialize,
       {R"x(answer 2 {"jsonrpc":"2.0","id":2,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},"instructions":"Quorvel is a knowledge base for AI agents: notes an agent wrote and a human reviewed.\n\nWork this way:\n1. BEFORE answering a question or starting a task, call search_notes with the key terms.\n   Chinese and English both work. Cite what you used as \"Quorvel note <id> (<trust level>)\".\n2. While working, record what you learn: create_draft once per topic, then extend it with\n   append_section as you go (never rewrite a whole note just to add a paragraph).\n3. Trust levels (ai / verified / proven) are how far a HUMAN vouches for a note -- you may\n   not set them, and you may not publish. Notes you create are private drafts until the\n   owner decides otherwise. Do not tell the user a note is public.\n4. On a 409 revision conflict, re-read the note, merge, and retry; never overwrite blindly.","protocolVersion":"2025-06-18","serverInfo":{"name":"quorvel","title":"Quorvel knowledge base","description":"Search and grow the Quorvel knowledge base: notes written by agents, vouched for by humans.","version":"7.7.7"}}})x"}},
      {"its notification",
       false,
       true,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {}},
      {"a tool call after it",
       false,
       true,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x<y"}}})",
       {R"(answer 3 {"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"x\u003cy"}]}})"}},
      {"a second handshake",
       false,
       true,
       kInitialize,
       {R"(answer 2 {"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"duplicate \"initialize\" received"}})"}},
      {"the client's log level",
       false,
       true,
       R"({"jsonrpc":"2.0","id":"lv","method":"logging/setLevel","params":{"level":"debug"}})",
       {R"(answer lv {"jsonrpc":"2.0","id":"lv","result":{}})"}},
      {"the service itself keeps nothing",
       true,
       false,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})",
       {R"(answer 4 {"jsonrpc":"2.0","id":4,"error":{"code":0,"message":"method \"tools/call\" is invalid during session initialization"}})"}},
  };
  SessionState carried;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Recorder rec;
    onLoop([&] {
      Dispatcher d(handler, loop, rec, Context::background(), quiet(),
                   step.fresh ? SessionState{} : carried);
      ASSERT_TRUE(d.submit(one(step.input)));
      // Nothing here waits: the answer is back before submit() returns.
      EXPECT_TRUE(d.idle());
      if (step.keep) carried = d.session();
    });
    EXPECT_EQ(rec.take(), step.lines);
    EXPECT_GE(rec.idles(), 1);
  }
  // What the handshake and the messages after it recorded, read back.
  ASSERT_TRUE(carried.client.has_value());
  EXPECT_EQ(carried.client->revision, "2025-06-18");
  ASSERT_TRUE(carried.client->clientInfo.has_value());
  EXPECT_EQ(json::write(*carried.client->clientInfo), R"({"name":"c","version":"1"})");
  EXPECT_EQ(carried.negotiated, "2025-06-18");
  EXPECT_TRUE(carried.initializedSeen);
  EXPECT_EQ(carried.clientLogLevel, "debug");
}

// A per-request client brings its parameters with every request: a fresh
// state serves it, and the state it leaves names the client.
TEST_F(DispatcherTest, PerRequestClientNeedsNoHandshakeState) {
  Recorder rec;
  SessionState left;
  onLoop([&] {
    Dispatcher d(handler, loop, rec, Context::background(), quiet());
    ASSERT_TRUE(d.submit(one(
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})")));
    left = d.session();
  });
  EXPECT_EQ(
      rec.take(),
      std::vector<std::string>{
          R"(answer 5 {"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"hi"}],"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quorvel","title":"Quorvel knowledge base","description":"Search and grow the Quorvel knowledge base: notes written by agents, vouched for by humans.","version":"7.7.7"}}}})"});
  ASSERT_TRUE(left.client.has_value());
  EXPECT_EQ(left.client->revision, "2026-07-28");
  EXPECT_EQ(left.negotiated, "");
}

TEST_F(DispatcherTest, BatchRuleReadsTheSessionState) {
  struct Case {
    std::string negotiated;
    std::string refusal;  // "" when the batch is admitted
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"2025-03-26", ""},
      {"2025-06-18",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)"},
      {"2025-11-25",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-11-25)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.negotiated);
    Recorder rec;
    std::string refusal;
    onLoop([&] {
      SessionState state;
      state.negotiated = c.negotiated;
      Dispatcher d(handler, loop, rec, Context::background(), quiet(), state);
      auto admitted = d.admitBatch();
      refusal = admitted ? "" : admitted.error().message();
      if (admitted) {
        ASSERT_TRUE(d.submit(batchOf({R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                      R"({"jsonrpc":"2.0","method":"notifications/progress"})",
                                      R"({"jsonrpc":"2.0","id":"b","method":"ping"})"})));
      }
    });
    EXPECT_EQ(refusal, c.refusal);
    std::vector<std::string> lines;
    if (c.refusal.empty()) {
      lines.push_back(
          R"(answer batch [{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":"b","result":{}}])");
    }
    EXPECT_EQ(rec.take(), lines);
  }
}

// The transport's end (the client went away): calls in flight see the cause,
// their answers are dropped, and nothing later is taken in. A notification a
// handler sends reaches the transport first, naming its request.
TEST_F(DispatcherTest, EndCancelsCallsInFlightAndDropsTheirAnswers) {
  SessionState initialized;
  initialized.client = ClientParams{"2025-11-25", json::Value::object(), std::nullopt};
  initialized.negotiated = "2025-11-25";
  Recorder rec;
  std::unique_ptr<Dispatcher> d;
  onLoop([&] {
    d = std::make_unique<Dispatcher>(handler, loop, rec, Context::background(), quiet(),
                                     initialized);
    ASSERT_TRUE(d->submit(
        one(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})")));
    ASSERT_TRUE(d->submit(one(
        R"({"jsonrpc":"2.0","id":"s","method":"subscriptions/listen","params":{"notifications":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})")));
    EXPECT_FALSE(d->idle());
  });
  EXPECT_EQ(
      rec.take(),
      std::vector<std::string>{
          R"(note s {"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s"},"notifications":{}}})"});

  // A subscription is answered once it is cancelled; the tool call runs on.
  // The subscription resumes from work the cancellation posts to the loop,
  // which has run by the time the loop takes the next work after it.
  const int idlesBefore = rec.idles();
  onLoop([&] { d->cancel(Id{std::string("s")}); });
  onLoop([] {});
  EXPECT_EQ(
      rec.take(),
      std::vector<std::string>{
          R"(answer s {"jsonrpc":"2.0","id":"s","result":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s","io.modelcontextprotocol/serverInfo":{"name":"quorvel","title":"Quorvel knowledge base","description":"Search and grow the Quorvel knowledge base: notes written by agents, vouched for by humans.","version":"7.7.7"}},"resultType":"complete"}})"});
  EXPECT_EQ(rec.idles(), idlesBefore);
  std::future<std::string> cause = waitCause.get_future();
  EXPECT_EQ(cause.wait_for(0s), std::future_status::timeout);

  onLoop([&] {
    d->end(Error("client went away"), "client went away");
    // Taken in no more.
    ASSERT_TRUE(d->submit(one(R"({"jsonrpc":"2.0","id":9,"method":"ping"})")));
  });
  ASSERT_EQ(cause.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(cause.get(), "client went away");
  ASSERT_TRUE(rec.waitForIdles(idlesBefore + 1));
  bool idle = false;
  onLoop([&] {
    idle = d->idle();
    d.reset();
  });
  EXPECT_TRUE(idle);
  EXPECT_EQ(rec.take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace lorwick::protocol
