/*
 * Runs StdioTransport over real file descriptors and checks the exact lines it writes and the
 * status its run returns. In the Session-based tests the transport runs on a thread of its own:
 * text sent into one pipe passes through a test handler, and answers come back on another pipe.
 * FakeHandler looks up a function by method name, while CrowdHandler holds requests until enough
 * have gathered. Order matters, because closing the input cancels calls that still run: a test
 * reads its answers first, then ends the session, then looks for leftover output. Two tests check
 * error objects and ids with no transport at all.
 */
#include "protocol/stdio_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakes/pipes.h"
#include "protocol/framer.h"

namespace lorwick::protocol {
namespace {

using support::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every wait in these tests is bounded by this.
constexpr auto kWait = 10s;

// A one-shot signal that handlers and tests wait on, with a bound.
class Gate {
 public:
  // The flag stays set, so a wait that begins after open returns at once and no signal is lost
  // between the two threads.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the time runs out. The predicate is checked again on each wake-up, so a
  // spurious one does not let the waiter through.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Log records, with a bounded wait for one that contains a text.
class LogCapture {
 public:
  // The sink captures this, so a LogCapture must outlive the sessions that hold its logger; the
  // tests declare it before the Session. Each record is copied out of its view into a string,
  // since the view belongs to the caller.
  LogCapture()
      : logger(
            std::make_shared<support::Logger>(support::Level::kDebug, [this](std::string_view l) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(l);
              cv_.notify_all();
            })) {}
  // Searches the stored records from the first one, so a record logged before this call counts as
  // well. Returns false if none turns up in time.
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Returns a copy made under the lock, so the caller can walk it while a logger may still be
  // appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::shared_ptr<support::Logger> logger;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Answers by method name; unknown methods release at once and answer
// {"method":<name>}.
class FakeHandler : public Handler {
 public:
  using Fn = std::function<std::optional<Result<json::Value>>(Call&)>;

  // Takes no lock, and neither does the lookup in handle, so register functions before the session
  // starts. Registering a method twice keeps the later function.
  void on(const std::string& method, Fn fn) { fns_[method] = std::move(fn); }
  // "method" or "method#id" for every message handled, in order of arrival.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Records the message first, then takes one of two paths: a registered function runs on a
  // detached thread and hands its outcome back through a signal, while an unregistered method is
  // answered right here on the caller's thread.
  support::Task<std::optional<Result<json::Value>>> handle(Call& call) override {
    const Message& m = call.message();
    {
      std::lock_guard lock(mu_);
      // The id's text loses its kind: the number 7 and the string "7" are both recorded as
      // "echo#7".
      seen_.push_back(m.id ? m.method + "#" + m.id->text() : m.method);
    }
    if (auto it = fns_.find(m.method); it != fns_.end()) {
      // The test's handlers block (on gates, on their contexts), and the loop
      // must never wait: each runs on a thread of its own.
      using Outcome = std::pair<std::optional<Result<json::Value>>, std::exception_ptr>;
      auto done = std::make_shared<support::Signal<Outcome>>();
      // The thread has its own copy of the function but only borrows call, which it may use just
      // while handle is suspended below. A registered function must therefore not keep the
      // reference after it returns.
      std::thread([fn = it->second, &call, done] {
        // The exception is handed over only after this thread has let go of
        // it: the last owner frees it, and the sanitizer cannot see the
        // reference count inside the C++ runtime order the two threads.
        Outcome out;
        try {
          out.first = fn(call);
        } catch (...) {
          out.second = std::current_exception();
        }
        done->set(std::move(out));
      }).detach();
      // Suspends this coroutine rather than blocking its thread, so further input can be read
      // while the function sits on a gate.
      Outcome out = co_await support::Signal<Outcome>::wait(done);
      // Rethrowing here makes an exception from the function leave handle itself, which is how the
      // "throws" case reaches the transport.
      if (out.second) std::rethrow_exception(out.second);
      co_return std::move(out.first);
    }
    // Releasing lets the next message start before this one is answered, so answers to
    // neighbouring requests may come in either order.
    call.release();
    if (!m.isRequest()) co_return std::nullopt;
    json::Value v = json::Value::object();
    v.set("method", json::Value(m.method));
    co_return Result<json::Value>(std::move(v));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Fn> fns_;
  std::vector<std::string> seen_;
};

// Releases, waits until the call's context ends, and answers with its cause.
std::optional<Result<json::Value>> waitForCancel(Call& call) {
  // Without the release, the messages behind this call would stay queued for as long as it blocks.
  call.release();
  bool ended = call.context()->waitFor(kWait);
  json::Value v = json::Value::object();
  v.set("ended", json::Value(ended));
  // The cause is read only once the context has ended. On a time-out the answer carries
  // ended=false and an empty cause, so the test fails on a text mismatch instead of hanging.
  v.set("cause", json::Value(ended ? call.context()->cause()->message() : ""));
  return Result<json::Value>(std::move(v));
}

// One session serving over two pipes on a thread of its own.
class Session {
 public:
  // A state passed in sets the negotiated revision up front, so a test can act as if a handshake
  // had taken place. With no logger given, records are discarded.
  explicit Session(Handler& h, std::shared_ptr<support::Logger> logger = nullptr,
                   Context::Ptr ctx = Context::background(), SessionState state = {})
      : lines_(out_.readFd()) {
    StdioOptions o;
    o.inFd = in_.readFd();
    o.outFd = out_.writeFd();
    o.logger =
        logger ? std::move(logger)
               : std::make_shared<support::Logger>(support::Level::kError, [](std::string_view) {});
    o.session = std::move(state);
    transport_ = std::make_unique<StdioTransport>(h, std::move(o));
    // Started last, when the transport is fully built, because the new thread uses it at once
    // through this.
    done_ = std::async(std::launch::async, [this, ctx] { return transport_->run(ctx); });
  }
  // Closing the input makes run return, and the wait keeps the pipes and the transport alive until
  // it has. After result has taken the future's value it is no longer valid, so the wait is
  // skipped.
  ~Session() {
    in_.closeWrite();
    if (done_.valid()) done_.wait();
  }

  // A failed ASSERT leaves only this function, not the test that called it; the test carries on
  // and is marked as failed.
  void send(std::string_view text) { ASSERT_TRUE(fakes::writeAll(in_.writeFd(), text)); }
  // A time-out or an end of output gives "<no line>", which then shows up in the comparison that
  // fails.
  std::string line() { return lines_.next(kWait).value_or("<no line>"); }
  void closeInput() { in_.closeWrite(); }
  void closeOutputReader() { out_.closeRead(); }
  // The run's result after the input is closed ("" when it ended cleanly).
  std::string end() {
    in_.closeWrite();
    return result();
  }
  // Can be used once per session, and end counts as that use: get empties the future. Call it
  // directly, without end, when the session is expected to stop while its input is still open.
  std::string result() {
    if (done_.wait_for(kWait) != std::future_status::ready) return "<run did not return>";
    auto st = done_.get();
    return st ? "" : st.error().message();
  }
  // Output written after the lines already read; call after run returned.
  std::string rest() {
    // With the write end closed, the reader meets the end of the output instead of waiting for
    // more. Doing this while run is active would take the descriptor away from the transport.
    out_.closeWrite();
    return lines_.rest(kWait);
  }
  StdioTransport& transport() { return *transport_; }
  // The transport closes its input after a write failure; the test must not.
  void inputClosedByTransport() { in_.releaseRead(); }
  int inputFd() const { return in_.readFd(); }

 private:
  // The order of these members matters: lines_ is built from out_'s read end, and the transport
  // uses descriptors of both pipes, so the pipes are declared first and destroyed last.
  fakes::Pipe in_;
  fakes::Pipe out_;
  fakes::LineReader lines_;
  std::unique_ptr<StdioTransport> transport_;
  std::future<support::Status> done_;
};

// The id and params are pasted in as raw JSON, so a string id must bring its own quotes: "7" gives
// the number 7 and "\"7\"" gives the string. Empty params leave the member out. No line feed is
// added, so the caller decides how messages are framed.
std::string request(const std::string& id, const std::string& method,
                    const std::string& params = "") {
  std::string s = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
  if (!params.empty()) s += ",\"params\":" + params;
  return s + "}";
}
std::string notification(const std::string& method, const std::string& params = "") {
  std::string s = R"({"jsonrpc":"2.0","method":")" + method + "\"";
  if (!params.empty()) s += ",\"params\":" + params;
  return s + "}";
}
// A JSON array of the given texts.
std::string batchOf(std::initializer_list<std::string> items) {
  std::string s = "[";
  for (const auto& item : items) {
    // A size above 1 means an item already follows the opening bracket, so commas go only between
    // items and an empty list gives "[]".
    if (s.size() > 1) s += ',';
    s += item;
  }
  s += ']';
  return s;
}
// The id is raw JSON here too, and its kind must match the request's: a call with the string id
// "a" is cancelled by cancelOf("\"a\"").
std::string cancelOf(const std::string& id) {
  return notification("notifications/cancelled", R"({"requestId":)" + id + R"(,"reason":"x"})");
}
// Spells out what FakeHandler answers for a method with no registered function, member order
// included, because the tests compare whole lines as text.
std::string echoAnswer(const std::string& id, const std::string& method = "echo") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"method":")" + method + "\"}}";
}

class ChannelTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader is gone would otherwise kill the whole test process with
  // SIGPIPE; ignored, the write fails with an error that the transport can report.
  static void SetUpTestSuite() { fakes::ignoreSigpipe(); }
  FakeHandler handler;
};

// A message exactly `size` bytes long whose params pad it out.
std::string requestOfSize(std::size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"p":")";
  std::string s = head;
  // The 3 stands for the closing quote and two braces added below. The head is 55 bytes, so a size
  // of 100 gets 42 letters: 55 + 42 + 3 = 100. A size below 58 would wrap the unsigned
  // subtraction.
  s.append(size - head.size() - 3, 'x');
  return s + "\"}}";
}

TEST_F(ChannelTest, FramesTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> answers;  // read before the input is closed
    std::string error;                 // what run returns
  };
  // 16777216 bytes, the largest message accepted. The line feed is not counted: a message of
  // exactly this size is answered although a line feed follows it.
  const std::size_t cap = 16 * 1024 * 1024;
  // As params, these 999 arrays sit inside the message object, which makes 1000 levels. The next
  // case wraps them in one more array and reaches 1001.
  const std::string deep1000 = std::string(999, '[') + std::string(999, ']');
  const std::vector<Case> cases = {
      {"multi-line message",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"method\": \"echo\"\n}\n",
       {echoAnswer("1")},
       ""},
      {"two messages one after the other",
       request("1", "echo") + "\r\n" + request("2", "echo") + "\n",
       {echoAnswer("1"), echoAnswer("2")},
       ""},
      {"two messages on one line",
       request("1", "echo") + request("2", "echo") + "\n",
       {},
       kTrailingData},
      {"message, space, line feed", request("1", "echo") + " \n", {}, kTrailingData},
      {"end of input without line feed", request("1", "echo"), {}, ""},
      {"end of input inside a message", R"({"jsonrpc":"2.0","id":1,"meth)", {}, kUnexpectedEof},
      {"garbage", "garbage\n", {}, "invalid character 'g' looking for beginning of value"},
      {"depth 1000", request("1", "echo", deep1000) + "\n", {echoAnswer("1")}, ""},
      {"depth 1001",
       request("1", "echo", batchOf({deep1000})) + "\n",
       {},
       "unmarshaling jsonrpc message: json: exceeded maximum nesting depth of 1000"},
      {"exactly 16 MiB", requestOfSize(cap) + "\n", {echoAnswer("1")}, ""},
      {"one byte over 16 MiB", requestOfSize(cap + 1) + "\n", {}, kFrameTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(handler);
    // Big inputs do not fit the pipe: write them from a thread of their own.
    auto writer = std::async(std::launch::async, [&] { s.send(c.input); });
    // Released requests answer as they finish, in either order.
    std::vector<std::string> got;
    // Only the answers listed are read, and they are read before the input closes, because closing
    // it could cancel a call before its answer is written. The case that ends without a line feed
    // lists none, so its answer goes unchecked.
    for (std::size_t i = 0; i < c.answers.size(); ++i) got.push_back(s.line());
    std::vector<std::string> want = c.answers;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The writer must be finished before end closes the descriptor it writes to.
    ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(s.end(), c.error);
  }
}

TEST_F(ChannelTest, DecodesMessages) {
  struct Case {
    std::string input;
    std::string answer;  // empty when the session ends with `error`
    std::string error;
  };
  // The fraction of a numeric id is cut off, so 7.9 is answered as 7, while a quoted "7" stays a
  // string. An id below the 64-bit minimum ends the session rather than being clamped.
  const std::vector<Case> cases = {
      {request("7.9", "echo"), echoAnswer("7"), ""},
      {request("-2", "echo"), echoAnswer("-2"), ""},
      {request(R"("abc")", "echo"), echoAnswer(R"("abc")"), ""},
      {request(R"("7")", "echo"), echoAnswer(R"("7")"), ""},
      {request("true", "echo"), "", "parse error: invalid ID type boolean"},
      {request("{}", "echo"), "", "parse error: invalid ID type object"},
      {R"({"jsonrpc":"1.0","id":1,"method":"echo"})", "",
       R"(invalid message version tag "1.0"; expected "2.0")"},
      {R"({"jsonrpc":"2.0"})", "", "invalid request"},
      {"[1]", "",
       "unmarshaling jsonrpc message: json: cannot unmarshal number into a JSON-RPC message "
       "object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","error":5})", "",
       R"(unmarshaling jsonrpc message: json: cannot unmarshal number into "error" of type object)"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", "",
       R"(unmarshaling jsonrpc message: json: cannot unmarshal string into "error.code" of type int64)"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5}})", "",
       R"(unmarshaling jsonrpc message: json: cannot unmarshal number 1.5 into "error.code" of type int64)"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":[]}})", "",
       R"(unmarshaling jsonrpc message: json: cannot unmarshal array into "error.message" of type string)"},
      {request("-9223372036854775809", "echo"), "",
       "parse error: invalid ID -9223372036854775809: out of the 64-bit integer range"},
      // A well-formed error member is a response's business: dropped.
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"m","data":[1]}})"
       "\n" +
           request("6", "echo", R"({"error":"not a member of the message"})"),
       echoAnswer("6"), ""},
      {R"({"jsonrpc":"2.0","id":8,"method":"echo","error":null})", echoAnswer("8"), ""},
      // A response matches nothing and is dropped; the next message is served.
      {R"({"jsonrpc":"2.0","id":5,"result":{}})"
       "\n" +
           request("6", "echo"),
       echoAnswer("6"), ""},
  };
  // Each case gets a new session but shares the fixture's handler, so the list of messages seen
  // grows over the whole table and is checked once at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Session s(handler);
    s.send(c.input + "\n");
    if (!c.answer.empty()) {
      EXPECT_EQ(s.line(), c.answer);
    }
    EXPECT_EQ(s.end(), c.error);
    // Nothing may follow the expected answer. For the two-message inputs this also shows that the
    // dropped response caused no output.
    if (c.error.empty()) {
      EXPECT_EQ(s.rest(), "");
    }
  }
  // Only well-formed requests reached the handler.
  EXPECT_THAT(handler.seen(),
              ElementsAre("echo#7", "echo#-2", "echo#abc", "echo#7", "echo#6", "echo#8", "echo#6"));
}

TEST_F(ChannelTest, WritesResultsAndErrors) {
  // The error sent combines two levels of the chain: the message comes from the outer error, the
  // code -32602 and the data from the inner one.
  handler.on("fail", [](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    json::Value data = json::Value::object();
    data.set("uri", json::Value("a<b"));
    Error inner = rpcError(kInvalidParams, "invalid params: bad", data);
    return Result<json::Value>(
        std::unexpected(Error("handling 'fail': invalid params: bad", inner)));
  });
  // An error with no code anywhere in its chain is sent with code 0 and is not counted as an
  // internal fault below.
  handler.on("plain", [](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    return Result<json::Value>(std::unexpected(Error("something broke")));
  });
  handler.on("nothing", [](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    return std::nullopt;
  });
  // Throws without having released the call; the request must still be answered and the session
  // must still end normally.
  handler.on("throws",
             [](Call&) -> std::optional<Result<json::Value>> { throw std::runtime_error("boom"); });
  handler.on("text", [](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    json::Value v = json::Value::object();
    v.set("t", json::Value("<a>&\xE2\x80\xA8\xFF"));
    v.set("raw", json::Value(json::RawJson{R"({"x":"\u003c"})"}));
    return Result<json::Value>(std::move(v));
  });

  struct Case {
    std::string input;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {request("1", "fail"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"handling 'fail': invalid params: bad","data":{"uri":"a<b"}}})"},
      {request(R"("p")", "plain"),
       R"({"jsonrpc":"2.0","id":"p","error":{"code":0,"message":"something broke"}})"},
      {request("3", "nothing"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"internal error: handling \"nothing\": no result and no error"}})"},
      {request("4", "throws"),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"internal error: handling \"throws\": boom"}})"},
      {request("5", "text"),
       R"({"jsonrpc":"2.0","id":5,"result":{"t":"<a>&\u2028\ufffd","raw":{"x":"\u003c"}}})"},
      // Notifications are never answered, whatever the handler returns: the
      // next line is the request's answer.
      {notification("text") + "\n" + notification("fail") + "\n" + request("6", "echo"),
       echoAnswer("6")},
  };
  // One capture serves all the sessions. It can be read after the loop without a wait, because
  // each session's run has returned by then.
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Session s(handler, log.logger);
    s.send(c.input + "\n");
    EXPECT_EQ(s.line(), c.answer);
    EXPECT_EQ(s.end(), "");
    EXPECT_EQ(s.rest(), "");
  }
  // Internal faults are logged at error level with the fault's text.
  auto lines = log.lines();
  int faults = 0;
  for (const auto& l : lines) {
    if (l.find("level=ERROR") != std::string::npos) {
      ++faults;
      EXPECT_THAT(l, HasSubstr("error=\"internal error: handling"));
    }
  }
  // The two are "nothing" and "throws". The errors that "fail" and "plain" return are ordinary
  // answers and must not be logged at this level.
  EXPECT_EQ(faults, 2);
}

TEST_F(ChannelTest, NotificationsFromAHandlerPrecedeItsAnswer) {
  // Sends a notification and then stays in flight, so the test can read that notification well
  // before the answer exists.
  handler.on("listen", [](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    json::Value params = json::Value::object();
    params.set("id", c.message().id->toJson());
    params.set("t", json::Value("<\xE2\x80\xA8"));
    c.notify("notifications/hello", std::move(params));
    return waitForCancel(c);
  });
  Session s(handler);
  s.send(request(R"("a")", "listen") + "\n");
  EXPECT_EQ(
      s.line(),
      R"({"jsonrpc":"2.0","method":"notifications/hello","params":{"id":"a","t":"<\u2028"}})");
  // The held request does not stop others.
  s.send(request("2", "echo") + "\n");
  EXPECT_EQ(s.line(), echoAnswer("2"));
  // The cancellation makes the handler return, and its result is sent as a normal answer with the
  // cause inside, not as an error.
  s.send(cancelOf(R"("a")") + "\n");
  EXPECT_EQ(s.line(),
            R"({"jsonrpc":"2.0","id":"a","result":{"ended":true,"cause":"context canceled"}})");
  EXPECT_EQ(s.end(), "");
}

TEST_F(ChannelTest, AnswersBatchesOnOneLine) {
  struct Case {
    const char* name;
    std::string revision;
    std::string input;
    std::string answer;  // empty when the session ends with `error`
    std::string error;
  };
  // Each answer is expected as one array in request order, although the two echo calls are
  // released and may finish in either order.
  const std::string two = batchOf({request("1", "echo"), request("2", "echo")});
  const std::string answerTwo = batchOf({echoAnswer("1"), echoAnswer("2")});
  const std::vector<Case> cases = {
      {"before the handshake", "", two, answerTwo, ""},
      {"older revision", "2025-03-26", two, answerTwo, ""},
      {"revision 2025-06-18", "2025-06-18", two, "",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)"},
      {"later revision", "2025-11-25", two, "",
       "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-11-25)"},
      {"empty", "", "[]", "", "empty batch"},
      {"repeated id", "", batchOf({request("1", "echo"), request("1", "echo")}), "",
       R"(duplicate message ID "1")"},
      {"notifications get no place", "",
       batchOf({request("1", "echo"), notification("note"), request(R"("b")", "echo")}),
       batchOf({echoAnswer("1"), echoAnswer(R"("b")")}), ""},
      {"only notifications: nothing written", "",
       batchOf({notification("note")}) + "\n" + request("3", "echo"), echoAnswer("3"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The revision is set directly, so no handshake is needed. An empty one means that nothing has
    // been negotiated yet, and batches are then accepted.
    SessionState state;
    state.negotiated = c.revision;
    Session s(handler, nullptr, Context::background(), state);
    s.send(c.input + "\n");
    if (!c.answer.empty()) {
      EXPECT_EQ(s.line(), c.answer);
    }
    EXPECT_EQ(s.end(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(s.rest(), "");
    }
  }
}

TEST_F(ChannelTest, BatchAnswersKeepRequestOrderWhenFinishingOutOfOrder) {
  // Makes the second request finish first for certain: "slow" waits for a gate that only "fast"
  // opens. Both release their calls, since otherwise "fast" would not start while "slow" blocks.
  Gate gate;
  handler.on("slow", [&](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    gate.wait();
    return Result<json::Value>(json::Value("slow"));
  });
  handler.on("fast", [&](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    gate.open();  // the slow one finishes only after this one
    return Result<json::Value>(json::Value("fast"));
  });
  Session s(handler);
  s.send(batchOf({request("1", "slow"), request("2", "fast")}) + "\n");
  EXPECT_EQ(
      s.line(),
      R"([{"jsonrpc":"2.0","id":1,"result":"slow"},{"jsonrpc":"2.0","id":2,"result":"fast"}])");
  EXPECT_EQ(s.end(), "");
}

TEST_F(ChannelTest, BatchMayNotRepeatAnUnansweredBatchRequest) {
  handler.on("wait", waitForCancel);
  Session s(handler);
  // A single request in flight does not count: the batch's copy is dropped.
  s.send(request("1", "wait") + "\n");
  s.send(batchOf({request("1", "echo"), request("2", "echo")}) + "\n");
  // The copy of request 1 gets no place in the answer, which remains an array even with a single
  // item.
  EXPECT_EQ(s.line(), batchOf({echoAnswer("2")}));
  s.send(batchOf({request("3", "wait")}) + "\n");
  s.send(batchOf({request("3", "echo")}) + "\n");
  // The session ends by itself here with the input still open, so result is used and not end.
  // Requests 1 and 3 are still waiting at that moment and have to be cancelled for run to return.
  EXPECT_EQ(s.result(), "invalid request: batch contains previously seen request 3");
}

TEST_F(ChannelTest, CancelsQueuedRequestWithoutHandlingIt) {
  Gate gate;
  handler.on("hold", [&](Call&) -> std::optional<Result<json::Value>> {
    gate.wait();  // not released: the next message waits in the queue
    return Result<json::Value>(json::Value("held"));
  });
  LogCapture log;
  Session s(handler, log.logger);
  s.send(request("1", "hold") + "\n" + request("2", "echo") + "\n" + cancelOf("2") + "\n");
  // Waiting for this record proves that the cancellation took effect while request 2 was still
  // queued. If the gate opened earlier, request 2 could start first and the test would depend on
  // timing.
  ASSERT_TRUE(log.waitFor("msg=\"request cancelled\" id=2"));
  gate.open();
  EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":1,"result":"held"})");
  EXPECT_EQ(s.line(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":0,"message":"context canceled"}})");
  // The cancellation itself still reaches the handler; the cancelled request
  // never does.
  s.send(request("3", "echo") + "\n");
  EXPECT_EQ(s.line(), echoAnswer("3"));
  EXPECT_EQ(s.end(), "");
  EXPECT_THAT(handler.seen(), ElementsAre("hold#1", "notifications/cancelled", "echo#3"));
}

TEST_F(ChannelTest, CancelEndsRunningHandlerAndItsResultIsSent) {
  // A promise can be set only once, so this handler suits a test that sends "wait" a single time;
  // a second call would throw.
  std::promise<void> started;
  handler.on("wait", [&](Call& c) {
    started.set_value();
    return waitForCancel(c);
  });
  Session s(handler);
  s.send(request(R"("w")", "wait") + "\n");
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  // Ids not in flight, and malformed cancellations, change nothing.
  s.send(cancelOf("99") + "\n" + cancelOf(R"("x")") + "\n" +
         notification("notifications/cancelled", R"("oops")") + "\n" +
         notification("notifications/cancelled", R"({"requestId":true})") + "\n" +
         request("2", "echo") + "\n");
  // This answer shows that the session survived the four useless cancellations. Request "w" is
  // still held, as its answer arrives only after the matching cancellation below.
  EXPECT_EQ(s.line(), echoAnswer("2"));
  s.send(cancelOf(R"("w")") + "\n");
  EXPECT_EQ(s.line(),
            R"({"jsonrpc":"2.0","id":"w","result":{"ended":true,"cause":"context canceled"}})");
  // Messages start in arrival order: once this is answered, the cancellation
  // before it has been handled too.
  s.send(request("3", "echo") + "\n");
  EXPECT_EQ(s.line(), echoAnswer("3"));
  EXPECT_EQ(s.end(), "");
  EXPECT_EQ(s.rest(), "");
  // Only the three well-formed cancellations went on to the handler.
  auto seen = handler.seen();
  // The three are those for 99, "x" and "w". The one with a string as params and the one with a
  // boolean requestId are dropped before they reach the handler.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "notifications/cancelled"), 3);
}

TEST_F(ChannelTest, DropsRequestWhoseIdIsInFlight) {
  Gate gate;
  std::promise<void> started;
  handler.on("slow", [&](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    started.set_value();
    gate.wait();
    return Result<json::Value>(json::Value("first"));
  });
  Session s(handler);
  s.send(request("1", "slow") + "\n");
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  // The second request with id 1 must vanish without an error or an answer. Request 2 behind it
  // shows that the transport has already passed that point.
  s.send(request("1", "echo") + "\n" + request("2", "echo") + "\n");
  EXPECT_EQ(s.line(), echoAnswer("2"));
  gate.open();
  EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":1,"result":"first"})");
  // Once answered, the id may be used again.
  s.send(request("1", "echo") + "\n");
  EXPECT_EQ(s.line(), echoAnswer("1"));
  EXPECT_EQ(s.end(), "");
  EXPECT_EQ(s.rest(), "");
  EXPECT_THAT(handler.seen(), ElementsAre("slow#1", "echo#2", "echo#1"));
}

// If the transport ran released calls one at a time, the first would wait for the others until its
// time ran out and would answer false.
TEST_F(ChannelTest, ReleasedRequestsRunSideBySideAndAnswerAsTheyFinish) {
  constexpr int kCalls = 3;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Gate last;
  handler.on("meet", [&](Call& c) -> std::optional<Result<json::Value>> {
    c.release();
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Every call waits for all of them: only concurrent handlers get past.
    bool met = cv.wait_for(lock, kWait, [&] { return arrived == kCalls; });
    std::string id = c.message().id->text();
    // The lock has to go before the wait on the gate: the other two calls need it to leave their
    // own wait, and the gate opens only after both have answered.
    lock.unlock();
    if (id == "1") last.wait();  // the first to arrive finishes last
    return Result<json::Value>(json::Value(met));
  });
  Session s(handler);
  s.send(request("1", "meet") + "\n" + request("2", "meet") + "\n" + request("3", "meet") + "\n");
  // Requests 2 and 3 may answer in either order, so the lines are sorted. Request 1 cannot be
  // among them while its gate is closed.
  std::vector<std::string> got = {s.line(), s.line()};
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(R"({"jsonrpc":"2.0","id":2,"result":true})",
                               R"({"jsonrpc":"2.0","id":3,"result":true})"));
  last.open();
  EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_EQ(s.end(), "");
}

TEST_F(ChannelTest, EndOfInputCancelsRunningCallsAndWritesNothingMore) {
  // Passes the cancellation cause out through a promise, because the handler's answer is not
  // written once the input has ended.
  std::promise<std::string> cause;
  std::promise<void> started;
  handler.on("wait", [&](Call& c) {
    started.set_value();
    auto r = waitForCancel(c);
    cause.set_value(c.context()->cause() ? c.context()->cause()->message() : "<none>");
    return r;
  });
  Session s(handler);
  s.send(request("1", "wait") + "\n");
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(s.end(), "");
  // run returned only after the handler finished, and its answer was refused.
  auto f = cause.get_future();
  // A zero wait is deliberate: the value must be there already, which holds only if run waited for
  // the handler before it returned.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "EOF");
  EXPECT_EQ(s.rest(), "");
}

TEST_F(ChannelTest, WriteFailureEndsTheSessionWithTheWriteError) {
  std::promise<std::string> cause;
  handler.on("wait", [&](Call& c) {
    auto r = waitForCancel(c);
    cause.set_value(c.context()->cause() ? c.context()->cause()->message() : "<none>");
    return r;
  });
  Session s(handler);
  // Gives up the pipe's ownership of the read end before the transport can close it. A second
  // close could hit an unrelated file that has received the same number since.
  s.inputClosedByTransport();
  int in = s.inputFd();
  s.closeOutputReader();
  // The running call is cancelled by the failed write of the other answer.
  s.send(request("1", "wait") + "\n" + request("2", "echo") + "\n");
  // The run reports the bare write error, while the cancelled call below sees the same error
  // behind "server is closing: ".
  EXPECT_EQ(s.result(), "write output: broken pipe");
  auto f = cause.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "server is closing: write output: broken pipe");
  // The transport closed its input to stop the reader.
  errno = 0;
  EXPECT_EQ(::fcntl(in, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ChannelTest, CancelledRunStopsTheSession) {
  auto ctx = Context::withCancel(Context::background());
  std::promise<void> started;
  handler.on("wait", [&](Call& c) {
    started.set_value();
    return waitForCancel(c);
  });
  Session s(handler, nullptr, ctx);
  s.send(request("1", "wait") + "\n");
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  // The input stays open and the handler is blocked, so only the cancelled context can end this
  // run.
  ctx->cancel();
  EXPECT_EQ(s.result(), "context canceled");
}

// Any status from run is accepted here; what counts is that it returns in time and that the
// process survives.
TEST(ChannelFuzz, NeverHangsOrCrashesOnAnyInput) {
  fakes::ignoreSigpipe();
  const std::vector<std::string> seeds = {
      request("1", "echo", R"({"a":[1,2,{"b":"c\"d"}]})"),
      batchOf({request("2", "echo"), notification("n")}),
      cancelOf("1"),
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
  };
  // A fixed seed gives the same inputs on every run, so the round number in the trace is enough to
  // reproduce a failure.
  std::mt19937 rng(20260717);
  FakeHandler handler;
  // Answers go to the null device, so no reader is needed and a full output pipe cannot stall a
  // round.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    int parts = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) {
      std::string piece = seeds[rng() % seeds.size()];
      switch (rng() % 5) {
        case 0:  // truncated
          // The added 1 lets the new length run from 0 up to the full size, so a piece may also
          // become empty or stay whole.
          piece.resize(rng() % (piece.size() + 1));
          break;
        case 1:  // a byte changed
          piece[rng() % piece.size()] = static_cast<char>(rng());
          break;
        case 2:  // random bytes
          piece.clear();
          for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
            piece += static_cast<char>(rng());
          }
          break;
        case 3:  // nested opening brackets
          // Repeats one kind of bracket up to 1999 times, enough to go past the limit of 1000
          // levels as well as to stay below it.
          piece = std::string(rng() % 2000, "[{"[rng() % 2]) + piece;
          break;
        default:
          break;
      }
      input += piece;
      // About one piece in four gets no line feed, so it runs into the next piece or ends the
      // input without one.
      if (rng() % 4 != 0) input += "\n";
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    fakes::Pipe in;
    StdioOptions o;
    o.inFd = in.readFd();
    o.outFd = devNull;
    o.logger = std::make_shared<support::Logger>(support::Level::kError, [](std::string_view) {});
    StdioTransport ch(handler, o);
    auto done = std::async(std::launch::async, [&] { return ch.run(Context::background()); });
    ASSERT_TRUE(fakes::writeAll(in.writeFd(), input));  // small: fits the pipe
    in.closeWrite();
    // A session that hangs fails here after the bounded wait. The get below discards the status
    // but would still rethrow an exception that left run.
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    (void)done.get();
  }
  ::close(devNull);
}

TEST(Message, ErrorObjectsTakeTheFirstCodeAlongTheChain) {
  struct Case {
    Error error;
    std::string object;
  };
  json::Value data = json::Value::object();
  data.set("uri", json::Value("u"));
  // The message is always the outermost one, while code and data come from the first coded error
  // down the chain. In the last case 7 stands before kInternalError and wins, and having no data
  // it leaves the member out. An uncoded chain gives 0.
  const std::vector<Case> cases = {
      {Error("plain"), R"({"code":0,"message":"plain"})"},
      {rpcError(kMethodNotFound, "method not found: \"x\""),
       R"({"code":-32601,"message":"method not found: \"x\""})"},
      {Error("invalid request: unexpected id", standardError(kInvalidRequest)),
       R"({"code":-32600,"message":"invalid request: unexpected id"})"},
      {Error("outer: Resource not found",
             Error("Resource not found", rpcError(-32002, "Resource not found", data))),
       R"({"code":-32002,"message":"outer: Resource not found","data":{"uri":"u"}})"},
      {Error("a: b", Error::typed("b", RpcCode{7, std::nullopt}, standardError(kInternalError))),
       R"({"code":7,"message":"a: b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(json::write(errorObject(c.error)), c.object);
  }
  EXPECT_EQ(standardError(kServerClosing).message(), "server is closing");
  Error parse = standardError(kParseError);
  // The code is looked up by type along the chain, so this also checks that a standard error
  // carries its own code.
  const RpcCode* rpc = parse.find<RpcCode>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, kParseError);
}

// A regular file cannot be watched by the loop; a pump thread reads it, and
// the session still ends cleanly at its end, every message answered in order.
TEST_F(ChannelTest, ReadsARegularFileToItsEnd) {
  char path[] = "/tmp/lorwick-channel-XXXXXX";
  // Replaces the X's in path with a unique name, which is why path is a writable array. Unlinking
  // it next removes only the name: the data lives until the descriptor is closed, even if the test
  // fails halfway.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string input;
  for (int i = 1; i <= 50; ++i) input += request(std::to_string(i), "echo") + "\n";
  ASSERT_TRUE(fakes::writeAll(fd, input));
  // Writing left the offset at the end of the file. Without this step the transport would read
  // nothing and end at once.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  fakes::Pipe out;
  fakes::LineReader lines(out.readFd());
  StdioOptions o;
  o.inFd = fd;
  o.outFd = out.writeFd();
  o.logger = std::make_shared<support::Logger>(support::Level::kError, [](std::string_view) {});
  StdioTransport channel(handler, std::move(o));
  auto done = std::async(std::launch::async, [&] { return channel.run(Context::background()); });
  for (int i = 1; i <= 50; ++i)
    EXPECT_EQ(lines.next(kWait).value_or("<no line>"), echoAnswer(std::to_string(i)));
  // Nothing closes an input here: reaching the end of the file has to finish the run by itself.
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  ::close(fd);
}

// A value big enough to be decoded off the loop keeps its place: the small
// messages behind it are neither started nor answered before it.
TEST_F(ChannelTest, ABigValueKeepsItsPlaceInLine) {
  Session s(handler);
  // 4 MiB is well under the 16 MiB limit, so the value is accepted and request 1 is answered like
  // the small ones.
  const std::string big = requestOfSize(4 * 1024 * 1024);
  s.send(big + "\n" + request("2", "echo") + "\n" + request("3", "echo") + "\n");
  EXPECT_EQ(s.line(), echoAnswer("1"));
  EXPECT_EQ(s.line(), echoAnswer("2"));
  EXPECT_EQ(s.line(), echoAnswer("3"));
  EXPECT_EQ(s.end(), "");
  EXPECT_EQ(handler.seen(), (std::vector<std::string>{"echo#1", "echo#2", "echo#3"}));
}

// Holds every request until `crowd` of them are in flight at once, then lets
// them all finish; a request whose context ends first finishes then.
class CrowdHandler : public Handler {
 public:
  // The crowd should be at least 1. The size is compared after a request has been added, so with 0
  // the two would never match and each request would wait for its context to end.
  explicit CrowdHandler(std::size_t crowd) : crowd_(crowd) {}
  support::Task<std::optional<Result<json::Value>>> handle(Call& call) override {
    // Has to come first: unreleased, the first request would keep the next ones queued and the
    // crowd could not gather.
    call.release();
    if (!call.message().isRequest()) co_return std::nullopt;
    auto signal = std::make_shared<support::Signal<bool>>();
    // The way out for a crowd that stays too small: when the context ends, the signal is set to
    // false and the coroutine resumes with that value.
    auto hook = call.context()->onCancel([signal] { signal->set(false); });
    waiting_.push_back(signal);  // the loop thread only
    if (waiting_.size() == crowd_) {
      // The request that completes the crowd sets its own signal here too, so it passes the wait
      // below along with the others. Clearing the list lets a new crowd start from zero.
      for (auto& w : waiting_) w->set(true);
      waiting_.clear();
    }
    bool met = co_await support::Signal<bool>::wait(signal);
    // The hook is taken off the context once the request has its outcome, as it has no further
    // use.
    call.context()->removeCallback(hook);
    co_return Result<json::Value>(json::Value(met));
  }

 private:
  std::size_t crowd_;
  std::vector<std::shared_ptr<support::Signal<bool>>> waiting_;
};

// The transport tells the program's hook when a burst of calls has ended
// (at least kBurstCalls in flight at once, all answered and written), and
// when the session ends with calls still in flight.
TEST(ChannelMemory, ReportsTheEndOfABurstAndAnEndWithCallsInFlight) {
  fakes::ignoreSigpipe();
  struct Case {
    const char* name;
    std::size_t crowd;  // requests held until this many are in flight
    int sent;           // requests sent before the input ends
    int answers;        // answers read before the input ends
    std::vector<MemoryMoment> moments;
  };
  // 255 and 256 mark the two sides of the burst threshold. In the last case three requests wait
  // for a fourth that is not sent, so they are still in flight when the input ends and no answer
  // is awaited.
  const std::vector<Case> cases = {
      {"a burst of 300", 300, 300, 300, {MemoryMoment::kBurstEnded}},
      {"a burst of 256", 256, 256, 256, {MemoryMoment::kBurstEnded}},
      {"255 at once are no burst", 255, 255, 255, {}},
      {"ten at once are no burst", 10, 10, 10, {}},
      {"input ends with three held", 4, 3, 0, {MemoryMoment::kEndingWithCalls}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrowdHandler handler(c.crowd);
    std::mutex mu;
    std::vector<MemoryMoment> moments;
    fakes::Pipe in;
    fakes::Pipe out;
    fakes::LineReader lines(out.readFd());
    StdioOptions o;
    o.inFd = in.readFd();
    o.outFd = out.writeFd();
    o.logger = std::make_shared<support::Logger>(support::Level::kError, [](std::string_view) {});
    // The hook may run on the transport's thread, so the list is guarded. It refers to locals of
    // this loop, which are declared before the transport and so outlive it.
    o.memory = [&](MemoryMoment m) {
      std::lock_guard lock(mu);
      moments.push_back(m);
    };
    StdioTransport transport(handler, std::move(o));
    auto done =
        std::async(std::launch::async, [&] { return transport.run(Context::background()); });
    std::string input;
    for (int i = 1; i <= c.sent; ++i) input += request(std::to_string(i), "hold") + "\n";
    auto writer =
        std::async(std::launch::async, [&] { return fakes::writeAll(in.writeFd(), input); });
    // Stops at the expected number of answers or at the first read that times out or finds the
    // output closed, so a missing answer shows up as a wrong count.
    int got = 0;
    while (got < c.answers && lines.next(kWait)) ++got;
    EXPECT_EQ(got, c.answers);
    ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    // Closed only after the answers have been read, so a burst is over by then and must not be
    // reported as an end with calls in flight.
    in.closeWrite();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    std::lock_guard lock(mu);
    // Compares the whole list, so a moment reported twice or an extra one fails the case just as a
    // missing one does.
    EXPECT_EQ(moments, c.moments);
  }
}

TEST(Message, IdsKeepTheirKind) {
  std::unordered_map<Id, int, IdHash> ids;
  ids[Id{7}] = 1;
  // The string "7" must be a key of its own beside the number 7. Both have the text 7, so
  // comparing or hashing by text alone would merge two different requests.
  ids[Id{"7"}] = 2;
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(json::write(Id{7}.toJson()), "7");
  EXPECT_EQ(json::write(Id{"7"}.toJson()), "\"7\"");
  EXPECT_EQ(Id{-12}.text(), "-12");
  EXPECT_EQ(Id{"a b"}.text(), "a b");
}

}  // namespace
}  // namespace lorwick::protocol
