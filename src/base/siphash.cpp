/*
 * Computes SipHash-1-3, a keyed 64-bit hash, over input that may arrive in pieces. Begin mixes the
 * key into the state, writes absorb whole 8-byte words and keep the rest in tail, and finish mixes
 * in the last word and folds the state. How the input is split does not change the hash, since
 * length tracks the position across writes.
 */
#include "base/siphash.hpp"

#include <bit>

namespace torvex {
namespace {

inline void sip_round(SipHasher13& h) {
  h.v0 += h.v1;
  h.v1 = std::rotl(h.v1, 13);
  h.v1 ^= h.v0;
  h.v0 = std::rotl(h.v0, 32);
  h.v2 += h.v3;
  h.v3 = std::rotl(h.v3, 16);
  h.v3 ^= h.v2;
  h.v0 += h.v3;
  h.v3 = std::rotl(h.v3, 21);
  h.v3 ^= h.v0;
  h.v2 += h.v1;
  h.v1 = std::rotl(h.v1, 17);
  h.v1 ^= h.v2;
  h.v2 = std::rotl(h.v2, 32);
}

inline void compress(SipHasher13& h, uint64_t m) {
  h.v3 ^= m;
  sip_round(h);
  h.v0 ^= m;
}

}  // namespace

SipHasher13 siphash13_begin(uint64_t k0, uint64_t k1) {
  SipHasher13 h;
  h.v0 = k0 ^ 0x736f6d6570736575ULL;
  h.v1 = k1 ^ 0x646f72616e646f6dULL;
  h.v2 = k0 ^ 0x6c7967656e657261ULL;
  h.v3 = k1 ^ 0x7465646279746573ULL;
  return h;
}

void siphash13_write(SipHasher13& h, std::span<const uint8_t> bytes) {
  size_t i = 0;
  // Fill the pending word first.
  while (i < bytes.size() && (h.length & 7) != 0) {
    h.tail |= uint64_t{bytes[i]} << (8 * (h.length & 7));
    ++h.length;
    ++i;
    if ((h.length & 7) == 0) {
      compress(h, h.tail);
      h.tail = 0;
    }
  }
  // Here the tail is empty or the input is used up, so whole words can skip the tail. After writes
  // of 5 and 6 bytes, 3 bytes have completed the first word and 3 wait in the tail.
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= uint64_t{bytes[i + b]} << (8 * b);
    compress(h, m);
    h.length += 8;
  }
  for (; i < bytes.size(); ++i) {
    h.tail |= uint64_t{bytes[i]} << (8 * (h.length & 7));
    ++h.length;
  }
}

void siphash13_write(SipHasher13& h, std::string_view bytes) {
  siphash13_write(h, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void siphash13_write_u64(SipHasher13& h, uint64_t value) {
  uint8_t le[8];
  // The fixed low-byte-first order gives the same hash on any host.
  for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(value >> (8 * b));
  siphash13_write(h, std::span<const uint8_t>(le, 8));
}

uint64_t siphash13_finish(const SipHasher13& state) {
  // Works on a copy, so more can be written to the caller's state afterwards.
  SipHasher13 h = state;
  // The tail holds at most 7 bytes, which leaves the top byte for the length modulo 256: a length
  // of 258 puts 2 there.
  compress(h, h.tail | (h.length << 56));
  h.v2 ^= 0xff;
  sip_round(h);
  sip_round(h);
  sip_round(h);
  return h.v0 ^ h.v1 ^ h.v2 ^ h.v3;
}

uint64_t siphash13(std::span<const uint8_t> bytes, uint64_t k0, uint64_t k1) {
  SipHasher13 h = siphash13_begin(k0, k1);
  siphash13_write(h, bytes);
  return siphash13_finish(h);
}

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
  SipHasher13 h = siphash13_begin(k0, k1);
  siphash13_write(h, bytes);
  return siphash13_finish(h);
}

}  // namespace torvex
