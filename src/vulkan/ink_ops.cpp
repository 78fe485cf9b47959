// The Inkling 2 ring clip, ring attention and prompt attention and the
// sparse-attention indexer (pooling, block scores and selection) of a
// VulkanBackend: plans first (a refusal records nothing), then their
// dispatches.
#include <cmath>

#include "vulkan/table_ops.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

namespace {

// Rounds the quotient up; b must be nonzero. ceil_div(65, 64) is 128 / 64 = 2, and ceil_div(0, 64)
// is 63 / 64 = 0, so empty input asks for no workgroups.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// Builds at most one dispatch, of rows by nt workgroups. op only names the calling operation in
// error texts. A nonzero kv_k or kv_v counts as a quantized K/V format. Errors are returned before
// a plan exists, so the caller has nothing to undo.
Result<Plan> plan_ink_clip(std::string_view op, const InkClipArgs& a, std::uint32_t kv_k, std::uint32_t kv_v) {
  // The width limit comes before the empty case, so w = 129 is refused even with zero rows.
  if (a.w > 128) return fail("{}: w={} > 128", op, a.w);
  // The multiple-of-32 rule binds only when the result goes to a destination and K or V is
  // quantized: w = 48 passes with dst 0 and is refused with dst set and kv_k nonzero.
  if (a.dst && a.w % 32 != 0 && (kv_k != 0 || kv_v != 0))
    return fail("{}: quantized KV requires w % 32 == 0 (got {})", op, a.w);
  // An empty plan is a success with no dispatches, unlike the errors above.
  if (a.w <= 0 || a.rows * a.nt == 0) return Plan{};
  // The shader gets a ring length of at least 1: a caller's 0 or negative value is raised, and
  // without a destination the caller's value is ignored.
  const std::int32_t ring = a.dst ? std::max(a.ring, 1) : 1;
  // Without a log factor the floor is never read; 1 keeps it harmless.
  const float floor = a.log_alpha == 0 && a.log_floor == 0 ? 1.0f : a.log_floor;
  // Push values are positional, so their order and widths must match what the shader declares.
  // With pos_ptr set, dst_at0 and pos0 go out as 0, which leaves the device word as the one source
  // of the position.
  return Plan{{"ink_clip",
               {},
               {a.rows, a.nt, 1},
               {push_u64(a.x), push_u64(a.scale), push_u64(a.dst), push_u64(a.pos_ptr), push_i32(a.w),
                push_f32(a.thr), push_f32(a.eps), push_f32(a.mul), push_i32(a.pos_ptr ? 0 : a.dst_at0),
                push_i32(ring), push_i32(a.pos_ptr ? 0 : a.pos0), push_f32(a.log_alpha), push_f32(floor),
                push_u32(a.which)}}};
}

// Serves both ink_attn, where the host knows rows and at, and ink_attn2, where a device word gives
// the position. nkv is tested against 1 before the modulo, which rules out a division by zero. nh
// = 32 fits nkv = 8, while nkv = 5 leaves a remainder of 2 and is refused.
Result<Plan> plan_ink_attn(const InkAttnArgs& a) {
  if (a.hd < 1 || a.hd > 128 || a.nkv < 1 || a.nh % static_cast<std::uint64_t>(a.nkv) != 0)
    return fail("ink_attn: unsupported shape nh={} nkv={} hd={}", a.nh, a.nkv, a.hd);
  // Zero heads pass the divisibility test, since 0 % nkv is 0, so they need their own exit.
  if (a.nh == 0) return Plan{};
  const bool device_pos = a.pos_ptr != 0;
  // Rows are handled in chunks of 64: 130 rows give 3. With a device position the host uses the
  // upper bound max_rows instead. The clamp to 0 must come before the unsigned cast, or a negative
  // count would turn into a huge dispatch.
  const std::uint64_t chunks = ceil_div(static_cast<std::uint64_t>(std::max(device_pos ? a.max_rows : a.rows, 0)), 64);
  Plan plan;
  // In device mode rows and at are sent as 0, and in host mode ring is sent as 1, so values of the
  // mode not in use never reach the shader.
  if (chunks > 0)
    plan.push_back({"ink_attn",
                    {},
                    {a.nh, chunks, 1},
                    {push_u64(a.q), push_u64(a.r), push_u64(a.sink), push_u64(a.k), push_u64(a.v), push_u64(a.bias),
                     push_u64(a.sc), push_u64(a.pos_ptr), push_i32(device_pos ? 0 : a.rows),
                     push_i32(device_pos ? 0 : a.at), push_i32(device_pos ? std::max(a.ring, 1) : 1),
                     push_u32(u32(static_cast<std::int64_t>(a.nh))), push_i32(a.nkv), push_i32(a.hd), push_i32(a.nr),
                     push_i32(a.ext)}});
  // Both dispatches get the buffer sc, and the merge is also told the chunk count, so it has to
  // stay behind the chunk pass. It is added even when chunks is 0; only nh == 0 leaves it out.
  // gate and out are passed to this dispatch alone.
  plan.push_back({"ink_attn_merge",
                  {},
                  {a.nh, 1, 1},
                  {push_u64(a.sc), push_u64(a.gate), push_u64(a.out), push_u32(u32(static_cast<std::int64_t>(chunks))),
                   push_i32(a.hd)}});
  return plan;
}

// Plans the whole prompt as one dispatch with no merge. Here hd must be 32, 64, 96 or 128,
// stricter than plan_ink_attn, which takes any value from 1 to 128.
Result<Plan> plan_ink_attn_prefill(const InkPrefillArgs& a) {
  if (a.hd < 1 || a.hd > 128 || a.hd % 32 != 0) return fail("ink_attn_prefill: unsupported hd={}", a.hd);
  if (a.nkv < 1 || a.nh % static_cast<std::uint64_t>(a.nkv) != 0)
    return fail("ink_attn_prefill: {} query heads over {} K/V heads", a.nh, a.nkv);
  if (a.nt == 0 || a.nh == 0) return Plan{};
  // hd is not among the push values; it travels as hd / 32, a number from 1 to 4, in the second
  // list. The x count is one workgroup per four of nt, rounded up, so nt = 10 gives 3.
  return Plan{{"ink_attn_prefill",
               {0, u32(a.hd / 32)},
               {ceil_div(a.nt, 4), a.nh, 1},
               {push_u64(a.q), push_u64(a.r), push_u64(a.sink), push_u64(a.gate), push_u64(a.kc), push_u64(a.vc),
                push_u64(a.kc_new), push_u64(a.vc_new), push_u64(a.bias), push_u64(a.outp), push_u32(a.pos),
                push_u32(u32(static_cast<std::int64_t>(a.nt))), push_u32(u32(static_cast<std::int64_t>(a.nh))),
                push_i32(a.nkv), push_i32(a.nr), push_i32(a.ext), push_i32(std::max(a.ring, 1)), push_i32(a.win)}}};
}

// Has no refusals, hence the plain Plan return type; t == 0 gives an empty plan.
Plan plan_qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t,
                   std::int32_t n_rot, float base, float eps) {
  if (t == 0) return {};
  // The step is base to the power -2 / n_rot, worked out in double: base 10000 with n_rot 4 gives
  // 10000^-0.5 = 0.01. The test keeps n_rot = 0 from dividing by zero and sends 0.0 instead.
  const double theta = n_rot > 0 ? std::pow(static_cast<double>(base), -2.0 / static_cast<double>(n_rot)) : 0.0;
  // The group count is t / 4 + 1, not a rounded-up quotient: t = 3 gives 1, t = 4 gives 2 and t =
  // 8 gives 3.
  return Plan{{"qsa_pool",
               {},
               {t / 4 + 1, 1, 1},
               {push_u64(ik), push_u64(ring), push_u64(pool), push_u64(w), push_u64(step), push_f64(theta),
                push_u32(u32(static_cast<std::int64_t>(t))), push_i32(std::max(n_rot, 0)), push_f32(eps)}}};
}

// Two dispatches linked by the score buffer, with scoring first because selection works from it.
// With rows = 20 the first is 64 by 3 workgroups and the second has 20, one per row.
Plan plan_qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step, std::int32_t r0,
                     std::uint64_t rows, std::int32_t nbs, std::int32_t top, std::int32_t sst, std::int32_t mw) {
  if (rows == 0) return {};
  const std::int32_t words = std::max(mw, 0);
  return Plan{{"qsa_score",
               {},
               {64, ceil_div(rows, 8), 1},
               {push_u64(q), push_u64(pool), push_u64(score), push_u64(step), push_i32(r0),
                push_u32(u32(static_cast<std::int64_t>(rows))), push_i32(nbs), push_i32(top)}},
              {"qsa_select",
               {},
               {rows, 1, 1},
               {push_u64(score), push_u64(sel), push_u64(mask), push_u64(step), push_i32(r0), push_i32(nbs),
                push_i32(top), push_i32(sst), push_i32(words)}}};
}

// Takes the position from the host: the 0 after pos0 is pos_ptr. The braces fill InkClipArgs by
// position, so its field order must not change without these calls. TRY returns a refusal before
// record() is reached.
Result<void> VulkanBackend::ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                       std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                       std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, float log_alpha,
                                       float log_floor) {
  const InkClipArgs a{x, scale, w, rows, nt, thr, eps, mul, dst, dst_at0, ring, pos0, 0, log_alpha, log_floor, 0};
  return record(TRY(plan_ink_clip("ink_clip_n", a, dev_->caps.kv_k, dev_->caps.kv_v)));
}

// Same as ink_clip_n except for the last field, which the shader receives as its final push value:
// 1 here, 0 there. Refusals carry the name ink_clip_n for both.
Result<void> VulkanBackend::ink_clip_n2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                        std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                        std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, float log_alpha,
                                        float log_floor) {
  const InkClipArgs a{x, scale, w, rows, nt, thr, eps, mul, dst, dst_at0, ring, pos0, 0, log_alpha, log_floor, 1};
  return record(TRY(plan_ink_clip("ink_clip_n", a, dev_->caps.kv_k, dev_->caps.kv_v)));
}

// The device-position form: dst_at0 and pos0 are passed as 0, and pos_ptr takes their place.
Result<void> VulkanBackend::ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                         std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                         std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) {
  const InkClipArgs a{x, scale, w, rows, nt, thr, eps, mul, dst, 0, ring, 0, pos_ptr, log_alpha, log_floor, 0};
  return record(TRY(plan_ink_clip("ink_clip_pos", a, dev_->caps.kv_k, dev_->caps.kv_v)));
}

Result<void> VulkanBackend::ink_clip_pos2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                          std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                          std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) {
  const InkClipArgs a{x, scale, w, rows, nt, thr, eps, mul, dst, 0, ring, 0, pos_ptr, log_alpha, log_floor, 1};
  return record(TRY(plan_ink_clip("ink_clip_pos", a, dev_->caps.kv_k, dev_->caps.kv_v)));
}

// Host-position form. It leaves max_rows, ring and pos_ptr at their InkAttnArgs defaults.
Result<void> VulkanBackend::ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                     DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at,
                                     std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr,
                                     std::int32_t ext) {
  InkAttnArgs a;
  a.q = q, a.r = r, a.sink = sink, a.gate = gate, a.k = k, a.v = v, a.bias = bias, a.sc = sc, a.out = out;
  a.rows = rows, a.at = at, a.nh = nh, a.nkv = nkv, a.hd = hd, a.nr = nr, a.ext = ext;
  return record(TRY(plan_ink_attn(a)));
}

Result<void> VulkanBackend::ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                      DevAddr bias, DevAddr sc, DevAddr out, std::int32_t max_rows, std::int32_t ring,
                                      DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                      std::int32_t nr, std::int32_t ext) {
  InkAttnArgs a;
  a.q = q, a.r = r, a.sink = sink, a.gate = gate, a.k = k, a.v = v, a.bias = bias, a.sc = sc, a.out = out;
  a.max_rows = max_rows, a.ring = ring, a.pos_ptr = pos_ptr, a.nh = nh, a.nkv = nkv, a.hd = hd, a.nr = nr;
  a.ext = ext;
  // A zero pos_ptr would make plan_ink_attn choose host mode and read rows and at, which this
  // method never sets, so it is refused here.
  if (!pos_ptr) return fail("ink_attn2: no position word");
  return record(TRY(plan_ink_attn(a)));
}

Result<void> VulkanBackend::ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc,
                                             DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos,
                                             std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                             std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win) {
  InkPrefillArgs a;
  a.q = q, a.r = r, a.sink = sink, a.gate = gate, a.kc = kc, a.vc = vc, a.kc_new = kc_new, a.vc_new = vc_new;
  // pos is narrowed to 32 bits to match its push_u32 in the plan, unlike the other DevAddr
  // arguments, which go out as 64 bits. It must therefore be below 2^32.
  a.bias = bias, a.outp = outp, a.pos = static_cast<std::uint32_t>(pos), a.nt = nt, a.nh = nh, a.nkv = nkv;
  a.hd = hd, a.nr = nr, a.ext = ext, a.ring = ring, a.win = win;
  return record(TRY(plan_ink_attn_prefill(a)));
}

// No TRY is needed around the plan, since plan_qsa_pool cannot fail; the result is that of
// record() alone.
Result<void> VulkanBackend::qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t,
                                     std::int32_t n_rot, float base, float eps) {
  return record(plan_qsa_pool(ik, ring, pool, w, step, t, n_rot, base, eps));
}

Result<void> VulkanBackend::qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step,
                                       std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top,
                                       std::int32_t sst, std::int32_t mw) {
  return record(plan_qsa_select(q, pool, score, sel, mask, step, r0, rows, nbs, top, sst, mw));
}

}  // namespace torvex::vulkan
