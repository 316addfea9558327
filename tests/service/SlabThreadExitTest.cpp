// A thread's slab cache at the thread's exit: nodes that the thread's later
// exit code releases (destructors of thread-local objects made before the
// cache's own exit hook, which run after it) still reach the slab's store.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "SlabThreadCache.h"
#include "TimerSlab.h"

namespace {

using Quorin::Time::Service::Detail::SlabThreadCache;
using Quorin::Time::Service::Detail::TimerSlab;

// Releases its nodes when destroyed, at its thread's exit.
struct ReleasedAtExit {
  TimerSlab* slab = nullptr;
  std::vector<std::uint32_t> nodes;
  ~ReleasedAtExit() {
    for (const std::uint32_t index : nodes) slab->Release(index);
  }
};

TEST(SlabThreadExitTest, NodesReleasedAfterTheCachesExitHookReachTheStore) {
  // More than a cache keeps, and fewer: neither may be lost.
  for (const std::uint32_t count : {std::uint32_t{3}, 3 * SlabThreadCache::kBatch}) {
    SCOPED_TRACE(count);
    TimerSlab slab;
    std::thread([&] {
      // Made before the thread's first slab call, so destroyed after the
      // cache's exit hook, which that call installs.
      thread_local ReleasedAtExit late;
      late.slab = &slab;
      for (std::uint32_t i = 0; i < count; ++i) late.nodes.push_back(slab.Acquire());
    }).join();
    const std::uint32_t capacity = slab.Capacity();
    ASSERT_EQ(capacity, count);
    // Every node released at that exit is found again: the slab does not grow.
    for (std::uint32_t i = 0; i < count; ++i) slab.Acquire();
    EXPECT_EQ(slab.Capacity(), capacity);
  }
}

}  // namespace
