// Taking starts out of the engine's wheels and lists (StartRemoval.h).
#include "StartRemoval.h"

#include <atomic>

#include "RequestIntake.h"

namespace Quorin::Time::Service::Detail {

bool StartRemoval::IsLiveStart(std::uint32_t index, std::uint32_t generation,
                               std::uint64_t sequence) const noexcept {
  const TimerNode& node = parts_.slab.At(index);
  // The word first: while it holds the generation the node is not free, and
  // no starting thread writes its other fields.
  const std::uint32_t word = node.word.load(std::memory_order_acquire);
  return StateWord::GenerationOf(word) == generation &&
         StateWord::StateOf(word) == StartState::Placed && node.wheel.sequence == sequence;
}

bool StartRemoval::TakePending(TimerCore& owner, std::uint32_t index,
                               Completion& completion) noexcept {
  TimerSlab& slab = parts_.slab;
  TimerNode& node = slab.At(index);
  // Claimed first: a Cancel that won instead has its request on the way,
  // and its intake moves the node to the cancelled list.
  if (!node.ClaimCompletion()) return false;
  if (node.wheel.prev != kNoNode) {
    if (ClockWheel* const wheel = WheelOf(owner, parts_.steady, parts_.polled)) {
      wheel->Remove(index);
    }
  }
  UnlinkFrom(owner.pending, index, slab);
  completion.swap(node.completion);
  slab.Release(index);
  return true;
}

StartRemoval::Completion StartRemoval::TakeCancelled(TimerCore& owner,
                                                     std::uint32_t index) noexcept {
  TimerNode& node = parts_.slab.At(index);
  UnlinkFrom(owner.cancelled, index, parts_.slab);
  Completion completion;
  completion.swap(node.completion);
  if (node.wheel.next == kInCancelQueue) {
    // A shell now: whoever pops it from the queue lets the node go.
    // Relaxed: the node is claimed (Cancelled), so no Cancel or IsPending
    // compares its owner any more; only holders of the mutex read it, and
    // the mutex orders this store before their load.
    node.owner.store(nullptr, std::memory_order_relaxed);
  } else {
    ReleaseCancelled(index);
  }
  return completion;
}

void StartRemoval::ReleaseCancelled(std::uint32_t index) noexcept {
  TimerNode& node = parts_.slab.At(index);
  if (node.intake == kCancelFirst) {
    node.intake = kAwaitStart;
  } else {
    parts_.slab.Release(index);
  }
}

TimerCore* StartRemoval::PopCancelledNode(std::uint32_t& index) noexcept {
  index = parts_.cancelled.Pop();
  TimerNode& node = parts_.slab.At(index);
  node.wheel.next = kNoNode;
  TimerCore* const owner = OwnerOf(node);
  if (owner == nullptr) ReleaseCancelled(index);  // a shell: its timer's destructor took it
  return owner;
}

TimerCore* StartRemoval::PopCancelled(Completion& completion) noexcept {
  std::uint32_t index = kNoNode;
  TimerCore* const owner = PopCancelledNode(index);
  if (owner != nullptr) completion = TakeCancelled(*owner, index);
  return owner;
}

TimerCore* StartRemoval::PopCancelledForRound(Completion& completion) noexcept {
  std::uint32_t index = kNoNode;
  TimerCore* const owner = PopCancelledNode(index);
  if (owner == nullptr || owner->retiring) return nullptr;  // its destructor takes it
  completion = TakeCancelled(*owner, index);
  return owner;
}

}  // namespace Quorin::Time::Service::Detail
