#include "HeapCounters.h"

#include <event2/event.h>
#include <uv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <unistd.h>
#endif

namespace Quorin::ServiceBench {
namespace {

constexpr std::size_t kShards = 256;

struct alignas(64) Shard {
  std::atomic<std::uint64_t> count{0};
};

Shard gShards[kShards];
std::atomic<std::size_t> gNextShard{0};
thread_local Shard* tShard = nullptr;

void Count() noexcept {
  Shard* shard = tShard;
  if (shard == nullptr) {
    // Threads take shards in turn; two threads sharing one after a wrap still
    // count exactly, they only contend.
    shard = &gShards[gNextShard.fetch_add(1, std::memory_order_relaxed) % kShards];
    tShard = shard;
  }
  shard->count.fetch_add(1, std::memory_order_relaxed);
}

void* CountedMalloc(std::size_t size) {
  Count();
  return std::malloc(size);
}

void* CountedRealloc(void* p, std::size_t size) {
  if (p == nullptr) Count();
  return std::realloc(p, size);
}

void* CountedCalloc(std::size_t count, std::size_t size) {
  Count();
  return std::calloc(count, size);
}

void* Allocate(std::size_t size, std::size_t alignment) {
  Count();
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void InstallLibraryHooks() {
  event_set_mem_functions(CountedMalloc, CountedRealloc, std::free);
  uv_replace_allocator(CountedMalloc, CountedRealloc, CountedCalloc, std::free);
}

std::uint64_t AllocationsSoFar() {
  std::uint64_t total = 0;
  for (const Shard& shard : gShards) total += shard.count.load(std::memory_order_relaxed);
  return total;
}

std::size_t HeapBytesInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

std::size_t ResidentBytes() {
#if defined(__linux__)
  // statm: sizes in pages; the second field is the resident set, the third
  // its file-backed and shared part.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long total = 0;
  unsigned long resident = 0;
  unsigned long shared = 0;
  const bool read = std::fscanf(statm, "%lu %lu %lu", &total, &resident, &shared) == 3;
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  if (!read || page <= 0 || shared > resident) return 0;
  return static_cast<std::size_t>(resident - shared) * static_cast<std::size_t>(page);
#else
  return 0;
#endif
}

}  // namespace Quorin::ServiceBench

// The two replaceable allocation functions through which the standard
// library's others (array, nothrow) allocate; its operator delete frees with
// std::free, which matches.
void* operator new(std::size_t size) {
  return Quorin::ServiceBench::Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Quorin::ServiceBench::Allocate(size, static_cast<std::size_t>(alignment));
}
