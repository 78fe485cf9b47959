#version 460
// Top-block selection of the sparse-attention indexer: workgroup r serves
// query row r at position pos = step[0] + r0 + r with nb = (pos + 1) / 4
// complete blocks. A dense row (nb <= top) gets an all-ones mask (mw > 0) or
// the cell count -1. Otherwise the top-th largest score is found by radix
// selection over the scores' bit patterns (non-negative floats order like
// their bits), 8 bits a pass from the top byte; the blocks above it, and the
// first of those equal to it, are taken in block order (ties to the lower
// block). Mask form: bit b of word b / 32 for every taken block and for the
// incomplete tail block nb. List form: the 4 cells of the o-th taken block
// at elements 1 + 4o .., the tail cells 4nb .. pos after the 4 * top block
// cells, and the cell count at element 0.
#include "common.glsl"
layout(local_size_x = 1024) in;
layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer Mask { uint w[]; };
layout(push_constant) uniform Push {
  uint64_t score;
  uint64_t sel;
  uint64_t mask;
  uint64_t step;
  int r0;
  uint nbs;
  uint top;
  uint sst;
  uint mw;
} p;
shared uint hist[256];
shared uint above[1024];
shared uint equal[1024];
shared uint prefix, rem;
void main() {
  const uint r = gl_WorkGroupID.x, li = gl_LocalInvocationIndex;
  const int pos = Ints(p.step).v[0] + p.r0 + int(r);
  const uint nb = uint(max(pos + 1, 0) / 4);
  Mask mrow = Mask(p.mask + 4ul * uint64_t(r) * p.mw);
  Ints lrow = Ints(p.sel + 4ul * uint64_t(r) * p.sst);
  if (nb <= p.top) {
    if (p.mw > 0u) {
      for (uint j = li; j < p.mw; j += 1024u) mrow.w[j] = 0xffffffffu;
    } else if (li == 0u) {
      lrow.v[0] = -1;
    }
    return;
  }
  Uints sc = Uints(p.score + 4ul * uint64_t(r) * p.nbs);
  if (li == 0u) {
    prefix = 0u;
    rem = p.top;
  }
  uint high = 0u;
  for (int shift = 24; shift >= 0; shift -= 8) {
    for (uint j = li; j < 256u; j += 1024u) hist[j] = 0u;
    barrier();
    const uint want = prefix;
    for (uint b = li; b < nb; b += 1024u) {
      const uint bits = sc.v[b];
      if ((bits & high) == want) atomicAdd(hist[(bits >> shift) & 255u], 1u);
    }
    barrier();
    if (li == 0u) {
      uint bin = 255u, left = rem;
      while (left > hist[bin]) {
        left -= hist[bin];
        --bin;
      }
      rem = left;
      prefix = want | (bin << shift);
    }
    high |= 255u << shift;
    barrier();
  }
  const uint thr = prefix, kk = rem;
  // Each invocation's run of blocks, counted, then placed by prefix sums.
  const uint run = (nb + 1023u) / 1024u, b0 = li * run, b1 = min(b0 + run, nb);
  uint na = 0u, ne = 0u;
  for (uint b = b0; b < b1; ++b) {
    const uint s = sc.v[b];
    na += s > thr ? 1u : 0u;
    ne += s == thr ? 1u : 0u;
  }
  above[li] = na;
  equal[li] = ne;
  barrier();
  for (uint step = 1u; step < 1024u; step *= 2u) {
    const uint a = li >= step ? above[li - step] : 0u, e = li >= step ? equal[li - step] : 0u;
    barrier();
    above[li] += a;
    equal[li] += e;
    barrier();
  }
  uint eq_before = equal[li] - ne;
  uint o = above[li] - na + min(eq_before, kk);
  if (p.mw > 0u) {
    for (uint j = li; j < p.mw; j += 1024u) mrow.w[j] = 0u;
    memoryBarrierBuffer();
    barrier();
  }
  for (uint b = b0; b < b1; ++b) {
    const uint s = sc.v[b];
    bool take = s > thr;
    if (s == thr) {
      take = eq_before < kk;
      ++eq_before;
    }
    if (!take) continue;
    if (p.mw > 0u) {
      if (b / 32u < p.mw) atomicOr(mrow.w[b / 32u], 1u << (b % 32u));
    } else {
      for (uint c = 0u; c < 4u; ++c) lrow.v[1u + 4u * o + c] = int(4u * b + c);
    }
    ++o;
  }
  if (li != 0u) return;
  if (p.mw > 0u) {
    if (nb / 32u < p.mw) atomicOr(mrow.w[nb / 32u], 1u << (nb % 32u));
    return;
  }
  for (uint c = 4u * nb; c <= uint(pos); ++c) lrow.v[1u + 4u * p.top + c - 4u * nb] = int(c);
  lrow.v[0] = int(4u * p.top + uint(pos) + 1u - 4u * nb);
}
