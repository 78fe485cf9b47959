// Every inline assembly of the kernels sits in a wrapper here. The host
// execution compiles this text with TORVEX_HOST defined and gives each
// wrapper a host body of the same signature (tests/cuda/host/prelude.hpp);
// the HIP compile takes the bodies of 01_asm_hip.cu.
#if !defined(TORVEX_HOST) && !defined(TORVEX_HIP)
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

// The shared-memory address of a generic pointer into shared memory.
FORCE_INLINE u32 shared_address(const void* p) {
  u32 a;
  asm("{ .reg .u64 t; cvta.to.shared.u64 t, %1; cvt.u32.u64 %0, t; }" : "=r"(a) : "l"(p));
  return a;
}

// Warp-wide matrix products, D = A B + C, fragments in the documented
// layouts (g = lane / 4, k = lane % 4): A 16 x K row-major, B K x 8
// column-major, C and D 16 x 8 floats (c[0], c[1] at row g, columns 2k and
// 2k + 1; c[2], c[3] at row g + 8). Halves pack two values per register,
// the lower column (or row of B) in the low 16 bits.
// m16n8k8 over f16: a[0] row g, a[1] row g + 8, columns 2k, 2k + 1; b rows
// 2k, 2k + 1 of column g.
FORCE_INLINE void mma_f16_16x8x8(float d[4], const u32 a[2], u32 b, const float c[4]) {
  asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%7,%8,%9,%10};"
               : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
               : "r"(a[0]), "r"(a[1]), "r"(b), "f"(c[0]), "f"(c[1]), "f"(c[2]), "f"(c[3]));
}
// m16n8k16 over f16: a[0], a[1] as for k8 over columns 0-7, a[2], a[3] over
// columns 8-15; b[0] rows 2k, 2k + 1, b[1] rows 2k + 8, 2k + 9. Two k8
// products below compute capability 8.0.
FORCE_INLINE void mma_f16_16x8x16(float d[4], const u32 a[4], const u32 b[2], const float c[4]) {
#if __CUDA_ARCH__ >= 800
  asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
               "{%10,%11,%12,%13};"
               : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]),
                 "f"(c[2]), "f"(c[3]));
#else
  float t[4];
  const u32 lo[2] = {a[0], a[1]}, hi[2] = {a[2], a[3]};
  mma_f16_16x8x8(t, lo, b[0], c);
  mma_f16_16x8x8(d, hi, b[1], t);
#endif
}
// m8n8k4 over f16 (compute capability 7.0 on): the warp computes four
// independent 8 x 8 x 4 products, one per quad pair p (lanes 4p to 4p + 3 and
// 4p + 16 to 4p + 19). Lane l of a pair gives row r = l % 4 + 4 (l >= 16) of
// its A (a[0] columns 0, 1, a[1] columns 2, 3) and column r of its B (b[0]
// rows 0, 1, b[1] rows 2, 3); d[i] is row (l & 1) + (i & 2) + 4 (l >= 16),
// column (i & 4) + (l & 2) + (i & 1) of its D.
FORCE_INLINE void mma_f16_8x8x4(float d[8], const u32 a[2], const u32 b[2], const float c[8]) {
  asm volatile("mma.sync.aligned.m8n8k4.row.col.f32.f16.f16.f32 {%0,%1,%2,%3,%4,%5,%6,%7}, {%8,%9}, {%10,%11}, "
               "{%12,%13,%14,%15,%16,%17,%18,%19};"
               : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3]), "=f"(d[4]), "=f"(d[5]), "=f"(d[6]), "=f"(d[7])
               : "r"(a[0]), "r"(a[1]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]), "f"(c[3]), "f"(c[4]),
                 "f"(c[5]), "f"(c[6]), "f"(c[7]));
}
// Two f16 fused multiply-adds on packed halves: each half of a b + c,
// rounded once.
FORCE_INLINE u32 fma_f16x2(u32 a, u32 b, u32 c) {
  u32 d;
  asm("fma.rn.f16x2 %0, %1, %2, %3;" : "=r"(d) : "r"(a), "r"(b), "r"(c));
  return d;
}
// m16n8k32 over signed bytes into int32 (compute capability 8.0 and up):
// a[0] row g, a[1] row g + 8, columns 4k..4k+3; a[2], a[3] the same at
// columns 16 + 4k..; b[0] rows 4k..4k+3, b[1] rows 16 + 4k.. of column g;
// the lowest byte first.
FORCE_INLINE void mma_s8_16x8x32(int d[4], const u32 a[4], const u32 b[2], const int c[4]) {
#if __CUDA_ARCH__ >= 800
  asm volatile("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
               "{%10,%11,%12,%13};"
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]),
                 "r"(c[2]), "r"(c[3]));
#else
  (void)a;
  (void)b;
  (void)c;
  d[0] = d[1] = d[2] = d[3] = 0;
  kernel_trap();
#endif
}

// ldmatrix: 8 x 8 matrices of 16-bit values in shared memory; lanes 8i to
// 8i + 7 give the row addresses of matrix i (16 bytes each). Register i of
// lane l gets row l / 4, columns 2 (l % 4) and 2 (l % 4) + 1 of matrix i;
// with _trans, rows 2 (l % 4) and 2 (l % 4) + 1 of column l / 4.
FORCE_INLINE void ldmatrix_x4(u32 r[4], const void* row) {
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0,%1,%2,%3}, [%4];"
               : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
               : "r"(shared_address(row)));
}
FORCE_INLINE void ldmatrix_x2(u32 r[2], const void* row) {
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0,%1}, [%2];" : "=r"(r[0]), "=r"(r[1]) : "r"(shared_address(row)));
}
FORCE_INLINE void ldmatrix_x4_trans(u32 r[4], const void* row) {
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0,%1,%2,%3}, [%4];"
               : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
               : "r"(shared_address(row)));
}
FORCE_INLINE void ldmatrix_x2_trans(u32 r[2], const void* row) {
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0,%1}, [%2];"
               : "=r"(r[0]), "=r"(r[1])
               : "r"(shared_address(row)));
}

// Asynchronous 16-byte copies from global to shared memory (a plain copy
// below compute capability 8.0): copy, then commit the group, then wait.
FORCE_INLINE void cp_async_16(void* dst, const void* src) {
#if __CUDA_ARCH__ >= 800
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" ::"r"(shared_address(dst)), "l"(src));
#else
  *(uint4*)dst = *(const uint4*)src;
#endif
}
FORCE_INLINE void cp_async_commit() {
#if __CUDA_ARCH__ >= 800
  asm volatile("cp.async.commit_group;");
#endif
}
FORCE_INLINE void cp_async_wait_all() {
#if __CUDA_ARCH__ >= 800
  asm volatile("cp.async.wait_all;" ::: "memory");
#endif
}
#endif
