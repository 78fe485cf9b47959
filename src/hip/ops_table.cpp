// The compute operations of the HIP back end that are neither products nor
// attention: each checks its arguments, then launches one or two kernels of
// the shared text with its shape, arguments in the kernel's order.
#include <algorithm>
#include <cmath>

#include "base/run_env.hpp"
#include "hip/launch.hpp"

namespace torvex::hip {

namespace {

// Kernel parameters for counts are 32 bits wide, and launch_kernel passes each value at its own
// width, so 64-bit counts are narrowed here. Higher bits are dropped: 4294967295 becomes -1 and
// 4294967296 becomes 0.
std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
// Widens through unsigned, so products and ceil_div on the result run in 64 bits. A negative input
// does not stay small: -1 becomes 4294967295, so callers need counts that are not negative.
std::uint64_t u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// gx, gy and gz count blocks and bx is the threads in a block. The y and z counts come after bx
// because most kernels need only one dimension; mind the order when adding a launch. Each value is
// cut to 32 bits.
LaunchShape shape(std::uint64_t gx, std::uint64_t bx, std::uint64_t gy = 1, std::uint64_t gz = 1) {
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(gx);
  s.gy = static_cast<std::uint32_t>(gy);
  s.gz = static_cast<std::uint32_t>(gz);
  s.bx = static_cast<std::uint32_t>(bx);
  return s;
}

// Compares by enum order, so Turbo4 and every mode declared after it count as turbo. A new mode
// must be placed in the enum with that in mind.
bool turbo(KvMode m) { return static_cast<int>(m) >= static_cast<int>(KvMode::Turbo4); }

Result<void> check_head(std::uint64_t n, std::uint64_t n_rot) {
  // n_rot is bounded by both the head and 512: a head of 128 allows up to 128 rotated values, a
  // head of 1024 only 512.
  if (n % 32 != 0 || n_rot > std::min<std::uint64_t>(n, 512)) return fail("rms_norm_rope: head of {}, n_rot {}", n, n_rot);
  return {};
}

// A head stored into a TurboQuant cache is whole 128-value groups.
Result<void> check_store_head(KvMode k, KvMode v, std::uint64_t n) {
  if ((turbo(k) || turbo(v)) && n % 128 != 0) return fail("TurboQuant KV needs head_dim divisible by 128, got {}", n);
  return {};
}

// Rows are tokens times heads per token.
Result<std::uint64_t> tokens_of(std::string_view op, std::uint64_t rows, std::uint64_t per) {
  // The test guards the division below. The quotient is rounded down, so rows should be a multiple
  // of per: 96 rows with 32 heads are 3 tokens.
  if (per == 0) return fail("{}: no heads per token", op);
  return rows / per;
}

// One warp holds 16 logits a lane and at most 32 choices; a token cannot
// choose more experts than it has, nor none.
Result<void> check_topk(std::string_view op, std::uint64_t n, std::uint64_t k) {
  if (n > 512 || k > 32 || k > n || k == 0) return fail("{}: {} experts, top {}", op, n, k);
  return {};
}

// The int8 copy a gate norm writes: only for n a multiple of 32 and without
// TORVEX_LLAMA_NUMERICS.
DevAddr gate_copy(DevAddr xq, std::uint32_t n) {
  // The result is the address the kernel really gets, with 0 meaning that no copy is written. The
  // xq variants return it, so their callers learn whether the int8 copy exists.
  return xq && n % 32 == 0 && !run_switch("TORVEX_LLAMA_NUMERICS") ? xq : 0;
}

// The mixing kernels keep at most 4 mHC streams in fixed arrays.
Result<void> check_streams(std::string_view op, std::uint32_t hc) {
  // The low byte is the stream count, and it is limited only when bit 0x100 is set: 0x104 passes,
  // 0x105 is refused, and 0x005 passes because the bit is clear.
  if ((hc & 0x100) && (hc & 0xff) > 4) return fail("{}: {} mHC streams, at most 4", op, hc & 0xff);
  return {};
}

// The convolution kernels hold a channel's inputs in eight registers.
Result<void> check_taps(std::string_view op, std::int32_t nc) {
  if (nc > 8) return fail("{}: n_conv={} > 8", op, nc);
  if (nc < 1) return fail("{}: n_conv={} < 1", op, nc);
  return {};
}

}  // namespace

// ---- Norms and rotations.

Result<void> HipBackend::rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride,
                                  std::int32_t n, std::uint64_t rows, float eps) {
  // The two zeros are the xq and res addresses, which this plain form does without.
  return rms_norm_ex(x, x_stride, w, out, out_stride, n, rows, eps, 0, 0);
}

Result<void> HipBackend::rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                     std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps,
                                     DevAddr xq, DevAddr res) {
  // One block of 512 threads handles a row. The closing 1 is the argument that rms_norm_rows fills
  // from wr, and it is written as int32_t because the kernel reads it at that width.
  return launch_kernel(*this, "rms_norm", shape(rows, 512), x, x_stride, w, out, out_stride, n, eps, xq, res,
                       std::int32_t{1});
}

Result<void> HipBackend::rms_norm_rows(DevAddr x, DevAddr w, DevAddr out, std::int32_t n, std::int32_t wr,
                                       std::uint64_t rows, float eps) {
  // Rows are packed here, so n serves as both strides. The zeros are typed as DevAddr since a bare
  // 0 would be passed as an int, and a wr below 1 is raised to 1.
  return launch_kernel(*this, "rms_norm", shape(rows, 512), x, n, w, out, n, n, eps, DevAddr{0}, DevAddr{0},
                       std::max<std::int32_t>(wr, 1));
}

Result<void> HipBackend::argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) {
  // Each row takes 512 of the scratch length, which is 8 for each of the 64 blocks that
  // argmax_part runs on it. The check must come before the first launch, which writes there.
  if (rows * 512 > argmax_scratch_.len) return fail("argmax_rows: {} rows", rows);
  const DevAddr part = argmax_scratch_.addr;
  // The work has two stages: 64 blocks a row each leave a partial result in part, then argmax_rows
  // uses one block a row to merge them into out. The second launch reads what the first wrote, so
  // their order is fixed.
  TRY(launch_kernel(*this, "argmax_part", shape(64, 256, rows), x, n, part));
  return launch_kernel(*this, "argmax_rows", shape(rows, 64), part, n, out);
}

Result<void> HipBackend::l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride, std::uint64_t rows,
                                 float eps) {
  return launch_kernel(*this, "l2_norm", shape(rows, 128), x, n, per, stride, eps);
}

Result<void> HipBackend::rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                                    std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo,
                                    std::uint64_t hi) {
  const std::uint64_t tokens = TRY(tokens_of("rope_range", rows, per));
  // One block a token and one thread for each rotated pair: n_rot = 64 gives blocks of 32 threads.
  // The heads per token, and the bounds lo and hi, go to the kernel as arguments and do not change
  // the grid.
  return launch_kernel(*this, "rope_neox", shape(tokens, n_rot / 2), x, stride, low32(per), low32(n_rot), step, base,
                       low32(lo), low32(hi));
}

Result<void> HipBackend::rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                       std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot,
                                       DevAddr step, float base) {
  // The three zeros stand for v, kc and vc. With kc zero the store check is skipped and nothing is
  // addressed in the KV cache.
  return rms_norm_rope_kv(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base, 0, 0, 0);
}

// hip_rope_freq reports failure through its third argument, so that is tested before the table is
// used. No table and no error gives address 0, which the rope launches pass on as it is.
Result<DevAddr> HipBackend::rope_table_for(float base, std::uint64_t n_rot) {
  Result<void> error;
  const std::optional<DevAddr> table = hip_rope_freq(base, n_rot, error);
  TRY(std::move(error));
  return table.value_or(0);
}

// Normalises and rotates one set of heads, one block a row, and can take KV addresses too. It
// shares its kernel with the qkv and batch forms, so the arguments belonging to a second set of
// heads are filled with typed zeros; a parameter added to the kernel must be added in all three.
Result<void> HipBackend::rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                          std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot,
                                          DevAddr step, float base, DevAddr v, DevAddr kc, DevAddr vc) {
  TRY(check_head(n, n_rot));
  if (kc) TRY(check_store_head(k_mode_, v_mode_, n));
  // Only the check for zero heads per token matters here; the token count itself is not used.
  TRY(tokens_of("rms_norm_rope", rows, per));
  const DevAddr fr = TRY(rope_table_for(base, n_rot));
  const DevAddr none = 0;
  return launch_kernel(*this, "rms_norm_rope", shape(rows, 256), x, x_stride, w, out, low32(n), eps, low32(per),
                       low32(n_rot), step, base, v, kc, vc, std::int32_t{0}, none, std::int32_t{0}, none, none,
                       std::int32_t{0}, fr, none, none);
}

// Handles two sets of heads in one launch, so the grid is qrows + rows blocks and qrows tells the
// kernel how many belong to the q set. The q set has its own input, stride, weight and output,
// while n, eps and the rotation are shared.
Result<void> HipBackend::rms_norm_rope_qkv(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo,
                                           std::uint64_t qrows, std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out,
                                           std::uint64_t rows, std::uint64_t per, std::uint64_t n, float eps,
                                           std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc,
                                           DevAddr vc) {
  TRY(check_head(n, n_rot));
  if (kc) TRY(check_store_head(k_mode_, v_mode_, n));
  TRY(tokens_of("rms_norm_rope_qkv", rows, per));
  const DevAddr fr = TRY(rope_table_for(base, n_rot));
  const DevAddr none = 0;
  return launch_kernel(*this, "rms_norm_rope", shape(qrows + rows, 256), x, low32(n), w, out, low32(n), eps,
                       low32(per), low32(n_rot), step, base, v, kc, vc, low32(qrows), qx, q_stride, qw, qo, low32(qper),
                       fr, none, none);
}

// The same kernel for nt tokens at once: nt = 2 with per = 8 and qper = 32 makes 80 blocks, 64 of
// them for the q set. kc and vc are zero, and kvt takes their place near the end of the arguments,
// so it is also what decides whether the store check runs.
Result<void> HipBackend::rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo,
                                             std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t per,
                                             std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step, float base,
                                             DevAddr v, DevAddr kvt, std::uint64_t nt) {
  TRY(check_head(n, n_rot));
  if (kvt) TRY(check_store_head(k_mode_, v_mode_, n));
  const DevAddr fr = TRY(rope_table_for(base, n_rot));
  const DevAddr none = 0;
  return launch_kernel(*this, "rms_norm_rope", shape(nt * (per + qper), 256), x, low32(n), w, out, low32(n), eps,
                       low32(per), low32(n_rot), step, base, v, none, none, low32(nt * qper), qx, q_stride, qw, qo,
                       low32(qper), fr, kvt, none);
}

// ---- Elementwise.

Result<void> HipBackend::add(DevAddr x, DevAddr y, std::uint64_t n) {
  // The grid is rounded up to whole blocks: n = 1000 launches 4 blocks, or 1024 threads. n is
  // passed too, because the kernel needs it to leave the last 24 idle.
  return launch_kernel(*this, "add", shape(ceil_div(n, 256), 256), x, y, low32(n));
}

Result<void> HipBackend::swiglu(DevAddr g, DevAddr u, std::uint64_t n) {
  return launch_kernel(*this, "swiglu", shape(ceil_div(n, 256), 256), g, u, low32(n));
}

Result<void> HipBackend::swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out) {
  // The int8 groups are whole groups of 32.
  if (n % 32 != 0) return fail("swiglu_q: n ({}) must be a multiple of 32", n);
  // Each row has its own y index, and 32 threads cover 256 values, 8 a lane. Rows are not joined,
  // so n = 1056 takes 5 blocks a row, the last with 32 values.
  return launch_kernel(*this, "swiglu_q", shape(ceil_div(n, 256), 32, rows), g, u, low32(n), out);
}

Result<void> HipBackend::situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb) {
  // The rows are treated as one run of n * rows values, so a block may span two rows. situ_q keeps
  // rows apart, as its int8 groups must not cross them.
  return launch_kernel(*this, "situ", shape(ceil_div(n * rows, 256), 256), y, low32(n), low32(rows), sc, beta, lb);
}

Result<void> HipBackend::situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb,
                                DevAddr out) {
  if (n % 32 != 0) return fail("situ_q: n ({}) must be a multiple of 32", n);
  return launch_kernel(*this, "situ_q", shape(ceil_div(n, 256), 32, rows), y, low32(n), sc, beta, lb, out);
}

Result<void> HipBackend::softcap(DevAddr x, std::uint64_t n, float cap) {
  return launch_kernel(*this, "softcap", shape(ceil_div(n, 256), 256), x, low32(n), cap);
}

Result<void> HipBackend::hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n,
                                  std::uint64_t bs, std::uint64_t rows) {
  // The lower bound also keeps bs = 0 away from the square root and the division below.
  if (bs < 2 || bs > 4096) return fail("zodiv.hadamard.block_size {}: 2 to 4096 on the GPU", bs);
  // Dividing by the square root of the block size keeps the transform's length unchanged: bs = 256
  // gives 0.0625.
  const float scale = 1.0f / std::sqrt(static_cast<float>(bs));
  // There is one group for each transform block: 2 rows of 4096 values with bs = 256 make 32.
  // Threads stop at 1024, so with bs = 4096 each thread has 4 values to cover.
  return launch_kernel(*this, "hadamard", shape(rows * n / bs, std::min<std::uint64_t>(bs, 1024)), x, u, s, perm, out,
                       n, bs, scale);
}

Result<void> HipBackend::norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps) {
  // The last two arguments are the int8 copy, absent here, and the sigmoid choice, 0 here; only
  // norm_gate_sigmoid_xq sets it to 1.
  return launch_kernel(*this, "norm_gate", shape(heads, 128), o, w, z, n, eps, DevAddr{0}, std::int32_t{0});
}

// Returns the address of the int8 copy, or 0 when gate_copy turned it down. A caller must use the
// returned address and not assume that xq was filled.
Result<DevAddr> HipBackend::norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads,
                                         float eps, DevAddr xq) {
  const DevAddr copy = gate_copy(xq, n);
  TRY(launch_kernel(*this, "norm_gate", shape(heads, 128), o, w, z, n, eps, copy, std::int32_t{0}));
  return copy;
}

Result<DevAddr> HipBackend::norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n,
                                                 std::uint64_t heads, float eps, DevAddr xq) {
  const DevAddr copy = gate_copy(xq, n);
  TRY(launch_kernel(*this, "norm_gate", shape(heads, 128), o, w, z, n, eps, copy, std::int32_t{1}));
  return copy;
}

// ---- Inkling 2.

Result<void> HipBackend::ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows,
                                       DevAddr out, std::int32_t n, std::uint64_t nt) {
  // The kernel keeps the scale and score of at most five states.
  if (nb < 0 || nb > 4) return fail("ink_mix_batch: {} saved states, 0 to 4", nb);
  return launch_kernel(*this, "ink_mix", shape(qrows, 256, nt), blocks, nb, cur, q, out, n, low32(nt));
}

// Runs the controllers in two launches: the first produces gate, the second reads it, so they
// cannot be swapped. A tiled pair of kernels serves larger batches and a plain pair serves the
// rest, with the same arguments in both.
Result<void> HipBackend::ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins,
                                        DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank,
                                        std::uint64_t count, std::uint64_t nt) {
  if (nins < 1) return fail("ink_ctrl_batch: {} controller inputs, at least 1", nins);
  const std::int32_t t = low32(nt);
  // All four conditions must hold, since tiles are 64 tokens by 64 values. With n = 4096 and nt =
  // 100 the second launch has 64 value tiles and 2 token tiles, the last holding 36 tokens, which
  // is why t is passed along.
  if (n % 64 == 0 && rank <= 64 && nt >= 64 && kernel_flags_.ctrl_tile) {
    TRY(launch_kernel(*this, "ink_ctrl_gate_b", shape(count, 256, ceil_div(nt, 64)), down, cur, nins, msg, gate, n,
                      rank, t));
    return launch_kernel(*this, "ink_ctrl_out_b", shape(count, 256, u32(n) / 64, ceil_div(nt, 64)), gain, forget,
                         gate, cur, nins, msg, out, n, rank, t);
  }
  // Here each token has its own z index. The gate grid has one block for each of the rank values,
  // and the output grid has one for every 256 of the n values, for each controller.
  TRY(launch_kernel(*this, "ink_ctrl_gate", shape(u32(rank), 256, count, nt), down, cur, nins, msg, gate, n, rank, t));
  return launch_kernel(*this, "ink_ctrl_out", shape(ceil_div(u32(n), 256), 256, count, nt), gain, forget, gate, cur,
                       nins, msg, out, n, rank, t);
}

Result<void> HipBackend::ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n,
                                  std::int32_t nc, std::int32_t per) {
  TRY(check_taps("ink_conv", nc));
  return launch_kernel(*this, "ink_conv", shape(ceil_div(u32(n), 256), 256), cur, w, taps, hist, out, n, nc, per);
}

Result<void> HipBackend::ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out,
                                        std::int32_t n, std::int32_t nc, std::int32_t per, std::uint64_t nt) {
  // The second launch is given cur again after the first has written out, so sharing one buffer
  // would feed it overwritten input.
  if (out == cur) return fail("ink_conv_batch: out must not alias cur");
  TRY(check_taps("ink_conv_batch", nc));
  // One kernel runs in two passes, told apart by the last argument. Pass 0 has a grid layer for
  // each of the nt tokens; pass 1 has a single layer and gets nt only as an argument.
  TRY(launch_kernel(*this, "ink_conv_batch", shape(ceil_div(u32(n), 256), 256, nt), cur, w, taps, hist, out, n, nc,
                    per, low32(nt), std::int32_t{0}));
  return launch_kernel(*this, "ink_conv_batch", shape(ceil_div(u32(n), 256), 256), cur, w, taps, hist, out, n, nc, per,
                       low32(nt), std::int32_t{1});
}

Result<void> HipBackend::ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n,
                                           std::uint64_t nt, DevAddr cpu) {
  return launch_kernel(*this, "ink_ffn_sum", shape(ceil_div(u32(n), 256), 256, nt), acc, d, wts, ne, n, cpu);
}

Result<void> HipBackend::ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc,
                                   DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale,
                                   std::uint64_t rows) {
  // The counts are signed here, so negative values are refused as well. Unlike check_topk this
  // lets k = 0 through and does not compare k with n.
  if (n > 512 || k > 32 || n < 0 || k < 0) return fail("ink_route: n_expert={} k={}", n, k);
  return launch_kernel(*this, "ink_route", shape(rows, 32), logits, bias, ids, wts, gu_sc, dn_sc, gsc_out, n, k,
                       exp_scale);
}

Result<void> HipBackend::ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h,
                                   DevAddr mb, std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k) {
  if (k > 32 || k < 0) return fail("ink_slots: k={}", k);
  // A single block does the whole lookup, as this serves one token; the batch forms pass a token
  // count instead.
  return launch_kernel(*this, "ink_slots", shape(1, 256), ids, wts, table, slots, wh, h, mb, nh, h_off, step, k);
}

Result<void> HipBackend::ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n, DevAddr mb,
                                        std::int32_t y_off, DevAddr step, DevAddr slots) {
  return launch_kernel(*this, "ink_ffn_sum_mb", shape(ceil_div(u32(n), 256), 256), acc, d, wh, k, n, mb, y_off, step,
                       slots);
}

// ---- Recurrent layers and convolutions.

Result<void> HipBackend::ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n,
                                   std::int32_t nv) {
  return launch_kernel(*this, "ssm_gates", shape(ceil_div(n, 256), 256), beta, g, dt_bias, a, low32(n), nv);
}

Result<void> HipBackend::conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw,
                                   std::int32_t nn, float eps) {
  return launch_kernel(*this, "conv_silu", shape(ceil_div(u32(ch), 128), 128), qkv, state, w, y, ch, kw, nn, eps,
                       DevAddr{0});
}

Result<void> HipBackend::deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga,
                                      DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk,
                                      std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap,
                                      std::int32_t nsnap) {
  // The dk list is tested first, so 512 / dk cannot divide by zero. dv must be a multiple of the
  // quotient: dk = 64 needs dv divisible by 8.
  if ((dk != 32 && dk != 64 && dk != 128 && dk != 256) || dv % (512 / dk) != 0)
    return fail("deltanet: head dims {}/{} unsupported", dk, dv);
  // A warp of 32 lanes takes 512 / dk columns of the state, and a block of 256 threads has 8
  // warps. With dk = 64 and dv = 128 that is 8 columns a warp and 64 a block, so 2 blocks for each
  // of the nv heads.
  const std::uint64_t per_warp = static_cast<std::uint64_t>(512 / dk);
  // dtb and ga come after nsnap in the kernel although they stand earlier in this method's
  // parameters. The bool is sent as an int32_t because its own width would not match.
  return launch_kernel(*this, "deltanet_seq", shape(u32(nv), 256, ceil_div(u32(dv), 8 * per_warp)), y, s, beta, g, o,
                       nk, nv, std::int32_t{ilv ? 1 : 0}, dk, dv, scale, t, ych, snap, nsnap, dtb, ga, DevAddr{0});
}

Result<void> HipBackend::conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch,
                                    std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap) {
  // Both factors are widened first, so the product cannot overflow 32 bits: t = 4 and ch = 6000
  // give 24000 values and 94 blocks.
  const std::uint64_t values = u32(t) * u32(ch);
  // conv_seq covers all t * ch values and writes y. conv_state then runs over the channels alone,
  // on the same qkv and state, and is the one that takes the snapshot buffer.
  TRY(launch_kernel(*this, "conv_seq", shape(ceil_div(values, 256), 256), qkv, state, w, y, ch, kw, t));
  return launch_kernel(*this, "conv_state", shape(ceil_div(u32(ch), 256), 256), qkv, state, ch, kw, t, snap, nsnap);
}

Result<void> HipBackend::dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h,
                                      std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part) {
  return launch_kernel(*this, "dflash2_conv", shape(ceil_div(u32(h), 256), 256, u32(t)), x, dyn, base, out, h, gs, k,
                       t, part);
}

// ---- Sparse-attention indexer, hyper-connections, per-layer embeddings.

Result<void> HipBackend::qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t,
                                  std::int32_t n_rot, float base, float eps) {
  // Dividing by 4 and adding 1 launches at least one block: t = 3 gives 1, t = 4 gives 2 and t =
  // 10 gives 3.
  return launch_kernel(*this, "qsa_pool", shape(t / 4 + 1, 128), ik, ring, pool, w, step, low32(t), n_rot, base, eps);
}

Result<void> HipBackend::qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step,
                                    std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top,
                                    std::int32_t sst, std::int32_t mw) {
  // Scores come first, since the selection reads them. Scoring takes rows in layers of 8, so 20
  // rows make 3 layers of 64 blocks, while the selection uses one block of 1024 threads for each
  // row.
  TRY(launch_kernel(*this, "qsa_score", shape(64, 256, ceil_div(rows, 8)), q, pool, score, step, r0, low32(rows), nbs,
                    top));
  return launch_kernel(*this, "qsa_select", shape(rows, 1024), score, sel, mask, step, r0, nbs, top, sst, mw);
}

Result<void> HipBackend::hc_silu(DevAddr x, float sc, std::uint64_t n) {
  return launch_kernel(*this, "hc_silu", shape(ceil_div(n, 256), 256), x, sc, low32(n));
}

Result<void> HipBackend::hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc,
                                std::uint64_t tokens) {
  // This must come before the launch, because a larger count would overrun the kernel's fixed
  // arrays.
  TRY(check_streams("hc_mix", hc));
  return launch_kernel(*this, "hc_mix", shape(ceil_div(n, 256), 256, tokens), xn, g, out, low32(n),
                       static_cast<std::int32_t>(hc));
}

Result<void> HipBackend::hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc,
                                  std::uint64_t tokens, bool clear) {
  TRY(check_streams("hc_write", hc));
  // clear is sent as an int32_t, since launch_kernel would pass a bool at its own smaller width.
  return launch_kernel(*this, "hc_write", shape(ceil_div(n, 256), 256, tokens), r, out, inj, low32(n),
                       static_cast<std::int32_t>(hc), std::int32_t{clear ? 1 : 0});
}

Result<void> HipBackend::ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n,
                                  std::uint64_t streams, std::uint64_t tokens) {
  // The grid has one block for each stream of each token. n does not shape it, so a single block
  // covers all n values.
  return launch_kernel(*this, "ple_gate", shape(streams, 256, tokens), key, query, value, gated, low32(n));
}

Result<void> HipBackend::ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step,
                                  std::uint64_t d, std::uint64_t nt) {
  // nt is only an argument here: each block keeps its slice of 256 values and goes through the
  // tokens itself.
  return launch_kernel(*this, "ple_conv", shape(ceil_div(d, 256), 256), r, gated, norm, kw, ring, step, low32(d),
                       low32(nt));
}

// ---- Expert routing and combining.

Result<void> HipBackend::router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids,
                                     DevAddr wts, std::uint64_t tokens, bool sigmoid) {
  TRY(check_topk("router_topk", n, k));
  // One block of 32 threads, a single warp, serves each token, which is where the limits in
  // check_topk come from.
  return launch_kernel(*this, "router_topk", shape(tokens, 32), p, low32(n), low32(k), extra_scale, ids, wts,
                       std::int32_t{sigmoid ? 1 : 0});
}

Result<void> HipBackend::moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table,
                                   DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb,
                                   std::uint64_t nh, std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr pid,
                                   bool sigmoid) {
  TRY(check_topk("moe_route", n, k));
  // Unlike router_topk this is one block for one token; t is handed to the kernel as a value and
  // does not widen the grid.
  return launch_kernel(*this, "moe_route", shape(1, 256), p, low32(n), low32(k), extra_scale, table, ids, wts, slots,
                       wh, h, mb, low32(nh), low32(h_off), step, low32(t), pid, std::int32_t{sigmoid ? 1 : 0});
}

Result<void> HipBackend::moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg,
                                     DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t n,
                                     std::uint64_t t) {
  // Each of the t tokens has its own row of blocks: n = 300 and t = 3 give 2 blocks a token, 6 in
  // all.
  return launch_kernel(*this, "moe_combine", shape(ceil_div(n, 256), 256, t), x, ye, w, low32(k), sh, sg, mb,
                       low32(y_off), step, slots, low32(n));
}

Result<void> HipBackend::moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k, DevAddr sh,
                                         DevAddr sg, std::uint64_t n, std::uint64_t t) {
  // Tokens are laid end to end as one run, so n = 300 and t = 3 need only 4 blocks and a block may
  // span two tokens. The kernel therefore gets both n and t to tell where a token begins.
  return launch_kernel(*this, "moe_combine_seq", shape(ceil_div(t * n, 256), 256), x, ye, wts, inv, k, sh, sg,
                       low32(n), low32(t));
}

}  // namespace torvex::hip
