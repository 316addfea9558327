#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "NarrowIds.h"
#include "RequestQueue.h"
#include "SlabId.h"
#include "SlabThreadCache.h"
#include "TimerNode.h"
#include "TimerSlab.h"

namespace {

using Quorin::Time::ITimer;
using Quorin::Time::TimerId;
using Quorin::Time::Service::Detail::kNarrowIds;
using Quorin::Time::Service::Detail::kNoNode;
using Quorin::Time::Service::Detail::NarrowIds;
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

// The id value that names generation `generation` of node `index`, in the
// slab's own scheme (a narrow id names a draw, whichever node holds it).
std::uintptr_t IdValue(std::uint32_t index, std::uint32_t generation) {
  if constexpr (kNarrowIds) {
    static_cast<void>(index);
    return NarrowIds::ValueOf(generation);
  } else {
    return static_cast<std::uintptr_t>(SlabId::Pack(index, generation));
  }
}

// Whether `id` names a pending start of kOwner, or a start that kOwner could
// cancel.
bool Names(const TimerSlab& slab, const TimerId* id) {
  const TimerSlab::Claim claim = slab.Find(id);
  return claim.node != nullptr && claim.node->IsPendingFor(claim.generation, &kOwner);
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
      const std::uint64_t value = SlabId::Pack(index, generation);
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
  const std::uint64_t values[] = {
      0,                                                              // null
      ~std::uint64_t{0},                                              // all ones
      1,                                                              // odd: the test double's half
      SlabId::Pack(5, 1) | 1U,                                        // odd
      SlabId::Pack(5, 1) & ~SlabId::Pack(0, SlabId::kMaxGeneration),  // generation 0
  };
  for (const std::uint64_t value : values) {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    EXPECT_FALSE(SlabId::Unpack(value, index, generation)) << value;
  }
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  const std::uint64_t aboveGeneration = std::uint64_t{1} << 62U;
  EXPECT_FALSE(SlabId::Unpack(SlabId::Pack(5, 1) | aboveGeneration, index, generation));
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
  // Where ids are wide the node is found (its index is in the id) and its
  // generation decides; narrow ids find nothing once the draw is freed.
  EXPECT_EQ(stale.node != nullptr, !kNarrowIds);
  if (stale.node != nullptr) {
    EXPECT_FALSE(stale.node->IsPendingFor(stale.generation, &kOwner));
    EXPECT_FALSE(stale.node->TryCancel(stale.generation, &kOwner));
  }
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
  std::vector<Case> cases = {
      {"null", 0, false},
      {"all ones", ~std::uintptr_t{0}, false},
      {"odd", IdValue(index, generation) | 1U, false},
      {"a node never started", IdValue(unstarted, slab.At(unstarted).Generation()), true},
  };
  if constexpr (kNarrowIds) {
    const std::uint32_t draw = slab.At(unstarted).Generation();
    cases.push_back(
        {"a bit above the draw", IdValue(index, generation) | (std::uintptr_t{1} << 30), false});
    cases.push_back({"a later draw, not yet made", IdValue(index, draw + 1), false});
    cases.push_back({"the last draw before the wrap", IdValue(index, NarrowIds::kDrawMask), false});
  } else {
    cases.push_back({"a newer generation", IdValue(index, generation + 1), true});
    cases.push_back(
        {"an older generation", IdValue(index, generation + SlabId::kMaxGeneration - 1), true});
    cases.push_back({"just past the capacity", IdValue(capacity, 1), false});
    cases.push_back({"far past the capacity",
                     IdValue(static_cast<std::uint32_t>(SlabId::kIndexMask), 1), false});
  }
  for (const Case& c : cases) {
    const TimerSlab::Claim claim = slab.Find(TimerSlab::ToId(c.value));
    EXPECT_EQ(claim.node != nullptr, c.inBounds) << c.what;
    if (claim.node == nullptr) continue;
    EXPECT_EQ(claim.index, static_cast<std::uint32_t>(claim.node - &slab.At(0))) << c.what;
    EXPECT_FALSE(claim.node->IsPendingFor(claim.generation, &kOwner)) << c.what;
    EXPECT_FALSE(claim.node->TryCancel(claim.generation, &kOwner)) << c.what;
  }
  EXPECT_EQ(slab.At(index).State(), StartState::Queued);
  EXPECT_TRUE(Names(slab, slab.IdOf(index)));
}

// However often a node is reused (far more than 2^11 times, where an 11-bit
// generation would lap), an id that a caller kept names none of its later
// starts: its IsPending and Cancel stay false, and no later id equals it.
TEST(TimerSlabTest, AKeptIdNamesNoLaterStartOfItsNode) {
  TimerSlab slab;
  const std::uint32_t index = StartOn(slab);
  TimerId* const kept = slab.IdOf(index);
  Finish(slab, index);
  constexpr int kReuses = 5000;
  for (int i = 0; i < kReuses; ++i) {
    const std::uint32_t again = StartOn(slab);
    ASSERT_EQ(again, index);  // the hot node, from this thread's cache
    ASSERT_NE(slab.IdOf(again), kept) << "reuse " << i;
    const TimerSlab::Claim claim = slab.Find(kept);
    if (claim.node != nullptr) {
      ASSERT_FALSE(claim.node->IsPendingFor(claim.generation, &kOwner)) << "reuse " << i;
      ASSERT_FALSE(claim.node->TryCancel(claim.generation, &kOwner)) << "reuse " << i;
    }
    ASSERT_EQ(slab.At(again).State(), StartState::Queued) << "reuse " << i;
    Finish(slab, again);
  }
}

// Beyond the limit Acquire throws std::length_error and takes nothing; the
// starts already made are untouched, and a release makes room again.
TEST(TimerSlabTest, AcquireThrowsLengthErrorBeyondTheLimit) {
  constexpr std::uint32_t kLimit = 40;
  TimerSlab slab;
  slab.SetLimitForTesting(kLimit);
  std::vector<std::uint32_t> held;
  std::vector<TimerId*> ids;
  for (std::uint32_t i = 0; i < kLimit; ++i) {
    held.push_back(StartOn(slab));
    ids.push_back(slab.IdOf(held.back()));
  }
  const std::uint32_t capacity = slab.Capacity();
  EXPECT_THROW(slab.Acquire(), std::length_error);
  EXPECT_THROW(slab.Acquire(), std::length_error);
  EXPECT_EQ(slab.Capacity(), capacity);
  for (TimerId* id : ids) EXPECT_TRUE(Names(slab, id));
  Finish(slab, held.back());
  held.back() = StartOn(slab);
  EXPECT_TRUE(Names(slab, slab.IdOf(held.back())));
  EXPECT_THROW(slab.Acquire(), std::length_error);
  slab.SetLimitForTesting(0);  // the default again
  held.push_back(StartOn(slab));
  for (const std::uint32_t index : held) Finish(slab, index);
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
      ASSERT_TRUE(node.ClaimCompletion());
    }
    const TimerSlab::Claim claim = slab.Find(slab.IdOf(index));
    EXPECT_EQ(claim.node->TryCancel(claim.generation, &kOwner), c.cancelled) << c.what;
    // The loser of the race learns it from its own transition.
    if (c.cancelled) {
      EXPECT_FALSE(node.TryPlace()) << c.what;
      EXPECT_FALSE(node.ClaimCompletion()) << c.what;
    }

    Finish(slab, index);
  }
}

TEST(TimerSlabTest, RetiresANodeRatherThanWrapItsGenerationWhereIdsAreWide) {
  if (kNarrowIds) GTEST_SKIP() << "narrow ids come from a counter, not from the node";
  TimerSlab slab;
  const std::uint32_t index = slab.Acquire();
  TimerSlab::SetGenerationForTesting(slab.At(index), SlabId::kMaxGeneration);
  slab.At(index).Publish(&kOwner);
  TimerId* const last = slab.IdOf(index);
  Finish(slab, index);
  EXPECT_EQ(slab.Retired(), 1U);
  EXPECT_NE(slab.Acquire(), index);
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
      if (claim.node != nullptr && claim.node->TryCancel(claim.generation, &kOwner)) {
        cancelled.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < kStarts; ++i) {
    const std::uint32_t index = StartOn(slab);
    current.store(index);
    TimerNode& node = slab.At(index);
    const bool placed = node.TryPlace();
    if (placed && node.ClaimCompletion()) ++fired;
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
