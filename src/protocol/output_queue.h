// Answer lines on their way to standard output. The loop never waits for a
// client that is slow to read: lines wait in one buffer and are written as the
// output takes them, while reading, cancelling and every deadline go on.
// Lines go out in the order they were queued, each whole and once; the lines
// queued in one turn of the loop go out together, in one write where the
// output takes them all.
//
// How a write is made depends on the output (platform::Output): a pipe or
// socket without blocking, the loop watching it for room; an output that may
// wait (a Windows pipe, a terminal) from a writer thread of its own; a file
// directly.
//
// Thread safety: loop thread only. The writer thread, where there is one,
// hands its outcome back to the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/error.h"
#include "support/event_loop.h"

namespace lorwick::protocol {

class OutputQueue {
 public:
  // `onFailure` gets the write's error (the system's reason) once, on the loop
  // thread; nothing is written after it. `onIdle` is called on the loop thread
  // when everything queued has been written after a wait for the client.
  OutputQueue(support::EventLoop& loop, int fd, std::function<void(support::Error)> onFailure,
              std::function<void()> onIdle);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues one line; it must end in "\n".
  void push(std::string line);
  // Nothing waits to be written.
  bool idle() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace lorwick::protocol
