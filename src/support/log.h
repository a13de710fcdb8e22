// The process logger: levelled key=value lines on standard error.
//
// A record is one line: time=<local time with milliseconds and zone>
// level=<DEBUG|INFO|WARN|ERROR> msg=<message> and then the attributes in the
// order given. Keys and values are written bare unless they need quoting
// (empty, a space, "=", a double quote, an ASCII control character including
// DEL, non-printing or white-space non-ASCII runes, invalid UTF-8), in which
// case they are written as quote() writes them; a backslash alone does not
// cause quoting. The time is local, with milliseconds (truncated) and the zone
// as "Z" or "+hh:mm". A level between two named ones is written as the lower
// name and its distance, e.g. "INFO+2". Records below the threshold are
// dropped before they are formatted.
//
// Thread safety: a Logger may be used from any number of threads; each record
// is formatted first and then handed to the sink in one piece under a lock, so
// records never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lorwick::support {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  std::string_view key;
  std::string_view value;
};

class Logger {
 public:
  // Receives one complete line, ending in "\n".
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing to file descriptor 2 with a single write per record.
  explicit Logger(Level threshold);
  Logger(Level threshold, Sink sink);

  Level threshold() const { return threshold_; }
  bool enabled(Level level) const { return level >= threshold_; }

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // The same with attributes gathered at run time (an access record's).
  void logRange(Level level, std::string_view msg, const Attr* first, const Attr* last);
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kDebug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kInfo, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kWarn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::kError, msg, attrs);
  }

 private:
  Level threshold_;
  Sink sink_;
  std::mutex mu_;
};

// The level named by LORWICK_DEBUG's raw value: debug for exactly "1" or
// "true", warning otherwise.
Level levelFromDebugSetting(const char* raw);

// The process-wide default logger (warning level on stderr until set).
void setDefaultLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> defaultLogger();

// Formatting pieces, exposed for tests.
std::string formatLogTime(std::chrono::system_clock::time_point t);
// A key or value as it appears in a record: bare or quoted.
std::string formatLogText(std::string_view s);
// Writes all of `data` to `fd`, retrying short writes; false on failure.
bool writeAll(int fd, std::string_view data);

}  // namespace lorwick::support
