// The decode and prompt attention launchers and the operations that reach them.
#include "backend/kernel_names.hpp"
#include "base/run_env.hpp"
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

LaunchDims dims(std::uint64_t x, std::uint64_t y = 1, std::uint64_t z = 1) {
  return LaunchDims{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)};
}

std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// As gq_min this rules out the grouped kernel, while 0 rules out the per-head one. With a value in
// between both are launched, and each is given gq_min and the step.
constexpr std::int32_t kNeverGrouped = 2147483647;

}  // namespace

// Query heads a grouped block serves: 8 for heads up to 256 wide when the
// group of a K/V head allows, else 4, 2 or 1 by what divides the group.
std::uint64_t decode_group_size(std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd) {
  // The caller must have ruled out nkv = 0. With 32 query heads over 4, g is 8: heads of 128 give
  // 8, but heads of 512 give 4. A group of 6 gives 2 and a group of 3 gives 1.
  const std::uint64_t g = nh / nkv;
  if (hd <= 256 && g % 8 == 0) return 8;
  if (g % 4 == 0) return 4;
  if (g % 2 == 0) return 2;
  return 1;
}

// Decode attention in two stages: the attention kernels write partial results per head and split
// into the scratch buffer, then attn_merge combines them into the output. The launches must stay
// in this order, and an error in one prevents the rest.
Result<void> Gpu::cuda_attn_decode(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                   DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                   std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst,
                                   DevAddr sink, std::int32_t win, DevAddr kvt, std::uint64_t ns1) {
  TRY(check_attention_head_dim(hd));
  if (nkv == 0 || nh % nkv != 0) return fail("attention with {} query heads over {} key/value heads", nh, nkv);
  const std::uint64_t gb = decode_group_size(nh, nkv, hd);
  // The scratch layout has 32 splits per head, or exactly ns1 when kvt is given. The per-head
  // kernel runs ns1 splits and the grouped one runs k, so ns1 must not exceed k.
  const std::uint64_t k = kvt ? ns1 : 32;
  if (ns1 == 0 || ns1 > k) return fail("attention split count {}: 1 to {}", ns1, k);
  // Scratch values per token. For 32 heads of 128 and 32 splits this is 32 * 130 * 32 = 133120, or
  // 532480 bytes. A buffer passed in by the caller must hold nt times that, as its size is not
  // checked.
  const std::uint64_t pz = nh * (hd + 2) * k;
  if (!part) {
    // No scratch given: the back end's own, grown to the largest call.
    const std::uint64_t bytes = nt * pz * 4;
    if (attn_part.len < bytes) attn_part = TRY(alloc(bytes));
    part = attn_part.addr;
  }
  if (gq_min != 0)
    TRY(launch(fmt::format("attn_decode_{}", hd), dims(nh * nt, ns1), dims(256), static_cast<std::uint32_t>(hd * 32),
               q, kc, vc, part, step, low32(nh), low32(nkv), low32(hd), scale, gq_min, low32(pz), low32(nt), sel, sst,
               sink, win, kvt));
  if (gq_min != kNeverGrouped) {
    std::string name = fmt::format("attn_decode_gqa_{}", hd);
    std::uint64_t extra = 0;
    // With both caches in F16 some widths need shared memory on top of hd * 32 bytes. Heads of 128
    // in groups other than 4 take 32768 + 4096 = 36864. Heads of 256 with the sm80 kernels take
    // 65536 + 8192 = 73728, which is above CUDA's default 48 KiB and needs the function's limit
    // raised beforehand.
    if (k_mode == KvMode::F16 && v_mode == KvMode::F16) {
      if (hd == 128 && gb == 4) {
        name = "attn_decode_gqa4_128";
        extra = 16384;
      } else if (hd == 128) {
        extra = 32768;
      } else if (hd == 256 && sm80_kernels) {
        extra = 65536;
      }
    }
    // The division is exact: gb divides nh / nkv, and that divides nh.
    TRY(launch(name, dims(nt * nh / gb, k), dims(256), static_cast<std::uint32_t>(extra + hd * 32), q, kc, vc, part,
               step, low32(nh), low32(nkv), low32(hd), scale, gq_min, low32(pz), low32(nt), sel, sst, sink, win, kvt));
  }
  // The merge gets both k, which fixes the spacing of the scratch, and ns1, the number of splits
  // the per-head kernel filled.
  return launch("attn_merge", dims(nh, 1, nt), dims(256), 0, part, qg, out, low32(hd), low32(k), step, low32(ns1),
                gq_min, xq, sink);
}

Result<DevAddr> Gpu::attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                    DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                    std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst,
                                    DevAddr sink, std::int32_t win) {
  // Under the reference numerics the next product's int8 blocks span 256
  // values, not this copy's 32: no copy.
  if (run_switch("TORVEX_LLAMA_NUMERICS")) xq = 0;
  TRY(cuda_attn_decode(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, xq, sel, sst, sink, win, 0, 16));
  // The result tells the caller whether a copy was requested: 0 means there is none to read.
  return xq;
}

Result<void> Gpu::attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                 DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                 std::int32_t gq_min, std::uint64_t nt, DevAddr sink, std::int32_t win) {
  return cuda_attn_decode(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, 0, 0, 0, sink, win, 0, 16);
}

Result<void> Gpu::attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh,
                                  std::uint64_t nkv, std::uint64_t hd, float scale, std::uint64_t nt, DevAddr sink,
                                  std::int32_t win, DevAddr kvt, std::uint64_t ns1) {
  // The zero for gq_min selects the grouped kernel alone. The cache addresses are null because kvt
  // is passed in their place.
  return cuda_attn_decode(q, 0, 0, qg, out, part, step, nh, nkv, hd, scale, 0, nt, 0, 0, 0, sink, win, kvt, ns1);
}

}  // namespace torvex::cuda

namespace torvex::cuda {

// Prompt attention: one block of four warps per 64 query rows and head,
// the key tile BK of the kernel text (16 for 256-wide heads on compute
// capability 7.5, else 32) sizing the shared memory.
Result<void> Gpu::attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                  std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd, float scale,
                                  DevAddr qm, std::int32_t mw, DevAddr sink, std::int32_t win) {
  if (hd != 64 && hd != 128 && hd != 256)
    return fail("attention prefill: head_dim {} unsupported (64, 128 or 256)", hd);
  if (nkv <= 0 || nh % static_cast<std::uint64_t>(nkv) != 0)
    return fail("attention with {} query heads over {} key/value heads", nh, nkv);
  TRY(check_kv_head(k_mode, v_mode, hd, hd));
  const std::uint64_t bk = turing && hd == 256 ? 16 : 32;
  // This must stay within the limit set on the function when the kernel table is built. Heads of
  // 128 need (128 + 128) * 136 + 4096 + 1024 = 39936 bytes. Heads of 256 need 72704 with a key
  // tile of 32, but 53760 with 16.
  const auto shared = static_cast<std::uint32_t>((4 * bk + 128) * (hd + 8) + 128 * bk + 1024);
  return launch(fmt::format("attn_prefill_{}", hd), dims((t + 63) / 64, nh), dims(128), shared, q, kc, vc, qg, out,
                step, low32(t), low32(nh), nkv, scale, qm, mw, sink, win);
}

}  // namespace torvex::cuda
