// Prefetch.h: a hint that the calling thread is about to write some memory.
//
// Private to the timer service. Used where a thread knows which node it
// takes next, long before it takes it: the node was last written by another
// core, and fetching its cache lines early keeps that miss off the next
// start. Compilers with the GCC builtins get a prefetch for writing; on any
// other compiler the hint does nothing. Never changes what a program does.
#pragma once

#include <cstddef>

namespace Quorin::Time::Service::Detail {

// Every cache line of [object, object + size), assuming lines of 64 bytes.
inline void PrefetchForWrite(const void* object, std::size_t size) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  constexpr std::size_t kLine = 64;
  const char* const first = static_cast<const char*>(object);
  for (std::size_t offset = 0; offset < size; offset += kLine)
    __builtin_prefetch(first + offset, 1);
  __builtin_prefetch(first + size - 1, 1);
#else
  static_cast<void>(object);
  static_cast<void>(size);
#endif
}

}  // namespace Quorin::Time::Service::Detail
