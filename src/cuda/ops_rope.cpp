// The launchers of the rotary embeddings and the fused norm and rotation.
#include <cstdio>
#include <cstdlib>

#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

LaunchDims dims(std::uint64_t x) { return LaunchDims{static_cast<std::uint32_t>(x), 1, 1}; }

std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// A token count divides by the heads per token.
std::uint64_t tokens_of(std::uint64_t rows, std::uint64_t per, const char* op) {
  if (per == 0) {
    std::fprintf(stderr, "internal error: %s with no heads per token\n", op);
    std::abort();
  }
  return rows / per;
}

Result<void> check_head(std::uint64_t n, std::uint64_t n_rot) {
  if (n % 32 != 0 || n_rot > std::min<std::uint64_t>(n, 512)) return fail("rms_norm_rope: head of {}, n_rot {}", n, n_rot);
  return {};
}

}  // namespace

Result<void> Gpu::rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                             std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo, std::uint64_t hi) {
  return launch("rope_neox", dims(tokens_of(rows, per, "rope_range")), dims(n_rot / 2), 0, x, stride, low32(per),
                low32(n_rot), step, base, low32(lo), low32(hi));
}

Result<void> Gpu::ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows, std::int32_t nh,
                          std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs, bool inverse, float scale,
                          DevAddr sink) {
  const auto u = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); };
  if (u(n_rot) > u(hd) || u(n_rot) % 2 != 0 || u(xs) < u(hd) || u(ys) < u(ow) ||
      (sink != 0 && (u(nh) + sink < sink || u(nh) + sink > u(ow))))
    return fail("ds_rope: bad shape");
  const std::uint64_t values = rows * u(ow);
  return launch("ds_rope", dims(values / 256 + (values % 256 != 0)), dims(256), 0, x, xs, y, ys, low32(rows), nh, hd,
                ow, n_rot, cs, std::int32_t{inverse ? 1 : 0}, scale, std::uint64_t{sink});
}

Result<void> Gpu::rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step,
                                float base) {
  return rms_norm_rope_kv(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base, 0, 0, 0);
}

// The frequency and cos/sin tables are not made in this build: the kernel
// computes the same values itself (fr and cs null).
Result<void> Gpu::rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                   std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step,
                                   float base, DevAddr v, DevAddr kc, DevAddr vc) {
  TRY(check_head(n, n_rot));
  (void)tokens_of(rows, per, "rms_norm_rope");
  const DevAddr none = 0;
  return launch("rms_norm_rope", dims(rows), dims(n <= 128 ? 128 : 256), 0, x, x_stride, w, out, low32(n), eps,
                low32(per), low32(n_rot), step, base, v, kc, vc, std::int32_t{0}, none, std::int32_t{0}, none, none,
                std::int32_t{0}, none, none, none);
}

Result<void> Gpu::rms_norm_rope_qkv(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qrows,
                                    std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t rows,
                                    std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step,
                                    float base, DevAddr v, DevAddr kc, DevAddr vc) {
  TRY(check_head(n, n_rot));
  (void)tokens_of(rows, per, "rms_norm_rope_qkv");
  const DevAddr none = 0;
  return launch("rms_norm_rope", dims(qrows + rows), dims(n <= 128 ? 128 : 256), 0, x, low32(n), w, out, low32(n), eps,
                low32(per), low32(n_rot), step, base, v, kc, vc, low32(qrows), qx, q_stride, qw, qo, low32(qper), none,
                none, none);
}

Result<void> Gpu::rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qper,
                                      DevAddr x, DevAddr w, DevAddr out, std::uint64_t per, std::uint64_t n, float eps,
                                      std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kvt,
                                      std::uint64_t nt) {
  TRY(check_head(n, n_rot));
  const DevAddr none = 0;
  return launch("rms_norm_rope", dims(nt * (per + qper)), dims(n <= 128 ? 128 : 256), 0, x, low32(n), w, out, low32(n),
                eps, low32(per), low32(n_rot), step, base, v, none, none, low32(nt * qper), qx, q_stride, qw, qo,
                low32(qper), none, kvt, none);
}

}  // namespace torvex::cuda
