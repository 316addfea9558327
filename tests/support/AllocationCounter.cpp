#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace Quorin::TestSupport {
namespace {

thread_local std::size_t tAllocations = 0;
thread_local std::size_t tDeallocations = 0;
thread_local std::size_t tFailCountdown = 0;

void* Allocate(std::size_t size, std::size_t alignment) {
  if (tFailCountdown != 0 && --tFailCountdown == 0) throw std::bad_alloc();
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  ++tAllocations;
  return p;
}

void Deallocate(void* p) noexcept {
  if (p == nullptr) return;
  ++tDeallocations;
  std::free(p);
}

}  // namespace

AllocationScope::AllocationScope() noexcept
    : allocationsAtStart_(tAllocations), deallocationsAtStart_(tDeallocations) {}

std::size_t AllocationScope::Allocations() const noexcept {
  return tAllocations - allocationsAtStart_;
}

std::size_t AllocationScope::Deallocations() const noexcept {
  return tDeallocations - deallocationsAtStart_;
}

std::int64_t AllocationScope::Live() const noexcept {
  return static_cast<std::int64_t>(Allocations()) - static_cast<std::int64_t>(Deallocations());
}

void FailNthAllocation(std::size_t n) noexcept {
  tFailCountdown = n;
}

bool AllocationHooksActive() noexcept {
  const AllocationScope scope;
  // A direct call of the allocation function: unlike a new-expression, the
  // optimizer may not remove it.
  ::operator delete(::operator new(1));
  return scope.Allocations() == 1;
}

}  // namespace Quorin::TestSupport

using Quorin::TestSupport::Allocate;
using Quorin::TestSupport::Deallocate;

void* operator new(std::size_t size) {
  return Allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  Deallocate(p);
}
void operator delete[](void* p) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Deallocate(p);
}
