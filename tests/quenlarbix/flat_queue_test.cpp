#include "quenlarbix/shaping/flat_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenlarbix::shaping {
namespace {

// The runs of a connection and the requests awaiting answers keep their order however pushes
// and pops interleave, also across the reuse of the storage once the queue ran empty.
TEST(FlatQueue, KeepsOrderAcrossInterleavingAndReuse) {
  FlatQueue<int> queue;
  std::vector<int> out;
  int next = 0;
  // Pushes per step, then pops per step: the queue runs empty at some steps and not at others.
  const std::vector<std::pair<int, int>> steps = {{3, 1}, {1, 3}, {2, 1}, {4, 2}, {0, 3}, {5, 5}};
  for (const auto& [pushes, pops] : steps) {
    std::vector<int> more;
    for (int i = 0; i < pushes; ++i) more.push_back(next++);
    queue.append(more.begin(), more.end());
    for (int i = 0; i < pops && !queue.empty(); ++i) {
      out.push_back(queue.front());
      queue.pop_front();
    }
    if (!queue.empty()) {
      EXPECT_EQ(queue.front(), out.empty() ? 0 : out.back() + 1);
      EXPECT_EQ(queue.back(), next - 1);
      EXPECT_EQ(queue[queue.size() - 1], next - 1);
    }
  }
  EXPECT_TRUE(queue.empty());
  for (int i = 0; i < static_cast<int>(out.size()); ++i) EXPECT_EQ(out[i], i);
  EXPECT_EQ(next, static_cast<int>(out.size()));
}

// A popped item lets go of what it holds at once (a response's tag), and Release keeps what is
// still queued.
TEST(FlatQueue, PopLetsGoAtOnceAndReleaseKeepsWhatIsHeld) {
  FlatQueue<std::shared_ptr<int>> queue;
  auto first = std::make_shared<int>(1);
  queue.push_back(first);
  queue.push_back(std::make_shared<int>(2));
  queue.pop_front();
  EXPECT_EQ(first.use_count(), 1);
  queue.Release();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(*queue.front(), 2);
  queue.pop_front();
  queue.Release();
  EXPECT_TRUE(queue.empty());
  queue.push_back(std::make_shared<int>(3));
  EXPECT_EQ(*queue.front(), 3);
}

}  // namespace
}  // namespace quenlarbix::shaping
