// HeapCounters.h: allocations made by every thread of the process, the
// bytes the C heap has handed out, and the process's resident memory.
//
// The counting covers the replaced global operator new (every C++ allocation,
// the service's and Asio's included) and the allocation hooks that libevent
// and libuv offer for their own C allocations; InstallLibraryHooks must run
// before either library allocates anything. Each thread counts in a shard of
// its own, so counting adds one uncontended atomic increment per allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quorin::ServiceBench {

// Routes libevent's and libuv's allocations through the counting functions.
// Call once, first thing in main.
void InstallLibraryHooks();

// Allocations made so far by all threads together (frees are not subtracted).
std::uint64_t AllocationsSoFar();

// Bytes of the C heap in use right now, all arenas and mmap'd blocks
// included (glibc's mallinfo2: uordblks + hblkhd). 0 where glibc is absent.
std::size_t HeapBytesInUse();

// Bytes of the process's private memory resident right now: the anonymous
// pages touched and still mapped (heap, mmap'd blocks, stacks), without the
// file-backed ones (code that runs for the first time). From
// /proc/self/statm (resident minus shared); 0 where it is absent.
std::size_t ResidentBytes();

}  // namespace Quorin::ServiceBench
