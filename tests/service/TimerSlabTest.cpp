#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "RequestQueue.h"
#include "SlabId.h"
#include "SlabThreadCache.h"
#include "TimerNode.h"
#include "TimerSlab.h"

namespace {

using Quorin::Time::ITimer;
using Quorin::Time::TimerId;
using Quorin::Time::Service::Detail::kNoNode;
using Quorin::Time::Service::Detail::RequestQueue;
using Quorin::Time::Service::Detail::SlabId;
using Quorin::Time::Service::Detail::SlabThreadCache;
using Quorin::Time::Service::Detail::StartState;
using Quorin::Time::Service::Detail::TimerNode;
using Quorin::Time::Service::Detail::TimerSlab;

const int kOwner = 0;
const int kOtherOwner = 0;

// A start accepted for `owner`, as the starting thread makes it.
std::uint32_t StartOn(TimerSlab& slab, const void* owner = &kOwner) {
  const std::uint32_t index = slab.Acquire();
  slab.At(index).completion = [](ITimer::FinishReason) {};
  slab.At(index).Publish(owner);
  return index;
}

// What the worker does once a start has completed.
void Finish(TimerSlab& slab, std::uint32_t index) {
  slab.At(index).completion = nullptr;
  slab.Release(index);
}

TEST(TimerNodeTest, APendingStartFitsInNinetySixBytes) {
  // The node is everything a pending start holds: the callback, the wheel's
  // links and key, the request links and the owner's list.
  EXPECT_LE(sizeof(TimerNode) - sizeof(ITimer::CompletionCallback), 64U);
  if (sizeof(ITimer::CompletionCallback) <= 32) {
    EXPECT_LE(sizeof(TimerNode), 96U);
  }
}

TEST(SlabIdTest, PacksIndexAndGenerationIntoEvenNonNullValues) {
  const std::uint32_t maxIndex = static_cast<std::uint32_t>(SlabId::kIndexMask);
  const std::uint32_t indices[] = {0, 1, 1023, 1024, maxIndex};
  const std::uint32_t generations[] = {1, 2, SlabId::kMaxGeneration};
  for (const std::uint32_t index : indices) {
    for (const std::uint32_t generation : generations) {
      const std::uintptr_t value = SlabId::Pack(index, generation);
      EXPECT_NE(value, 0U);
      EXPECT_EQ(value & 1U, 0U);
      std::uint32_t gotIndex = 0;
      std::uint32_t gotGeneration = 0;
      ASSERT_TRUE(SlabId::Unpack(value, gotIndex, gotGeneration));
      EXPECT_EQ(gotIndex, index);
      EXPECT_EQ(gotGeneration, generation);
    }
  }
}

TEST(SlabIdTest, RejectsValuesThatNoPackGives) {
  const std::uintptr_t values[] = {
      0,                                                              // null
      ~std::uintptr_t{0},                                             // all ones
      1,                                                              // odd: the test double's half
      SlabId::Pack(5, 1) | 1U,                                        // odd
      SlabId::Pack(5, 1) & ~SlabId::Pack(0, SlabId::kMaxGeneration),  // generation 0
  };
  for (const std::uintptr_t value : values) {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    EXPECT_FALSE(SlabId::Unpack(value, index, generation)) << value;
  }
  if constexpr (SlabId::kWide) {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    const std::uint64_t aboveGeneration = std::uint64_t{1} << 62U;
    EXPECT_FALSE(SlabId::Unpack(static_cast<std::uintptr_t>(SlabId::Pack(5, 1) | aboveGeneration),
                                index, generation));
  }
}

TEST(TimerSlabTest, ChunksCoverEveryIndexOnce) {
  std::uint32_t expected = 0;
  for (unsigned chunk = 0; chunk < TimerSlab::kMaxChunks; ++chunk) {
    ASSERT_EQ(TimerSlab::ChunkBase(chunk), expected);
    EXPECT_EQ(TimerSlab::ChunkOf(expected), chunk);
    EXPECT_EQ(TimerSlab::ChunkOf(expected + TimerSlab::ChunkSize(chunk) - 1), chunk);
    expected += TimerSlab::ChunkSize(chunk);
  }
  EXPECT_EQ(expected, std::uint64_t{1} << TimerSlab::kMaxIndexBits);
}

TEST(TimerSlabTest, NodesKeepTheirAddressesWhileTheSlabGrows) {
  TimerSlab slab;
  std::vector<std::uint32_t> taken;
  std::vector<const TimerNode*> addresses;
  std::set<std::uint32_t> distinct;
  for (int i = 0; i < 5000; ++i) {
    taken.push_back(slab.Acquire());
    addresses.push_back(&slab.At(taken.back()));
    distinct.insert(taken.back());
  }
  EXPECT_EQ(distinct.size(), taken.size());
  // Nodes are made as they are needed, not a chunk at a time: memory follows
  // the number of starts pending at once.
  EXPECT_EQ(slab.Capacity(), 5000U);
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(&slab.At(taken[i]), addresses[i]);
}

TEST(TimerSlabTest, AReleasedNodeIsReusedAtItsNextGeneration) {
  TimerSlab slab;
  const std::uint32_t index = StartOn(slab);
  TimerId* const first = slab.IdOf(index);
  const std::uint32_t capacity = slab.Capacity();
  Finish(slab, index);
  EXPECT_EQ(slab.Acquire(), index);  // steady state: no growth
  EXPECT_EQ(slab.Capacity(), capacity);
  slab.At(index).Publish(&kOwner);
  TimerId* const second = slab.IdOf(index);
  EXPECT_NE(first, second);

  const TimerSlab::Claim stale = slab.Find(first);
  ASSERT_NE(stale.node, nullptr);
  EXPECT_FALSE(stale.node->IsPendingFor(stale.generation, &kOwner));
  EXPECT_FALSE(stale.node->TryCancel(stale.generation, &kOwner));
  EXPECT_EQ(slab.At(index).State(), StartState::Queued);  // the stale id did not touch it

  const TimerSlab::Claim fresh = slab.Find(second);
  EXPECT_TRUE(fresh.node->IsPendingFor(fresh.generation, &kOwner));
}

TEST(TimerSlabTest, HostileIdsFindNothingOrNothingPending) {
  TimerSlab slab;
  const std::uint32_t index = StartOn(slab);
  const std::uint32_t generation = slab.At(index).Generation();
  const std::uint32_t unstarted = slab.Acquire();  // made, never started
  const std::uint32_t capacity = slab.Capacity();
  struct Case {
    const char* what;
    std::uintptr_t value;
    bool inBounds;
  };
  const Case cases[] = {
      {"null", 0, false},
      {"all ones", ~std::uintptr_t{0}, false},
      {"odd", SlabId::Pack(index, generation) | 1U, false},
      {"just past the capacity", SlabId::Pack(capacity, 1), false},
      {"far past the capacity", SlabId::Pack(static_cast<std::uint32_t>(SlabId::kIndexMask), 1),
       false},
      {"a node never started", SlabId::Pack(unstarted, 1), true},
      {"an older generation", SlabId::Pack(index, generation + SlabId::kMaxGeneration - 1), true},
      {"a newer generation", SlabId::Pack(index, generation + 1), true},
  };
  for (const Case& c : cases) {
    const TimerSlab::Claim claim = slab.Find(TimerSlab::ToId(c.value));
    EXPECT_EQ(claim.node != nullptr, c.inBounds) << c.what;
    if (claim.node == nullptr) continue;
    EXPECT_FALSE(claim.node->IsPendingFor(claim.generation, &kOwner)) << c.what;
    EXPECT_FALSE(claim.node->TryCancel(claim.generation, &kOwner)) << c.what;
  }
  EXPECT_EQ(slab.At(index).State(), StartState::Queued);
}

TEST(TimerSlabTest, OnlyTheOwnerSeesOrCancelsItsStart) {
  TimerSlab slab;
  const TimerSlab::Claim claim = slab.Find(slab.IdOf(StartOn(slab, &kOwner)));
  EXPECT_FALSE(claim.node->IsPendingFor(claim.generation, &kOtherOwner));
  EXPECT_FALSE(claim.node->TryCancel(claim.generation, &kOtherOwner));
  EXPECT_TRUE(claim.node->TryCancel(claim.generation, &kOwner));
  EXPECT_FALSE(claim.node->TryCancel(claim.generation, &kOwner));  // once
  EXPECT_FALSE(claim.node->IsPendingFor(claim.generation, &kOwner));
}

TEST(TimerSlabTest, CancelWinsExactlyUntilTheCallbackBegins) {
  TimerSlab slab;
  struct Case {
    const char* what;
    bool place;
    bool fire;
    bool cancelled;
  };
  const Case cases[] = {
      {"queued, not yet seen by the worker", false, false, true},
      {"placed in its queue (due or not)", true, false, true},
      {"its callback has begun", true, true, false},
  };
  for (const Case& c : cases) {
    const std::uint32_t index = StartOn(slab);
    TimerNode& node = slab.At(index);
    if (c.place) {
      ASSERT_TRUE(node.TryPlace());
    }
    if (c.fire) {
      ASSERT_TRUE(node.TryBeginFiring());
    }
    const TimerSlab::Claim claim = slab.Find(slab.IdOf(index));
    EXPECT_EQ(claim.node->TryCancel(claim.generation, &kOwner), c.cancelled) << c.what;
    // The loser of the race learns it from its own transition.
    if (c.cancelled) {
      EXPECT_FALSE(node.TryPlace()) << c.what;
      EXPECT_FALSE(node.TryBeginFiring()) << c.what;
    }

    Finish(slab, index);
  }
}

TEST(TimerSlabTest, RetiresANodeRatherThanWrapItsGenerationWhereIdsAreWide) {
  TimerSlab slab;
  const std::uint32_t index = slab.Acquire();
  TimerSlab::SetGenerationForTesting(slab.At(index), SlabId::kMaxGeneration);
  slab.At(index).Publish(&kOwner);
  TimerId* const last = slab.IdOf(index);
  Finish(slab, index);
  if constexpr (SlabId::kWide) {
    EXPECT_EQ(slab.Retired(), 1U);
    EXPECT_NE(slab.Acquire(), index);
  } else {
    EXPECT_EQ(slab.Retired(), 0U);
    ASSERT_EQ(slab.Acquire(), index);
    EXPECT_EQ(slab.At(index).Generation(), 1U);  // wraps, skipping 0
  }
  const TimerSlab::Claim claim = slab.Find(last);
  EXPECT_FALSE(claim.node->IsPendingFor(claim.generation, &kOwner));
}

TEST(TimerSlabTest, ThreadsAcquireAndReleaseWithoutSharingANode) {
  TimerSlab slab;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  constexpr int kHeld = 8;
  auto holders = std::make_unique<std::atomic<int>[]>(std::size_t{1} << 16);
  std::atomic<int> collisions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t held[kHeld];
      for (int round = 0; round < kRounds; ++round) {
        for (std::uint32_t& index : held) {
          index = slab.Acquire();
          if (holders[index].exchange(t + 1) != 0) collisions.fetch_add(1);
          slab.At(index).Publish(&kOwner);
        }
        for (const std::uint32_t index : held) {
          holders[index].store(0);
          slab.Release(index);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(collisions.load(), 0);
  EXPECT_LE(slab.Capacity(), 1U << 16);
}

TEST(TimerSlabTest, CancelAgainstExpiryHasOneWinner) {
  TimerSlab slab;
  constexpr int kStarts = 20000;
  std::atomic<std::uint32_t> current{kNoNode};
  std::atomic<bool> done{false};
  int fired = 0;
  std::atomic<int> cancelled{0};
  // A canceller keeps trying the id of the current start while the worker
  // (this thread) places and fires it; each start is won exactly once.
  std::thread canceller([&] {
    while (!done.load()) {
      const std::uint32_t index = current.load();
      if (index == kNoNode) continue;
      const TimerSlab::Claim claim = slab.Find(slab.IdOf(index));
      if (claim.node->TryCancel(claim.generation, &kOwner)) cancelled.fetch_add(1);
    }
  });
  for (int i = 0; i < kStarts; ++i) {
    const std::uint32_t index = StartOn(slab);
    current.store(index);
    TimerNode& node = slab.At(index);
    const bool placed = node.TryPlace();
    if (placed && node.TryBeginFiring()) ++fired;
    current.store(kNoNode);
    // A cancel that read the id may still be on its way; it must find a
    // later generation, so release only after it can no longer matter.
    Finish(slab, index);
  }
  done.store(true);
  canceller.join();
  EXPECT_EQ(fired + cancelled.load(), kStarts);
}

constexpr std::uint32_t kBatch = SlabThreadCache::kBatch;

// Acquires `count` nodes and returns them; the slab grows only where no free
// node reaches the calling thread.
std::vector<std::uint32_t> AcquireMany(TimerSlab& slab, std::uint32_t count) {
  std::vector<std::uint32_t> taken;
  for (std::uint32_t i = 0; i < count; ++i) taken.push_back(slab.Acquire());
  return taken;
}

void ReleaseAll(TimerSlab& slab, const std::vector<std::uint32_t>& taken) {
  for (const std::uint32_t index : taken) slab.Release(index);
}

TEST(SlabThreadCacheTest, AThreadsCacheReturnsToTheSlabWhenTheThreadExits) {
  TimerSlab slab;
  std::thread([&] { ReleaseAll(slab, AcquireMany(slab, kBatch + 10)); }).join();
  const std::uint32_t capacity = slab.Capacity();
  AcquireMany(slab, kBatch + 10);
  EXPECT_EQ(slab.Capacity(), capacity);
}

TEST(SlabThreadCacheTest, AReleasingThreadPublishesBatchesAndKeepsAtMostTwo) {
  if (!SlabThreadCache::kEnabled) GTEST_SKIP() << "threads keep no cache here";
  TimerSlab slab;
  const std::vector<std::uint32_t> taken = AcquireMany(slab, 5 * kBatch);
  const std::uint32_t capacity = slab.Capacity();
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool done = false;
  // The releaser stays alive, its cache full, while this thread acquires.
  std::thread releaser([&] {
    ReleaseAll(slab, taken);
    std::unique_lock<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return released; });
  }
  AcquireMany(slab, 3 * kBatch);
  EXPECT_EQ(slab.Capacity(), capacity);  // published
  AcquireMany(slab, 2 * kBatch);
  EXPECT_EQ(slab.Capacity(), capacity + 2 * kBatch);  // kept by the releaser
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  }
  releaser.join();
}

TEST(SlabThreadCacheTest, AThreadUsingSeveralSlabsKeepsEachOnesNodesToIt) {
  // Each slab in turn: a thread's cache serves one slab at a time, and gives
  // the nodes back (only) to the slab they came from when it moves on.
  TimerSlab first;
  TimerSlab second;
  ReleaseAll(first, AcquireMany(first, 3));
  ReleaseAll(second, AcquireMany(second, 5));
  AcquireMany(first, 3);
  AcquireMany(second, 5);
  EXPECT_EQ(first.Capacity(), 3U);
  EXPECT_EQ(second.Capacity(), 5U);
}

TEST(SlabThreadCacheTest, ACacheHoldingNodesOfADestroyedSlabDropsThem) {
  // Under AddressSanitizer: neither this thread moving to another slab nor a
  // thread exiting touches the slab destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  auto await = [&](int wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stage >= wanted; });
  };
  auto advance = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    ++stage;
    changed.notify_all();
  };
  auto slab = std::make_unique<TimerSlab>();
  std::thread other([&] {
    ReleaseAll(*slab, AcquireMany(*slab, 4));
    advance();  // 1
    await(2);
  });
  await(1);
  ReleaseAll(*slab, AcquireMany(*slab, 4));
  slab.reset();
  advance();  // 2
  other.join();
  TimerSlab next;  // may take the destroyed one's address
  EXPECT_EQ(next.Acquire(), 0U);
  EXPECT_EQ(next.Capacity(), 1U);
}

TEST(SlabThreadCacheTest, NodesFlowFromStartingThreadsToAReleaserAndBackWithoutSharing) {
  // As in the engine: starting threads acquire nodes and push them to one
  // releasing thread through a request queue; nodes come back through the
  // caches and the shared list only, which must order the releaser's writes
  // to a node before its next holder's (the thread sanitizer checks).
  TimerSlab slab;
  constexpr int kStarters = 4;
  constexpr int kStarts = 20000;
  auto holders = std::make_unique<std::atomic<int>[]>(std::size_t{1} << 17);
  std::atomic<int> collisions{0};
  RequestQueue requests(1024);
  std::thread releaser([&] {
    for (int released = 0; released < kStarters * kStarts;) {
      const std::uint32_t index = requests.Pop();
      if (index == kNoNode) {
        std::this_thread::yield();
        continue;
      }
      slab.At(index).wheel.due = -1;
      holders[index].store(0, std::memory_order_relaxed);  // no ordering of its own
      slab.Release(index);
      ++released;
    }
  });
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kStarts; ++i) {
        const std::uint32_t index = slab.Acquire();
        if (holders[index].exchange(t + 1, std::memory_order_relaxed) != 0) {
          collisions.fetch_add(1);
        }
        slab.At(index).wheel.due = t;
        slab.At(index).Publish(&kOwner);
        requests.Push(index);
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  releaser.join();
  EXPECT_EQ(collisions.load(), 0);
  EXPECT_LE(slab.Capacity(), 1U << 17);
}

}  // namespace
