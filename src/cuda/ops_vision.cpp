// The launchers of the vision tower's norm, bias, rotary embedding and
// attention.
#include "base/run_env.hpp"
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

Result<void> Gpu::vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows, std::int32_t n,
                           float eps) {
  return launch("vit_norm", dims3(rows), dims3(256), 0, x, out, w, b, n, eps);
}

Result<void> Gpu::vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows, std::uint64_t cols,
                           std::int32_t act) {
  return launch("vit_bias", dims3((cols + 255) / 256, rows), dims3(256), 0, y, stride, bias, lo32(cols), act);
}

Result<void> Gpu::vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd, std::int32_t m,
                           std::int32_t mx, float base) {
  return launch("vit_rope", dims3(tokens), dims3(256), 0, x, nh, hd, m, mx, base);
}

// The tensor-core kernels (heads padded to 80 or 128) from compute
// capability 8.0 unless TORVEX_VIT_SCALAR is set; the scalar kernel holds
// its tiles in at most 48 KB of shared memory.
Result<void> Gpu::vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n, std::uint64_t nh,
                           std::uint64_t hd, float scale) {
  if (hd <= 128 && hd % 4 == 0 && hd != 0 && sm80_kernels && !run_switch("TORVEX_VIT_SCALAR").has_value())
    return launch(hd <= 80 ? "vit_attn_tc_80" : "vit_attn_tc_128", dims3((n + 63) / 64, nh), dims3(128), 0, q, k, v,
                  out, lo32(n), lo32(nh), lo32(hd), scale);
  const std::uint64_t shared = 384 * hd + 4224;
  if (hd == 0 || shared > 49152) return fail("vit_attn: head dim {} not supported", hd);
  return launch("vit_attn", dims3((n + 31) / 32, nh), dims3(128), static_cast<std::uint32_t>(shared), q, k, v, out,
                lo32(n), lo32(nh), lo32(hd), scale);
}

}  // namespace torvex::cuda
