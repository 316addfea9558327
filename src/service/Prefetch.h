// Prefetch.h: a hint that memory is read soon.
//
// Private to the timer service. Why: the worker walks nodes scattered over
// the slab (a batch of cancels' list neighbours, the next due starts); asking
// for several ahead lets their cache misses overlap instead of queueing.
// A hint only: nothing on compilers without one.
#pragma once

namespace Quorin::Time::Service::Detail {

inline void Prefetch(const void* address) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace Quorin::Time::Service::Detail
