#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "RequestQueue.h"
#include "TimerNode.h"

namespace {

using Quorin::Time::Service::Detail::kNoNode;

struct ArrayLinks {
  std::atomic<std::uint32_t>* links;
  std::atomic<std::uint32_t>& operator()(std::uint32_t index) const { return links[index]; }
};
using Queue = Quorin::Time::Service::Detail::RequestQueue<ArrayLinks>;

class RequestQueueTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kNodes = 1 << 16;
  std::unique_ptr<std::atomic<std::uint32_t>[]> links_ =
      std::make_unique<std::atomic<std::uint32_t>[]>(kNodes);
  Queue queue_{ArrayLinks{links_.get()}};
};

TEST_F(RequestQueueTest, PopsInPushOrderAndTakesANodeAgainOnceItIsOut) {
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(queue_.Pop(), kNoNode);
  for (const std::uint32_t index : {7U, 3U, 9U}) queue_.Push(index);
  EXPECT_FALSE(queue_.Empty());
  EXPECT_EQ(queue_.Pop(), 7U);
  queue_.Push(7);  // popped nodes are reused for later requests
  EXPECT_EQ(queue_.Pop(), 3U);
  EXPECT_EQ(queue_.Pop(), 9U);
  EXPECT_FALSE(queue_.Empty());
  EXPECT_EQ(queue_.Pop(), 7U);
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(queue_.Pop(), kNoNode);
  queue_.Push(0);
  EXPECT_EQ(queue_.Pop(), 0U);
  EXPECT_TRUE(queue_.Empty());
}

TEST_F(RequestQueueTest, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kEach = kNodes / kProducers;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (std::uint32_t i = 0; i < kEach; ++i) queue_.Push(p * kEach + i);
    });
  }
  go.store(true);
  std::vector<std::uint32_t> nextOf(kProducers, 0);
  std::uint32_t received = 0;
  while (received < kNodes) {
    const std::uint32_t index = queue_.Pop();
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
  EXPECT_EQ(queue_.Pop(), kNoNode);
  EXPECT_TRUE(queue_.Empty());
}

}  // namespace
