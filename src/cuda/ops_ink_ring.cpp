// The launchers of the Inkling 2 ring cache: the row clip with its store,
// decode attention over the ring and prompt attention.
#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "cuda/gpu_impl.hpp"
#include "launch_plan/launch_plan.hpp"

namespace torvex::cuda {

namespace {

// One block of 128 threads holds a row; the quantised stores build each
// block of 32 values across one warp.
Result<void> check_clip(const char* op, std::int32_t w, DevAddr dst, std::uint32_t kv_mode) {
  // The tests run in this order, so a width of 0 or below gets its own message and only 1 to 128
  // reaches the store rule.
  if (w > 128) return fail("{}: w={} > 128", op, w);
  if (w < 1) return fail("{}: w={}: a row needs at least one value", op, w);
  // The multiple of 32 matters only when there is a destination and the cache is quantised: w =
  // 100 passes with dst 0 or kv_mode 0 and is refused otherwise.
  if (dst && w % 32 != 0 && kv_mode != 0) return fail("{}: quantized KV requires w % 32 == 0 (got {})", op, w);
  return {};
}

// The decode kernels hold a head in 128 threads and divide by the group.
Result<void> check_heads(const char* op, std::uint64_t nh, std::int32_t nkv, std::int32_t hd) {
  // The K/V head count is tested before the modulo, because a 0 would divide by zero there and a
  // negative count would turn huge in the unsigned cast. 32 query heads over 8 K/V heads pass as
  // groups of 4; 30 over 8 fail.
  if (hd < 1 || hd > 128) return fail("{}: hd={} outside 1..128", op, hd);
  if (nkv < 1 || nh == 0 || nh % static_cast<std::uint64_t>(nkv) != 0)
    return fail("{}: {} query heads do not group over {} K/V heads", op, nh, nkv);
  return {};
}

}  // namespace

// The store position comes by value here (dst_at0, pos0), and the closing address 0 tells the
// shared kernel that there is no position word.
Result<void> Gpu::ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr,
                             float eps, float mul, DevAddr dst, std::int32_t dst_at0, std::int32_t ring,
                             std::int32_t pos0, float log_alpha, float log_floor) {
  TRY(check_clip("ink_clip_n", w, dst, kv_mode));
  // Without a destination the ring is passed as 1, and with one a ring below 1 is raised to 1, so
  // the kernel gets a positive ring length in either case.
  const std::int32_t dst_ring = dst ? std::max(ring, 1) : 1;
  return launch("ink_clip", dims3(rows, nt), dims3(128), 0, x, scale, w, thr, eps, mul, dst, dst_at0, dst_ring, pos0,
                log_alpha, log_floor, DevAddr{0});
}

// Same kernel as ink_clip_n, but the position is given as a device address: both host-side
// position arguments go in as 0.
Result<void> Gpu::ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt,
                               float thr, float eps, float mul, DevAddr dst, std::int32_t ring, DevAddr pos_ptr,
                               float log_alpha, float log_floor) {
  TRY(check_clip("ink_clip_pos", w, dst, kv_mode));
  const std::int32_t dst_ring = dst ? std::max(ring, 1) : 1;
  return launch("ink_clip", dims3(rows, nt), dims3(128), 0, x, scale, w, thr, eps, mul, dst, std::int32_t{0}, dst_ring,
                std::int32_t{0}, log_alpha, log_floor, pos_ptr);
}

// The chunk kernel, then the merge that reads its records: both on one
// stream.
Result<void> Gpu::ink_attn_launch(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias,
                                  DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::int32_t ring,
                                  DevAddr pos_ptr, std::int32_t keys, std::uint64_t nh, std::int32_t nkv,
                                  std::int32_t hd, std::int32_t nr, std::int32_t ext) {
  // The position word tells the two public entries apart, so an error carries the name of the one
  // that was called.
  const char* op = pos_ptr ? "ink_attn2" : "ink_attn";
  TRY(check_heads(op, nh, nkv, hd));
  // The plan picks the kernel and the number of chunks the keys are cut into. The same chunk count
  // sizes the grid of the first launch and is handed to the merge, so the two must come from one
  // plan.
  const InkAttnPlan plan = ink_attn_plan(switches, kv_mode, hd, nr, keys);
  const auto mode = stream_mode;
  TRY(launch(std::string(plan.kernel), dims3(nh, plan.chunks), dims3(128), 0, q, r, sink, k, v, bias, sc, rows, at,
             ring, nkv, hd, nr, ext, pos_ptr));
  // A launch may move stream_mode on to the other stream. Putting the saved value back sends the
  // merge after the chunk kernel on the same stream; otherwise it could read sc before the records
  // are written.
  stream_mode = mode;
  return launch("ink_attn_merge", dims3(nh), dims3(128), 0, sc, gate, out, lo32(plan.chunks), hd);
}

Result<void> Gpu::ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias,
                           DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::uint64_t nh,
                           std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) {
  // The host knows the row count here, so it serves both as rows and as the key count for the
  // plan; the ring is 1 and there is no position word.
  return ink_attn_launch(q, r, sink, gate, k, v, bias, sc, out, rows, at, 1, 0, rows, nh, nkv, hd, nr, ext);
}

Result<void> Gpu::ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias,
                            DevAddr sc, DevAddr out, std::int32_t max_rows, std::int32_t ring, DevAddr pos_ptr,
                            std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) {
  // Address 0 would make the shared launcher take this call for ink_attn, with 0 rows.
  if (!pos_ptr) return fail("ink_attn2: no position word");
  // Rows and position go in as 0 since the device word stands in for them, and the chunk plan is
  // sized for max_rows, the most keys the call can meet.
  return ink_attn_launch(q, r, sink, gate, k, v, bias, sc, out, 0, 0, std::max(ring, 1), pos_ptr, max_rows, nh, nkv,
                         hd, nr, ext);
}

// Prompt attention: the kernel form by head width, cache modes, window and
// the kernel switches. The forms without a window take an unwrapping ring.
Result<void> Gpu::ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc,
                                   DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos,
                                   std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                   std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win) {
  // The width becomes part of the kernel name below, so only the three listed widths may pass.
  if (hd != 32 && hd != 64 && hd != 128) return fail("ink_attn_prefill: unsupported hd={}", hd);
  TRY(check_heads("ink_attn_prefill", nh, nkv, hd));
  // Both addresses or neither: the negations reduce each to present or absent before comparing.
  if (!kc_new != !vc_new) return fail("ink_attn_prefill: new key rows and new value rows come together");
  const std::int32_t rg = std::max(ring, 1), unwrapped = std::numeric_limits<std::int32_t>::max();
  // check_heads has already ruled out nkv = 0 and a remainder, so this division is exact.
  const std::uint64_t group = nh / static_cast<std::uint64_t>(nkv);
  const std::int32_t p = lo32(pos);
  // One block takes per tokens, rounded up: 10 tokens at 4 a block give 3 blocks, at 16 a block 1.
  // The second grid axis counts heads or head groups, depending on the form.
  auto go = [&](const std::string& name, std::uint64_t per, std::uint64_t gy, std::uint64_t block,
                std::int32_t ring_arg) {
    return launch(name, dims3((nt + per - 1) / per, gy), dims3(block), 0, q, r, sink, gate, kc, vc, kc_new, vc_new,
                  bias, outp, p, lo32(nt), lo32(nh), nkv, nr, ext, ring_arg, win);
  };
  const bool kp4 = switches.ds_attn_kp4, old = switches.ds_attn_old;
  // ds_attn_old beats both other switches, and ds_attn_kp4 beats fast_kernels when both are set.
  // These forms are for the f16 cache at width 128 and get the real ring with or without a window.
  if (hd == 128 && kv_mode == 0 && (switches.fast_kernels || kp4) && !old)
    return kp4 ? go("ink_attn_prefill_128_kp", 4, nh, 128, rg) : go("ink_attn_prefill_128_kp16", 16, nh, 128, rg);
  if (hd == 128 && old) return go("ink_attn_prefill_128_old", 4, nh, 128, rg);
  // One block serves a whole K/V group with 256 threads a query head. A group of 4 gives 1024
  // threads, the most CUDA allows in a block, hence the limit on the group.
  if (kv_mode == 0 && win == 0 && group <= 4)
    return go(fmt::format("ink_attn_prefill_sh_{}", hd), 8, static_cast<std::uint64_t>(nkv), 256 * group, unwrapped);
  // What remains is a quantised cache, a window or a group above 4. Only a window brings in the
  // real ring length.
  return go(fmt::format("ink_attn_prefill_{}", hd), 4, nh, 128, win > 0 ? rg : unwrapped);
}

}  // namespace torvex::cuda
