// Large nested containers are kept as their text until first looked at: a
// value holding one is still plain data that any number of threads may read
// at once, and a kept text that does not read is a fault, never an empty
// container.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/json.h"

namespace lorwick::support::json {
namespace {

// A member big enough to be kept as its text when read.
std::string bigArray(int elements) {
  std::string out = "[";
  for (int i = 0; i < elements; ++i) out += (i > 0 ? "," : "") + std::to_string(i);
  return out + "]";
}

Value keptAsText(std::string text, int maxDepth) {
  auto source = std::make_shared<const std::string>(std::move(text));
  return Value(detail::Deferred{source, 0, source->size(), maxDepth});
}

TEST(JsonDeferred, AKeptTextThatDoesNotReadIsAFaultNotAnEmptyContainer) {
  struct Case {
    std::string text;
    int maxDepth;
    bool object;
    std::string fault;  // what the reader says of the text
  };
  const std::vector<Case> cases = {
      {"[1,2", 5, false, "unexpected end of JSON input"},
      {R"({"a":1,)", 5, true, "unexpected end of JSON input"},
      {"[[[1]]]", 2, false, "json: exceeded maximum nesting depth of 2"},
      {R"({"a":[1 2]})", 5, true, "invalid character '2' after array element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = keptAsText(c.text, c.maxDepth);
    EXPECT_EQ(v.isObject(), c.object);
    try {
      const std::size_t size = c.object ? v.asObject().size() : v.asArray().size();
      ADD_FAILURE() << "read as a container of " << size;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
    // Writing it fails the same way rather than writing an empty container.
    EXPECT_THROW(write(v), std::runtime_error);
  }
}

TEST(JsonDeferred, ConstValuesAreSafeToReadFromManyThreadsAtOnce) {
  constexpr int kElements = 50'000;
  const std::string big = bigArray(kElements);
  const auto parsed = parse(R"({"a":1,"big":)" + big + R"(,"more":)" + big + "}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const Value& shared = *parsed;  // read only from here on
  const Value copy = shared;      // a copy shares what the first look reads
  auto look = [&](const Value& v, std::string_view member) {
    const Array& a = v.find(member)->asArray();
    return a.size() == static_cast<std::size_t>(kElements) && a.back().toInt64() == kElements - 1;
  };
  std::vector<std::future<bool>> readers;
  for (int t = 0; t < 8; ++t) {
    readers.push_back(std::async(std::launch::async, [&, t] {
      const Value& v = t % 2 == 0 ? shared : copy;
      return look(v, t % 4 < 2 ? "big" : "more") && write(v).size() > 2 * big.size();
    }));
  }
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  EXPECT_EQ(write(shared), write(copy));
}

TEST(JsonDeferred, AChangedCopyLeavesTheOriginalAsItWas) {
  const auto parsed = parse(R"({"big":)" + bigArray(30'000) + "}");
  ASSERT_TRUE(parsed.has_value());
  const Value original = *parsed;
  Value changed = original;
  changed.asObject()[0].second.push(Value("extra"));
  EXPECT_EQ(changed.find("big")->asArray().size(), 30'001u);
  EXPECT_EQ(original.find("big")->asArray().size(), 30'000u);
  EXPECT_EQ(original.find("big")->asArray().back().toInt64(), 29'999);
}

}  // namespace
}  // namespace lorwick::support::json
