// The elementwise, recurrent, hyper-connection and per-layer embedding
// operations of a VulkanBackend: checks first (a refusal records nothing),
// then their dispatches.
#include "vulkan/table_ops.hpp"

#include <cmath>

#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

namespace {

// Rounds up, so a partly filled last workgroup is still dispatched: 300 values over 256 give (300
// + 255) / 256 = 2 groups, 256 give 1 and 0 gives 0. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
// Keeps the low 32 bits with no range check; a count has to stay below 2^32 to reach the shader
// unchanged.
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// Only builds the plan, so the checks can run without a device; the backend method of the same
// name records it. llama_numerics becomes the single specialisation value and selects the shader
// variant.
Result<Plan> plan_situ_q(const PlanFacts& f, DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta,
                         float lb, DevAddr out) {
  // Tested before the empty case: n = 33 is refused even with zero rows, while n = 0 passes as a
  // multiple of 32.
  if (n % 32 != 0) return fail("situ_q: n ({}) must be a multiple of 32", n);
  // Nothing to do is a success: the plan returned holds no dispatch.
  if (n * rows == 0) return Plan{};
  // Each row gets its own groups in y, so n = 320 over 10 rows runs 2 by 10 groups. The push order
  // is y, out, sc, unlike the parameter order y, sc, out; keep it in step with the shader's push
  // block.
  return Plan{{"situ_q",
               {f.llama_numerics ? 1u : 0u},
               {ceil_div(n, 256), rows, 1},
               {push_u64(y), push_u64(out), push_u64(sc), push_u32(u32(n)), push_f32(beta), push_f32(lb)}}};
}

Result<Plan> plan_hadamard(const PlanFacts& f, DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out,
                           std::uint64_t n, std::uint64_t bs, std::uint64_t rows) {
  // The transform pairs values within the block: only powers of two.
  if (bs < 2 || bs > 4096 || (bs & (bs - 1)) != 0) return fail("zodiv.hadamard.block_size {}: 2 to 4096 on Vulkan", bs);
  // bs is at least 2 by now, so the modulo cannot divide by zero.
  if (n % bs != 0) return fail("hadamard: rows of {} values are not whole blocks of {}", n, bs);
  if (n * rows == 0) return Plan{};
  // 1 / sqrt(bs) makes a Hadamard transform orthonormal, so it keeps a block's length: bs = 64
  // gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(bs));
  // One workgroup handles one block of one row: n = 1024 with bs = 256 gives 4 groups a row. The
  // group size follows the block up to 128, the invocation count each Vulkan device has to
  // support, so a block of 256 runs with 128 invocations and one of 16 with 16.
  return Plan{{"hadamard",
               {f.llama_numerics ? 1u : 0u, u32(bs), u32(std::min<std::uint64_t>(bs, 128))},
               {n / bs, rows, 1},
               {push_u64(x), push_u64(u), push_u64(s), push_u64(perm), push_u64(out), push_u32(u32(n)),
                push_f32(scale)}}};
}

// A refused plan returns through TRY before record is reached, which is how an error leaves
// nothing recorded.
Result<void> VulkanBackend::situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb,
                                   DevAddr out) {
  return record(TRY(plan_situ_q(plan_facts(), y, n, rows, sc, beta, lb, out)));
}

Result<void> VulkanBackend::hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n,
                                     std::uint64_t bs, std::uint64_t rows) {
  return record(TRY(plan_hadamard(plan_facts(), x, u, s, perm, out, n, bs, rows)));
}

Result<void> VulkanBackend::ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n,
                                      std::int32_t nv) {
  // Checked ahead of the empty case, so a bad head count fails even when n is 0. It also means the
  // later cast to unsigned keeps the value.
  if (nv <= 0) return fail("ssm_gates: {} value heads", nv);
  if (n == 0) return {};
  return vk_dispatch(*dev_, "ssm_gates", {}, {ceil_div(n, 256), 1, 1},
                     {push_u64(beta), push_u64(g), push_u64(dt_bias), push_u64(a), push_u32(u32(n)),
                      push_u32(static_cast<std::uint32_t>(nv))});
}

// hc is forwarded whole and unchecked; hc_write shows that it can carry a flag above its low byte,
// so don't treat it as a plain count here.
Result<void> VulkanBackend::hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc,
                                   std::uint64_t tokens) {
  if (n * tokens == 0) return {};
  return vk_dispatch(*dev_, "hc_mix", {}, {ceil_div(n, 256), tokens, 1},
                     {push_u64(xn), push_u64(g), push_u64(out), push_u32(u32(n)), push_u32(hc)});
}

// A group covers one stream of one token and receives n as a push constant, so n does not change
// the group count, unlike the operations that split n by 256.
Result<void> VulkanBackend::ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n,
                                     std::uint64_t streams, std::uint64_t tokens) {
  if (n * streams * tokens == 0) return {};
  return vk_dispatch(*dev_, "ple_gate", {}, {streams, tokens, 1},
                     {push_u64(key), push_u64(query), push_u64(value), push_u64(gated), push_u32(u32(n))});
}

// The y dimension stays 1 and nt is only pushed: d = 1024 gives 4 groups whatever nt is, and each
// group is responsible for all nt steps of its share of d.
Result<void> VulkanBackend::ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step,
                                     std::uint64_t d, std::uint64_t nt) {
  if (d * nt == 0) return {};
  return vk_dispatch(*dev_, "ple_conv", {}, {ceil_div(d, 256), 1, 1},
                     {push_u64(r), push_u64(gated), push_u64(norm), push_u64(kw), push_u64(ring), push_u64(step),
                      push_u32(u32(d)), push_u32(u32(nt))});
}

// hc packs two things: the low byte is the stream count and bit 0x100 selects the mixed form. The
// limit of 4 applies to the mixed form alone, so 0x104 passes, 0x105 is refused and 0x005 passes.
Result<void> VulkanBackend::hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc,
                                     std::uint64_t tokens, bool clear) {
  // The mixed form keeps a stream-by-stream matrix per invocation.
  if ((hc & 0x100) != 0 && (hc & 0xFF) > 4) return fail("hc_write: {} streams (at most 4)", hc & 0xFF);
  if (n * tokens == 0) return {};
  return vk_dispatch(*dev_, "hc_write", {}, {ceil_div(n, 256), tokens, 1},
                     {push_u64(r), push_u64(out), push_u64(inj), push_u32(u32(n)), push_u32(hc),
                      push_u32(clear ? 1 : 0)});
}

Result<void> VulkanBackend::vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows, std::int32_t n,
                                     float eps) {
  // A negative n counts as empty here and succeeds silently; the test also has to precede the cast
  // to unsigned.
  if (n <= 0 || rows == 0) return {};
  return vk_dispatch(*dev_, "vit_norm", {}, {rows, 1, 1},
                     {push_u64(x), push_u64(out), push_u64(w), push_u64(b), push_u32(static_cast<std::uint32_t>(n)),
                      push_f32(eps)});
}

// Only cols and rows shape the dispatch: 300 columns over 10 rows give 2 by 10 groups. stride and
// act are passed on with their bits unchanged.
Result<void> VulkanBackend::vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows,
                                     std::uint64_t cols, std::int32_t act) {
  if (rows * cols == 0) return {};
  return vk_dispatch(*dev_, "vit_bias", {}, {ceil_div(cols, 256), rows, 1},
                     {push_u64(y), push_u64(bias), push_u32(static_cast<std::uint32_t>(stride)), push_u32(u32(cols)),
                      push_u32(static_cast<std::uint32_t>(act))});
}

Result<void> VulkanBackend::vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd, std::int32_t m,
                                     std::int32_t mx, float base) {
  // hd of at least 4 keeps hd / 2 at 2 or more, so the exponent below never divides by zero.
  if (m <= 0 || mx <= 0 || hd < 4) return fail("vit_rope: blocks of {} tokens, {} a row, head of {}", m, mx, hd);
  if (tokens == 0 || nh <= 0) return {};
  // hd / 2 is an integer division, so heads of 6 and 7 give the same result. With base 10000 and
  // hd = 64 the exponent is -2 / 32 = -0.0625 and ts is about 0.562. It is computed once here and
  // pushed, so the shader does not receive base itself.
  const float ts = std::pow(base, -2.0f / static_cast<float>(hd / 2));
  return vk_dispatch(*dev_, "vit_rope", {}, {tokens, 1, 1},
                     {push_u64(x), push_u32(static_cast<std::uint32_t>(nh)), push_u32(static_cast<std::uint32_t>(hd)),
                      push_u32(static_cast<std::uint32_t>(m)), push_u32(static_cast<std::uint32_t>(mx)), push_f32(ts)});
}

// Two passes share qkv and state: conv_seq comes first with the weights and y, then conv_state
// with the snapshot address. Keep that order, since both work from the same state buffer.
Result<void> VulkanBackend::conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch,
                                       std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap) {
  if (kw < 1) return fail("conv_state: kernel width {}", kw);
  if (ch <= 0 || t <= 0) return {};
  // Widened to 64 bits so that the product below cannot overflow: 65536 channels by 65536 steps is
  // 2^32, already too large for 32 bits.
  const std::uint64_t uch = static_cast<std::uint32_t>(ch), ut = static_cast<std::uint32_t>(t);
  // Channels and steps are flattened into one run before the split by 256. If this dispatch fails,
  // TRY returns and the second one is not issued.
  TRY(vk_dispatch(*dev_, "conv_seq", {}, {ceil_div(uch * ut, 256), 1, 1},
                  {push_u64(qkv), push_u64(state), push_u64(w), push_u64(y), push_u32(u32(uch)),
                   push_u32(static_cast<std::uint32_t>(kw)), push_u32(u32(ut))}));
  // This pass is sized by channels alone: 512 channels give 2 groups for any t. A negative nsnap
  // is pushed as 0.
  return vk_dispatch(*dev_, "conv_state", {}, {ceil_div(uch, 256), 1, 1},
                     {push_u64(qkv), push_u64(state), push_u64(snap), push_u32(u32(uch)),
                      push_u32(static_cast<std::uint32_t>(kw)), push_u32(u32(ut)),
                      push_u32(static_cast<std::uint32_t>(std::max(nsnap, 0)))});
}

Result<void> VulkanBackend::dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h,
                                         std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part) {
  // gs is tested first, so the modulo is reached only with a positive divisor. h = 0 passes this
  // line and ends as an empty call on the next.
  if (gs <= 0 || h % gs != 0 || part < 0 || part > 1) return fail("dflash2_conv: {} values in groups of {}, part {}", h, gs, part);
  if (h <= 0 || t <= 0 || k <= 0) return {};
  return vk_dispatch(*dev_, "dflash2_conv", {}, {ceil_div(static_cast<std::uint32_t>(h), 256), static_cast<std::uint32_t>(t), 1},
                     {push_u64(x), push_u64(dyn), push_u64(base), push_u64(out), push_u32(static_cast<std::uint32_t>(h)),
                      push_u32(static_cast<std::uint32_t>(gs)), push_u32(static_cast<std::uint32_t>(k)),
                      push_u32(static_cast<std::uint32_t>(t)), push_u32(static_cast<std::uint32_t>(part))});
}

Result<void> VulkanBackend::moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k,
                                            DevAddr sh, DevAddr sg, std::uint64_t n, std::uint64_t t) {
  // Zero experts is accepted and still dispatched; only a negative count is refused.
  if (k < 0) return fail("moe_combine_seq: {} experts a token", k);
  if (n * t == 0) return {};
  // Rows are not kept apart: n = 100 and t = 10 make 1000 values in 4 groups, where a group per
  // row would take 10. A group can therefore span several rows, and n and t are both pushed.
  return vk_dispatch(*dev_, "moe_combine_seq", {}, {ceil_div(n * t, 256), 1, 1},
                     {push_u64(x), push_u64(ye), push_u64(wts), push_u64(inv), push_u64(sh), push_u64(sg),
                      push_u32(static_cast<std::uint32_t>(k)), push_u32(u32(n)), push_u32(u32(t))});
}

Result<void> VulkanBackend::ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n,
                                              std::uint64_t nt, DevAddr cpu) {
  if (n <= 0 || nt == 0) return {};
  // A negative ne is pushed as 0, and the dispatch still runs then.
  return vk_dispatch(*dev_, "ink_ffn_sum", {}, {ceil_div(static_cast<std::uint32_t>(n), 256), nt, 1},
                     {push_u64(acc), push_u64(d), push_u64(wts), push_u64(cpu),
                      push_u32(static_cast<std::uint32_t>(std::max(ne, 0))), push_u32(static_cast<std::uint32_t>(n))});
}

Result<void> VulkanBackend::ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n,
                                     std::int32_t nc, std::int32_t per) {
  // A zero taps address means there are none, and per is then ignored; it must be positive only
  // when taps is given.
  if (nc < 1 || (taps && per <= 0)) return fail("ink_conv: n_conv={}, {} channels a tap group", nc, per);
  if (n <= 0) return {};
  return vk_dispatch(*dev_, "ink_conv", {}, {ceil_div(static_cast<std::uint32_t>(n), 256), 1, 1},
                     {push_u64(cur), push_u64(w), push_u64(taps), push_u64(hist), push_u64(out),
                      push_u32(static_cast<std::uint32_t>(n)), push_u32(static_cast<std::uint32_t>(nc)),
                      push_u32(static_cast<std::uint32_t>(std::max(per, 0)))});
}

Result<void> VulkanBackend::ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out,
                                           std::int32_t n, std::int32_t nc, std::int32_t per, std::uint64_t nt) {
  // Both passes below receive cur and out, and this form, unlike ink_conv, insists that they
  // differ.
  if (out == cur) return fail("ink_conv_batch: out must not alias cur");
  // This limit belongs to the batch form; ink_conv has no upper bound on nc.
  if (nc > 8) return fail("ink_conv_batch: n_conv={} > 8", nc);
  if (nc < 1 || (taps && per <= 0)) return fail("ink_conv_batch: n_conv={}, {} channels a tap group", nc, per);
  if (n <= 0 || nt == 0) return {};
  const std::uint64_t groups = ceil_div(static_cast<std::uint32_t>(n), 256);
  // Builds the same ten arguments in the same order for both passes, so only the final mode value
  // can differ between them.
  auto push = [&](std::uint32_t mode) {
    return std::vector<PushArg>{push_u64(cur), push_u64(w), push_u64(taps), push_u64(hist), push_u64(out),
                                push_u32(static_cast<std::uint32_t>(n)), push_u32(static_cast<std::uint32_t>(nc)),
                                push_u32(static_cast<std::uint32_t>(std::max(per, 0))), push_u32(u32(nt)),
                                push_u32(mode)};
  };
  // Mode 0 runs once per nt entry and mode 1 once for the whole batch: n = 1024 and nt = 16 give 4
  // by 16 groups, then 4. Mode 1 is not issued if mode 0 fails.
  TRY(vk_dispatch(*dev_, "ink_conv_batch", {}, {groups, nt, 1}, push(0)));
  return vk_dispatch(*dev_, "ink_conv_batch", {}, {groups, 1, 1}, push(1));
}

Result<void> VulkanBackend::ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows,
                                          DevAddr out, std::int32_t n, std::uint64_t nt) {
  if (nb < 0) return fail("ink_mix_batch: {} blocks", nb);
  if (n <= 0 || qrows * nt == 0) return {};
  // One group per pair of qrows and nt; nb may be 0 and is left to the shader.
  return vk_dispatch(*dev_, "ink_mix", {}, {qrows, nt, 1},
                     {push_u64(blocks), push_u64(cur), push_u64(q), push_u64(out),
                      push_u32(static_cast<std::uint32_t>(nb)), push_u32(static_cast<std::uint32_t>(n)),
                      push_u32(u32(nt))});
}

Result<void> VulkanBackend::ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins,
                                           DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank,
                                           std::uint64_t count, std::uint64_t nt) {
  if (nins < 1 || rank < 0) return fail("ink_ctrl_batch: {} inputs, rank {}", nins, rank);
  // Rank 0 is a valid empty call, while a negative rank was refused above.
  if (n <= 0 || rank == 0 || count * nt == 0) return {};
  const auto un = static_cast<std::uint32_t>(n), ur = static_cast<std::uint32_t>(rank);
  // The gate buffer links the two passes, so this one goes first. It uses a group per rank entry:
  // rank 64, count 2 and nt 8 make 64 * 2 * 8 = 1024 groups.
  TRY(vk_dispatch(*dev_, "ink_ctrl_gate", {}, {ur, count, nt},
                  {push_u64(down), push_u64(cur), push_u64(msg), push_u64(gate),
                   push_u32(static_cast<std::uint32_t>(nins)), push_u32(un), push_u32(ur), push_u32(u32(nt))}));
  // Here x covers n instead of the rank: with n = 1024 the same call makes 4 * 2 * 8 = 64 groups.
  return vk_dispatch(*dev_, "ink_ctrl_out", {}, {ceil_div(un, 256), count, nt},
                     {push_u64(gain), push_u64(forget), push_u64(gate), push_u64(cur), push_u64(msg), push_u64(out),
                      push_u32(static_cast<std::uint32_t>(nins)), push_u32(un), push_u32(ur), push_u32(u32(nt))});
}

Result<void> VulkanBackend::ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc,
                                      DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale,
                                      std::uint64_t nt) {
  // k of at least 1 and at most n together force n to be at least 1, so n needs no lower test and
  // both casts keep their values.
  if (n > 512 || k > 32 || k < 1 || k > n) return fail("ink_route: n_expert={} k={}", n, k);
  if (nt == 0) return {};
  return vk_dispatch(*dev_, "ink_route", {}, {nt, 1, 1},
                     {push_u64(logits), push_u64(bias), push_u64(ids), push_u64(wts), push_u64(gu_sc), push_u64(dn_sc),
                      push_u64(gsc_out), push_u32(static_cast<std::uint32_t>(n)), push_u32(static_cast<std::uint32_t>(k)),
                      push_f32(exp_scale)});
}

}  // namespace torvex::vulkan
