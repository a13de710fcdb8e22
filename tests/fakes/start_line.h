// A start line for test threads that must begin at the same moment: each one
// arrives and waits until all have arrived.
//
// It is a mutex and a condition variable rather than std::latch. In the
// Windows build, where libstdc++ has no futex to wait on, a thread was seen
// (under wine) to stay in std::latch::arrive_and_wait() after every thread had
// arrived, and the test then hung until its time ran out.
//
// Thread safety: arriveAndWait() may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace lorwick::fakes {

class StartLine {
 public:
  explicit StartLine(int threads) : left_(threads) {}

  void arriveAndWait() {
    std::unique_lock lock(mu_);
    if (--left_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

}  // namespace lorwick::fakes
