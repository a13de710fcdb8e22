// Argument checking, decoding and the handlers of the nine tools, run the way
// a tools/call runs them. The first byte picks the tool; the rest is read as
// JSON and passed as the call's "arguments" (text that is not JSON is passed
// as a JSON string). The handlers run with a context that has already ended,
// so any request they make fails at once without touching the network.
//
// Oracles:
//  - every call gives a tool result with exactly one non-empty text, never a
//    crash or an exception;
//  - a call whose arguments fail reading, checking or decoding gives exactly
//    that failure's text; one whose arguments pass never gives a text with
//    the "validating" prefix;
//  - no text holds the API key.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/client.h"
#include "fuzz_check.h"
#include "support/context.h"
#include "support/json.h"
#include "tools/arguments.h"
#include "tools/catalogue.h"
#include "tools/schema_check.h"

namespace {

using namespace lorwick;
namespace json = support::json;

constexpr std::string_view kKey = "fuzz-key-0b7d5e1c9a";
constexpr std::string_view kPrefix = "validating \"arguments\": ";

// The argument records in catalogue order.
using Records = std::tuple<tools::searchIn, tools::getNoteIn, tools::listIn, tools::revisionsIn,
                           tools::createIn, tools::appendIn, tools::updateIn, tools::tasksIn,
                           tools::completeIn>;
constexpr std::size_t kTools = std::tuple_size_v<Records>;

struct Setup {
  // Nothing listens on port 9 of 127.0.0.1, and no request gets that far.
  client::Client client{"http://127.0.0.1:9", std::string(kKey), std::chrono::seconds(5)};
  std::vector<protocol::ToolDef> tools = tools::buildCatalogue(client);
  std::vector<tools::SchemaCheck> checks;
  support::Context::Ptr ended = support::Context::withCancel(support::Context::background());

  Setup() {
    for (const auto& t : tools) checks.push_back(tools::SchemaCheck::prepare(t.inputSchema));
    ended->cancel();
  }
};

// Made on first use, inside the fuzzed process: the client's engine starts a
// thread, which must not be made before the fuzzer forks.
Setup& setup() {
  static Setup s;
  return s;
}

// The text of the first failure of reading, checking and decoding, if any.
template <std::size_t I = 0>
std::optional<std::string> argumentFault(std::size_t tool, const tools::SchemaCheck& check,
                                         const json::Value& arguments) {
  if constexpr (I == kTools) {
    return std::nullopt;
  } else {
    if (tool != I) return argumentFault<I + 1>(tool, check, arguments);
    using R = std::tuple_element_t<I, Records>;
    support::Result<R> in = tools::parseArguments<R>(check, arguments);
    if (!in) return in.error().message();
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Setup& s = setup();
  FUZZ_CHECK(s.tools.size() == kTools, "the catalogue does not hold nine tools");
  const std::size_t tool = data[0] % kTools;
  const std::string_view rest = fuzz::asText(data + 1, size - 1);

  json::Value arguments;
  if (auto v = json::parse(rest)) {
    arguments = std::move(*v);
  } else {
    arguments = json::Value(std::string(rest));
  }

  protocol::ToolResult result = support::syncWait(s.tools[tool].handler(s.ended, arguments));
  FUZZ_CHECK(result.texts.size() == 1, "a tool result without exactly one text");
  const std::string& text = result.texts[0];
  FUZZ_CHECK(!text.empty(), "an empty tool result text");
  FUZZ_CHECK(text.find(kKey) == std::string::npos, "the API key in a tool result: " + text);

  const std::optional<std::string> fault = argumentFault(tool, s.checks[tool], arguments);
  if (fault) {
    FUZZ_CHECK(result.isError && text == *fault,
               s.tools[tool].name + ": argument fault " + *fault + "\nbut the result is " + text);
  } else {
    FUZZ_CHECK(text.rfind(kPrefix, 0) != 0,
               s.tools[tool].name + ": arguments passed but the result is " + text);
  }
  return 0;
}
