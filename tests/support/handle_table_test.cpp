// HandleTable: values by handle, small handles in a vector and the others in a
// map, both behaving alike.
#include "support/handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace lorwick::support {
namespace {

using Handle = HandleTable<int>::Handle;

// The value kept for `h`, or -1 when there is none.
int valueAt(HandleTable<int>& table, Handle h) {
  const int* v = table.find(h);
  return v != nullptr ? *v : -1;
}

TEST(HandleTable, KeepsAndDropsAValuePerHandle) {
  struct Case {
    std::string name;
    Handle handle;
  };
  const std::vector<Case> cases = {
      {"the first handle", 0},
      {"a descriptor", 7},
      {"the last small handle", (1 << 16) - 1},
      {"the first large handle", 1 << 16},
      {"a large socket", Handle{1} << 40},
      {"the largest (a bad socket's -1)", std::numeric_limits<Handle>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleTable<int> table;
    table[3] = 30;  // a neighbour that must stay as it is
    EXPECT_EQ(table.find(c.handle), nullptr);
    int& made = table[c.handle];
    EXPECT_EQ(made, 0) << "a value is made empty";
    made = 42;
    EXPECT_EQ(valueAt(table, c.handle), 42);
    EXPECT_EQ(&table[c.handle], table.find(c.handle)) << "made once";
    table.erase(c.handle);
    EXPECT_EQ(table.find(c.handle), nullptr);
    table.erase(c.handle);  // erasing twice is harmless
    EXPECT_EQ(valueAt(table, 3), 30);
  }
}

TEST(HandleTable, VisitsEveryValueKeptAndShrinksWithoutLosingOne) {
  HandleTable<int> table;
  const std::vector<Handle> handles = {9, 2, 70000, 500, Handle{1} << 33, 40000};
  for (Handle h : handles) table[h] = static_cast<int>(h % 1000);
  table.erase(500);
  table.erase(70000);
  table.erase(40000);  // the highest small handle: shrink() can give its room back
  auto visited = [&] {
    std::vector<std::pair<Handle, int>> seen;
    table.forEach([&](Handle h, int& v) { seen.emplace_back(h, v); });
    return seen;
  };
  const std::vector<std::pair<Handle, int>> kept = {
      {2, 2}, {9, 9}, {Handle{1} << 33, static_cast<int>((Handle{1} << 33) % 1000)}};
  EXPECT_EQ(visited(), kept);
  table.shrink();
  EXPECT_EQ(visited(), kept);
  table[40000] = 1;  // grows again after shrinking
  EXPECT_EQ(valueAt(table, 40000), 1);
  table.clear();
  EXPECT_TRUE(visited().empty());
  EXPECT_EQ(table.find(2), nullptr);
}

}  // namespace
}  // namespace lorwick::support
