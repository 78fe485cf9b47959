// SipHash-1-3: one compression round per 8-byte word, three finalisation
// rounds. Used wherever a stable 64-bit hash of bytes is needed (cache file
// names, key ids, fingerprints); with both keys 0 it is the hash CPython
// gives byte strings when its hash seed is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace torvex {

// Streaming state: feed bytes in any pieces, the result depends only on the
// concatenation.
struct SipHasher13 {
  uint64_t v0 = 0, v1 = 0, v2 = 0, v3 = 0;
  uint64_t tail = 0;    // up to 7 bytes not yet compressed, little-endian
  uint64_t length = 0;  // bytes fed so far
};

SipHasher13 siphash13_begin(uint64_t k0 = 0, uint64_t k1 = 0);
void siphash13_write(SipHasher13& h, std::span<const uint8_t> bytes);
void siphash13_write(SipHasher13& h, std::string_view bytes);
// Feeds the value as 8 little-endian bytes.
void siphash13_write_u64(SipHasher13& h, uint64_t value);
uint64_t siphash13_finish(const SipHasher13& h);

uint64_t siphash13(std::span<const uint8_t> bytes, uint64_t k0 = 0, uint64_t k1 = 0);
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace torvex
