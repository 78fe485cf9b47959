// The norms, rotations, elementwise operations, the f16 cache store and the
// arg-max of a VulkanBackend: each builds its dispatches (argument checks
// first, so a refusal records nothing) and records them.
#include <cmath>

#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

namespace {

// Turns backend calls into compute dispatches whose group counts follow from the data size and
// whose arguments travel as push constants. Norm variants fill one NormArgs, which norm_plan
// checks and turns into a plan to record; decode attention also goes through a plan, while the
// other operations dispatch directly. Empty input records nothing and succeeds. Work in several
// passes shares buffers of the device or backend, so a lock is held until the passes that use such
// a buffer are recorded.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
// A negative value keeps its bit pattern, so -1 becomes 4294967295. Where a negative argument
// should count as none, callers clamp it to zero first, as conv_silu does with nn.
std::uint32_t u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Rows the shared norm keeps in shared memory (rotation, int8 copy).
constexpr std::uint64_t kNormRowMax = 4096;

// Computes base^(-2/n_rot), the ratio between neighbouring rotation frequencies: base 10000 with
// n_rot 4 gives 10000^-0.5 = 0.01. It is worked out in double and pushed as f64 to limit the error
// when powers of it are taken. With n_rot 0 the exponent is minus infinity and the result is 0 for
// a base above 1.
PushArg push_theta(float base, std::uint64_t n_rot) {
  return push_f64(std::pow(static_cast<double>(base), -2.0 / static_cast<double>(n_rot)));
}

// One argument set for all norm variants. An address left at 0 means that part is absent: step
// switches the rotation on and xq the int8 copy.
struct NormArgs {
  DevAddr x = 0, w = 0, out = 0, xq = 0;
  std::uint64_t x_stride = 0, out_stride = 0, n = 0, rows = 0;
  float eps = 0;
  DevAddr step = 0;
  float base = 0;
  std::uint64_t per = 0, n_rot = 0;
  DevAddr res = 0, v = 0, kc = 0, vc = 0, kvt = 0;
};

// The cache modes of a norm that stores keys and values.
struct CacheModes {
  // Zero means f16, so the default skips the quantized-cache checks in norm_plan.
  std::uint32_t k = 0, v = 0;
};

// Checks run before the test for zero rows, so bad arguments are refused even when there is
// nothing to do. Nothing is recorded here, which lets a caller check several plans before
// recording the first.
Result<Plan> norm_plan(const PlanFacts& f, const NormArgs& a, CacheModes modes = {}) {
  // The limit applies only when the row is held in shared memory. A plain norm of 8192 values
  // passes; the same row with a rotation is refused.
  if ((a.step || a.xq) && a.n > kNormRowMax)
    return fail("rms_norm: rows of {} values with a rotation or an int8 copy (at most {})", a.n, kNormRowMax);
  if (a.step && (a.n_rot > a.n || a.per == 0)) return fail("rms_norm_rope: head of {}, n_rot {}", a.n, a.n_rot);
  // Applies only when there is both a cache target and a v address. A head of 96 passes with modes
  // 1 to 3, since 96 is 3 * 32, but is refused once either mode is 4 or more. The stricter test
  // comes first so that its message wins.
  if ((a.kc || a.kvt) && a.v) {
    if ((modes.k >= 4 || modes.v >= 4) && a.n % 128 != 0)
      return fail("turbo KV cache: head_dim {} is not a multiple of 128", a.n);
    if ((modes.k != 0 || modes.v != 0) && a.n % 32 != 0)
      return fail("quantized KV cache: head_dim {} is not a multiple of 32", a.n);
  }
  if (a.xq && a.n % 32 != 0) return fail("rms_norm_ex: int8 copy of rows of {} values (a multiple of 32)", a.n);
  if (a.rows == 0) return Plan{};
  // One workgroup per row. The push constants are positional and must match the shader's block:
  // four addresses take 32 bytes, the next four words 16, step and the f64 16, two words 8 and
  // five addresses 40, 112 in total. Without a rotation an f64 zero fills the slot so that later
  // offsets do not move.
  return Plan{{"rms_norm",
               {f.llama_numerics ? 1u : 0u},
               {a.rows, 1, 1},
               {push_u64(a.x), push_u64(a.w), push_u64(a.out), push_u64(a.xq), push_u32(u32(a.x_stride)),
                push_u32(u32(a.out_stride)), push_u32(u32(a.n)), push_f32(a.eps), push_u64(a.step),
                a.step ? push_theta(a.base, a.n_rot) : push_f64(0.0), push_u32(u32(a.per)), push_u32(u32(a.n_rot)),
                push_u64(a.res), push_u64(a.v), push_u64(a.kc), push_u64(a.vc), push_u64(a.kvt)}}};
}

// Clamps negative strides and lengths to 0. A direct cast would turn -1 into 2^64 - 1, which would
// pass on as a huge length.
std::uint64_t stride_of(std::int32_t s) { return static_cast<std::uint64_t>(std::max(s, 0)); }

}  // namespace

// Neither step nor xq is set, so rows of any length are accepted.
Result<void> VulkanBackend::rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride,
                                     std::int32_t n, std::uint64_t rows, float eps) {
  NormArgs a;
  a.x = x, a.w = w, a.out = out, a.x_stride = stride_of(x_stride), a.out_stride = stride_of(out_stride);
  a.n = stride_of(n), a.rows = rows, a.eps = eps;
  return record(TRY(norm_plan(plan_facts(), a)));
}

// With a non-zero xq, n must be a multiple of 32 and at most 4096: 2560 is accepted, 100 is
// refused. A zero xq lifts both limits.
Result<void> VulkanBackend::rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                        std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps,
                                        DevAddr xq, DevAddr res) {
  NormArgs a;
  a.x = x, a.w = w, a.out = out, a.x_stride = stride_of(x_stride), a.out_stride = stride_of(out_stride);
  a.n = stride_of(n), a.rows = rows, a.eps = eps, a.xq = xq, a.res = res;
  return record(TRY(norm_plan(plan_facts(), a)));
}

// Output rows are packed, n values apart, whatever the input stride is.
Result<void> VulkanBackend::rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                          std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot,
                                          DevAddr step, float base) {
  NormArgs a;
  a.x = x, a.w = w, a.out = out, a.x_stride = stride_of(x_stride), a.out_stride = n, a.n = n, a.rows = rows;
  a.eps = eps, a.per = per, a.n_rot = n_rot, a.step = step, a.base = base;
  return record(TRY(norm_plan(plan_facts(), a)));
}

Result<void> VulkanBackend::rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                             std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per,
                                             std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc,
                                             DevAddr vc) {
  NormArgs a;
  a.x = x, a.w = w, a.out = out, a.x_stride = stride_of(x_stride), a.out_stride = n, a.n = n, a.rows = rows;
  a.eps = eps, a.per = per, a.n_rot = n_rot, a.step = step, a.base = base, a.v = v, a.kc = kc, a.vc = vc;
  // The device's cache modes are passed in because this variant writes keys and values, so the
  // head size has to fit their block sizes.
  return record(TRY(norm_plan(plan_facts(), a, {dev_->caps.kv_k, dev_->caps.kv_v})));
}

// Normalises queries and keys for nt tokens in one call. With nt 4, qper 32 and per 8 that is 128
// query rows and 32 key rows.
Result<void> VulkanBackend::rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo,
                                                std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out,
                                                std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot,
                                                DevAddr step, float base, DevAddr v, DevAddr kvt, std::uint64_t nt) {
  NormArgs q;
  q.x = qx, q.w = qw, q.out = qo, q.x_stride = stride_of(q_stride), q.out_stride = n, q.n = n, q.rows = nt * qper;
  // v stays 0 for the queries, so the cache checks do not apply to them although kvt is set.
  q.eps = eps, q.per = qper, q.n_rot = n_rot, q.step = step, q.base = base, q.kvt = kvt;
  NormArgs k;
  k.x = x, k.w = w, k.out = out, k.x_stride = n, k.out_stride = n, k.n = n, k.rows = nt * per;
  k.eps = eps, k.per = per, k.n_rot = n_rot, k.step = step, k.base = base, k.v = v, k.kvt = kvt;
  // Both plans are checked before either is recorded.
  const Plan queries = TRY(norm_plan(plan_facts(), q));
  const Plan keys = TRY(norm_plan(plan_facts(), k, {dev_->caps.kv_k, dev_->caps.kv_v}));
  TRY(record(queries));
  return record(keys);
}

// Dispatches one group per whole token: 10 rows with per 4 give 2 groups. Fewer rows than per
// succeed without recording anything. The test for zero per must come first, because the division
// follows.
Result<void> VulkanBackend::rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                                       std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo,
                                       std::uint64_t hi) {
  if (per == 0) return fail("rope_range: no heads per token");
  if (rows / per == 0) return {};
  return vk_dispatch(*dev_, "rope_neox", {}, {rows / per, 1, 1},
                     {push_u64(x), push_u64(step), push_theta(base, n_rot), push_u32(u32(stride)), push_u32(u32(per)),
                      push_u32(u32(n_rot)), push_u32(u32(lo)), push_u32(u32(hi))});
}

// per is refused at zero or below even when there are no rows, so a wrong call shows up regardless
// of the batch size.
Result<void> VulkanBackend::l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride,
                                    std::uint64_t rows, float eps) {
  if (per <= 0) return fail("l2_norm: no vectors per token");
  if (rows == 0) return {};
  return vk_dispatch(*dev_, "l2_norm", {}, {rows, 1, 1},
                     {push_u64(x), push_u32(u32(n)), push_u32(u32(per)), push_u32(u32(stride)), push_f32(eps)});
}

Result<void> VulkanBackend::argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) {
  // Each row needs 512 bytes of scratch for its partial results: 64 groups in the first pass, 8
  // bytes for each. Too many rows would run past the buffer, so they are refused before anything
  // is recorded.
  if (rows * 512 > kXqBytes) return fail("argmax_rows: {} rows", rows);
  if (rows == 0) return {};
  // The partial results pass through the device's shared scratch buffer:
  // both dispatches are recorded under its lock.
  std::lock_guard lock(dev_->xq_mu);
  // The second constant selects the pass. This one spreads each row over 64 groups, which leave
  // their partial results in the scratch buffer.
  TRY(vk_dispatch(*dev_, "argmax_rows", {0u, 0u}, {64, rows, 1},
                  {push_u64(x), push_u64(scratch_.addr), push_u64(out), push_u32(u32(n))}));
  // The merge, one group per row, reads what the first pass left in scratch, so it must be
  // recorded after it and with no other user of the buffer in between.
  return vk_dispatch(*dev_, "argmax_rows", {0u, 1u}, {rows, 1, 1},
                     {push_u64(x), push_u64(scratch_.addr), push_u64(out), push_u32(u32(n))});
}

// One group covers 256 values, so 300 values take 2 groups. The group count only gives a multiple
// of 256, hence n is pushed as well for the exact length.
Result<void> VulkanBackend::swiglu(DevAddr g, DevAddr u, std::uint64_t n) {
  if (n == 0) return {};
  return vk_dispatch(*dev_, "swiglu", {}, {ceil_div(n, 256), 1, 1}, {push_u64(g), push_u64(u), push_u32(u32(n))});
}

Result<void> VulkanBackend::swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim) {
  if (n == 0) return {};
  return vk_dispatch(*dev_, "swiglu_clamp", {}, {ceil_div(n, 256), 1, 1},
                     {push_u64(g), push_u64(u), push_u32(u32(n)), push_f32(lim)});
}

Result<void> VulkanBackend::softcap(DevAddr x, std::uint64_t n, float cap) {
  if (n == 0) return {};
  return vk_dispatch(*dev_, "softcap", {}, {ceil_div(n, 256), 1, 1}, {push_u64(x), push_u32(u32(n)), push_f32(cap)});
}

Result<void> VulkanBackend::hc_silu(DevAddr x, float sc, std::uint64_t n) {
  if (n == 0) return {};
  return vk_dispatch(*dev_, "hc_silu", {}, {ceil_div(n, 256), 1, 1}, {push_u64(x), push_f32(sc), push_u32(u32(n))});
}

// The rows are treated as one flat run, so a group may span several of them: 4 rows of 100 values
// are 400 values and take 2 groups.
Result<void> VulkanBackend::situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb) {
  if (n * rows == 0) return {};
  return vk_dispatch(*dev_, "situ", {}, {ceil_div(n * rows, 256), 1, 1},
                     {push_u64(y), push_u64(sc), push_u32(u32(n)), push_u32(u32(rows)), push_f32(beta), push_f32(lb)});
}

// Unlike swiglu, a zero n is an error here, and rows are not joined: each gets its own groups. A
// row of 800 values is valid (25 * 32) and takes 4 groups.
Result<void> VulkanBackend::swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out) {
  if (n == 0 || n % 32 != 0) return fail("swiglu_q: {} values per row (a multiple of 32)", n);
  if (rows == 0) return {};
  return vk_dispatch(*dev_, "swiglu_q", {dev_->caps.llama_numerics ? 1u : 0u}, {ceil_div(n, 256), rows, 1},
                     {push_u64(g), push_u64(out), push_u64(u), push_u32(u32(n)), push_u32(u32(n))});
}

namespace {

// Keeps the push order in one place for the three gate methods, which run the same shader. An xq
// of 0 asks for no int8 copy, and the last word selects the sigmoid form.
std::vector<PushArg> gate_push(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, float eps, DevAddr xq, bool sig) {
  return {push_u64(o), push_u64(w), push_u64(z), push_u32(n), push_f32(eps), push_u64(xq), push_u32(sig ? 1 : 0)};
}

}  // namespace

Result<void> VulkanBackend::norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps) {
  if (heads == 0) return {};
  const auto push = gate_push(o, w, z, n, eps, 0, false);
  return vk_dispatch(*dev_, "norm_gate", {}, {heads, 1, 1}, push);
}

// The result tells the caller whether the int8 copy is made: it is xq itself or 0, and after a 0
// the contents of xq must not be relied on.
Result<DevAddr> VulkanBackend::norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads,
                                            float eps, DevAddr xq) {
  // The copy is dropped, not refused, when it cannot be made, and the gate itself still runs. A
  // head of 4096 keeps it; 4128 is a multiple of 32 but too long, so the result is 0. Reference
  // numerics drop it as well.
  const DevAddr kept = xq && n % 32 == 0 && n <= kNormRowMax && !dev_->caps.llama_numerics ? xq : 0;
  if (heads == 0) return kept;
  const auto push = gate_push(o, w, z, n, eps, kept, false);
  TRY(vk_dispatch(*dev_, "norm_gate", {}, {heads, 1, 1}, push));
  return kept;
}

// Same rules for the copy as norm_gate_xq; the difference is the sigmoid flag in the push
// constants.
Result<DevAddr> VulkanBackend::norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n,
                                                    std::uint64_t heads, float eps, DevAddr xq) {
  const DevAddr kept = xq && n % 32 == 0 && n <= kNormRowMax && !dev_->caps.llama_numerics ? xq : 0;
  if (heads == 0) return kept;
  const auto push = gate_push(o, w, z, n, eps, kept, true);
  TRY(vk_dispatch(*dev_, "norm_gate", {}, {heads, 1, 1}, push));
  return kept;
}

Result<void> VulkanBackend::kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n, std::uint64_t ntok,
                                     DevAddr step, std::uint64_t hd) {
  const bool quantised = dev_->caps.kv_k != 0 || dev_->caps.kv_v != 0;
  // The row must also hold whole heads: hd 96 is a multiple of 32, but n 1024 leaves a remainder
  // of 64 and is refused. Testing hd for zero first keeps the two remainders from dividing by
  // zero.
  if (quantised && (hd == 0 || hd % 32 != 0 || n % hd != 0))
    return fail("quantized KV cache: head_dim {} is not a multiple of 32", hd);
  // A mode of 4 or more is also non-zero, so a zero hd has already been refused above.
  if ((dev_->caps.kv_k >= 4 || dev_->caps.kv_v >= 4) && hd % 128 != 0)
    return fail("turbo KV cache: head_dim {} is not a multiple of 128", hd);
  if (n * ntok == 0) return {};
  // All tokens are covered as one flat run of n * ntok values, and both the row length and the
  // total are pushed.
  return vk_dispatch(*dev_, "kv_store", {}, {ceil_div(n * ntok, 256), 1, 1},
                     {push_u64(k), push_u64(v), push_u64(kc), push_u64(vc), push_u64(step), push_u32(u32(n)),
                      push_u32(u32(n * ntok)), push_u32(u32(hd))});
}

Result<void> VulkanBackend::router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids,
                                        DevAddr wts, std::uint64_t tokens, bool sigmoid) {
  // k may not exceed the number of experts, and 512 experts and a top 32 are the upper limits.
  // moe_route applies the same test. It comes before the empty return, so a bad k is reported even
  // for zero tokens.
  if (n > 512 || k > 32 || k == 0 || k > n) return fail("router_topk: {} experts, top {}", n, k);
  if (tokens == 0) return {};
  return vk_dispatch(*dev_, "router_topk", {}, {tokens, 1, 1},
                     {push_u64(p), push_u64(ids), push_u64(wts), push_u32(u32(n)), push_u32(u32(k)),
                      push_f32(extra_scale), push_u32(sigmoid ? 1 : 0)});
}

Result<void> VulkanBackend::conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch,
                                      std::int32_t kw, std::int32_t nn, float eps) {
  if (ch <= 0) return {};
  if (kw < 1) return fail("conv_silu: kernel width {}", kw);
  // Groups cover 128 channels here, not 256: 300 channels take 3. ch is known to be positive at
  // this point, so the cast keeps its value.
  return vk_dispatch(*dev_, "conv_silu", {}, {ceil_div(u32(ch), 128), 1, 1},
                     {push_u64(qkv), push_u64(state), push_u64(w), push_u64(y), push_u32(u32(ch)), push_u32(u32(kw)),
                      push_u32(u32(std::max(nn, 0))), push_f32(eps), push_u64(0)});
}

Result<void> VulkanBackend::deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga,
                                         DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk,
                                         std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap,
                                         std::int32_t nsnap) {
  // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64, so
  // 96 is refused. The range test also protects the next line, where 512 / dk is evaluated only if
  // pow2 holds.
  const bool pow2 = dk >= 32 && dk <= 256 && (dk & (dk - 1)) == 0;
  if (!pow2 || dv <= 0 || dv % (512 / dk) != 0) return fail("deltanet: head dims {}/{} unsupported", dk, dv);
  // Value heads must divide evenly among the key heads only in the interleaved case; otherwise
  // both counts just have to be positive.
  if (nk <= 0 || nv <= 0 || (ilv && nv % nk != 0)) return fail("deltanet: {} value heads over {} key heads", nv, nk);
  if (t <= 0) return {};
  // A group handles 4096 values, that is 4096 / dk rows. For dk 64 this is 64 rows, so dv 128
  // takes 2 groups for each of the nv heads. The number of steps t does not affect the group count
  // and is passed as a value.
  const std::uint64_t rows_per_group = 8 * 512 / static_cast<std::uint64_t>(dk);
  return vk_dispatch(*dev_, "deltanet", {}, {u32(nv), ceil_div(u32(dv), rows_per_group), 1},
                     {push_u64(y), push_u64(s), push_u64(beta), push_u64(g), push_u64(o), push_u64(snap),
                      push_u64(dtb), push_u64(ga), push_u64(0), push_u32(u32(nk)), push_u32(u32(nv)),
                      push_u32(ilv ? 1 : 0), push_u32(u32(dk)), push_u32(u32(dv)), push_f32(scale), push_u32(u32(t)),
                      push_u32(u32(ych)), push_u32(u32(std::max(nsnap, 0)))});
}

Result<void> VulkanBackend::moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table,
                                      DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb,
                                      std::uint64_t nh, std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr,
                                      bool sigmoid) {
  if (n > 512 || k > 32 || k == 0 || k > n) return fail("moe_route: {} experts, top {}", n, k);
  if (t == 0) return {};
  // A single group handles all t tokens, unlike router_topk, which uses one group per token.
  return vk_dispatch(*dev_, "moe_route", {}, {1, 1, 1},
                     {push_u64(p), push_u64(table), push_u64(ids), push_u64(wts), push_u64(slots), push_u64(wh),
                      push_u64(h), push_u64(mb), push_u64(step), push_u32(u32(n)), push_u32(u32(k)),
                      push_f32(extra_scale), push_u32(u32(nh)), push_u32(u32(h_off)), push_u32(u32(t)),
                      push_u32(sigmoid ? 1 : 0)});
}

Result<void> VulkanBackend::moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg,
                                        DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t n,
                                        std::uint64_t t) {
  if (n == 0 || t == 0) return {};
  DevAddr cmb = 0;
  {
    // The lock covers just the read of the address and is released before the dispatch.
    std::lock_guard lock(dev_->mu);
    cmb = dev_->mailbox_addr;
  }
  TRY(vk_dispatch(*dev_, "moe_combine", {}, {ceil_div(n, 256), t, 1},
                  {push_u64(x), push_u64(ye), push_u64(w), push_u64(sh), push_u64(sg), push_u64(mb), push_u64(step),
                   push_u64(slots), push_u64(cmb), push_u32(u32(k)), push_u32(u32(y_off)), push_u32(u32(n))}));
  // Without an mb address no restart is needed and the work is done.
  if (!mb) return {};
  // Whatever is recorded after the combine depends on the give-up word it
  // may have set. A graph being captured keeps its own command buffer.
  std::lock_guard lock(dev_->mu);
  // Tested under the same lock as the restart, so a capture cannot begin between the two.
  if (dev_->rec.capturing) return {};
  return vk_restart_condition(*dev_);
}

// ---- Decode attention: split partials, then the merge

Result<DevAddr> VulkanBackend::attn_decode_any(AttnDecodeArgs a) {
  // a is a private copy, so the cache modes and the partials address can be filled in without
  // touching the caller's arguments.
  a.kv_k = dev_->caps.kv_k;
  a.kv_v = dev_->caps.kv_v;
  const PlanFacts f = plan_facts();
  TRY(plan_attn_decode(f, a));  // the argument checks, before any allocation
  if (a.nt == 0 || a.nh == 0) return DevAddr{0};
  // Declared outside the if so that the lock, once taken, lasts until the function returns and
  // covers the recording too.
  std::unique_lock<std::mutex> part_lock;
  if (!a.part) {
    // No partials buffer given: the object's own, held until both passes are recorded.
    part_lock = std::unique_lock<std::mutex>(part_mu_);
    const std::uint64_t need = attn_part_bytes(a);
    // The buffer is kept between calls and replaced only when a larger one is needed, so repeated
    // calls of similar size allocate nothing.
    if (part_.len < need) part_ = TRY(vk_create_buffer(dev_, need, MemoryKind::DeviceLocal)).first;
    a.part = part_.addr;
  }
  // The plan is built again because a.part may have changed since the first one, which served only
  // to check the arguments.
  TRY(record(TRY(plan_attn_decode(f, a))));
  return f.llama_numerics ? DevAddr{0} : a.xq;  // no int8 copy under reference numerics
}

Result<void> VulkanBackend::attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                           DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                           float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr sink,
                                           std::int32_t win) {
  // The fields are filled by position, and many share a type, so a swapped pair would compile. The
  // zeros after nt leave out the int8 copy and the selection, and the zero after win leaves out
  // kvt.
  AttnDecodeArgs a{q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, 0, 0, 0, sink, win, 0, 32};
  TRY(attn_decode_any(a));
  return {};
}

// Callers must use the returned address and not their own xq: it is 0 when there was nothing to do
// or under reference numerics.
Result<DevAddr> VulkanBackend::attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out,
                                              DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv,
                                              std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt,
                                              DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink,
                                              std::int32_t win) {
  AttnDecodeArgs a{q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, xq, sel, sst, sink, win, 0, 32};
  return attn_decode_any(a);
}

Result<void> VulkanBackend::attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step,
                                            std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                            std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt,
                                            std::uint64_t ns) {
  // The cache is reached through kvt, so both direct cache addresses are 0. A zero ns means 16,
  // whereas the other two variants pass 32.
  AttnDecodeArgs a{q, 0, 0, qg, out, part, step, nh, nkv, hd, scale, 0, nt, 0, 0, 0, sink, win, kvt, ns ? ns : 16};
  TRY(attn_decode_any(a));
  return {};
}

}  // namespace torvex::vulkan
