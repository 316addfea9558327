// The ids of the timer service where an id holds 32 bits (NarrowIds.h), run
// on every target: draws from one counter, a table of slots that says which
// node holds a draw, and the limit on ids held at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "NarrowIds.h"

namespace {

using Quorin::Time::Service::Detail::NarrowIds;

constexpr std::uint32_t kDrawMask = NarrowIds::kDrawMask;

// What Find gives for `value`: the node index, or -1.
std::int64_t Found(const NarrowIds& ids, std::uintptr_t value, std::uint32_t* draw = nullptr) {
  std::uint32_t index = 0;
  std::uint32_t found = 0;
  if (!ids.Find(value, index, found)) return -1;
  if (draw != nullptr) *draw = found;
  return index;
}

TEST(NarrowIdsTest, IdsAreEvenNonNullAndHoldTheDrawInBitsOneToTwentyNine) {
  NarrowIds ids;
  for (std::uint32_t node = 0; node < 100; ++node) {
    const std::uint32_t draw = ids.Claim(node);
    const std::uintptr_t value = NarrowIds::ValueOf(draw);
    EXPECT_NE(value, 0U);
    EXPECT_EQ(value & 1U, 0U);
    EXPECT_EQ(std::uint64_t{value} >> 30U, 0U);
    std::uint32_t found = 0;
    EXPECT_EQ(Found(ids, value, &found), std::int64_t{node});
    EXPECT_EQ(found, draw);
  }
}

TEST(NarrowIdsTest, ValuesThatNoClaimGivesFindNothing) {
  NarrowIds ids;
  const std::uint32_t draw = ids.Claim(7);
  const std::uintptr_t value = NarrowIds::ValueOf(draw);
  const std::uint64_t values[] = {
      0,                                 // null
      ~std::uint64_t{0},                 // all ones
      value | 1U,                        // odd: the test double's half
      value | (std::uint64_t{1} << 30),  // above the draw
      value | (std::uint64_t{1} << 31),  // above the draw
      NarrowIds::ValueOf(draw + 1),      // a draw not made
      NarrowIds::ValueOf(kDrawMask),     // in a chunk never allocated
  };
  for (const std::uint64_t bad : values) {
    if (bad > UINTPTR_MAX) continue;
    EXPECT_EQ(Found(ids, static_cast<std::uintptr_t>(bad)), -1) << bad;
  }
  ids.Free(draw);
  EXPECT_EQ(Found(ids, value), -1);
}

// A draw whose slot is still held is passed over: two held ids never share
// a slot, and so never a value, however long one of them is held.
TEST(NarrowIdsTest, ADrawWhoseSlotIsHeldIsPassedOver) {
  NarrowIds ids(3);  // 8 slots, at most 4 held
  const std::uint32_t longLived = ids.Claim(100);
  std::set<std::uint32_t> slotsSeen;
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t draw = ids.Claim(1);
    EXPECT_NE(draw % 8, longLived % 8);
    EXPECT_NE(draw, longLived);
    ids.Free(draw);
  }
  EXPECT_EQ(Found(ids, NarrowIds::ValueOf(longLived)), 100);
}

// A kept value names a later start only once the counter has come round:
// not after any number of reuses of its slot or node, and only when the very
// same draw comes again, 2^29 - 1 draws later.
TEST(NarrowIdsTest, AKeptValueIsDrawnAgainOnlyWhenTheCounterComesRound) {
  NarrowIds ids(4);
  ids.SetNextDrawForTesting(100);
  const std::uint32_t kept = ids.Claim(3);
  const std::uintptr_t value = NarrowIds::ValueOf(kept);
  ids.Free(kept);
  for (int i = 0; i < 5000; ++i) {  // far more than 2^11 reuses of node 3
    const std::uint32_t draw = ids.Claim(3);
    ASSERT_NE(NarrowIds::ValueOf(draw), value);
    ids.Free(draw);
  }
  // The counter moved to the end of its range: the next draws wrap, skip 0,
  // and reach `kept` again exactly after 2^29 - 1 draws.
  ids.SetNextDrawForTesting(kDrawMask - 1);
  EXPECT_EQ(ids.Claim(4), kDrawMask - 1);
  EXPECT_EQ(ids.Claim(5), kDrawMask);
  EXPECT_EQ(ids.Claim(6), 1U);  // 0 is skipped
  ids.SetNextDrawForTesting(kept - 1 + (std::uint32_t{1} << 29));
  const std::uint32_t before = ids.Claim(7);
  EXPECT_NE(NarrowIds::ValueOf(before), value);
  const std::uint32_t again = ids.Claim(8);
  EXPECT_EQ(NarrowIds::ValueOf(again), value);  // the id space is used up
  EXPECT_EQ(Found(ids, value), 8);
}

TEST(NarrowIdsTest, ClaimThrowsLengthErrorAtTheLimitAndTakesNothing) {
  struct Case {
    const char* what;
    unsigned slotBits;
    std::uint32_t limit;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"default: half the slots", 6, 0, 32},
      {"a lower limit", 6, 5, 5},
      {"a limit above half is half", 6, 60, 32},
  };
  for (const Case& c : cases) {
    NarrowIds ids(c.slotBits, c.limit);
    EXPECT_EQ(ids.Limit(), c.expected) << c.what;
    std::vector<std::uint32_t> held;
    for (std::uint32_t i = 0; i < c.expected; ++i) held.push_back(ids.Claim(i));
    EXPECT_THROW(ids.Claim(99), std::length_error) << c.what;
    EXPECT_EQ(ids.Held(), c.expected) << c.what;
    for (std::uint32_t i = 0; i < c.expected; ++i) {
      EXPECT_EQ(Found(ids, NarrowIds::ValueOf(held[i])), std::int64_t{i}) << c.what;
    }
    ids.Free(held[0]);
    held[0] = ids.Claim(42);
    EXPECT_EQ(Found(ids, NarrowIds::ValueOf(held[0])), 42) << c.what;
    EXPECT_THROW(ids.Claim(99), std::length_error) << c.what;
  }
  NarrowIds ids(6);
  ids.SetLimitForTesting(2);
  ids.Claim(0);
  ids.Claim(1);
  EXPECT_THROW(ids.Claim(2), std::length_error);
  ids.SetLimitForTesting(0);
  EXPECT_EQ(ids.Limit(), 32U);
  EXPECT_NO_THROW(ids.Claim(2));
}

// Random claims, frees, finds of kept values and jumps of the counter
// towards its wrap, against a model of which values are held by which node.
// As in the slab, a value names a node only if that node holds its draw (the
// node's state word): Find gives the node that holds the draw's slot.
TEST(NarrowIdsTest, MatchesAModelOfTheValuesHeld) {
  for (const unsigned slotBits : {2U, 5U, 13U}) {
    NarrowIds ids(slotBits);
    std::mt19937 random(slotBits);
    std::map<std::uintptr_t, std::uint32_t> held;   // value -> node
    std::map<std::uint32_t, std::uint32_t> drawOf;  // node -> its draw
    std::vector<std::uintptr_t> kept;               // every value handed out
    std::uint32_t nextNode = 0;
    const auto names = [&](std::uintptr_t value) -> std::int64_t {
      std::uint32_t index = 0;
      std::uint32_t draw = 0;
      if (!ids.Find(value, index, draw)) return -1;
      const auto it = drawOf.find(index);
      return it != drawOf.end() && it->second == draw ? std::int64_t{index} : -1;
    };
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = random() % 10;
      if (op < 4) {
        const std::uint32_t node = nextNode++;
        if (held.size() == ids.Limit()) {
          EXPECT_THROW(ids.Claim(node), std::length_error);
          continue;
        }
        const std::uint32_t draw = ids.Claim(node);
        const std::uintptr_t value = NarrowIds::ValueOf(draw);
        ASSERT_NE(draw, 0U);
        ASSERT_TRUE(held.emplace(value, node).second) << "a held value handed out again";
        drawOf[node] = draw;
        kept.push_back(value);
      } else if (op < 7 && !held.empty()) {
        auto it = held.begin();
        std::advance(it, random() % held.size());
        ASSERT_EQ(names(it->first), std::int64_t{it->second});
        ids.Free(drawOf[it->second]);
        drawOf.erase(it->second);
        held.erase(it);
      } else if (op == 7) {
        // Near the wrap, so that values come round within the test.
        ids.SetNextDrawForTesting(kDrawMask - (random() % 64));
      } else if (!kept.empty()) {
        const std::uintptr_t value = kept[random() % kept.size()];
        const auto it = held.find(value);
        const std::int64_t expected = it == held.end() ? -1 : std::int64_t{it->second};
        ASSERT_EQ(names(value), expected) << "step " << step;
      }
      ASSERT_EQ(ids.Held(), held.size());
    }
  }
}

// Threads claiming and freeing at once never hold one value together.
TEST(NarrowIdsTest, ThreadsNeverHoldTheSameValue) {
  NarrowIds ids(10);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  constexpr int kHeld = 16;
  auto holders = std::make_unique<std::atomic<int>[]>(std::size_t{1} << 10);
  std::atomic<int> collisions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t draws[kHeld];
      for (int round = 0; round < kRounds; ++round) {
        for (std::uint32_t& draw : draws) {
          draw = ids.Claim(static_cast<std::uint32_t>(t));
          if (holders[draw % 1024].exchange(t + 1) != 0) collisions.fetch_add(1);
        }
        for (const std::uint32_t draw : draws) {
          std::uint32_t index = 0;
          std::uint32_t found = 0;
          if (!ids.Find(NarrowIds::ValueOf(draw), index, found) ||
              index != static_cast<std::uint32_t>(t)) {
            collisions.fetch_add(1);
          }
          holders[draw % 1024].store(0);
          ids.Free(draw);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(collisions.load(), 0);
  EXPECT_EQ(ids.Held(), 0U);
}

}  // namespace
