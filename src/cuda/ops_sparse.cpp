// The launchers of the attention over per-query key lists, the lightning
// indexer's scores and the block-sparse indexer's pooling and selection.
#include <algorithm>

#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

// One block a query and K/V head, a warp a query head of the group. The
// kernel is opted into the device's shared memory; shapes whose tiles pass
// it are refused by name rather than left to the driver's launch refusal.
Result<void> Gpu::attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t,
                           std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, std::int32_t ns, float scale) {
  if (hd % 32 != 0 || hd == 0 || hd > 256 || nkv == 0 || nh % nkv != 0 || nh / nkv > 32 || nh == 0)
    return fail("attn_sel: unsupported shape nh={} nkv={} hd={}", nh, nkv, hd);
  const std::uint64_t per = nh / nkv, shared = (32 * per + hd * (per + 64)) * 4 + 128;
  if (shared > static_cast<std::uint64_t>(std::max(smem_optin, 0)))
    return fail("attn_sel: nh={} nkv={} hd={} needs {} bytes of shared memory, the device gives {}", nh, nkv, hd,
                shared, smem_optin);
  return launch("attn_sel", dims3(t, nkv), dims3(32 * per), static_cast<std::uint32_t>(shared), q, kc, vc, idx, cnt,
                out, lo32(nh), lo32(nkv), lo32(hd), ns, scale);
}

// A few queries (up to 4, heads a multiple of 8 up to 64) a block per 32
// keys and query; else 64 x 64 tiles. Both give the same scores bit for
// bit.
Result<void> Gpu::idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt, std::uint64_t nk,
                            std::uint64_t nh, std::uint64_t hd) {
  if (hd != 128) return fail("idx_score: head dim {} not supported", hd);
  if (nh <= 64 && nt <= 4 && nh % 8 == 0)
    return launch("idx_score_dec", dims3((nk + 31) / 32, nt), dims3(256), 0, q, w, k, out, lo32(nk), lo32(nh));
  return launch("idx_score", dims3((nk + 63) / 64, (nt + 63) / 64), dims3(256), 0, q, w, k, out, lo32(nt), lo32(nk),
                lo32(nh));
}

// The pooled indexer keys of the blocks this call completes, and the ring.
Result<void> Gpu::qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t,
                           std::int32_t n_rot, float base, float eps) {
  return launch("qsa_pool", dims3(t / 4 + 1), dims3(128), 0, ik, ring, pool, w, step, lo32(t), n_rot, base, eps);
}

// The block scores, then the selection that reads them: both on one stream,
// also where launches alternate between the two.
Result<void> Gpu::qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step,
                             std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top, std::int32_t sst,
                             std::int32_t mw) {
  const auto mode = stream_mode;
  TRY(launch("qsa_score", dims3(64, (rows + 7) / 8), dims3(256), 0, q, pool, score, step, r0, lo32(rows), nbs, top));
  stream_mode = mode;
  return launch("qsa_select", dims3(rows), dims3(1024), 0, score, sel, mask, step, r0, nbs, top, sst, mw);
}

}  // namespace torvex::cuda
