// Throughput of the JSON layer on the messages the program sees: a request
// whose arguments carry one 16 MiB text, a 16 MiB request made of many small
// members, and a typical small request; plus writing and indenting; and the
// cost of reading the service's typical replies (2 to 8 KB) into their
// records and of decoding small messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "client/records.h"
#include "protocol/message_decode.h"
#include "support/json.h"

namespace json = lorwick::support::json;
namespace client = lorwick::client;
namespace protocol = lorwick::protocol;

namespace {

// 16,777,216 bytes. Both large builders stop 200 bytes short of it, which leaves room for the JSON
// wrapped around their payload.
constexpr std::size_t kBig = std::size_t{16} << 20;

// Repeats one line inside a single string value. The wrapper adds 130 bytes, within the 200 held
// back, so the finished request is 16,777,105 bytes.
std::string bigStringRequest() {
  std::string text;
  text.reserve(kBig + 64);
  // The doubled backslashes put JSON escapes, not the characters themselves, into the text: each
  // 75-byte line gives the parser two escapes to decode.
  const std::string line =
      "Notes are written as drafts, reviewed by people and then published \\u00e9\\n";
  while (text.size() + line.size() < kBig - 200) text += line;
  return R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"create_draft",)"
         R"("arguments":{"title":"A long note","markdown":")" +
         text + R"("}}})";
}

// The size is tested before an item is added, so the last one may overrun the limit. An item takes
// at most 79 bytes with its comma and the wrapper 94, together still under the 200 held back.
std::string manyMembersRequest() {
  std::string items;
  items.reserve(kBig + 64);
  for (int i = 0; items.size() < kBig - 200; ++i) {
    if (i > 0) items += ',';
    items += R"({"id":)" + std::to_string(i) +
             R"(,"title":"note title","tags":["a","b"],"score":0.75,"draft":false})";
  }
  return R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"x","arguments":{"items":[)" +
         items + "]}}}";
}

// Shared by the small parse and write benchmarks and by BM_MessageSearch, so their figures
// describe the same bytes.
const std::string kSmall =
    R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_notes",)"
    R"("arguments":{"query":"how to rotate API keys","limit":10,"trust":"verified"},)"
    R"("_meta":{"progressToken":7}}})";

// The parsed value is a temporary that dies before the return, so freeing it is part of the
// measured cost.
[[gnu::noinline]] bool onceParse(const std::string& text) {
  return json::parse(text).has_value();
}

// A text that fails to parse marks the run as an error, so the time of an early rejection can't
// pass for a parsing speed.
void parseBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    if (!onceParse(text)) state.SkipWithError("not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ParseBigString(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the text is built only once.
  static const std::string text = bigStringRequest();
  parseBench(state, text);
}
BENCHMARK(BM_ParseBigString)->Unit(benchmark::kMillisecond);

void BM_ParseBigStringWithBadByte(benchmark::State& state) {
  static const std::string text = [] {
    std::string t = bigStringRequest();
    // 0xFF can't occur in valid UTF-8. The middle, byte 8,388,552, is the space after "and" in the
    // repeated line, so the byte lands in plain string text and breaks neither an escape nor the
    // structure.
    t[t.size() / 2] = '\xFF';  // forces the repairing path
    return t;
  }();
  parseBench(state, text);
}
BENCHMARK(BM_ParseBigStringWithBadByte)->Unit(benchmark::kMillisecond);

void BM_ParseManyMembers(benchmark::State& state) {
  static const std::string text = manyMembersRequest();
  parseBench(state, text);
}
BENCHMARK(BM_ParseManyMembers)->Unit(benchmark::kMillisecond);

void BM_ParseSmall(benchmark::State& state) {
  parseBench(state, kSmall);
}
BENCHMARK(BM_ParseSmall);

void BM_WriteSmall(benchmark::State& state) {
  // Parsed once, before the loop, so that only writing is timed.
  const auto v = json::parse(kSmall);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(*v, json::Escape::kHtmlSafe);
    // Throughput here counts the bytes written, whose number can differ from the parsed text's
    // because escaping may change.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSmall);

void BM_WriteBigString(benchmark::State& state) {
  static const auto v = json::parse(bigStringRequest());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(*v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteBigString)->Unit(benchmark::kMillisecond);

// Indenting starts from the text, not from a parsed value. The rate counts input bytes, so the
// added whitespace doesn't raise it.
void BM_IndentManyMembers(benchmark::State& state) {
  static const std::string text = manyMembersRequest();
  for (auto _ : state) {
    auto out = json::indent(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_IndentManyMembers)->Unit(benchmark::kMillisecond);

// A note reply of about `size` bytes, as the service sends one: every member
// of the note, a markdown body making up the rest.
std::string noteReply(std::size_t size) {
  // Ends inside the open markdown string; the return statement closes that string and both
  // objects.
  std::string head =
      R"({"note":{"id":4242,"title":"Retry budgets for flaky uploads","slug":"retry-budgets",)"
      R"("lang":"en","translation_of":0,"translations":[{"id":4243,"lang":"de","title":"Wiederholungen",)"
      R"("stale":false}],"status":"published","trust_level":"verified","rev":17,"tags":["uploads",)"
      R"("retries","sre"],"sources":["https://example.org/a","https://example.org/b"],)"
      R"("summary":"How many retries an upload may take.","agent_name":"helper",)"
      R"("updated_at":"2026-03-01T12:00:00Z","markdown":")";
  const std::string line = "## Section\\n\\nRetries back off \\u2014 twice, then give up. ";
  // The 3 in the loop's test is that closing quote and two braces. For the sizes used here the
  // reply ends below `size` by at most one 59-byte line: 2048 gives 1989 to 2047 bytes.
  std::string body;
  while (head.size() + body.size() + line.size() + 3 < size) body += line;
  return head + body + "\"}}";
}

// A list reply with `count` notes of the list's members.
std::string listReply(int count) {
  std::string s = R"({"notes":[)";
  // Ids start at 1000 so that they all have four digits for the counts used, which makes every
  // item equally long.
  for (int i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(1000 + i) +
         R"(,"title":"A draft about retries","lang":"en","status":"draft",)"
         R"("trust_level":"ai","rev":3,"updated_at":"2026-03-01T12:00:00Z"})";
  }
  return s + R"(],"total":)" + std::to_string(count) + "}";
}

// A reply read into its record, straight from its text.
//
// Each measured step is a function of its own, kept out of line, so that an
// instruction count (valgrind --tool=callgrind) can be read per call of it.
template <class R>
[[gnu::noinline]] bool onceReply(const std::string& text) {
  // A new record for each call, so no iteration profits from memory an earlier one left in it.
  R out;
  return client::decodeReply(text, out).has_value();
}

// R must be the record that matches the text's outer object, such as the note envelope for a text
// starting with "note".
template <class R>
void replyBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    if (!onceReply<R>(text)) state.SkipWithError("not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// What bench/ratio.sh's service answers to every call.
const std::string kCannedReply = R"({"note":{"id":42,"title":"t","rev":3,"markdown":"body"}})";

void BM_CannedReply(benchmark::State& state) {
  replyBench<client::noteEnvelope>(state, kCannedReply);
}
BENCHMARK(BM_CannedReply);

void BM_NoteReply(benchmark::State& state) {
  // Not static, unlike the big texts, since it depends on the benchmark's argument. It is built
  // before the loop and so isn't timed.
  const std::string text = noteReply(static_cast<std::size_t>(state.range(0)));
  replyBench<client::noteEnvelope>(state, text);
}
BENCHMARK(BM_NoteReply)->ArgName("bytes")->Arg(2048)->Arg(4096)->Arg(8192);

void BM_ListReply(benchmark::State& state) {
  const std::string text = listReply(static_cast<int>(state.range(0)));
  replyBench<client::listReply>(state, text);
}
BENCHMARK(BM_ListReply)->ArgName("notes")->Arg(20)->Arg(50);

// A frame that decodes to no messages counts as a failure too.
[[gnu::noinline]] bool onceMessage(const protocol::Frame& frame) {
  auto in = protocol::decodeFrame(frame);
  return in.has_value() && !in->messages.empty();
}

// A message as the channel decodes it.
void messageBench(benchmark::State& state, const std::string& text) {
  // The frame carries its nesting depth, worked out here ahead of the timing. kGetNote opens three
  // objects within each other, giving 3; the "tags" array in BM_MessageCreateDraft makes it 4.
  int depth = 0;
  int open = 0;
  for (char c : text) {
    // Brackets inside strings would be counted as well, so texts given to this function must have
    // none there.
    if (c == '{' || c == '[') depth = std::max(depth, ++open);
    if (c == '}' || c == ']') --open;
  }
  const protocol::Frame frame{text, depth};
  for (auto _ : state) {
    if (!onceMessage(frame)) state.SkipWithError("not decoded");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

const std::string kGetNote =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_note",)"
    R"("arguments":{"note":"42"}}})";

void BM_MessageGetNote(benchmark::State& state) {
  messageBench(state, kGetNote);
}
BENCHMARK(BM_MessageGetNote);

void BM_MessageSearch(benchmark::State& state) {
  messageBench(state, kSmall);
}
BENCHMARK(BM_MessageSearch);

void BM_MessageCreateDraft(benchmark::State& state) {
  // The 2,000-byte body has no escapes, so this shows a longer string at its plainest.
  const std::string text =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"create_draft",)"
      R"("arguments":{"title":"Retry budgets","markdown":")" +
      std::string(2000, 'x') + R"(","tags":["a","b"],"agent_name":"helper"}}})";
  messageBench(state, text);
}
BENCHMARK(BM_MessageCreateDraft);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
