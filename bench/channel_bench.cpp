// Speed of the stdio transport's input side: cutting the input into values
// and decoding them, for one 16 MiB message and for many small ones, and the
// per-message cost of a whole stdio round trip over pipes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "protocol/framer.h"
#include "protocol/message_decode.h"
#include "protocol/stdio_transport.h"

namespace {

using namespace lorwick;
using protocol::Framer;

// The line feed that ends one message counts toward the next one's cap, so
// the largest message that can follow another is one byte under 16 MiB.
constexpr std::size_t kBig = protocol::kMaxMessageBytes - 1;

// A "tools/call" carrying one long text: mostly prose, with escapes, quotes
// and non-ASCII text sprinkled in, `size` bytes in all.
std::string bigTextMessage(std::size_t size) {
  std::string head =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"create_draft",)"
      R"("arguments":{"title":"A long note","body":")";
  std::string tail = R"("}}})";
  const std::string piece =
      "The quick brown fox jumps over the lazy dog; \\\"quoted\\\" text,\\n a tab\\t and "
      "\xE4\xB8\xAD\xE6\x96\x87 characters. ";
  std::string s = head;
  while (s.size() + piece.size() + tail.size() < size) s += piece;
  s.append(size - s.size() - tail.size(), 'x');
  return s + tail;
}

// A 16 MiB message that is mostly structure: an array of small objects.
std::string bigStructuredMessage(std::size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"items":[)";
  std::string tail = R"({"id":0}]}})";
  const std::string piece = R"({"id":12345,"tags":["a","bc"],"score":0.75,"ok":true},)";
  std::string s = head;
  while (s.size() + piece.size() + tail.size() < size) s += piece;
  s.append(size - s.size() - tail.size(), ' ');
  return s + tail;
}

// An in-memory file holding `data`, read like standard input would be.
int memoryFile(const std::string& data) {
  int fd = ::memfd_create("channel-bench", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return -1;
    off += static_cast<std::size_t>(n);
  }
  return fd;
}

// Reads `fd` from its start again whenever it ends: an endless stream of the
// same messages, as a long session would see them.
protocol::ReadFn loopingReader(int fd) {
  return [fd](char* buf, std::size_t cap) -> support::Result<std::size_t> {
    for (int round = 0; round < 2; ++round) {
      ssize_t n = ::read(fd, buf, cap);
      if (n < 0) return support::fail(std::strerror(errno));
      if (n > 0) return static_cast<std::size_t>(n);
      ::lseek(fd, 0, SEEK_SET);
    }
    return std::size_t{0};
  };
}

// Reads, frames and (when `decode`) decodes the `count` messages of `input`
// per iteration. One framer serves all iterations, as one serves a whole
// session; its buffer is set up by a first, untimed pass.
void frameAndDecode(benchmark::State& state, const std::string& input, std::size_t count,
                    bool decode) {
  int fd = memoryFile(input);
  if (fd < 0) {
    state.SkipWithError("memfd_create failed");
    return;
  }
  ::lseek(fd, 0, SEEK_SET);
  Framer framer(loopingReader(fd));
  auto pass = [&]() -> bool {
    for (std::size_t i = 0; i < count; ++i) {
      auto f = framer.next();
      if (!f || !*f) {
        state.SkipWithError(f ? "unexpected end of input" : f.error().message().c_str());
        return false;
      }
      if (decode) {
        auto in = protocol::decodeFrame(**f, 1000);
        if (!in) {
          state.SkipWithError(in.error().message().c_str());
          return false;
        }
        benchmark::DoNotOptimize(in->messages.data());
      } else {
        benchmark::DoNotOptimize((*f)->text.data());
      }
    }
    return true;
  };
  if (pass()) {
    for (auto _ : state) {
      if (!pass()) break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_Big16MiBText(benchmark::State& state) {
  static const std::string input = bigTextMessage(kBig) + "\n";
  frameAndDecode(state, input, 1, state.range(0) != 0);
}
BENCHMARK(BM_Big16MiBText)->ArgName("decode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Big16MiBStructured(benchmark::State& state) {
  static const std::string input = bigStructuredMessage(kBig) + "\n";
  frameAndDecode(state, input, 1, state.range(0) != 0);
}
BENCHMARK(BM_Big16MiBStructured)->ArgName("decode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 10,000 typical tool calls, one per line: the cost per message.
void BM_SmallMessages(benchmark::State& state) {
  static const std::string input = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) {
      s += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
           R"(,"method":"tools/call","params":{"name":"search_notes","arguments":)"
           R"({"query":"retry budget for flaky uploads","limit":10}}})"
           "\n";
    }
    return s;
  }();
  frameAndDecode(state, input, 10000, state.range(0) != 0);
}
BENCHMARK(BM_SmallMessages)->ArgName("decode")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A whole stdio session over pipes: 1,000 requests in, 1,000 answers out, each
// handled as a coroutine on the transport's loop.
class EchoHandler : public protocol::Handler {
 public:
  support::Task<std::optional<support::Result<support::json::Value>>> handle(
      protocol::Call& call) override {
    call.release();
    if (!call.message().isRequest()) co_return std::nullopt;
    co_return support::Result<support::json::Value>(support::json::Value("ok"));
  }
};

void BM_ChannelRoundTrip(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kMessages = 1000;
  std::string input;
  for (int i = 0; i < kMessages; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"ping"})"
             "\n";
  }
  EchoHandler handler;
  for (auto _ : state) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      return;
    }
    protocol::StdioOptions o;
    o.inFd = in[0];
    o.outFd = out[1];
    o.logger = std::make_shared<support::Logger>(support::Level::kError, [](std::string_view) {});
    protocol::StdioTransport channel(handler, o);
    // Counts answer lines; closes the input once every answer is back, so the
    // session ends cleanly after writing them all.
    std::thread drain([&] {
      int lines = 0;
      char buf[65536];
      while (lines < kMessages) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
      }
      ::close(in[1]);
    });
    std::thread feed([&] {
      std::size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    });
    auto st = channel.run(support::Context::background());
    feed.join();
    drain.join();
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
