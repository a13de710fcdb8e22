// A value per handle (a descriptor, or a socket as Windows numbers it), for
// the event loop's watches and the HTTP engine's sockets. Small handles, as
// the system hands them out, index a vector, so that keeping a value for a
// handle and dropping it again, once or more for every call, allocates nothing
// once the vector has grown; any other handle goes in a map.
//
// Thread safety: none of its own; its owner's thread uses it.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/platform.h"

namespace lorwick::support {

template <class T>
class HandleTable {
 public:
  using Handle = platform::SocketHandle;

  // The value kept for `h`, or null. A pointer stays good until the next
  // value is made.
  T* find(Handle h) {
    if (h < kSmall) return h < small_.size() && small_[h] ? &*small_[h] : nullptr;
    auto it = large_.find(h);
    return it == large_.end() ? nullptr : &it->second;
  }
  const T* find(Handle h) const { return const_cast<HandleTable*>(this)->find(h); }

  // The value kept for `h`, made (value-initialised) when there is none.
  T& operator[](Handle h) {
    if (h >= kSmall) return large_[h];
    if (h >= small_.size()) small_.resize(h + 1);
    if (!small_[h]) small_[h].emplace();
    return *small_[h];
  }

  void erase(Handle h) {
    if (h < kSmall) {
      if (h < small_.size()) small_[h].reset();
    } else {
      large_.erase(h);
    }
  }

  // Calls f(handle, value) for every value kept, small handles first; f must
  // not make or drop values.
  template <class F>
  void forEach(F&& f) {
    for (std::size_t i = 0; i < small_.size(); ++i) {
      if (small_[i]) f(static_cast<Handle>(i), *small_[i]);
    }
    for (auto& [h, value] : large_) f(h, value);
  }

  void clear() {
    small_.clear();
    large_.clear();
  }

  // Gives back the room kept for handles that hold no value any more.
  void shrink() {
    std::size_t used = small_.size();
    while (used > 0 && !small_[used - 1]) --used;
    small_.resize(used);
    small_.shrink_to_fit();
    if (large_.empty()) decltype(large_)().swap(large_);
  }

 private:
  static constexpr Handle kSmall = 1 << 16;
  std::vector<std::optional<T>> small_;
  std::unordered_map<Handle, T> large_;
};

}  // namespace lorwick::support
