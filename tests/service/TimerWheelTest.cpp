#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "../../src/core/Saturating.h"
#include "TimerNode.h"
#include "TimerWheel.h"

namespace {

using Quorin::Detail::SaturatingAdd;
using Quorin::Time::Service::Detail::WheelHook;

struct VectorHooks {
  std::vector<WheelHook>* hooks;
  WheelHook& operator()(std::uint32_t index) const { return (*hooks)[index]; }
  std::uint32_t Generation(std::uint32_t) const { return 0; }
  void Prefetch(std::uint32_t) const {}
};
using Wheel = Quorin::Time::Service::Detail::TimerWheel<VectorHooks>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A wheel over nodes of its own, with the worker's step: move what is near,
// then take what is due, in bounded calls.
class WheelFixture {
 public:
  WheelFixture(unsigned slotShift, std::int64_t origin, std::size_t budget)
      : wheel_(VectorHooks{&hooks_}, slotShift, origin),
        lead_(std::int64_t{1} << slotShift),
        budget_(budget) {}

  std::uint32_t Insert(std::int64_t due) {
    const auto index = static_cast<std::uint32_t>(hooks_.size());
    hooks_.emplace_back();
    hooks_[index].due = due;
    hooks_[index].sequence = ++sequence_;
    wheel_.Insert(index);
    return index;
  }
  // Reuses a node taken out earlier, as the slab does.
  void Reinsert(std::uint32_t index, std::int64_t due) {
    hooks_[index].due = due;
    hooks_[index].sequence = ++sequence_;
    wheel_.Insert(index);
  }

  // One worker step at `now`: the starts popped, in order.
  std::vector<std::uint32_t> Step(std::int64_t now) {
    std::vector<std::uint32_t> popped;
    batch_.resize(budget_);
    std::vector<std::uint32_t>& batch = batch_;
    for (;;) {
      const std::int64_t until = SaturatingAdd(now, lead_);
      const std::size_t moved = wheel_.Advance(until, budget_);
      const std::size_t taken = wheel_.PopDue(now, batch.data(), batch.size());
      popped.insert(popped.end(), batch.begin(),
                    batch.begin() + static_cast<std::ptrdiff_t>(taken));
      if (moved == 0 && !wheel_.HasDue(now)) return popped;
    }
  }

  // When the worker would wake by itself: it must then find every start it
  // has not popped yet due at or after that time.
  std::int64_t WakeAt() const {
    const std::int64_t advance = wheel_.NextAdvance();
    const std::int64_t moveAt = advance < kMin + lead_ ? kMin : advance - lead_;
    return std::min(wheel_.NextDue(), moveAt);
  }

  Wheel& wheel() { return wheel_; }
  const WheelHook& hook(std::uint32_t index) const { return hooks_[index]; }

 private:
  std::vector<WheelHook> hooks_;
  Wheel wheel_;
  std::int64_t lead_;
  std::size_t budget_;
  std::uint64_t sequence_ = 0;
  std::vector<std::uint32_t> batch_;
};

// Random keys around `now`, over every magnitude, with the range's ends.
std::int64_t RandomDue(std::mt19937_64& random, std::int64_t now) {
  const unsigned magnitude = static_cast<unsigned>(random() % 64);
  const auto offset = static_cast<std::int64_t>(random() >> (64 - std::max(magnitude, 1U))) -
                      (magnitude < 3 ? 2 : 0);
  switch (random() % 16) {
    case 0:
      return kMax;
    case 1:
      return kMin;
    case 2:
      return now;
    default:
      return SaturatingAdd(now, offset);
  }
}

struct RandomCase {
  unsigned slotShift;
  std::int64_t start;
  std::size_t budget;
};

void PrintTo(const RandomCase& c, std::ostream* os) {
  *os << "slot shift " << c.slotShift << ", start " << c.start << ", budget " << c.budget;
}

class TimerWheelRandomTest : public ::testing::TestWithParam<RandomCase> {};

// Against a std::multimap keyed by (due, sequence): every start pops no
// earlier than its key, in the reference's order, and none is left behind
// once its time has come, whatever the budget and however time jumps.
TEST_P(TimerWheelRandomTest, MatchesAnOrderedReference) {
  const RandomCase param = GetParam();
  std::size_t completed = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 random(seed);
    std::int64_t now = param.start;
    WheelFixture fixture(param.slotShift, now, param.budget);
    std::multimap<std::pair<std::int64_t, std::uint64_t>, std::uint32_t> reference;
    std::vector<std::uint32_t> live;
    std::vector<std::uint32_t> spare;
    for (int op = 0; op < 6000; ++op) {
      const unsigned choice = static_cast<unsigned>(random() % 10);
      if (choice < 5) {
        const std::int64_t due = RandomDue(random, now);
        std::uint32_t index = 0;
        if (!spare.empty() && random() % 2 == 0) {
          index = spare.back();
          spare.pop_back();
          fixture.Reinsert(index, due);
        } else {
          index = fixture.Insert(due);
        }
        reference.emplace(std::make_pair(due, fixture.hook(index).sequence), index);
        live.push_back(index);
      } else if (choice < 7 && !live.empty()) {
        const std::size_t at = static_cast<std::size_t>(random() % live.size());
        const std::uint32_t index = live[at];
        live[at] = live.back();
        live.pop_back();
        reference.erase(reference.find({fixture.hook(index).due, fixture.hook(index).sequence}));
        fixture.wheel().Remove(index);
        spare.push_back(index);
      } else {
        // The worker wakes when it said it would, or later (a busy machine),
        // or time jumps far ahead.
        const std::int64_t wake = fixture.WakeAt();
        const auto step = static_cast<std::int64_t>(random() >> (random() % 64));
        std::int64_t next = SaturatingAdd(now, step);
        if (random() % 3 != 0 && wake > now) next = std::min(next, wake);
        now = std::max(now, next);
        for (const std::uint32_t index : fixture.Step(now)) {
          ++completed;
          ASSERT_FALSE(reference.empty());
          const auto first = reference.begin();
          ASSERT_EQ(first->second, index) << "out of order, seed " << seed;
          ASSERT_LE(first->first.first, now) << "early, seed " << seed;
          reference.erase(first);
          live.erase(std::find(live.begin(), live.end(), index));
          spare.push_back(index);
        }
        if (!reference.empty()) {
          ASSERT_GT(reference.begin()->first.first, now)
              << "left behind, seed " << seed << " op " << op << " now " << now;
          ASSERT_GE(reference.begin()->first.first, fixture.WakeAt())
              << "slept past, seed " << seed;
        }
      }
      ASSERT_EQ(fixture.wheel().Size(), reference.size());
    }
  }
  EXPECT_GT(completed, 5000U);  // the run reached its checks
}

INSTANTIATE_TEST_SUITE_P(Configurations, TimerWheelRandomTest,
                         ::testing::Values(RandomCase{0, 0, 4096},   // every key its own slot
                                           RandomCase{3, -1000, 7},  // small budget: partial slots
                                           RandomCase{20, 1'000'000'000'000,
                                                      64},  // steady nanoseconds
                                           RandomCase{10, kMax - (1 << 20), 16},  // the range's end
                                           RandomCase{10, kMin, 1000}));

TEST(TimerWheelTest, KeepsMicrosecondsWithinASlot) {
  // Level-0 slots of 2^20 keys (about 1 ms in nanoseconds): starts 1 us
  // apart still complete one by one at their own keys.
  WheelFixture fixture(20, 0, 1024);
  const std::int64_t base = std::int64_t{5} << 20;
  const std::uint32_t later = fixture.Insert(base + 2000);
  const std::uint32_t earlier = fixture.Insert(base + 1000);
  EXPECT_TRUE(fixture.Step(base + 999).empty());
  EXPECT_EQ(fixture.Step(base + 1000), std::vector<std::uint32_t>{earlier});
  EXPECT_EQ(fixture.WakeAt(), base + 2000);
  EXPECT_TRUE(fixture.Step(base + 1999).empty());
  EXPECT_EQ(fixture.Step(base + 2000), std::vector<std::uint32_t>{later});
}

TEST(TimerWheelTest, EqualKeysCompleteInStartOrderAcrossLevels) {
  // The first start is far when it starts and reaches the heap through the
  // levels; the second is near and goes straight there.
  WheelFixture fixture(4, 0, 1024);
  const std::int64_t due = 1 << 20;
  const std::uint32_t first = fixture.Insert(due);
  EXPECT_TRUE(fixture.Step(due - 20).empty());
  const std::uint32_t second = fixture.Insert(due);
  EXPECT_EQ(fixture.Step(due), (std::vector<std::uint32_t>{first, second}));
}

TEST(TimerWheelTest, BoundsTheWorkOfEachCall) {
  constexpr std::uint32_t kStarts = 10000;
  constexpr std::size_t kBudget = 100;
  std::vector<WheelHook> hooks(kStarts);
  Wheel wheel(VectorHooks{&hooks}, 20, 0);
  const std::int64_t due = std::int64_t{50} << 20;  // all in one level-0 slot
  for (std::uint32_t i = 0; i < kStarts; ++i) {
    hooks[i].due = due + static_cast<std::int64_t>(kStarts - i);  // latest first
    hooks[i].sequence = i + 1;
    wheel.Insert(i);
  }
  std::vector<std::uint32_t> out(kStarts);
  const std::int64_t late = due + 2 * kStarts;
  std::size_t calls = 0;
  while (wheel.NextAdvance() <= late) {
    EXPECT_EQ(wheel.Advance(late, kBudget), kBudget);
    ++calls;
    // While the slot is only partly moved none of it may complete: its
    // earliest start may not be in the heap yet.
    if (wheel.NextAdvance() <= late) {
      EXPECT_EQ(wheel.PopDue(late, out.data(), out.size()), 0U);
    }
  }
  EXPECT_EQ(calls, kStarts / kBudget);
  EXPECT_EQ(wheel.PopDue(late, out.data(), 64), 64U);
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], kStarts - 1 - i);
}

TEST(TimerWheelTest, AFarSlotPartlyMovedDownClaimsNoWorkBeforeItsFirstKey) {
  // The worker moves slots down ahead of the clock. While a crowded slot of
  // level 1 is only partly moved, the wheel must still say that nothing in
  // it is due before the slot's first key: a step at an earlier `now` may
  // then stop, run what is due and move the rest later.
  constexpr std::uint32_t kStarts = 1000;
  constexpr std::size_t kBudget = 10;
  std::vector<WheelHook> hooks(kStarts);
  Wheel wheel(VectorHooks{&hooks}, 20, 0);
  const std::int64_t slotStart = std::int64_t{64} << 20;  // level 1's second slot
  for (std::uint32_t i = 0; i < kStarts; ++i) {
    hooks[i].due = slotStart + i;
    hooks[i].sequence = i + 1;
    wheel.Insert(i);
  }
  const std::int64_t now = slotStart - 1000;
  EXPECT_EQ(wheel.Advance(slotStart, kBudget), kBudget);
  EXPECT_EQ(wheel.NextAdvance(), slotStart);
  EXPECT_FALSE(wheel.HasDue(now));
  while (wheel.Advance(slotStart + kStarts, kBudget) > 0) {
  }
  std::vector<std::uint32_t> out(kStarts);
  EXPECT_EQ(wheel.PopDue(now, out.data(), out.size()), 0U);
  EXPECT_EQ(wheel.PopDue(slotStart + kStarts, out.data(), out.size()), kStarts);
  for (std::uint32_t i = 0; i < kStarts; ++i) EXPECT_EQ(out[i], i);
}

TEST(TimerWheelTest, RemovedStartsDoNotComplete) {
  WheelFixture fixture(4, 0, 1024);
  const std::uint32_t nearStart = fixture.Insert(10);      // in the heap
  const std::uint32_t farStart = fixture.Insert(1 << 16);  // in a slot
  const std::uint32_t kept = fixture.Insert(1 << 16);
  fixture.Step(5);
  fixture.wheel().Remove(nearStart);
  fixture.wheel().Remove(farStart);
  EXPECT_EQ(fixture.wheel().Size(), 1U);
  EXPECT_TRUE(fixture.Step(1 << 15).empty());
  EXPECT_EQ(fixture.Step(1 << 16), std::vector<std::uint32_t>{kept});
  EXPECT_TRUE(fixture.wheel().Empty());
}

TEST(TimerWheelTest, TheLastKeyOfTheRangeCompletesOnceItsTimeComes) {
  WheelFixture fixture(10, kMax - 5000, 1024);
  const std::uint32_t last = fixture.Insert(kMax);
  const std::uint32_t before = fixture.Insert(kMax - 1);
  EXPECT_EQ(fixture.Step(kMax - 1), std::vector<std::uint32_t>{before});
  EXPECT_EQ(fixture.Step(kMax), std::vector<std::uint32_t>{last});
  // Past the end of the range, later starts still go through the heap.
  const std::uint32_t again = fixture.Insert(kMax);
  EXPECT_EQ(fixture.Step(kMax), std::vector<std::uint32_t>{again});
}

}  // namespace
