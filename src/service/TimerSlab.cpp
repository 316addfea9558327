#include "TimerSlab.h"

#include "ServiceLimits.h"
#include "SlabThreadCache.h"

#include <cstddef>
#include <new>
#include <stdexcept>

namespace Quorin::Time::Service::Detail {

TimerSlab::TimerSlab() : serial_(SlabThreadCache::Register()) {}

TimerSlab::~TimerSlab() {
  // First: a thread returning its cache to this slab has finished.
  SlabThreadCache::Unregister(serial_);
  const std::uint32_t made = made_.load(std::memory_order_relaxed);
  for (std::uint32_t index = 0; index < made; ++index) At(index).~TimerNode();
  for (unsigned chunk = 0; chunk < chunkCount_; ++chunk) {
    ::operator delete(chunks_[chunk].load(std::memory_order_relaxed));
  }
}

std::uint32_t TimerSlab::Acquire() {
  if constexpr (kNarrowIds) {
    ids_.Reserve();  // first: beyond the limit, take no node
    std::uint32_t index = kNoNode;
    try {
      index = TakeNode();
      const std::uint32_t draw = ids_.Place(index);
      // Relaxed: the node stays Free until Publish, whose release pairs with
      // the acquire of Find's callers; until then no id names it pending.
      At(index).word.store(StateWord::Pack(draw, StartState::Free), std::memory_order_relaxed);
    } catch (...) {
      if (index != kNoNode) PutFree(index);
      ids_.Unreserve();
      throw;
    }
    return index;
  } else {
    return TakeNode();
  }
}

std::uint32_t TimerSlab::TakeNode() {
  for (;;) {
    const std::uint32_t index = TakeFree();
    if (index != kNoNode) return index;
    const std::uint32_t grown = Grow();
    if (grown != kNoNode) return grown;
  }
}

std::uint32_t TimerSlab::TakeFree() noexcept {
  SlabThreadCache* const cache = SlabThreadCache::Mine();
  if (cache != nullptr && (cache->Serves(*this) || cache->Bind(*this))) return cache->Take(*this);
  // No cache (or the thread is exiting): one node of a chain, the rest back.
  const std::uint32_t index = PopChain();
  if (index == kNoNode) return kNoNode;
  const std::uint32_t rest = At(index).startLink.load(std::memory_order_relaxed);
  if (rest != kNoNode) PushChain(rest);
  return index;
}

void TimerSlab::Release(std::uint32_t index) noexcept {
  TimerNode& node = At(index);
  const std::uint32_t generation = node.Generation();
  if constexpr (kNarrowIds) {
    // The id stays the node's until its next Acquire draws another; Free
    // first, so that the draw's slot never names a node pending for it.
    node.word.store(StateWord::Pack(generation, StartState::Free), std::memory_order_release);
    ids_.Free(generation);
  } else {
    if (generation >= SlabId::kMaxGeneration) {
      // Its ids would repeat: the node leaves service, in state Free.
      node.word.store(StateWord::Pack(generation, StartState::Free), std::memory_order_release);
      retired_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    node.word.store(StateWord::Pack(generation + 1, StartState::Free), std::memory_order_release);
  }
  PutFree(index);
}

void TimerSlab::PutFree(std::uint32_t index) noexcept {
  TimerNode& node = At(index);
  SlabThreadCache* const cache = SlabThreadCache::Mine();
  if (cache != nullptr && (cache->Serves(*this) || cache->Bind(*this))) {
    cache->Put(*this, index);
  } else {
    node.startLink.store(kNoNode, std::memory_order_relaxed);
    PushChain(index);
  }
}

void TimerSlab::PushChain(std::uint32_t first) noexcept {
  Atomic<std::uint32_t>& link = At(first).cancelLink;
  std::uint64_t head = free_.load(std::memory_order_relaxed);
  do {
    link.store(HeadIndex(head), std::memory_order_relaxed);
  } while (!free_.compare_exchange_weak(head, Head(HeadTag(head) + 1, first),
                                        std::memory_order_release, std::memory_order_relaxed));
}

std::uint32_t TimerSlab::PopChain() noexcept {
  std::uint64_t head = free_.load(std::memory_order_acquire);
  while (HeadIndex(head) != kNoNode) {
    const std::uint32_t first = HeadIndex(head);
    // The chain may be taken and its first node reused by another thread
    // meanwhile: the link read is then stale, and the tag makes the
    // exchange fail.
    const std::uint32_t next = At(first).cancelLink.load(std::memory_order_relaxed);
    if (free_.compare_exchange_weak(head, Head(HeadTag(head) + 1, next), std::memory_order_acquire,
                                    std::memory_order_acquire)) {
      return first;
    }
  }
  return kNoNode;
}

std::uint32_t TimerSlab::Grow() {
  const std::lock_guard<Mutex> lock(growMutex_);
  if (HeadIndex(free_.load(std::memory_order_acquire)) != kNoNode) return kNoNode;
  const std::uint32_t index = made_.load(std::memory_order_relaxed);
  if (index >= nodeLimit_) throw std::length_error("ThreadTimerFactory: too many pending starts");
  if (index == reserved_) {
    if (chunkCount_ == kMaxChunks) {
      throw std::length_error("ThreadTimerFactory: too many pending starts");
    }
    const std::uint32_t size = ChunkSize(chunkCount_);
    // Raw memory: pages are backed only once a node on them is made.
    void* const memory = ::operator new (std::size_t{size} * sizeof(TimerNode));
    chunks_[chunkCount_].store(static_cast<TimerNode*>(memory), std::memory_order_relaxed);
    ++chunkCount_;
    reserved_ += size;
  }
  const unsigned chunk = ChunkOf(index);
  auto* const node =
      new (chunks_[chunk].load(std::memory_order_relaxed) + (index - ChunkBase(chunk))) TimerNode();
  node->word.store(StateWord::Pack(1, StartState::Free), std::memory_order_relaxed);
  // Publishes the node (and its chunk) to Find.
  made_.store(index + 1, std::memory_order_release);
  return index;
}

TimerSlab::Claim TimerSlab::Find(const TimerId* id) const noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(id);
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  bool found = false;
  if constexpr (kNarrowIds) {
    found = ids_.Find(value, index, generation);
  } else {
    found = SlabId::Unpack(value, index, generation);
  }
  if (!found || index >= Capacity()) return Claim{nullptr, 0, kNoNode};
  return Claim{&At(index), generation, index};
}

void TimerSlab::SetLimitForTesting(std::uint32_t limit) noexcept {
  if constexpr (kNarrowIds) {
    ids_.SetLimitForTesting(limit);
  } else {
    const std::lock_guard<Mutex> lock(growMutex_);
    nodeLimit_ = limit == 0 ? std::numeric_limits<std::uint32_t>::max() : limit;
  }
}

void TimerSlab::SetNextDrawForTesting(std::uint32_t next) noexcept {
  if constexpr (kNarrowIds) {
    ids_.SetNextDrawForTesting(next);
  } else {
    static_cast<void>(next);
  }
}

void TimerSlab::SetGenerationForTesting(TimerNode& node, std::uint32_t generation) noexcept {
  node.word.store(StateWord::Pack(generation, StartState::Free), std::memory_order_relaxed);
}

#if !defined(QUORIN_TIME_SERVICE_SCHEDULED)  // there: a slab per scheduled run
TimerSlab& ServiceSlab() {
  static auto* const slab = new TimerSlab();
  return *slab;
}
#endif

void SetStartLimitForTesting(std::uint32_t limit) noexcept {
  ServiceSlab().SetLimitForTesting(limit);
}

}  // namespace Quorin::Time::Service::Detail
