/*
 * Turns a message and its attributes into one key=value line and hands it to a sink, and keeps one
 * process-wide logger. A call such as log() passes through logRange(), which drops records below
 * the threshold, builds the line in a local string and takes the logger's mutex just for the sink
 * call. Keys, values and the message share one quoting test, so a line can be split on its bare
 * spaces and equals signs. The default logger sits in a slot with a mutex of its own, separate
 * from the one that orders output.
 */
#include "support/log.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "support/platform.h"
#include "support/text.h"

namespace lorwick::support {
namespace {

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two named ones is written
// as the lower name and its distance from it, e.g. "INFO+2".
void appendLevelName(std::string& out, Level level) {
  // The lowest named level that is not above v gives the base: 2 becomes "INFO+2" and 10
  // "ERROR+2". Below kDebug there is no lower name, so the distance turns negative: -6 becomes
  // "DEBUG-2".
  const int v = static_cast<int>(level);
  const char* base;
  int offset;
  if (v < static_cast<int>(Level::kInfo)) {
    base = "DEBUG";
    offset = v - static_cast<int>(Level::kDebug);
  } else if (v < static_cast<int>(Level::kWarn)) {
    base = "INFO";
    offset = v - static_cast<int>(Level::kInfo);
  } else if (v < static_cast<int>(Level::kError)) {
    base = "WARN";
    offset = v - static_cast<int>(Level::kWarn);
  } else {
    base = "ERROR";
    offset = v - static_cast<int>(Level::kError);
  }
  out.append(base);
  if (offset != 0) fmt::format_to(std::back_inserter(out), "{:+d}", offset);
}

bool needsQuoting(std::string_view s) {
  // An empty text written bare would leave nothing after the equals sign, so it is quoted.
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone is left bare; every other ASCII character that
      // would be escaped inside quotes, and the separators, force quoting.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    // A valid character that starts at 0x80 or above takes at least two bytes, so size 1 here can
    // only mean a bad byte.
    if (d.size == 1) return true;  // not valid UTF-8
    if (isSpace(d.rune) || !isPrint(d.rune)) return true;
    i += static_cast<std::size_t>(d.size);
  }
  return false;
}

void appendLogText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

struct DefaultLoggerSlot {
  std::mutex mu;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(Level::kWarn);
};

DefaultLoggerSlot& defaultSlot() {
  // Built on the first call, with thread-safe initialization, so code that logs during static
  // initialization finds it ready.
  static DefaultLoggerSlot slot;
  return slot;
}

}  // namespace

Logger::Logger(Level threshold)
    : Logger(threshold, [](std::string_view line) { (void)writeAll(2, line); }) {}

Logger::Logger(Level threshold, Sink sink) : threshold_(threshold), sink_(std::move(sink)) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  logRange(level, msg, attrs.begin(), attrs.end());
}

void Logger::logRange(Level level, std::string_view msg, const Attr* first, const Attr* last) {
  if (!enabled(level)) return;
  std::string line;
  line.reserve(64 + msg.size());
  line.append("time=");
  line.append(formatLogTime(std::chrono::system_clock::now()));
  line.append(" level=");
  appendLevelName(line, level);
  line.append(" msg=");
  appendLogText(line, msg);
  for (const Attr* a = first; a != last; ++a) {
    line.push_back(' ');
    appendLogText(line, a->key);
    line.push_back('=');
    appendLogText(line, a->value);
  }
  line.push_back('\n');
  // Formatting is done by now, so threads wait for each other only while the sink runs. The mutex
  // is not recursive: a sink must not log to this same Logger.
  std::lock_guard lock(mu_);
  if (sink_) sink_(line);
}

Level levelFromDebugSetting(const char* raw) {
  if (raw != nullptr && (std::strcmp(raw, "1") == 0 || std::strcmp(raw, "true") == 0)) {
    return Level::kDebug;
  }
  return Level::kWarn;
}

void setDefaultLogger(std::shared_ptr<Logger> logger) {
  // A null pointer leaves the current logger in place, so defaultLogger() never returns null.
  if (!logger) return;
  DefaultLoggerSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  slot.logger = std::move(logger);
}

std::shared_ptr<Logger> defaultLogger() {
  DefaultLoggerSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  // The caller gets shared ownership, so a logger replaced meanwhile lives until its last user
  // lets go.
  return slot.logger;
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast: before 1970 a cast would round toward zero and the
  // milliseconds would come out negative.
  const auto secs = floor<seconds>(t);
  // One millisecond before 1970 floors to second -1, leaving 999 here. Finer digits are cut off,
  // not rounded.
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  long offset = 0;
  if (auto local = platform::localTime(tt)) {
    tm = local->tm;
    offset = local->offsetSeconds;
  } else {
    // Out of the range the C library can convert; written as UTC.
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    // std::tm counts years from 1900 and months from 0; the format call below adds both back for
    // either source of tm.
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
  }
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes only; a zone offset with seconds loses them.
    long minutes = offset / 60;
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // seconds is -210 minutes, written "-03:30".
    char sign = '+';
    if (minutes < 0) {
      sign = '-';
      minutes = -minutes;
    }
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

std::string formatLogText(std::string_view s) {
  std::string out;
  appendLogText(out, s);
  return out;
}

bool writeAll(int fd, std::string_view data) {
  // Only success or failure is passed on; the system's reason is dropped.
  return platform::writeAll(fd, data).has_value();
}

}  // namespace lorwick::support
