#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "RequestQueue.h"
#include "TimerNode.h"

namespace {

using Quorin::Time::Service::Detail::kNoNode;
using Quorin::Time::Service::Detail::RequestQueue;

TEST(RequestQueueTest, PopsInPushOrderAndTakesANodeAgainOnceItIsOut) {
  RequestQueue queue(16);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Pop(), kNoNode);
  for (const std::uint32_t index : {7U, 3U, 9U}) queue.Push(index);
  EXPECT_FALSE(queue.Empty());
  EXPECT_EQ(queue.Size(), 3U);
  EXPECT_EQ(queue.Pop(), 7U);
  queue.Push(7);  // popped nodes are reused for later requests
  EXPECT_EQ(queue.Pop(), 3U);
  EXPECT_EQ(queue.Pop(), 9U);
  EXPECT_FALSE(queue.Empty());
  EXPECT_EQ(queue.Pop(), 7U);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Size(), 0U);
  EXPECT_EQ(queue.Pop(), kNoNode);
  queue.Push(0);
  EXPECT_EQ(queue.Pop(), 0U);
  EXPECT_TRUE(queue.Empty());
}

TEST(RequestQueueTest, CapacityIsAPowerOfTwoOfAtLeastTwo) {
  for (const auto& [asked, capacity] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 2}, {1, 2}, {2, 2}, {3, 4}, {1000, 1024}}) {
    EXPECT_EQ(RequestQueue(asked).Capacity(), capacity) << asked;
  }
}

// A full ring: the next ticket has no room until the request a lap before
// it has been popped; a claimed ticket counts as present before its Fill,
// and hides the requests behind it from Pop until then. Laps wrap around
// the 32-bit ticket space.
TEST(RequestQueueTest, ATicketPastTheCapacityWaitsForAPopAndHidesWhatFollows) {
  RequestQueue queue(4);
  for (int lap = 0; lap < 3; ++lap) {
    for (std::uint32_t i = 0; i < 4; ++i) queue.Push(10 + i);
    const std::uint32_t late = queue.Claim();
    EXPECT_FALSE(queue.HasRoom(late)) << "a fifth request fits a ring of four";
    EXPECT_EQ(queue.Size(), 5U);
    EXPECT_EQ(queue.Pop(), 10U);
    ASSERT_TRUE(queue.HasRoom(late)) << "the pop freed no place";
    const std::uint32_t after = queue.Claim();  // behind `late`, filled first
    EXPECT_FALSE(queue.HasRoom(after));         // the place of 11 is still full
    for (std::uint32_t i = 1; i < 4; ++i) EXPECT_EQ(queue.Pop(), 10 + i);
    ASSERT_TRUE(queue.HasRoom(after));
    queue.Fill(after, 21);
    EXPECT_EQ(queue.Pop(), kNoNode) << "popped past a push under way";
    EXPECT_FALSE(queue.Empty());
    queue.Fill(late, 20);
    EXPECT_EQ(queue.Pop(), 20U);
    EXPECT_EQ(queue.Pop(), 21U);
    EXPECT_TRUE(queue.Empty());
  }
}

// Producers racing one consumer through a ring much smaller than what they
// push: nothing lost or repeated, each producer's order kept, and never more
// tickets outstanding than the capacity plus the producers.
TEST(RequestQueueTest, ManyProducersLoseNothingKeepEachOnesOrderAndStayBounded) {
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kEach = 1 << 14;
  constexpr std::uint32_t kCapacity = 64;
  RequestQueue queue(kCapacity);
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (std::uint32_t i = 0; i < kEach; ++i) queue.Push(p * kEach + i);
    });
  }
  go.store(true);
  std::vector<std::uint32_t> nextOf(kProducers, 0);
  std::uint32_t received = 0;
  std::uint32_t most = 0;
  while (received < kProducers * kEach) {
    most = std::max(most, queue.Size());
    const std::uint32_t index = queue.Pop();
    if (index == kNoNode) {
      std::this_thread::yield();
      continue;
    }
    const std::uint32_t producer = index / kEach;
    ASSERT_LT(producer, kProducers);
    ASSERT_EQ(index % kEach, nextOf[producer]) << "lost, repeated or reordered";
    ++nextOf[producer];
    ++received;
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(queue.Pop(), kNoNode);
  EXPECT_TRUE(queue.Empty());
  EXPECT_LE(most, kCapacity + kProducers);
}

}  // namespace
