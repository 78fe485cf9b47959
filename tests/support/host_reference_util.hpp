// Helpers shared by the reference bodies of the host back end: device
// addresses read as host pointers, the activations in single precision, and
// the cache-row access every attention body uses.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/backend.hpp"

namespace torvex::fixture::ref {

inline float* F(DevAddr a) { return reinterpret_cast<float*>(static_cast<std::uintptr_t>(a)); }
inline std::int32_t* I32(DevAddr a) { return reinterpret_cast<std::int32_t*>(static_cast<std::uintptr_t>(a)); }
inline std::uint32_t* U32(DevAddr a) { return reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(a)); }
inline std::uint8_t* B(DevAddr a) { return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(a)); }
inline DevAddr* A64(DevAddr a) { return reinterpret_cast<DevAddr*>(static_cast<std::uintptr_t>(a)); }

inline float sigmoidf(float v) { return 1.0f / (1.0f + std::exp(-v)); }
inline float siluf(float v) { return v / (1.0f + std::exp(-v)); }

// The hd values of cache row r (a turbo row stays in the rotated domain).
std::vector<float> load_head(DevAddr c, KvMode mode, std::uint64_t hd, std::uint64_t r);
// Rotates each 128-value group of a head (the one group of a 64-value head)
// into the turbo domain, or back with `inverse`; other widths stay as they are.
void rotate_head(float* x, std::uint64_t hd, bool inverse);

}  // namespace torvex::fixture::ref
