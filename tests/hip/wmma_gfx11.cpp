// The prelude's matrix-core tiles for a real RDNA3 target (compiled by
// clang's AMDGPU back end, not run): the product must become the wave
// matrix instruction.
#define __device__
#define __forceinline__ inline __attribute__((always_inline))
#include "hip/prelude_wmma.inc"
#if !TORVEX_WMMA || TORVEX_WMMA_HALVES != 16
#error "gfx1100 has 16-half WMMA operands"
#endif
extern "C" void wmma_tile(const unsigned short* a, const unsigned short* b, float* d, int lane) {
  torvex_hip::wmma_floats c;
  for (int i = 0; i < 8; ++i) c[i] = d[i];
  c = torvex_hip::wmma_mma(torvex_hip::wmma_load(a + 40 * (lane & 15) + TORVEX_WMMA_K0(lane)),
                           torvex_hip::wmma_load_strided(b + (lane & 15), 40), c);
  for (int i = 0; i < 8; ++i) d[i] = c[i];
}
