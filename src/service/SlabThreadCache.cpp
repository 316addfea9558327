#include "SlabThreadCache.h"

#include <algorithm>
#include <vector>
#include "Sync.h"

namespace Quorin::Time::Service::Detail {

namespace {

// The serials of the slabs alive. A cache returns its nodes with the mutex
// held, so that the slab cannot be destroyed meanwhile. Never destroyed:
// threads may still exit after static destructors have run. Made by the
// first slab's constructor, so the noexcept callers never allocate it.
struct LiveSlabs {
  Mutex mutex;
  std::uint64_t lastSerial = 0;
  std::vector<std::uint64_t> serials;
};

LiveSlabs& Registry() {
  static auto* const registry = new LiveSlabs();
  return *registry;
}

}  // namespace

// Returns the thread's cache when the thread exits.
class ThreadExit {
 public:
  ThreadExit() = default;
  ThreadExit(const ThreadExit&) = delete;
  ThreadExit& operator=(const ThreadExit&) = delete;
  ~ThreadExit() {
    SlabThreadCache* const cache = SlabThreadCache::Mine();
    cache->Return();
    cache->exited_ = true;
  }
};

bool SlabThreadCache::Bind(TimerSlab& slab) noexcept {
  if (exited_) return false;
  // Made on the thread's first bind; its destructor runs at the thread's exit.
  thread_local const ThreadExit atExit;
  static_cast<void>(atExit);
  Return();
  serial_ = slab.serial_;
  slab_ = &slab;
  return true;
}

bool SlabThreadCache::Refill(TimerSlab& slab) noexcept {
  if (spare_ != kNoNode) {
    current_ = spare_;
    spare_ = kNoNode;
  } else {
    current_ = slab.PopChain();
    if (current_ == kNoNode) return false;
  }
  count_ = kBatch;
  return true;
}

void SlabThreadCache::SetAside(TimerSlab& slab) noexcept {
  if (spare_ != kNoNode) slab.PushChain(spare_);
  spare_ = current_;
  current_ = kNoNode;
  count_ = 0;
}

void SlabThreadCache::Return() noexcept {
  if (serial_ == 0) return;
  if (current_ != kNoNode || spare_ != kNoNode) {
    LiveSlabs& registry = Registry();
    const std::lock_guard<Mutex> lock(registry.mutex);
    const auto& serials = registry.serials;
    if (std::find(serials.begin(), serials.end(), serial_) != serials.end()) {
      if (current_ != kNoNode) slab_->PushChain(current_);
      if (spare_ != kNoNode) slab_->PushChain(spare_);
    }
  }
  serial_ = 0;
  slab_ = nullptr;
  current_ = kNoNode;
  count_ = 0;
  spare_ = kNoNode;
}

std::uint64_t SlabThreadCache::Register() {
  LiveSlabs& registry = Registry();
  const std::lock_guard<Mutex> lock(registry.mutex);
  registry.serials.push_back(registry.lastSerial + 1);
  return ++registry.lastSerial;
}

void SlabThreadCache::Unregister(std::uint64_t serial) noexcept {
  LiveSlabs& registry = Registry();
  const std::lock_guard<Mutex> lock(registry.mutex);
  auto& serials = registry.serials;
  serials.erase(std::remove(serials.begin(), serials.end(), serial), serials.end());
}

}  // namespace Quorin::Time::Service::Detail
