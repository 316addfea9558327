// SlabId.h: how a start's id names a node of the timer slab where ids hold
// 64 bits.
//
// Private to the timer service. An id packs the node's slab index and the
// generation that the node had when the start was accepted; the value is cast
// to TimerId* and never dereferenced:
//
//   bit 0        0 (the service's half of the companions' id space: the test
//                double's ids are odd)
//   bits 1..32   slab index
//   bits 33..61  generation, 1 .. 2^29 - 1
//   bits 62..63  0
//
// Where std::uintptr_t holds fewer than 64 bits the service's ids are those
// of NarrowIds.h instead (TimerSlab.h chooses); the layout here is computed
// in unsigned 64-bit on every target, so that its tests run everywhere.
//
// Notes:
//   - The generation is never 0, so no id is null.
//   - Unpack rejects, without touching memory, every value that no Pack
//     produces: odd values (~0 among them), a set bit above the generation,
//     generation 0. What is left is a candidate index and generation, which
//     the slab checks against its bounds before reading the node.
#pragma once

#include <cstdint>
#include <limits>

namespace Quorin::Time::Service::Detail {

struct SlabId {
  // Whether a pointer holds this layout.
  static constexpr bool kWide = std::numeric_limits<std::uintptr_t>::digits >= 64;
  static constexpr unsigned kIndexBits = 32;
  static constexpr unsigned kGenerationBits = 29;
  static constexpr unsigned kIndexShift = 1;
  static constexpr unsigned kGenerationShift = kIndexShift + kIndexBits;
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
  static constexpr std::uint32_t kMaxGeneration =
      static_cast<std::uint32_t>((std::uint64_t{1} << kGenerationBits) - 1);
  static constexpr std::uint64_t kUsedBits = std::uint64_t{1}
                                             << (kGenerationShift + kGenerationBits);

  // `generation` is 1 .. kMaxGeneration; `index` is below 2^kIndexBits.
  static constexpr std::uint64_t Pack(std::uint32_t index, std::uint32_t generation) noexcept {
    return (std::uint64_t{generation} << kGenerationShift) |
           ((std::uint64_t{index} & kIndexMask) << kIndexShift);
  }

  // Splits `value` into index and generation; false for a value that Pack
  // never returns.
  static constexpr bool Unpack(std::uint64_t value, std::uint32_t& index,
                               std::uint32_t& generation) noexcept {
    if ((value & 1U) != 0 || value >= kUsedBits) return false;
    generation = static_cast<std::uint32_t>(value >> kGenerationShift);
    index = static_cast<std::uint32_t>((value >> kIndexShift) & kIndexMask);
    return generation != 0;
  }
};

}  // namespace Quorin::Time::Service::Detail
