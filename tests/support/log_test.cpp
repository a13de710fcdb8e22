/*
 * Checks the logger from the quoting of single texts up to whole records, mostly by giving a
 * Logger a sink that stores its lines and comparing them with literal text. Because the timestamp
 * varies, the record tests strip it with withoutTime and compare the rest exactly, while the
 * LogTime tests fix the zone and check the timestamp itself. The last tests work on descriptors,
 * with pipes that show what writeAll and the default sink really write. Several tests change
 * process-wide state (TZ, the default logger, descriptor 2) and put it back, so they must not run
 * at the same time as other tests in one process.
 */
#include "support/log.h"
#include "fakes/start_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lorwick::support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Collects the lines a logger hands to its sink.
struct Captured {
  std::vector<std::string> lines;
  // The function returned holds a pointer to this object, so a Captured has to outlive the logger
  // using it and must not move meanwhile. The tests get this by declaring it before the logger,
  // since locals are destroyed in reverse order.
  Logger::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// "time=<29 or 24 bytes> " is variable; everything after it is checked
// exactly. Returns the line without the time field, or "" when the time
// field does not have the expected shape.
std::string withoutTime(const std::string& line) {
  if (line.rfind("time=", 0) != 0) return "";
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return "";
  // Skips the five bytes of "time=", so the indexes below count from the first digit of the year.
  // With Z at index 23 the text is 24 bytes long; an offset such as -05:00 fills indexes 23 to 28,
  // which makes 29.
  const std::string t = line.substr(5, space - 5);
  // 2006-01-02T15:04:05.000 then Z or +hh:mm / -hh:mm
  const bool shape =
      t.size() >= 24 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
      t[16] == ':' && t[19] == '.' &&
      (t.substr(23) == "Z" || (t.size() == 29 && (t[23] == '+' || t[23] == '-') && t[26] == ':'));
  // The wanted records are never empty, so a malformed time field surfaces as a failed comparison
  // in the caller.
  return shape ? line.substr(space + 1) : "";
}

TEST(LogText, BareOrQuoted) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"abc", "abc"},
      {"a/b:c-1.5", "a/b:c-1.5"},
      {R"(C:\path\x)", R"(C:\path\x)"},  // a backslash alone stays bare
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"q\"", R"("q\"")"},
      {R"(a\ b)", R"("a\\ b")"},
      {"tab\t", R"("tab\t")"},
      {"line\n", R"("line\n")"},
      {std::string("nul\x00", 4), R"("nul\x00")"},
      {"del\x7F", R"("del\x7f")"},
      {"h\xC3\xA9llo\xE2\x9C\x93", "h\xC3\xA9llo\xE2\x9C\x93"},  // printable non-ASCII
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},  // non-ASCII white space
      {"a\xE3\x80\x80"
       "b",
       R"("a\u3000b")"},
      {"x\xE2\x80\x8B", R"("x\u200b")"},  // not printable
      {"bad\xFF", R"("bad\xff")"},
      {"{\"a\":1}", R"("{\"a\":1}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatLogText(c.in), c.want);
  }
}

TEST(LogRecord, LineLayout) {
  struct Case {
    Level level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string want;  // after the time field
  };
  // A level between the named ones prints as the nearest named level at or below it plus the
  // distance: 5 is one above warn, hence WARN+1. Below debug the distance turns negative, so -6
  // gives DEBUG-2. Attributes keep the order of the call, and a repeated key is written again.
  const std::vector<Case> cases = {
      {Level::kError,
       "lorwick-mcp stopped",
       {{"err", "read stdin: broken pipe"}},
       "level=ERROR msg=\"lorwick-mcp stopped\" err=\"read stdin: broken pipe\"\n"},
      {Level::kInfo, "start", {}, "level=INFO msg=start\n"},
      {Level::kWarn, "", {{"k", ""}, {"", "v"}}, "level=WARN msg=\"\" k=\"\" \"\"=v\n"},
      {Level::kDebug, "x", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, "level=DEBUG msg=x b=2 a=1 b=3\n"},
      {Level::kError, "m", {{"a key", "x=y"}}, "level=ERROR msg=m \"a key\"=\"x=y\"\n"},
      {static_cast<Level>(2), "m", {}, "level=INFO+2 msg=m\n"},
      {static_cast<Level>(-6), "m", {}, "level=DEBUG-2 msg=m\n"},
      {static_cast<Level>(5), "m", {}, "level=WARN+1 msg=m\n"},
      {static_cast<Level>(12), "m", {}, "level=ERROR+4 msg=m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Captured cap;
    // The threshold lies below the lowest level in the table, -6, so no case is filtered out.
    Logger logger(static_cast<Level>(-100), cap.sink());
    // Attrs hold views; the strings above outlive the call.
    std::vector<Attr> attrs;
    // The pair is bound by reference because a copy would die at the end of each pass and leave
    // the views in attrs dangling.
    for (const auto& [k, v] : c.attrs) attrs.push_back({k, v});
    // The attributes are passed as a braced list, whose length is fixed in the source, so each
    // count needs a call of its own. The default branch reads exactly three, so a case with four
    // needs a new branch.
    switch (attrs.size()) {
      case 0:
        logger.log(c.level, c.msg);
        break;
      case 1:
        logger.log(c.level, c.msg, {attrs[0]});
        break;
      case 2:
        logger.log(c.level, c.msg, {attrs[0], attrs[1]});
        break;
      default:
        logger.log(c.level, c.msg, {attrs[0], attrs[1], attrs[2]});
        break;
    }
    // A fatal check, since the next line reads lines[0].
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(withoutTime(cap.lines[0]), c.want) << cap.lines[0];
  }
}

TEST(LogRecord, ThresholdDropsLowerLevels) {
  struct Case {
    Level threshold;
    std::string want;  // the levels that got through, by first letter
  };
  const std::vector<Case> cases = {
      {Level::kDebug, "DIWE"},
      {Level::kInfo, "IWE"},
      {Level::kWarn, "WE"},
      {Level::kError, "E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Captured cap;
    Logger logger(c.threshold, cap.sink());
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    std::string got;
    // "level=" is six bytes long, so index 6 is the first letter of the level: "level=INFO msg=i"
    // adds I.
    for (const auto& line : cap.lines) got += withoutTime(line).substr(6, 1);
    EXPECT_EQ(got, c.want);
  }
}

TEST(LogRecord, DebugSettingPicksTheLevel) {
  struct Case {
    const char* raw;
    Level want;
  };
  // Of these inputs only "1" and "true", exactly as written, select debug. Other case, surrounding
  // spaces, other words and a null pointer all give warn.
  const std::vector<Case> cases = {
      {nullptr, Level::kWarn}, {"", Level::kWarn},     {"1", Level::kDebug},
      {"true", Level::kDebug}, {"True", Level::kWarn}, {"TRUE", Level::kWarn},
      {"1 ", Level::kWarn},    {" 1", Level::kWarn},   {"yes", Level::kWarn},
      {"0", Level::kWarn},     {"t", Level::kWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw == nullptr ? "<unset>" : c.raw);
    EXPECT_EQ(levelFromDebugSetting(c.raw), c.want);
  }
}

// Records from many threads reach the sink one whole line at a time.
TEST(LogRecord, ConcurrentRecordsDoNotInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<int> inSink{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  // The sink fills a plain vector without a lock, so it relies on the logger calling it from one
  // thread at a time. fetch_add returns the count before the addition; anything but 0 means that
  // another thread was still inside.
  Logger logger(Level::kDebug, [&](std::string_view line) {
    if (inSink.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(line);
    inSink.fetch_sub(1);
  });
  fakes::StartLine go(kThreads);
  std::vector<std::future<void>> done;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while tasks run. The rest is captured by
    // reference, which holds even when an ASSERT returns early: futures from std::async wait for
    // their task when destroyed, and done is destroyed before the logger and the lines.
    done.push_back(std::async(std::launch::async, [&, t] {
      go.arriveAndWait();
      const std::string id = std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) logger.info("tick", {{"thread", id}});
    }));
  }
  // The lines are read below without a lock, so every task has to be finished first.
  for (auto& f : done) ASSERT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& line : lines) {
    const std::string rest = withoutTime(line);
    ASSERT_EQ(rest.rfind("level=INFO msg=tick thread=", 0), 0u) << line;
    // The first newline must also be the last byte; two records joined in one line would have an
    // earlier one.
    ASSERT_EQ(rest.find('\n'), rest.size() - 1) << line;
  }
}

TEST(LogRecord, DefaultLoggerCanBeReplaced) {
  // Holding this pointer keeps the first logger alive while another is installed, so that it can
  // be put back at the end.
  const std::shared_ptr<Logger> original = defaultLogger();
  ASSERT_NE(original, nullptr);
  auto mine = std::make_shared<Logger>(Level::kDebug, [](std::string_view) {});
  setDefaultLogger(mine);
  EXPECT_EQ(defaultLogger(), mine);
  setDefaultLogger(nullptr);  // ignored: there is always a default logger
  EXPECT_EQ(defaultLogger(), mine);
  setDefaultLogger(original);
  EXPECT_EQ(defaultLogger(), original);
}

// Points TZ at a POSIX zone rule for one test and restores it afterwards.
class LogTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An unset TZ is unset again rather than set to an empty text, because the two can mean
    // different zones.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // The tzset call is needed because the reentrant local-time functions need not look at TZ again
  // by themselves.
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LogTime, FixedPointsAndZones) {
  // 2023-11-14T22:13:20Z
  const system_clock::time_point base{seconds(1'700'000'000)};
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // POSIX rules give the time to add to local time to reach UTC, so their sign is the reverse of
  // the printed one: NST3:30 turns 22:13:20 into 18:43:20 and prints -03:30. XYZ-14 adds fourteen
  // hours and so passes midnight into the 15th. The instant -1500 ms is rounded down to -2 s,
  // 23:59:58, with 500 ms left over.
  const std::vector<Case> cases = {
      {"UTC0", base, "2023-11-14T22:13:20.000Z"},
      {"UTC0", base + milliseconds(123), "2023-11-14T22:13:20.123Z"},
      // Truncated, not rounded.
      {"UTC0", base + std::chrono::microseconds(999'999), "2023-11-14T22:13:20.999Z"},
      {"UTC0", base + std::chrono::nanoseconds(1'999'999), "2023-11-14T22:13:20.001Z"},
      {"EST5", base + milliseconds(7), "2023-11-14T17:13:20.007-05:00"},
      {"IST-5:30", base, "2023-11-15T03:43:20.000+05:30"},
      {"NPT-5:45", base, "2023-11-15T03:58:20.000+05:45"},
      {"NST3:30", base, "2023-11-14T18:43:20.000-03:30"},
      {"XYZ-14", base, "2023-11-15T12:13:20.000+14:00"},
      // Before 1970 the milliseconds still count up from the whole second.
      {"UTC0", system_clock::time_point{milliseconds(-1'500)}, "1969-12-31T23:59:58.500Z"},
      {"UTC0", system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    zone(c.tz);
    EXPECT_EQ(formatLogTime(c.t), c.want);
  }
}

TEST_F(LogTime, RecordsCarryTheLocalZone) {
  zone("NST3:30");
  Captured cap;
  Logger logger(Level::kDebug, cap.sink());
  logger.warn("w");
  ASSERT_EQ(cap.lines.size(), 1u);
  // Five bytes of "time=" and 23 up to the milliseconds put the offset at index 28; its six bytes
  // and the space after it make seven.
  EXPECT_EQ(cap.lines[0].substr(28, 7), "-03:30 ") << cap.lines[0];
  EXPECT_EQ(withoutTime(cap.lines[0]), "level=WARN msg=w\n");
}

// Reads from `fd` until `want` bytes arrived or nothing comes for 10 s.
std::string readBytes(int fd, std::size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // Zero means the wait timed out and a negative value an error. Both return what has arrived so
    // far, so callers notice a shortfall by comparing the text.
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // read gives 0 once every write end is closed, so a caller may ask for more than will come and
    // still return promptly.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LogWrite, WriteAllDeliversEverything) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Far more than a pipe holds, so the writer must cope with short writes.
  std::string data(1 << 20, 'x');
  // Puts a varying letter at the start of each 4096-byte stretch (a, then o, then c), so that lost
  // or swapped blocks show up in the comparison.
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i % 26);
  // The reader has to run on another thread: with nobody draining the pipe, writeAll would block
  // as soon as it was full.
  auto reader = std::async(std::launch::async, [&] { return readBytes(p[0], data.size()); });
  EXPECT_TRUE(writeAll(p[1], data));
  ::close(p[1]);
  ASSERT_EQ(reader.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(reader.get(), data);
  ::close(p[0]);

  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_TRUE(writeAll(-1, ""));  // nothing to write is not a failure
}

// The plain constructor writes each record to standard error in one piece.
TEST(LogWrite, DefaultSinkIsStandardError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A second descriptor for the real standard error is kept, because dup2 closes what 2 referred
  // to.
  const int savedErr = ::dup(2);
  ASSERT_GE(savedErr, 0);
  ASSERT_EQ(::dup2(p[1], 2), 2);
  {
    Logger logger(Level::kWarn);
    logger.info("hidden");
    logger.error("shown", {{"err", "x y"}});
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(p[1]);
  // Both write ends, p[1] and the copy at 2, are closed by now, so this returns at end of file and
  // not after the timeout. A record for "hidden" would stay in the text and fail the comparison.
  const std::string got = readBytes(p[0], 1 << 16);
  ::close(p[0]);
  EXPECT_EQ(withoutTime(got), "level=ERROR msg=shown err=\"x y\"\n") << got;
}

}  // namespace
}  // namespace lorwick::support
