// The attention operations of the HIP back end: decode attention (plain and
// group-query kernels, both chosen on the device from the position, then
// the merge of the key splits), prompt attention, the cache store, and the
// rotary frequency tables the fused norm-and-rotation kernels read.
#include <bit>
#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/run_env.hpp"
#include "hip/launch.hpp"
#include "launch_plan/launch_plan.hpp"

namespace torvex::hip {

namespace {

// As gq_min, this value keeps the group-query kernel from being launched at all, just as 0 leaves
// out the plain one.
constexpr std::int32_t kNeverGrouped = std::numeric_limits<std::int32_t>::max();

// Sizes are 64-bit on the host while the kernels take 32-bit arguments. Only the low half is kept,
// so values passed here have to fit.
std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// Depends on the order of the enumeration: every mode from Turbo4 upwards counts as turbo. A new
// mode that is not one has to be placed below it.
bool turbo(KvMode m) { return static_cast<int>(m) >= static_cast<int>(KvMode::Turbo4); }

// log2 of the query heads one group-query block packs.
std::uint32_t group_shift(std::uint64_t g, std::uint64_t hd) {
  // The result always divides the group evenly: 8 heads per key/value head give 3 up to a head
  // size of 256 and 2 above it, 6 give 1 and 3 give 0. That is why nh >> m in the decode launch
  // leaves no query head over.
  if (hd <= 256 && g % 8 == 0) return 3;
  if (g % 4 == 0) return 2;
  if (g % 2 == 0) return 1;
  return 0;
}

}  // namespace

// The common path behind the three public decode forms. One or two kernels write partial results
// for each split of the keys into part, and attn_merge then combines them into out. Zero addresses
// switch off the optional inputs, and a nonzero kvt changes how the splits are counted.
Result<void> HipBackend::hip_attn_decode(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                         DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                         float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel,
                                         std::int32_t sst, DevAddr sink, std::int32_t win, DevAddr kvt,
                                         std::uint64_t ns1) {
  TRY(check_attention_head_dim(hd));
  // The group size divides by the key/value heads.
  if (nkv == 0 || nh % nkv != 0) return fail("attention with {} query heads over {} key/value heads", nh, nkv);
  const std::uint32_t m = group_shift(nh / nkv, hd);
  // The buffer is laid out for s splits, while the plain kernel launches ns1 of them. Without kvt,
  // s is 32 and ns1 may be anything from 1 to 32; with kvt both are equal, so the check below can
  // then reject only 0.
  const std::uint64_t s = kvt ? ns1 : 32;
  if (ns1 == 0 || ns1 > s) return fail("attention split count {}: 1 to {}", ns1, s);
  // The size of one of the nt parts, in 4-byte values: hd + 2 values per query head and split.
  // With 32 heads of 128 and 32 splits it is 32 * 130 * 32 = 133120 values, or 532480 bytes. The
  // kernels get the same number as their stride, so buffer and stride have to change together.
  const std::uint64_t pz = nh * (hd + 2) * s;
  if (!part) {
    // No partials buffer given: the back end's own, grown to the largest
    // call (the kernels would otherwise write through address 0).
    const std::uint64_t bytes = nt * pz * 4;
    // Replaced only when too small, so later calls of the same or a smaller size reuse it.
    if (attn_part_.len < bytes) attn_part_ = TRY(hip_malloc(bytes));
    part = attn_part_.addr;
  }
  LaunchShape shape;
  shape.bx = 256;
  shape.smem = static_cast<std::uint32_t>(32 * hd);
  // Captures shape by reference: each launch below sets gx and gy first, and the call then uses
  // the current values. Both kernels take the same argument list in the same order.
  auto run = [&](const std::string& name) {
    return launch_kernel(*this, name, shape, q, kc, vc, part, step, low32(nh), low32(nkv), low32(hd), scale, gq_min,
                         low32(pz), low32(nt), sel, sst, sink, win, kvt);
  };
  // For a gq_min strictly between 0 and kNeverGrouped both kernels are launched, because the
  // position is known only on the device. They both receive step and gq_min to settle there which
  // one applies.
  if (gq_min != 0) {
    shape.gx = static_cast<std::uint32_t>(nt * nh);
    shape.gy = static_cast<std::uint32_t>(ns1);
    TRY(run(fmt::format("attn_decode_{}", hd)));
  }
  if (gq_min != kNeverGrouped) {
    // One block serves 2^m query heads. With 32 query heads over 8 key/value heads of size 128 the
    // group is 4 and m is 2, so there are 8 blocks for each of the nt parts and s splits, against
    // 32 blocks and ns1 splits for the plain kernel.
    shape.gx = static_cast<std::uint32_t>(nt * (nh >> m));
    shape.gy = static_cast<std::uint32_t>(s);
    TRY(run(fmt::format("attn_decode_gqa_{}", hd)));
  }
  LaunchShape merge;
  merge.gx = static_cast<std::uint32_t>(nh);
  merge.gz = static_cast<std::uint32_t>(nt);
  merge.bx = 256;
  // Must follow the kernels above, since it reads the partials they wrote. It gets both split
  // counts along with step and gq_min, because the number of splits filled differs between the two
  // kernels.
  return launch_kernel(*this, "attn_merge", merge, part, qg, out, low32(hd), low32(s), step, low32(ns1), gq_min, xq,
                       sink);
}

Result<void> HipBackend::attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                        DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                        float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr sink,
                                        std::int32_t win) {
  // With no kvt the buffer still has room for 32 splits; the 16 is the split count of the plain
  // kernel only.
  return hip_attn_decode(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, 0, 0, 0, sink, win, 0, 16);
}

Result<DevAddr> HipBackend::attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                           DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                           float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr xq,
                                           DevAddr sel, std::int32_t sst, DevAddr sink, std::int32_t win) {
  // The switch drops xq before the launch. The return value is the address that was really used,
  // so a caller can see from a 0 that xq took no part.
  if (run_switch("TORVEX_LLAMA_NUMERICS")) xq = 0;
  TRY(hip_attn_decode(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, xq, sel, sst, sink, win, 0,
                      16));
  return xq;
}

Result<void> HipBackend::attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step,
                                         std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                         std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt,
                                         std::uint64_t ns1) {
  // The 0 for gq_min means that only the group-query kernel runs, and with kvt set it uses ns1
  // splits. The cache addresses are 0 because kvt is passed in their place.
  return hip_attn_decode(q, 0, 0, qg, out, part, step, nh, nkv, hd, scale, 0, nt, 0, 0, 0, sink, win, kvt, ns1);
}

Result<void> HipBackend::attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                         std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd,
                                         float scale, DevAddr qm, std::int32_t mw, DevAddr sink, std::int32_t win) {
  // The head size is part of the kernel's name and is not passed as an argument, so only sizes
  // that have a kernel may go on.
  if (hd != 64 && hd != 128 && hd != 256)
    return fail("attention prefill: head_dim {} unsupported (64, 128 or 256)", hd);
  // The sign is tested first: a negative count would turn into a huge unsigned number in the cast,
  // and 0 would divide by zero.
  if (nkv <= 0 || nh % static_cast<std::uint64_t>(nkv) != 0)
    return fail("attention with {} query heads over {} key/value heads", nh, nkv);
  // Gives 33792 bytes for a head size of 64, 50176 for 128 and 59904 for 256. The larger head uses
  // smaller factors, without which it would need 256 * 264 + 15360 = 82944.
  const std::uint64_t dynamic = hd == 256 ? 192 * (hd + 8) + 9216 : 256 * (hd + 8) + 15360;
  const std::uint64_t fixed = turbo(v_mode_) ? 4096 : 0;
  // Static memory counts against the same limit as the dynamic part: a head size of 256 with a
  // turbo value cache needs 59904 + 4096 = 64000 bytes. Testing it here gives a message with the
  // numbers instead of a failed launch.
  if (dynamic + fixed > smem_per_block_)
    return fail("attn_prefill_{}: {} B dynamic + {} B static shared memory, {} allowed", hd, dynamic, fixed,
                smem_per_block_);
  LaunchShape s;
  // A block covers 64 of the t positions, rounded up, so t = 100 takes 2 blocks for each query
  // head.
  s.gx = static_cast<std::uint32_t>(ceil_div(t, 64));
  s.gy = static_cast<std::uint32_t>(nh);
  s.bx = 128;
  s.smem = static_cast<std::uint32_t>(dynamic);
  return launch_kernel(*this, fmt::format("attn_prefill_{}", hd), s, q, kc, vc, qg, out, step, low32(t), low32(nh),
                       nkv, scale, qm, mw, sink, win);
}

Result<void> HipBackend::kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n, std::uint64_t ntok,
                                  DevAddr step, std::uint64_t hd) {
  const std::uint64_t total = n * ntok;
  LaunchShape s;
  std::string name = "kv_store";
  // The checks apply as soon as one of the two caches is quantised. hd == 0 is tested before n %
  // hd, which would otherwise divide by zero.
  if (k_mode_ != KvMode::F16 || v_mode_ != KvMode::F16) {
    if (hd == 0 || hd % 32 != 0 || n % hd != 0)
      return fail("quantized KV cache: head_dim {} is not a multiple of 32", hd);
    // One turbo side is enough to send both keys and values through the turbo kernel.
    if (turbo(k_mode_) || turbo(v_mode_)) {
      if (hd % 128 != 0) return fail("TurboQuant KV needs head_dim divisible by 128, got {}", hd);
      name = "kv_store_turbo";
      // The division is exact: n is a multiple of hd, and hd has just been found to be a multiple
      // of 128.
      s.gx = static_cast<std::uint32_t>(total / 128);
      s.bx = 128;
    }
  }
  // Quantised modes other than turbo come here too and use the same kernel name as F16. The last
  // block may be partly filled, as 1000 values take 4 blocks of 256.
  if (name == "kv_store") {
    s.gx = static_cast<std::uint32_t>(ceil_div(total, 256));
    s.bx = 256;
  }
  return launch_kernel(*this, name, s, k, v, kc, vc, low32(n), low32(total), step, low32(hd));
}

// ---- The Inkling 2 ring cache.

namespace {

// One block of 128 threads holds a row; the quantised stores build each
// block of 32 values across one warp.
Result<void> check_clip(std::string_view op, std::int32_t w, DevAddr dst, std::uint32_t kv_mode) {
  if (w > 128) return fail("{}: w={} > 128", op, w);
  if (w < 1) return fail("{}: w={}: a row needs at least one value", op, w);
  // The width rule for quantised caches matters only when the row is also stored, so a call
  // without dst may use any width from 1 to 128.
  if (dst && w % 32 != 0 && kv_mode != 0) return fail("{}: quantized KV requires w % 32 == 0 (got {})", op, w);
  return {};
}

// The decode kernels hold a head in 128 threads and divide by the group.
Result<void> check_ink_heads(std::string_view op, std::uint64_t nh, std::int32_t nkv, std::int32_t hd) {
  if (hd < 1 || hd > 128) return fail("{}: hd={} outside 1..128", op, hd);
  // nkv is checked before the cast and the remainder. nh == 0 needs its own test, because 0
  // divides evenly and would otherwise pass as a launch without blocks.
  if (nkv < 1 || nh == 0 || nh % static_cast<std::uint64_t>(nkv) != 0)
    return fail("{}: {} query heads do not group over {} K/V heads", op, nh, nkv);
  return {};
}

// Both zero: a floor of 1.
float clip_floor(float log_alpha, float log_floor) { return log_alpha == 0.0f && log_floor == 0.0f ? 1.0f : log_floor; }

}  // namespace

Result<void> HipBackend::ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt,
                                    float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0,
                                    std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor) {
  TRY(check_clip("ink_clip_n", w, dst, kv_mode_));
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(rows);
  s.gy = static_cast<std::uint32_t>(nt);
  s.bx = 128;
  // This form gives the position as a host value in pos0 and ends with a zero position address;
  // ink_clip_pos does the reverse with the same kernel. The ring is at least 1, and exactly 1 when
  // nothing is stored. DevAddr{0} is spelled out because a bare 0 would be an int.
  return launch_kernel(*this, "ink_clip", s, x, scale, w, thr, eps, mul, dst, dst_at0,
                       dst ? std::max(ring, 1) : std::int32_t{1}, pos0, log_alpha, clip_floor(log_alpha, log_floor),
                       DevAddr{0});
}

Result<void> HipBackend::ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt,
                                      float thr, float eps, float mul, DevAddr dst, std::int32_t ring,
                                      DevAddr pos_ptr, float log_alpha, float log_floor) {
  TRY(check_clip("ink_clip_pos", w, dst, kv_mode_));
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(rows);
  s.gy = static_cast<std::uint32_t>(nt);
  s.bx = 128;
  // Both host positions are 0 here, as the position comes from pos_ptr on the device. The argument
  // order must stay the same as in ink_clip_n, since both launch ink_clip.
  return launch_kernel(*this, "ink_clip", s, x, scale, w, thr, eps, mul, dst, std::int32_t{0},
                       dst ? std::max(ring, 1) : std::int32_t{1}, std::int32_t{0}, log_alpha,
                       clip_floor(log_alpha, log_floor), pos_ptr);
}

Result<void> HipBackend::ink_attn_launch(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                         DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at,
                                         std::int32_t ring, DevAddr pos_ptr, std::int32_t keys, std::uint64_t nh,
                                         std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) {
  // The two public forms share this code, and pos_ptr tells them apart, so it also selects the
  // name used in the error.
  TRY(check_ink_heads(pos_ptr ? "ink_attn2" : "ink_attn", nh, nkv, hd));
  // keys serves only to choose the kernel and its number of chunks; the kernel itself is given
  // rows and at, or pos_ptr.
  const InkAttnPlan plan = ink_attn_plan(kernel_flags_, kv_mode_, hd, nr, keys);
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(nh);
  s.gy = static_cast<std::uint32_t>(plan.chunks);
  s.bx = 128;
  TRY(launch_kernel(*this, std::string(plan.kernel), s, q, r, sink, k, v, bias, sc, rows, at, ring, nkv, hd, nr, ext,
                    pos_ptr));
  LaunchShape m;
  m.gx = static_cast<std::uint32_t>(nh);
  m.bx = 128;
  // Needs the chunk count of the same plan, because sc holds one partial result per chunk. A
  // different count would merge too few or read ones that were not written.
  return launch_kernel(*this, "ink_attn_merge", m, sc, gate, out, low32(plan.chunks), hd);
}

Result<void> HipBackend::ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                  DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at,
                                  std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr,
                                  std::int32_t ext) {
  // The host knows the number of rows here, so it is used for the plan as well. A ring of 1 and a
  // zero pos_ptr select the form without a position word.
  return ink_attn_launch(q, r, sink, gate, k, v, bias, sc, out, rows, at, 1, 0, rows, nh, nkv, hd, nr, ext);
}

Result<void> HipBackend::ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                   DevAddr bias, DevAddr sc, DevAddr out, std::int32_t max_rows, std::int32_t ring,
                                   DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                   std::int32_t nr, std::int32_t ext) {
  // A zero address would make the shared launch take the host-position form with rows and at both
  // 0, so it is refused here.
  if (!pos_ptr) return fail("ink_attn2: no position word");
  // The live row count is not known on the host. max_rows is therefore passed for planning, which
  // sizes the chunks for the fullest cache.
  return ink_attn_launch(q, r, sink, gate, k, v, bias, sc, out, 0, 0, std::max(ring, 1), pos_ptr, max_rows, nh, nkv,
                         hd, nr, ext);
}

Result<void> HipBackend::ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc,
                                          DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos,
                                          std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                          std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win) {
  if (hd != 32 && hd != 64 && hd != 128) return fail("ink_attn_prefill: unsupported hd={}", hd);
  TRY(check_ink_heads("ink_attn_prefill", nh, nkv, hd));
  const std::int32_t rg = std::max(ring, 1);
  // Without a window the plain forms read the keys unwrapped.
  const std::int32_t plain_ring = win > 0 ? rg : std::numeric_limits<std::int32_t>::max();
  std::string name = fmt::format("ink_attn_prefill_{}", hd);
  // The number of nt positions one block handles. It has to match the kernel chosen below: for nt
  // = 100 a kernel with 4 takes 25 blocks and the one with 16 takes 7.
  std::uint64_t per = 4;
  std::int32_t ring_arg = plain_ring;
  const GpuKernelSwitches& f = kernel_flags_;
  // The order of preference at head size 128 is ds_attn_old, then ds_attn_kp4, then fast_kernels.
  // The kp forms also need an unquantised cache and otherwise give way to the plain kernel. Both
  // special branches pass the real ring even without a window.
  if (hd == 128 && kv_mode_ == 0 && (f.fast_kernels || f.ds_attn_kp4) && !f.ds_attn_old) {
    name = f.ds_attn_kp4 ? "ink_attn_prefill_128_kp" : "ink_attn_prefill_128_kp16";
    per = f.ds_attn_kp4 ? 4 : 16;
    ring_arg = rg;
  } else if (hd == 128 && f.ds_attn_old) {
    name = "ink_attn_prefill_128_old";
    ring_arg = rg;
  }
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(ceil_div(nt, per));
  s.gy = static_cast<std::uint32_t>(nh);
  s.bx = 128;
  return launch_kernel(*this, name, s, q, r, sink, gate, kc, vc, kc_new, vc_new, bias, outp, low32(pos), low32(nt),
                       low32(nh), nkv, nr, ext, ring_arg, win);
}

std::optional<DevAddr> HipBackend::hip_rope_freq(float base, std::uint64_t n_rot, Result<void>& error) {
  // The base is compared by its bit pattern, so a table is reused only for exactly the same float,
  // and the key orders properly even for values that float comparison cannot order.
  const std::pair<std::uint32_t, std::uint64_t> key{std::bit_cast<std::uint32_t>(base), n_rot};
  // Held during the build as well, so a second thread asking for the same table waits and then
  // finds it instead of building another.
  std::lock_guard lock(rope_mutex_);
  if (auto it = rope_tables_.tables.find(key); it != rope_tables_.tables.end()) return it->second.addr;
  int capturing = 0;
  (void)api_->hipStreamIsCapturing(main_stream_, &capturing);
  // During capture a launch would be recorded into the graph instead of run, and the wait below is
  // not allowed. The key is queued for build_pending_rope_tables, and error stays untouched, which
  // is how a caller tells a postponed table from a failed one.
  if (capturing) {
    rope_tables_.pending.push_back(key);
    return std::nullopt;
  }
  auto built = [&]() -> Result<GpuBuffer> {
    // One 8-byte entry for each pair of rotated dimensions: n_rot = 128 gives 64 entries, or 512
    // bytes. The minimum of 1 avoids an allocation of size zero.
    GpuBuffer table = TRY(hip_malloc(std::max<std::uint64_t>(1, n_rot / 2) * 8));
    LaunchShape s;
    s.bx = 256;
    TRY(launch_kernel(*this, "rope_freq", s, table.addr, base, low32(n_rot)));
    // The table must be complete before its address is cached, since later callers take it from
    // the map without waiting.
    TRY(sync_both());
    return table;
  }();
  if (!built) {
    error = fail(std::move(built).error());
    return std::nullopt;
  }
  // Read before the buffer is moved into the map, after which built should no longer be used.
  const DevAddr addr = built->addr;
  rope_tables_.tables.emplace(key, std::move(*built));
  return addr;
}

Result<bool> HipBackend::build_pending_rope_tables() {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pending;
  {
    std::lock_guard lock(rope_mutex_);
    // The list is taken out under the lock and worked through after its release, because
    // hip_rope_freq locks the same mutex. It may also add to the pending list again if a capture
    // is still running, which would disturb a loop over the shared list.
    pending.swap(rope_tables_.pending);
  }
  for (const auto& [bits, n_rot] : pending) {
    // The returned address is ignored, as the aim is only to fill the cache. A key queued twice is
    // built once and found in the map the second time.
    Result<void> error;
    (void)hip_rope_freq(std::bit_cast<float>(bits), n_rot, error);
    TRY(std::move(error));
  }
  // True means that tables were waiting when the call began, not that a particular one was built.
  return !pending.empty();
}

std::size_t HipBackend::rope_pending() {
  std::lock_guard lock(rope_mutex_);
  // Counts queued requests, so a table asked for twice during a capture counts twice.
  return rope_tables_.pending.size();
}

}  // namespace torvex::hip
