// Prefetch.h: hints that memory is read or written soon.
//
// Private to the timer service. Why: the worker walks nodes scattered over
// the slab (a batch of cancels' list neighbours, the next due starts); asking
// for several ahead lets their cache misses overlap instead of queueing. A
// starting thread knows the node its next start takes, last written by the
// core that released it, long before it takes it.
// Hints only: nothing on compilers without them.
#pragma once

#include <cstddef>

namespace Quorin::Time::Service::Detail {

inline void Prefetch(const void* address) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Every cache line of [object, object + size), for writing; lines of 64
// bytes assumed.
inline void PrefetchForWrite(const void* object, std::size_t size) noexcept {
#if defined(__GNUC__)
  constexpr std::size_t kLine = 64;
  const char* const first = static_cast<const char*>(object);
  for (std::size_t offset = 0; offset < size; offset += kLine)
    __builtin_prefetch(first + offset, 1);
  __builtin_prefetch(first + size - 1, 1);
#else
  (void)object;
  (void)size;
#endif
}

}  // namespace Quorin::Time::Service::Detail
