// The launcher of the latent (MLA) attention and its split merge.
#include <algorithm>

#include "base/run_env.hpp"
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

// The tensor-core kernel for prompts, split queries and heads in 32s unless
// TORVEX_MLA_SIMT is set; else four heads a block on CUDA cores. Keys split
// so that a call gets about eight blocks a multiprocessor and a split at
// least 128 keys; the splits' records live in the back end's scratch.
Result<void> Gpu::mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t,
                           std::uint64_t nh, std::uint64_t hd, std::uint64_t vd, std::int32_t ns, std::uint64_t nmax,
                           DevAddr qp, std::int32_t qps, float qsc) {
  const bool tc = nh % 32 == 0 && vd % 32 == 0 && hd % 16 == 0 && (t >= 2 || qp != 0) &&
                  !run_switch("TORVEX_MLA_SIMT").has_value();
  if (!tc && (qp != 0 || qsc != 1.0f)) return fail("mla_attn: split or scaled queries need the tensor-core kernel");
  const std::uint64_t b = tc ? 32 : 4;
  const std::uint64_t shared = tc ? 128 * hd + 8064 : 16 * hd + (64 * hd) / 128 * 128 + 128;
  if (hd % 2 != 0 || vd > hd || vd > 512 || vd % 64 != 0 || vd == 0 || nh % b != 0 ||
      shared > static_cast<std::uint64_t>(std::max(smem_optin, 0)))
    return fail("mla_attn: unsupported shape nh={} hd={} vd={}", nh, hd, vd);
  if (t == 0 || nh == 0) return {};
  const std::uint64_t blocks = t * nh / b;
  const std::uint64_t m = std::min((8 * static_cast<std::uint64_t>(std::max(sm_count, 1)) + blocks - 1) / blocks,
                                   (nmax + 127) / 128);
  const std::uint64_t nsp = std::max<std::uint64_t>(m, 1);
  std::lock_guard<std::mutex> lock(mla_mu);
  DevAddr part = 0;
  if (m > 1) {
    const std::uint64_t bytes = nsp * t * nh * (vd + 2) * 4;
    if (mla_part.len < bytes) mla_part = TRY(alloc(bytes));
    part = mla_part.addr;
  }
  const LaunchDims grid{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(nh / b),
                        static_cast<std::uint32_t>(nsp)};
  if (tc)
    TRY(launch("mla_attn_tc", grid, LaunchDims{256, 1, 1}, static_cast<std::uint32_t>(shared), q, kc, idx, cnt, out,
               part, lo32(nh), lo32(hd), lo32(vd), ns, lo32(nsp), qp, qps, qsc));
  else
    TRY(launch("mla_attn", grid, LaunchDims{128, 1, 1}, static_cast<std::uint32_t>(shared), q, kc, idx, cnt, out, part,
               lo32(nh), lo32(hd), lo32(vd), ns, lo32(nsp)));
  if (m <= 1) return {};
  return launch("mla_combine", LaunchDims{static_cast<std::uint32_t>(t * nh), 1, 1}, LaunchDims{128, 1, 1}, 0, part,
                out, lo32(vd), lo32(nsp));
}

}  // namespace torvex::cuda
