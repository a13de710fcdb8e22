// Pipes for tests that drive code over file descriptors: an owning pipe pair,
// writing everything, and reading lines or everything with a bounded wait.
//
// Thread safety: a Pipe and a LineReader belong to one thread at a time; the
// free functions may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lorwick::fakes {

// A pipe whose ends are closed on destruction (unless released).
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readFd() const { return read_; }
  int writeFd() const { return write_; }
  void closeRead();
  void closeWrite();
  // Forgets the read end: whoever it was given to closes it.
  void releaseRead() { read_ = -1; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Writes all of `data`, retrying short writes; false on failure.
bool writeAll(int fd, std::string_view data);

// Reads from `fd` until the end of input or until `timeout` has passed.
std::string readAll(int fd, std::chrono::milliseconds timeout);

// Cuts what arrives on a descriptor into lines.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its "\n"; nullopt at the end of input or when
  // nothing complete arrived within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  // Whatever is left: the bytes already taken plus everything up to the end
  // of input (or until `timeout` has passed).
  std::string rest(std::chrono::milliseconds timeout);

 private:
  int fd_;
  std::string buf_;
};

// Makes a write to a closed pipe fail with EPIPE instead of ending the process.
void ignoreSigpipe();

}  // namespace lorwick::fakes
