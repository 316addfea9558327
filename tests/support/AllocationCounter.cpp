/*
 * Replaces the global allocation functions with ones that count per thread and can fail on
 * request. Each form of operator new goes through Allocate and each form of operator delete
 * through Deallocate, so counting and failing happen in one place. An aligned block carries its
 * malloc start just in front of it, which is why the aligned deletes must tell Deallocate to look
 * there. AllocationScope does not reset the counters but subtracts a snapshot of them, so scopes
 * can nest.
 */
#include "AllocationCounter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace Quorin::TestSupport {
namespace {

thread_local std::size_t tAllocations = 0;
thread_local std::size_t tDeallocations = 0;
// Zero means no failure is pending. With 3, two allocations go through and the third brings it to
// 0 and throws; it then stays 0, so the failure happens once.
thread_local std::size_t tFailCountdown = 0;

// Over-aligned blocks come from std::malloc as well (not every C runtime has
// aligned_alloc): the block is over-allocated by `alignment` bytes, the
// returned address is the first aligned one past the start, and the start is
// kept in the pointer-sized slot just before it. Alignments are powers of two;
// raised to at least the fundamental one, the slot always fits.
void* AllocateAligned(std::size_t size, std::size_t alignment) {
  alignment = std::max(alignment, alignof(std::max_align_t));
  // Without this check the sum below could wrap to a small number, and malloc would return a block
  // far too short.
  if (size > std::numeric_limits<std::size_t>::max() - alignment) return nullptr;
  void* const start = std::malloc(size + alignment);
  if (start == nullptr) return nullptr;
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  // With alignment 64 and start 1008, 1072 is rounded down to 1024. The result lies above the
  // start by at most `alignment`, so `size` bytes still fit behind it.
  const std::uintptr_t aligned =
      (address + alignment) & ~(static_cast<std::uintptr_t>(alignment) - 1U);
  void* const p = reinterpret_cast<void*>(aligned);
  std::memcpy(static_cast<unsigned char*>(p) - sizeof start, &start, sizeof start);
  return p;
}

void* StartOfAligned(void* p) noexcept {
  void* start = nullptr;
  std::memcpy(&start, static_cast<unsigned char*>(p) - sizeof start, sizeof start);
  return start;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  // Thrown before the count goes up, so an injected failure is not counted as an allocation.
  if (tFailCountdown != 0 && --tFailCountdown == 0) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for exhaustion below.
  if (size == 0) size = 1;
  void* const p = alignment == 0 ? std::malloc(size) : AllocateAligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  ++tAllocations;
  return p;
}

// `aligned`: whether `p` came from an aligned form of operator new.
void Deallocate(void* p, bool aligned = false) noexcept {
  // Deleting null frees nothing and is not counted, so Live stays balanced.
  if (p == nullptr) return;
  ++tDeallocations;
  std::free(aligned ? StartOfAligned(p) : p);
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

// Converted to signed before subtracting: a scope that only frees one older block reports -1, not
// a huge value.
std::int64_t AllocationScope::Live() const noexcept {
  return static_cast<std::int64_t>(Allocations()) - static_cast<std::int64_t>(Deallocations());
}

void FailNthAllocation(std::size_t n) noexcept {
  tFailCountdown = n;
}

// The probe's own allocation advances a pending failure countdown, so ask before arming one.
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
// Must not throw, so real exhaustion and an injected failure both come out as null.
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
  Deallocate(p, true);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Deallocate(p, true);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p, true);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p, true);
}
// Called when a constructor throws inside a nothrow new-expression.
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Deallocate(p, true);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Deallocate(p, true);
}
