// Every inline assembly of the kernels sits in a wrapper here. The host
// execution compiles this text with TORVEX_HOST defined and gives each
// wrapper a host body of the same signature (tests/cuda/host/prelude.hpp).
#ifndef TORVEX_HOST
// IEEE half <-> float, round to nearest even.
FORCE_INLINE float h2f(u16 h) {
  float f;
  asm("cvt.f32.f16 %0, %1;" : "=f"(f) : "h"(h));
  return f;
}
FORCE_INLINE u16 f2h(float f) {
  u16 h;
  asm("cvt.rn.f16.f32 %0, %1;" : "=h"(h) : "f"(f));
  return h;
}
// A hint that the line at p is read soon; no effect on results.
FORCE_INLINE void prefetch_l2(const void* p) { asm volatile("prefetch.global.L2 [%0];" ::"l"(p)); }
// Stops the kernel: the launch (or the next synchronisation) fails.
FORCE_INLINE void kernel_trap() { asm volatile("trap;"); }
#endif
