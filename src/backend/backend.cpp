/*
 * Holds what the GPU back ends share: the choice of key and value cache modes from run switches,
 * the wording of common errors, and the default bodies of interface operations. Most defaults
 * forward to a more general operation with fixed extra arguments, loop over a single-row
 * operation, or report that there is nothing to do. The forwarding goes through virtual calls, so
 * overriding a general form also changes the simple forms that rest on it. Device addresses are
 * plain integers advanced in bytes, and the row loops count 4 bytes per value. A failing step ends
 * its operation without undoing the steps before it.
 */
#include "backend/backend.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "base/half.hpp"
#include "backend/switches.hpp"
#include "base/run_env.hpp"

namespace torvex {

namespace {

// The K (first) or V (second) half of a paired TORVEX_KV name.
std::optional<std::pair<KvMode, KvMode>> paired_kv(std::string_view s) {
  // The first number goes to K and the second to V, with both spellings equal. A plain name such
  // as "turbo4" is no pair, so the caller parses it as one mode for both halves.
  if (s == "turbo4-3" || s == "turbo4v3") return std::pair{KvMode::Turbo4, KvMode::Turbo3};
  if (s == "turbo4-2" || s == "turbo4v2") return std::pair{KvMode::Turbo4, KvMode::Turbo2};
  if (s == "turbo3-2" || s == "turbo3v2") return std::pair{KvMode::Turbo3, KvMode::Turbo2};
  return std::nullopt;
}

// The half's own switch wins over TORVEX_KV, which wins over TORVEX_KV_Q8. A switch that is set
// ends the search even if its name is unknown: TORVEX_KV_K=foo gives f16 although TORVEX_KV=q8 is
// set as well. Paired names are understood in TORVEX_KV only; in TORVEX_KV_K, "turbo4-3" also ends
// as f16.
KvMode kv_mode_of(std::string_view own, bool key) {
  if (auto v = unicode_switch(own)) return parse_kv_mode(*v);
  if (auto v = unicode_switch("TORVEX_KV")) {
    if (auto p = paired_kv(*v)) return key ? p->first : p->second;
    return parse_kv_mode(*v);
  }
  if (run_switch("TORVEX_KV_Q8")) return KvMode::Q8;
  return KvMode::F16;
}

// Address 0 means that the caller passed no buffer. It has to stay 0 for later rows too, or row 1
// would turn an absent buffer into a small address that looks real.
DevAddr advance(DevAddr a, std::uint64_t bytes) { return a == 0 ? 0 : a + bytes; }

}  // namespace

// An unknown name is not reported: the caller gets the same f16 as for an unset mode and cannot
// tell the two apart.
KvMode parse_kv_mode(std::string_view name) {
  if (name == "q8") return KvMode::Q8;
  if (name == "q4") return KvMode::Q4;
  if (name == "q2") return KvMode::Q2;
  if (name == "turbo4" || name == "turboquant") return KvMode::Turbo4;
  if (name == "turbo3") return KvMode::Turbo3;
  if (name == "turbo2") return KvMode::Turbo2;
  return KvMode::F16;
}

KvMode kv_mode_k() { return kv_mode_of("TORVEX_KV_K", true); }
KvMode kv_mode_v() { return kv_mode_of("TORVEX_KV_V", false); }

// For n = 64 this gives 64 words in f16, 34 in q8, 18 in q4 and the turbo modes, and 12 in q2. The
// product is taken before the division, which rounds down, so the result is exact only for whole
// groups: multiples of 32 values, or of 16 for q2. With n = 16, q8 gives 8 where the exact share
// is 8.5.
std::uint64_t kv_mode_words(KvMode mode, std::uint64_t n) {
  switch (mode) {
    case KvMode::F16: return n;
    case KvMode::Q8: return 17 * n / 32;
    case KvMode::Q4:
    case KvMode::Turbo4:
    case KvMode::Turbo3:
    case KvMode::Turbo2: return 9 * n / 32;
    case KvMode::Q2: return 3 * n / 16;
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new mode is not handled.
  return n;
}

Error gpu_lost_error() { return Error("GPU device lost", ErrorKind::GpuLost); }

// The offset is tested first so that len - offset cannot wrap; testing offset + n against len
// could overflow and accept a huge n. With len 100 and offset 90, n = 10 fits and n = 11 does not.
// Zero bytes at offset 100 are accepted.
bool buffer_range_ok(std::uint64_t n, std::uint64_t offset, std::uint64_t len) {
  return offset <= len && n <= len - offset;
}

Error upload_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len) {
  return Error(fmt::format("htod: {} bytes at {} into {}", n, offset, len));
}

Error download_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len) {
  return Error(fmt::format("dtoh: {} bytes at {} from {}", n, offset, len));
}

Error copy_range_error(std::uint64_t n) { return Error(fmt::format("dtod: {} bytes out of range", n)); }

Error not_implemented(std::string_view backend, std::string_view what) {
  return Error(fmt::format("{}: {}", backend, what));
}

// ---- Default bodies, in slot order.

Result<GpuBuffer> Backend::alloc_mapped(std::uint64_t n) { return alloc(n); }

Result<bool> Backend::host_attention(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t,
                                     std::uint64_t, std::uint64_t, float, std::uint64_t) {
  return false;
}

// Takes the ordinary upload path, so the side events below have no second queue to put in order.
Result<void> Backend::upload_side(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  return upload(host, n, dst, offset);
}

Result<bool> Backend::register_host(const void*, std::uint64_t) { return false; }

// Event 0 is a placeholder that the default waits ignore. A back end that gives the side uploads a
// queue of their own has to override the recording and the waiting together, or nothing orders the
// two queues.
Result<GpuEvent> Backend::record_side() { return GpuEvent{0}; }
Result<void> Backend::wait_main(GpuEvent) { return {}; }
Result<GpuEvent> Backend::record_main() { return GpuEvent{0}; }
Result<void> Backend::wait_side(GpuEvent) { return {}; }

// Both run the closure at once on the calling thread and hand back its error. That is why
// join_beside has nothing to wait for or report, and why can_overlap answers false. A back end
// whose `beside` defers the work must override join_beside too, or a late failure would be lost.
Result<void> Backend::parallel(const WorkFn& work) { return work(); }
Result<void> Backend::beside(const WorkFn& work) { return work(); }
Result<void> Backend::join_beside() { return {}; }
Result<void> Backend::flush() { return {}; }
bool Backend::can_overlap() const { return false; }
bool Backend::take_combine_miss() { return false; }

bool Backend::no_int8_mma() const { return false; }
// No value means that this back end offers no pinned memory; it is an answer, not an error.
std::optional<PinnedBuffer> Backend::alloc_host(std::uint64_t) { return std::nullopt; }
Result<void> Backend::check_shared_memory(std::span<const std::uint8_t>, bool) { return {}; }

// Widens f16 weights to f32 on the host, so the device matrix is marked F32 and takes 4 bytes per
// value. Every other type goes unchanged to upload_matrix_raw.
Result<DeviceMatrix> Backend::upload_matrix(const TensorView& view) {
  if (view.quant != QuantType::F16) return upload_matrix_raw(view);
  const std::uint64_t count = view.ne0 * view.ne1;
  // Filled with zeros because a view may hold fewer bytes than its dimensions call for; values
  // past its end stay 0.
  std::vector<float> wide(count, 0.0f);
  // Bounded by both the bytes present and the matrix size, so neither side is overrun. With 7
  // bytes for 4 values, 3 are converted, the odd byte is ignored and the fourth value stays 0.
  const std::uint64_t halves = std::min(view.len / 2, count);
  for (std::uint64_t i = 0; i < halves; ++i) {
    std::uint16_t h;
    // Copied bytewise because the view's data need not be aligned for 16-bit reads.
    std::memcpy(&h, view.data + 2 * i, 2);
    wide[i] = f16_to_f32(h);
  }
  DeviceMatrix m;
  m.buffer = TRY(alloc(count * 4));
  // `wide` is freed when this function returns, so upload must have finished reading host memory
  // by the time it returns.
  TRY(upload(wide.data(), count * 4, m.buffer, 0));
  m.rows = view.ne1;
  m.cols = view.ne0;
  m.data = m.buffer.addr;
  m.scale = view.scale;
  m.type = QuantType::F32;
  return m;
}

// Sizes the allocation by the view's byte length and not by its dimensions, which are recorded
// without a check against it. Called directly with an f16 view, it keeps the halves as they are.
Result<DeviceMatrix> Backend::upload_matrix_raw(const TensorView& view) {
  DeviceMatrix m;
  m.buffer = TRY(alloc(view.len));
  TRY(upload(view.data, view.len, m.buffer, 0));
  m.rows = view.ne1;
  m.cols = view.ne0;
  m.data = m.buffer.addr;
  m.scale = view.scale;
  m.type = view.quant;
  return m;
}

// The total comes first and the K part second, so the V words are the difference: K = 34 and V =
// 18 give {52, 34}.
std::pair<std::uint64_t, std::uint64_t> Backend::kv_row_words(std::uint64_t n) const {
  const std::uint64_t k = k_row_words(n);
  return {k + v_row_words(n), k};
}

bool Backend::use_mmq_moe(QuantType) const { return false; }
Result<void> Backend::quant_q8(const DeviceMatrix&, std::uint64_t, DevAddr, std::int32_t) { return {}; }
bool Backend::has_gemv_rows() const { return false; }

// Zero rows succeed even without support, so callers need no special case for an empty batch. With
// rows to do, it fails, in line with has_gemv_rows answering false.
Result<void> Backend::gemv_rows_n(const DeviceMatrix&, DevAddr, std::int32_t, DevAddr, DevAddr, DevAddr, DevAddr,
                                  std::uint64_t n) {
  if (n == 0) return {};
  return fail("gemv_rows unsupported on this backend");
}

// Normalizes tightly packed rows one call at a time, going round the wr weight rows: with wr = 2
// and 5 rows, the weights used are 0, 1, 0, 1, 0. A wr of zero or less uses the first weight row
// throughout, which also keeps the remainder below from dividing by zero.
Result<void> Backend::rms_norm_rows(DevAddr x, DevAddr w, DevAddr out, std::int32_t n, std::int32_t wr,
                                    std::uint64_t rows, float eps) {
  const std::uint64_t row_bytes = 4 * static_cast<std::uint64_t>(std::max(n, 0));
  const std::uint64_t groups = wr > 0 ? static_cast<std::uint64_t>(wr) : 1;
  for (std::uint64_t r = 0; r < rows; ++r) {
    TRY(rms_norm(x + r * row_bytes, n, w + (r % groups) * row_bytes, out + r * row_bytes, n, n, 1, eps));
  }
  return {};
}

// Rotates the whole range of value pairs, numbered 0 to n_rot / 2 - 1.
Result<void> Backend::rope(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                           std::uint64_t n_rot, DevAddr step, float base) {
  return rope_range(x, stride, rows, per, n_rot, step, base, 0, n_rot / 2);
}

// Splits the pairs into four consecutive ranges, each with its own step table; the fourth takes
// whatever the three given sizes leave. With n_rot = 32 and sections {8, 4, 2} the bounds are 0,
// 8, 12, 14, 16. Sizes that add up to too much are clipped: {11, 11, 10} gives 0, 11, 16, 16, 16.
Result<void> Backend::rope_sections(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                                    std::uint64_t n_rot, const std::array<DevAddr, 4>& steps, float base,
                                    const std::array<std::uint64_t, 3>& sections) {
  const std::uint64_t half = n_rot / 2;
  const std::uint64_t m0 = std::min(sections[0], half);
  const std::uint64_t m1 = std::min(m0 + sections[1], half);
  const std::uint64_t m2 = std::min(m1 + sections[2], half);
  const std::uint64_t bounds[5] = {0, m0, m1, m2, half};
  for (int i = 0; i < 4; ++i) {
    // An empty range is skipped, so its step address is never used and rope_range is not called
    // with nothing to do.
    if (bounds[i + 1] > bounds[i]) TRY(rope_range(x, stride, rows, per, n_rot, steps[i], base, bounds[i], bounds[i + 1]));
  }
  return {};
}

// Runs as two operations, keys and values first and the query after them; if the first fails, the
// query is not started. The key rows are packed, so n serves as their stride as well, while the
// query has a stride of its own.
Result<void> Backend::rms_norm_rope_qkv(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo,
                                        std::uint64_t qrows, std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out,
                                        std::uint64_t rows, std::uint64_t per, std::uint64_t n, float eps,
                                        std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc,
                                        DevAddr vc) {
  TRY(rms_norm_rope_kv(x, static_cast<std::int32_t>(n), w, out, n, rows, eps, per, n_rot, step, base, v, kc, vc));
  return rms_norm_rope(qx, q_stride, qw, qo, n, qrows, eps, qper, n_rot, step, base);
}

// Runs the batched form with a batch of one, as ink_ctrl and ink_ffn_sum do with theirs.
Result<void> Backend::ink_mix(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows,
                              DevAddr out, std::int32_t n) {
  return ink_mix_batch(blocks, nb, cur, q, qrows, out, n, 1);
}

Result<void> Backend::ink_ctrl(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins,
                               DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank,
                               std::uint64_t count) {
  return ink_ctrl_batch(down, gain, forget, cur, nins, msg, gate, out, n, rank, count, 1);
}

// One token written at index 0 of a ring of one, with a log_alpha of 0 and a log_floor of 1.
Result<void> Backend::ink_clip(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, float thr, float eps,
                               float mul, DevAddr dst) {
  return ink_clip_n(x, scale, w, rows, 1, thr, eps, mul, dst, 0, 1, 0, 0.0f, 1.0f);
}

// Goes through ink_clip_n2 and not ink_clip_n, so a back end that overrides the former gets its
// own body here as well.
Result<void> Backend::ink_clip2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, float thr, float eps,
                                float mul, DevAddr dst) {
  return ink_clip_n2(x, scale, w, rows, 1, thr, eps, mul, dst, 0, 1, 0, 0.0f, 1.0f);
}

Result<void> Backend::ink_clip_n2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt,
                                  float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0,
                                  std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor) {
  return ink_clip_n(x, scale, w, rows, nt, thr, eps, mul, dst, dst_at0, ring, pos0, log_alpha, log_floor);
}

Result<void> Backend::ink_clip_pos2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                    std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                    std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) {
  return ink_clip_pos(x, scale, w, rows, nt, thr, eps, mul, dst, ring, pos_ptr, log_alpha, log_floor);
}

Result<void> Backend::ink_ffn_sum(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n,
                                  DevAddr cpu) {
  return ink_ffn_sum_batch(acc, d, wts, ne, n, 1, cpu);
}

// Handles one row per state: row i of qkv and y belongs to states[i], while w is shared. Rows are
// packed, so with ch = 6 a row is 24 bytes and state 2 reads at byte 48. The unnamed address is
// not used; the states come from the span.
Result<void> Backend::conv_silu_multi(DevAddr qkv, DevAddr, std::span<const DevAddr> states, DevAddr w, DevAddr y,
                                      std::int32_t ch, std::int32_t kw, float eps) {
  const std::uint64_t row = 4 * static_cast<std::uint64_t>(std::max(ch, 0));
  for (std::size_t i = 0; i < states.size(); ++i) {
    TRY(conv_silu(qkv + i * row, states[i], w, y + i * row, ch, kw, 0, eps));
  }
  return {};
}

// One token for each state, with three different row sizes. For nv = 2 and dv = 8, beta and g
// advance by 8 bytes per state and o by 64, while y advances by 4 * ych.
Result<void> Backend::deltanet_seq_multi(DevAddr y, DevAddr, std::span<const DevAddr> states, DevAddr beta,
                                         DevAddr g, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv,
                                         std::int32_t dk, std::int32_t dv, float scale, std::int32_t ych) {
  const std::uint64_t in_row = 4 * static_cast<std::uint64_t>(std::max(ych, 0));
  const std::uint64_t gate_row = 4 * static_cast<std::uint64_t>(std::max(nv, 0));
  const std::uint64_t out_row = gate_row * static_cast<std::uint64_t>(std::max(dv, 0));
  for (std::size_t i = 0; i < states.size(); ++i) {
    // The output address is optional, and `advance` keeps an absent one at 0 for every state.
    TRY(deltanet_seq(y + i * in_row, states[i], beta + i * gate_row, g + i * gate_row, 0, 0, advance(o, i * out_row),
                     nk, nv, ilv, dk, dv, scale, 1, ych, 0, 0));
  }
  return {};
}

// Runs t tokens and keeps state snapshots at the spacing the back end reports. It cuts the run
// into pieces only when snapshots are wanted and the spacing is above 1; otherwise a single
// deltanet_seq call does it all.
Result<void> Backend::deltanet(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga, DevAddr o,
                               std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv,
                               float scale, std::int32_t t, std::int32_t ych, DevAddr snap, std::int32_t nsnap) {
  // At least 1, because the loop below advances by this value and would never end with 0.
  const auto stride = static_cast<std::int32_t>(std::max<std::uint64_t>(state_snap_stride(), 1));
  if (snap == 0 || nsnap <= 0 || stride == 1)
    return deltanet_seq(y, s, beta, g, dtb, ga, o, nk, nv, ilv, dk, dv, scale, t, ych, snap, nsnap);
  // Pieces of `stride` tokens: each piece's first token leaves its state in
  // the piece's entry (the kernel's first snapshot of a piece of two or more
  // tokens).
  const std::uint64_t state = 4ull * static_cast<std::uint64_t>(nv) * static_cast<std::uint64_t>(dv) *
                              static_cast<std::uint64_t>(dk);
  // With t = 10 and a stride of 4 the pieces start at 0, 4 and 8 and have 4, 4 and 2 tokens. They
  // all work on the same state s, so each continues from the one before and their order must not
  // change.
  for (std::int32_t at = 0, j = 0; at < t; at += stride, ++j) {
    const std::int32_t len = std::min(stride, t - at);
    const auto a = static_cast<std::uint64_t>(at);
    // When the snapshot entries run out, the remaining pieces still run, since their tokens must
    // reach the state and the output; they just leave no snapshot.
    const bool kept = j < nsnap;
    // Every address moves by whole tokens: 4 * ych bytes in y, 4 * nv in beta and g, 4 * nv * dv
    // in o. Snapshots move by whole states: nv = 2, dv = 8 and dk = 4 make 256 bytes, so entry 2
    // starts at byte 512.
    TRY(deltanet_seq(y + 4 * a * static_cast<std::uint64_t>(ych), s, beta + 4 * a * static_cast<std::uint64_t>(nv),
                     g + 4 * a * static_cast<std::uint64_t>(nv), dtb, ga,
                     o ? o + 4 * a * static_cast<std::uint64_t>(nv) * static_cast<std::uint64_t>(dv) : 0, nk, nv, ilv,
                     dk, dv, scale, len, ych, kept ? snap + static_cast<std::uint64_t>(j) * state : 0, kept ? 1 : 0));
  }
  return {};
}

Result<void> Backend::attn_prefill(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                   std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd, float scale,
                                   DevAddr qm, std::int32_t mw) {
  return attn_prefill_ex(q, kc, vc, qg, out, step, t, nh, nkv, hd, scale, qm, mw, 0, 0);
}

Result<void> Backend::attn_decode(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part,
                                  DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                  std::uint64_t nt) {
  return attn_decode_ex(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, 2048, nt, 0, 0);
}

// Runs k * t expert products into ye, then combines them; the combine reads ye, so the two must
// stay in this order. With k = 4 experts and t = 3 tokens the first step makes 12 products.
Result<void> Backend::moe_down_combine(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                       std::uint64_t stride, DevAddr act, DevAddr xq, DevAddr ye, DevAddr x,
                                       DevAddr wts, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb,
                                       std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t t) {
  TRY(moe_gemv(type, rows, cols, w, stride, slots, k * t, act, static_cast<std::int32_t>(cols), 1, ye, std::nullopt,
               xq));
  return moe_combine(x, ye, wts, k, sh, sg, mb, y_off, step, slots, rows, t);
}

}  // namespace torvex
