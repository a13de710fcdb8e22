// What reading a large value costs in allocations: a large part that is
// never looked at is not built, whatever its size; looked at, it is.
// Allocations are counted by replacing the global operator new for this test
// program, on the counting thread only.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "support/json.h"

// The replacements below pair malloc with free through new and delete, which
// an optimising build would otherwise take for a mismatch where it inlines
// them into a string's destructor.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace lorwick::support::json {
namespace {

// Allocations made by `fn` on this thread.
template <class F>
std::size_t allocationsOf(F fn) {
  tAllocations = 0;
  tCounting = true;
  fn();
  tCounting = false;
  return tAllocations;
}

TEST(JsonMemory, ALargePartNeverLookedAtIsNotBuilt) {
  constexpr int kElements = 200'000;
  std::string text = R"({"keep":{"a":1,"b":"two"},"big":[)";
  for (int i = 0; i < kElements; ++i) text += i == 0 ? "[1,\"x\"]" : ",[1,\"x\"]";
  text += "]}";

  std::size_t reading = allocationsOf([&] {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    ASSERT_NE(v->find("keep"), nullptr);
    EXPECT_EQ(v->find("keep")->find("b")->asString(), "two");
    EXPECT_TRUE(v->find("big")->isArray());  // its type is known unread
  });
  // Building the big member would take an allocation per element or more;
  // what is read of it before it is set aside is a small fraction.
  EXPECT_LT(reading, static_cast<std::size_t>(kElements / 10));

  std::size_t lookingAtIt = allocationsOf([&] {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->find("big")->asArray().size(), static_cast<std::size_t>(kElements));
  });
  EXPECT_GT(lookingAtIt, static_cast<std::size_t>(kElements));
}

}  // namespace
}  // namespace lorwick::support::json
