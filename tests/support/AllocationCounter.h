// AllocationCounter.h: counts and fails global allocations, for tests.
//
// Linking AllocationCounter.cpp into an executable replaces the global
// operator new and operator delete (every form) with versions that count
// per thread and can be told to fail. Counting is exact for the calling
// thread only; deallocations are counted on the thread that frees.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quorin::TestSupport {

// Counts the calling thread's allocations and deallocations since
// construction.
class AllocationScope {
 public:
  AllocationScope() noexcept;
  std::size_t Allocations() const noexcept;
  std::size_t Deallocations() const noexcept;
  // Allocations minus deallocations: 0 when everything allocated in the scope
  // was freed again.
  std::int64_t Live() const noexcept;

 private:
  std::size_t allocationsAtStart_;
  std::size_t deallocationsAtStart_;
};

// Makes the n-th next allocation on the calling thread (1 = the very next)
// throw std::bad_alloc, once. 0 cancels a pending failure.
void FailNthAllocation(std::size_t n) noexcept;

// Whether the replacement allocator is in use. False when a tool such as
// valgrind substitutes its own operator new; tests that depend on counting
// should skip then.
bool AllocationHooksActive() noexcept;

}  // namespace Quorin::TestSupport
