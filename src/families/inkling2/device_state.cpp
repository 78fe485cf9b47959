/*
 * Builds and looks after the GPU-side decode state of an Inkling2 model: uploaded layer tensors,
 * K/V rings and convolution histories per run, scratch buffers, and the experts, held as slabs or
 * in a pool. A caller claims the state, which is opened on first use, grows its rings before a
 * step, and hands it back to the model. The host caches and the device rings take turns being
 * current: `kv_live` says the device is, and `kv_pos` is the position up to which both sides
 * agree, so a move copies just the rows past it. Checkpoints rest on the same two fields plus the
 * state's id.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/half.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "families/inkling2/device.hpp"
#include "family_ops/expert_split.hpp"
#include "mat/device.hpp"

namespace torvex {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// Bytes for n 4-byte values, rounded up to a multiple of 16: n = 5 gives 20 and then 32, n = 4
// stays at 16, n = 0 stays 0.
std::uint64_t a16(std::uint64_t n) { return (4 * n + 15) / 16 * 16; }
// Rounds the quotient up, so 65 positions need 2 blocks of 64 and 0 need none; b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// An empty input still yields a buffer from the allocator, but the upload is skipped, so `data`
// may be null when n is 0.
Result<GpuBuffer> upload_bytes(Backend& b, const void* data, std::uint64_t n) {
  GpuBuffer buf = TRY(b.alloc(n));
  if (n > 0) TRY(b.upload(data, n, buf, 0));
  return buf;
}
Result<GpuBuffer> upload_f32(Backend& b, std::span<const float> v) { return upload_bytes(b, v.data(), v.size() * 4); }

// The sizes all layouts below are computed from. `shape_of` fills it by position, so a field added
// or moved here must be added or moved there too. S is the number of values in one K or V row over
// all its heads, Hk * D.
struct Shape {
  std::uint64_t E, H, Hk, D, S, L, R, X, k, F, Ne, runs;
};
Shape shape_of(const Inkling2Model& m) {
  const Inkling2Hparams& hp = m.hparams;
  return {hp.n_embd, hp.n_head, hp.n_head_kv, hp.head_dim, hp.n_head_kv * hp.head_dim, hp.conv_l_cache,
          hp.rel_length, hp.rel_extent, hp.n_expert_used, hp.n_ff_exp, hp.n_expert, hp.runs()};
}

// The physical layer of a run.
std::uint64_t run_layer(const Inkling2Hparams& hp, std::uint64_t r) {
  // The first `n_layer` runs are the layers themselves and later runs repeat the core. With 10
  // layers and a core of 3..6, runs 10, 11, 12 map to layers 3, 4, 5 and run 13 to 3 again. A run
  // past `n_layer` needs a core that is not empty, or the modulo divides by zero.
  if (r < hp.n_layer) return r;
  return hp.core_start + (r - hp.n_layer) % (hp.core_end - hp.core_start);
}

bool resident_on_gpu0(HybridGpuContext& ctx, const Mat& m) {
  // The tests run from cheap to costly, and the handle must be known to exist and not be the
  // streamed marker before its device number is read.
  if (!m.handle || *m.handle == kStreamedHandle || handle_device(*m.handle) != 0) return false;
  const std::optional<DeviceUse> use = device_use(ctx, m);
  return use && use->device == 0 && use->resident != nullptr;
}

// Recovers the rank M from the first loop block, whose `down` parts hold 2 * M * E values: 131072
// values at E = 4096 give 16. Returns 0 without loop blocks, which `inkling2_device_supported`
// then refuses. That check also makes sure the division was exact and that the other blocks have
// the same rank.
std::uint64_t loop_rank_of(const Inkling2Model& m) {
  if (m.loop_blocks.empty() || m.hparams.n_embd == 0) return 0;
  return m.loop_blocks[0].down[0].size() / (2 * m.hparams.n_embd);
}

// Values in one run's history: L - 1 rows each for K and V (S wide) and for the two post
// convolutions (E wide). S = 8, E = 16, L = 4 gives 24 * 6 = 144. L must be at least 1, or the
// unsigned subtraction wraps.
std::uint64_t hist_values(const Shape& s) { return (s.S + s.E) * (2 * s.L - 2); }

// A layer's experts as one slab on GPU d, or none when they do not fit or
// the expert kernels cannot take them.
std::optional<Inkling2ExpertSlab> place_slab(HybridGpuContext& ctx, std::uint32_t d, const Inkling2Layer& ly,
                                             std::uint64_t Ne, std::uint64_t reserve) {
  const Mat& gu = ly.ffn_gate_up_exps;
  const Mat& dn = ly.ffn_down_exps;
  // The experts lie one after another in a single matrix, so the row counts must divide evenly by
  // Ne, which must not be 0. A matrix with a scale of its own is refused because the slab records
  // no such factor for it.
  if (gu.rows % Ne != 0 || dn.rows % Ne != 0 || gu.scale != 1.0f || dn.scale != 1.0f ||
      !device_takes_rows(gu.quant, gu.cols) || !device_takes_rows(dn.quant, dn.cols))
    return std::nullopt;
  const auto bytes = [](std::span<const float> v) {
    return std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4);
  };
  // The two large tensors are keyed by host address and length, which identifies the same tensor
  // across calls; the small ones below are passed without a key.
  const auto key = [](const Mat& m) { return std::pair{reinterpret_cast<std::uint64_t>(m.data), m.len}; };
  Inkling2ExpertSlab slab;
  slab.gate_up = hybrid_shared_device_buffer(ctx, d, std::span(gu.data, gu.len), key(gu), reserve);
  if (!slab.gate_up) return std::nullopt;
  slab.down = hybrid_shared_device_buffer(ctx, d, std::span(dn.data, dn.len), key(dn), reserve);
  if (!slab.down) return std::nullopt;
  slab.router = hybrid_shared_device_buffer(ctx, d, bytes(ly.ffn_gate_inp), std::nullopt, reserve);
  slab.exp_probs_b = hybrid_shared_device_buffer(ctx, d, bytes(ly.exp_probs_b), std::nullopt, reserve);
  if (!slab.router || !slab.exp_probs_b) return std::nullopt;
  // The scale vectors are optional. An empty one leaves its buffer unset, while one that exists
  // but finds no room gives up the whole slab.
  if (!ly.gate_up_scale.empty() &&
      !(slab.gate_up_scale = hybrid_shared_device_buffer(ctx, d, bytes(ly.gate_up_scale), std::nullopt, reserve)))
    return std::nullopt;
  if (!ly.down_scale.empty() &&
      !(slab.down_scale = hybrid_shared_device_buffer(ctx, d, bytes(ly.down_scale), std::nullopt, reserve)))
    return std::nullopt;
  slab.device = d;
  slab.gate_up_rows = gu.rows / Ne;
  slab.gate_up_cols = gu.cols;
  // The byte distance from one expert to the next. With Ne = 64 and F = 512 the joined matrix has
  // 65536 rows, so each expert has 1024 of them, which is 2 * F.
  slab.gate_up_expert_bytes = row_bytes(gu.quant, gu.cols) * slab.gate_up_rows;
  slab.down_rows = dn.rows / Ne;
  slab.down_cols = dn.cols;
  slab.down_expert_bytes = row_bytes(dn.quant, dn.cols) * slab.down_rows;
  slab.gate_up_type = gu.quant;
  slab.down_type = dn.quant;
  const GpuBuffer& r = slab.router->buffer;
  // A view on the router buffer with a null first field instead of an owner, so it stays valid no
  // longer than `slab.router` keeps that memory.
  slab.router_matrix = DeviceMatrix{GpuBuffer{nullptr, r.addr, r.len}, Ne, gu.cols, r.addr, 1.0f, QuantType::F32};
  return slab;
}

// The slab line of TORVEX_DS_PROF (also when no slab was tried).
void print_slab_summary(const Inkling2DeviceState& st, const Inkling2Model& model, const HybridGpuContext& ctx) {
  const Inkling2Hparams& hp = model.hparams;
  std::uint64_t count = 0, bytes = 0;
  for (const Inkling2DeviceLayer& d : st.layers) {
    if (!d.slab) continue;
    ++count;
    const Inkling2ExpertSlab& sl = *d.slab;
    // The two scale buffers may be unset, hence the test before reading a length.
    for (const auto* b : {&sl.gate_up, &sl.down, &sl.router, &sl.exp_probs_b, &sl.gate_up_scale, &sl.down_scale})
      if (*b) bytes += (*b)->len;
  }
  const double gb = static_cast<double>(bytes) / 1e9;
  log_line(fmt::format("inkling2: preloaded {}/{} expert layers ({:.2f} GB: {:.2f} on GPU 0, {:.2f} on GPU 1) as "
                       "contiguous slabs; {} experts, {} used, core {}..{} x{}, budget left {:.2f} GB",
                       count, hp.n_layer, gb, gb, 0.0, hp.n_expert, hp.n_expert_used, hp.core_start, hp.core_end,
                       hp.n_loops, static_cast<double>(hybrid_budget_left(ctx)) / 1e9));
}

}  // namespace

// Adds 3 * n_expert for every layer resident in the pool and caps the sum at `total`. With 100
// cached, 64 experts and 2 such layers that is 100 + 384 = 484, or 400 when `total` is 400.
std::uint64_t inkling2_bench_resident(const Inkling2Model& model, std::uint64_t cached, std::uint64_t total) {
  std::uint64_t placed = 0;
  if (model.device && model.device->pool)
    for (std::uint64_t l = 0; l < model.hparams.n_layer; ++l)
      placed += inkling2_pool_layer_resident(*model.device->pool, l) ? 1 : 0;
  return std::min(total, cached + 3 * model.hparams.n_expert * placed);
}

// Leaves `model.device` null. Until the state is put back, functions that look at the model, such
// as `inkling2_device_to_host` and `save_checkpoint`, behave as if there were no device state.
std::shared_ptr<Inkling2DeviceState> inkling2_take_device(Inkling2Model& model) { return std::move(model.device); }
void inkling2_put_device(Inkling2Model& model, std::shared_ptr<Inkling2DeviceState> state) {
  model.device = std::move(state);
}

// A null result is not an error: it means the model runs without a device state. A state that is
// returned has been taken out of the model, so the caller owns it and has to put it back with
// `inkling2_put_device`.
Result<std::shared_ptr<Inkling2DeviceState>> inkling2_claim_device(Inkling2Model& model) {
  std::shared_ptr<Inkling2DeviceState> st = inkling2_take_device(model);
  // A failed opening is remembered in `device_unavailable`, so later calls do not repeat the
  // costly attempt.
  if (!st && !model.device_unavailable) {
    st = inkling2_open_device_state(model);
    if (!st) model.device_unavailable = true;
  }
  // The state goes back into the model before the failure is reported, so that
  // `inkling2_device_reset` or `restore_checkpoint` can still find it and clear the flag.
  if (st && st->unknown) {
    inkling2_put_device(model, std::move(st));
    return fail("{}", kInkling2UnknownState);
  }
  return st;
}

// Address of one of the four sections of a run's history. The order is K, V, attention post,
// feed-forward post, and the copies in `inkling2_kv_to_host` and `inkling2_kv_to_device` must keep
// to it. With S = 8, E = 16, L = 4 the byte offsets are 0, 96, 192 and 384. A section above 3 is
// taken as 3.
DevAddr inkling2_conv_hist_offset(DevAddr base, const Inkling2Model& model, std::size_t section) {
  const Shape s = shape_of(model);
  const std::uint64_t h = s.L - 1;
  const std::uint64_t at[4] = {0, s.S * h, 2 * s.S * h, 2 * s.S * h + s.E * h};
  return base + 4 * at[std::min<std::size_t>(section, 3)];
}

// Places the parts of the decode scratch one after another from `base`. Called with base 0 it
// serves to size the allocation through `total`, and then again with the buffer's address to get
// the real part addresses. Both calls need the same M and V, or parts would reach past the buffer.
Inkling2DecodeLayout inkling2_decode_scratch_layout(std::uint64_t base, const Inkling2Model& model,
                                                    std::uint64_t M, std::uint64_t V) {
  const Shape s = shape_of(model);
  const std::uint64_t Q = s.E + 4 * ceil_div(s.E, 32);
  // Rounded up to a multiple of 4 so that the 4 * P bytes below are a multiple of 16: k = 3, F = 5
  // gives 30, then 32.
  const std::uint64_t P = (2 * s.k * s.F + 3) / 4 * 4;
  // The position in this list is the index into `out.at`, so the order is part of the contract
  // with whoever reads the layout. Each size is a multiple of 16, which keeps every part as
  // aligned as `base` without further rounding. With V = 0 the last part takes no bytes, as used
  // for the second GPU, which computes no logits.
  const std::uint64_t sizes[kInkDecodeParts] = {
      a16(s.E), a16(s.E), 16 * s.E, 16 * s.E, a16(s.E), a16(s.E), 16 * s.E, a16(3 * s.E), a16(3 * s.E), 16 * M,
      a16(3 * s.E), 48 * ceil_div(Q, 16), a16(s.H * s.D), a16(s.H * s.R), a16(s.H), a16(s.H * s.D), a16(s.S),
      a16(s.S), a16(s.Hk * s.L), a16(s.Hk * s.L), a16(s.H * s.D), a16(s.E), a16(s.E), a16(s.E), a16(s.E),
      a16(s.k), 16, 4 * P, a16(s.E * s.k), a16(3 * s.k), a16(s.E), a16(s.k * s.F), a16(s.k + s.E), a16(s.Ne),
      64, 16, a16(s.E), a16(V)};
  Inkling2DecodeLayout out;
  std::uint64_t at = base;
  for (std::size_t i = 0; i < kInkDecodeParts; ++i) {
    out.at[i] = at;
    at += sizes[i];
  }
  out.total = at - base;
  return out;
}

// The counterpart of the decode layout for a chunk of T tokens, used in the same two steps: size
// first, then addresses. Nearly all parts grow with T, so the chunk size decides how much memory a
// workspace takes.
Inkling2BatchLayout inkling2_batch_scratch_layout(std::uint64_t base, const Inkling2Model& model, std::uint64_t M,
                                                  std::uint64_t T) {
  const Shape s = shape_of(model);
  const std::uint64_t Q = s.E + 4 * ceil_div(s.E, 32);
  const std::uint64_t Qf = s.F + 4 * ceil_div(s.F, 32);
  const std::uint64_t E = s.E;
  // As in the decode layout the order is the index. The last part stops growing at 16 tokens
  // through the min, whatever T is.
  const std::uint64_t sizes[kInkBatchParts] = {
      4 * T * E, 4 * T * E, 16 * T * E, 16 * T * E, 4 * T * E, 4 * T * E, 16 * T * E, 12 * T * E, 12 * T * E,
      16 * T * M, 12 * T * E, 12 * T * 4 * ceil_div(Q, 16), 4 * T * 4 * ceil_div(Q, 16), 4 * T * s.H * s.D,
      4 * T * s.H * s.R, 4 * T * s.H, 4 * T * s.H * s.D, 4 * T * s.S, 4 * T * s.S, 4 * T * s.S, 4 * T * s.S,
      4 * T * s.Hk * s.L, 4 * T * s.Hk * s.L, 4 * T * s.H * s.D, 4 * T * E, 4 * T * E, 4 * T * E, 4 * T * E,
      4 * T * E, 4 * T * s.Ne, 4 * T * s.k, 4 * T * s.k, 4 * T * s.k, 8 * s.F * T * s.k, 4 * T * s.k * E,
      16 * std::min<std::uint64_t>(T, 16) * s.k * ceil_div(Qf, 16)};
  Inkling2BatchLayout out;
  std::uint64_t at = base;
  // The sizes above are not all multiples of 16, so the rounding is done here: a part of 24 bytes
  // moves the next one on by 32.
  for (std::size_t i = 0; i < kInkBatchParts; ++i) {
    out.at[i] = at;
    at += (sizes[i] + 15) / 16 * 16;
  }
  out.total = at - base;
  return out;
}

// Largest number of tokens in one prefill chunk: 2048, or 512 when at least two devices are
// listed. A valid TORVEX_DS_PF_TOKENS overrides both and is held to 1..2048.
std::uint64_t inkling2_prefill_token_budget() {
  std::uint64_t b = 2048;
  if (auto d = run_switch("TORVEX_DS_DEVICES")) {
    std::uint64_t entries = 0;
    std::string_view rest = *d;
    while (true) {
      // Counts the entries that are not blank, so "0, ,1" counts as 2 and "0," as 1. The
      // characters are cast to unsigned because `isspace` is undefined for negative values.
      const std::size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
      if (!part.empty()) ++entries;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (entries >= 2) b = 512;
  }
  if (auto v = run_switch("TORVEX_DS_PF_TOKENS")) {
    std::string_view t = *v;
    // `from_chars` takes no leading plus sign, so one is removed here.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be a number: "12x", an empty text or a value too large for 64 bits
    // leaves the budget as it was. 0 becomes 1 and 9000 becomes 2048.
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) b = n == 0 ? 1 : std::min<std::uint64_t>(n, 2048);
  }
  return b;
}

// Checks each size that the uploads, the layouts and the kernels later take for granted.
// `inkling2_build_device_state` indexes the vectors without checking again, so a tensor newly used
// there needs its check here.
bool inkling2_device_supported(const Inkling2Model& model, std::uint64_t M) {
  const Inkling2Hparams& hp = model.hparams;
  const Shape s = shape_of(model);
  // M is 0 when there are no loop blocks, and a zero `attn_res_block` would divide by zero in the
  // loop below.
  if (M == 0 || hp.attn_res_block == 0) return false;
  std::uint64_t starts = 0;
  // Counts the layers that start a residual block, of which at most 4 are accepted: 48 layers in
  // blocks of 12 give 4 and pass, 49 give 5 and do not.
  for (std::uint64_t l = 0; l < hp.n_layer; ++l) starts += l % hp.attn_res_block == 0 ? 1 : 0;
  if (starts > 4) return false;
  // The host and device relative clips differ when it is not positive, and
  // the output head must cover the vocabulary the logits report.
  if (!(hp.rel_clip > 0.0f) || hp.rel_length == 0) return false;
  if (model.output.cols != s.E || model.output.rows < hp.n_vocab || model.output_res_query.size() != s.E ||
      model.output_norm.size() != s.E)
    return false;
  // The max keeps the modulo defined when there are no K/V heads.
  if (s.Ne == 0 || s.k == 0 || s.k > 32 || s.Ne > 512 || s.H % std::max<std::uint64_t>(s.Hk, 1) != 0) return false;
  // M was read from the first part of the first block, so this holds every part of every block to
  // that one rank.
  for (const Inkling2LoopBlock& b : model.loop_blocks) {
    if (b.msg_query.size() != 4 * s.E) return false;
    for (std::size_t j = 0; j < 4; ++j)
      if (b.down[j].size() != 2 * M * s.E || b.gain[j].size() != M * s.E || b.forget[j].size() != M * s.E)
        return false;
  }
  const auto mat_is = [](const Mat& m, std::uint64_t rows, std::uint64_t cols) {
    return m.rows == rows && m.cols == cols;
  };
  for (const Inkling2Layer& ly : model.layers) {
    if (!mat_is(ly.attn_q, s.H * s.D, s.E) || !mat_is(ly.attn_gate, s.H * s.D, s.E) ||
        !mat_is(ly.attn_k, s.S, s.E) || !mat_is(ly.attn_v, s.S, s.E) || !mat_is(ly.attn_rel, s.H * s.R, s.E) ||
        !mat_is(ly.attn_sink_proj, s.H, s.E) || !mat_is(ly.attn_output, s.E, s.H * s.D))
      return false;
    // The gate and up matrices are joined, hence 2 * F rows per expert against E rows per expert
    // for the down matrix.
    if (ly.ffn_gate_up_exps.rows != 2 * s.F * s.Ne || ly.ffn_gate_up_exps.cols != s.E ||
        ly.ffn_down_exps.rows != s.E * s.Ne || ly.ffn_down_exps.cols != s.F)
      return false;
    // A K projection requires a V projection too. `inkling2_open_device_state` relies on this when
    // it dereferences the V one after testing just for K.
    if (ly.attn_k_conv_proj &&
        (!ly.attn_v_conv_proj || !mat_is(*ly.attn_k_conv_proj, s.Hk * s.L, s.E) ||
         !mat_is(*ly.attn_v_conv_proj, s.Hk * s.L, s.E)))
      return false;
    // One to three rows of E values; the build divides by E to get the row count back.
    if (ly.attn_res_query) {
      const std::uint64_t n = ly.attn_res_query->size();
      if (n != s.E && n != 2 * s.E && n != 3 * s.E) return false;
    }
    if (ly.attn_norms.empty() || ly.attn_norms.size() > 3) return false;
    for (const auto& v : ly.attn_norms)
      if (v.size() != s.E) return false;
    // The R * X test on the relative bias is what keeps the reordering in
    // `inkling2_build_device_state` inside the vector.
    if (ly.attn_q_clip.size() != s.H * s.D || ly.attn_rel_clip.size() != s.H * s.R ||
        ly.attn_rel_bias.size() != s.R * s.X || ly.attn_k_conv.size() != s.S * s.L ||
        ly.attn_v_conv.size() != s.S * s.L || ly.attn_post_conv.size() != s.E * s.L ||
        ly.ffn_post_conv.size() != s.E * s.L || ly.ffn_res_query.size() != s.E || ly.ffn_norm.size() != s.E)
      return false;
  }
  return true;
}

// Decides whether the decode steps can run on GPU 0 and builds the state if so. Each reason
// against it, from a switch to a matrix that is not resident or a lack of memory, gives null
// rather than an error, and the caller goes on without a device state.
std::shared_ptr<Inkling2DeviceState> inkling2_open_device_state(const Inkling2Model& model) {
  if (auto v = run_switch("TORVEX_DS_DEVICE"); v && *v == "0") return nullptr;
  if (model.trace || run_switch("TORVEX_DS_DUMP")) return nullptr;
  const Inkling2Hparams& hp = model.hparams;
  const Shape s = shape_of(model);
  // L of at least 2 keeps the history from being empty, and D must divide 128, so 64 passes and 96
  // does not.
  if (s.L > 8 || s.L < 2 || s.D == 0 || s.D > 128 || 128 % s.D != 0 || model.loop_blocks.empty()) return nullptr;
  const std::uint64_t M = loop_rank_of(model);
  if (!inkling2_device_supported(model, M)) return nullptr;
  const std::uint64_t C = model.n_ctx_limit;
  const std::uint64_t position = model.tokens.size();
  // Starts with room for twice the present position, at least 4096 rows and at most the context.
  // With a context of 32768, position 100 gives 4096, 5000 gives 10002 and 20000 gives 32768. The
  // lower bound is itself capped at C, since `clamp` needs it not to exceed the upper one.
  const std::uint64_t full_rows = std::clamp<std::uint64_t>(2 * position + 2, std::min<std::uint64_t>(C, 4096), C);
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return nullptr;
  {
    // The lock is held for this block only; `inkling2_build_device_state` takes it again itself.
    HybridLock lock(*ctx);
    if (ctx->devices.empty() || !resident_on_gpu0(*ctx, model.output)) return nullptr;
    for (const Inkling2Layer& ly : model.layers) {
      for (const Mat* m : {&ly.attn_q, &ly.attn_k, &ly.attn_v, &ly.attn_output, &ly.attn_gate, &ly.attn_rel,
                           &ly.attn_sink_proj})
        if (!resident_on_gpu0(*ctx, *m)) return nullptr;
      if (ly.attn_k_conv_proj && (!resident_on_gpu0(*ctx, *ly.attn_k_conv_proj) ||
                                  !resident_on_gpu0(*ctx, *ly.attn_v_conv_proj)))
        return nullptr;
    }
    Backend& b = *ctx->devices[0]->backend;
    // Counted per run and not per layer, because a core layer that is repeated has separate rows
    // for each pass.
    std::uint64_t kv_rows = 0;
    for (std::uint64_t r = 0; r < hp.runs(); ++r) kv_rows += hp.swa[run_layer(hp, r)] ? hp.n_swa : full_rows;
    const std::uint64_t need = inkling2_decode_scratch_layout(0, model, M, model.output.rows).total +
                               kv_rows * 2 * b.kv_row_words(s.S).first +
                               ceil_div(full_rows, 64) * s.H * (s.D + 2) * 4 + 512 * kMiB;
    // Asks for the room ahead of the build. This is an estimate, so the allocations can still
    // fail, which is handled after the build.
    hybrid_ensure_room(*ctx, need);
  }
  auto built = inkling2_build_device_state(model, full_rows, position, M);
  // Running out of memory is logged and turned into null; `inkling2_claim_device` then marks the
  // device as unavailable for this model.
  if (!built) {
    log_line(fmt::format("inkling2: no room in VRAM for the decode state ({}); the tokens run as prompt chunks do",
                         built.error().full()));
    return nullptr;
  }
  return std::move(*built);
}

// Uploads the tensors, allocates the rings and scratch, then spends what memory is left on the
// experts. The order matters: `loop_rank` and `kv_runs` must be set before a workspace is
// allocated, since its sizes come from them. A failed allocation on the way drops the whole
// unfinished state.
Result<std::shared_ptr<Inkling2DeviceState>> inkling2_build_device_state(const Inkling2Model& model,
                                                                        std::uint64_t full_rows,
                                                                        std::uint64_t position, std::uint64_t M) {
  const Inkling2Hparams& hp = model.hparams;
  const Shape s = shape_of(model);
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return fail("no GPU context");
  HybridLock lock(*ctx);
  if (ctx->devices.empty()) return fail("no GPU context");
  Backend& b = *ctx->devices[0]->backend;
  auto st = std::make_shared<Inkling2DeviceState>();
  st->loop_rank = M;
  // Identifies this state to checkpoints, so that one taken from an earlier state is told apart.
  // The low bit is set, so an id is never 0.
  st->id = std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32) | 1;
  // The device layers are pushed in model order, so `st->layers[l]` belongs to `model.layers[l]`
  // everywhere below.
  for (const Inkling2Layer& ly : model.layers) {
    Inkling2DeviceLayer d;
    d.attn_k_conv = TRY(upload_f32(b, ly.attn_k_conv));
    d.attn_v_conv = TRY(upload_f32(b, ly.attn_v_conv));
    d.attn_post_conv = TRY(upload_f32(b, ly.attn_post_conv));
    d.ffn_post_conv = TRY(upload_f32(b, ly.ffn_post_conv));
    if (ly.attn_res_query) {
      d.attn_res_query = TRY(upload_f32(b, *ly.attn_res_query));
      d.attn_res_rows = ly.attn_res_query->size() / s.E;
    }
    // The one to three norm vectors go up as a single buffer of consecutive rows, with their
    // number in `norm_rows`.
    std::vector<float> norms;
    for (const auto& v : ly.attn_norms) norms.insert(norms.end(), v.begin(), v.end());
    d.attn_norms = TRY(upload_f32(b, norms));
    d.norm_rows = ly.attn_norms.size();
    d.attn_q_clip = TRY(upload_f32(b, ly.attn_q_clip));
    // The kernels read the relative bias as one row of R values per key
    // distance; the model keeps R rows over the extent, nearest last.
    std::vector<float> bias(s.X * s.R);
    // With X = 4 and R = 2, the row for distance 0 takes values 3 and 7 of the model's table, and
    // the row for distance 3 takes values 0 and 4.
    for (std::uint64_t j = 0; j < s.X; ++j)
      for (std::uint64_t a = 0; a < s.R; ++a) bias[j * s.R + a] = ly.attn_rel_bias[a * s.X + (s.X - 1 - j)];
    d.attn_rel_bias = TRY(upload_f32(b, bias));
    d.attn_rel_clip = TRY(upload_f32(b, ly.attn_rel_clip));
    d.ffn_res_query = TRY(upload_f32(b, ly.ffn_res_query));
    d.ffn_norm = TRY(upload_f32(b, ly.ffn_norm));
    st->layers.push_back(std::move(d));
  }
  for (const Inkling2LoopBlock& lb : model.loop_blocks) {
    Inkling2LoopBlockDevice d;
    d.msg_query = TRY(upload_f32(b, lb.msg_query));
    // Joins the four parts into one buffer. Their equal sizes were checked before, so part j of
    // `down` starts at value j * 2 * M * E, and part j of the other two at j * M * E.
    const auto cat = [](const std::array<std::vector<std::uint16_t>, 4>& m) {
      std::vector<std::uint16_t> out;
      for (const auto& v : m) out.insert(out.end(), v.begin(), v.end());
      return out;
    };
    const std::vector<std::uint16_t> down = cat(lb.down), gain = cat(lb.gain), forget = cat(lb.forget);
    d.down = TRY(upload_bytes(b, down.data(), down.size() * 2));
    d.gain = TRY(upload_bytes(b, gain.data(), gain.size() * 2));
    d.forget = TRY(upload_bytes(b, forget.data(), forget.size() * 2));
    st->loop_blocks.push_back(std::move(d));
  }
  // Each run gets rings and a history of its own. Runs that repeat a core layer share its weights
  // but not these.
  for (std::uint64_t r = 0; r < hp.runs(); ++r) {
    Inkling2KvRun run;
    run.sliding = hp.swa[run_layer(hp, r)];
    // A sliding run is a ring of `n_swa` rows that is overwritten as it goes round, while the
    // other runs keep a row for each position and are grown by `inkling2_ensure_kv_capacity`.
    run.rows = run.sliding ? hp.n_swa : full_rows;
    run.k = TRY(b.alloc(run.rows * b.k_row_words(s.S) * 2));
    run.v = TRY(b.alloc(run.rows * b.v_row_words(s.S) * 2));
    run.conv = TRY(b.alloc(hist_values(s) * 4));
    st->kv_runs.push_back(std::move(run));
  }
  // Holds (D + 2) * H floats for each started block of 64 positions, with at least one block:
  // position 100 needs 101 rows and so 2 blocks.
  st->attn_partials = TRY(b.alloc((s.D + 2) * s.H * ceil_div(std::max<std::uint64_t>(position + 1, 64), 64) * 4));
  st->output_res_query = TRY(upload_f32(b, model.output_res_query));
  st->output_norm = TRY(upload_f32(b, model.output_norm));
  const std::uint64_t V = model.output.rows;
  st->decode_buf = TRY(b.alloc(inkling2_decode_scratch_layout(0, model, M, V).total));
  st->decode = inkling2_decode_scratch_layout(st->decode_buf.addr, model, M, V);
  // The output matrix is not uploaded again; the state refers to the resident copy that the
  // opening checked for.
  st->output = device_mat(ctx->devices, *model.output.handle);
  // The pool takes every layer (no layer keeps a slab of its own here) when
  // no CPU share is asked for (one the split takes as more than 0) and there
  // is one device.
  const bool cpu_share = clamp_share(read_expert_split().share) > 0.0f;
  const bool fixed = run_switch("TORVEX_FIXED_EXPERTS").has_value();
  // What the decode state may still take on one GPU: its rings grown to
  // 16384 rows (or the context) and a chunk workspace of the prefill budget.
  const std::uint64_t state_bytes = inkling2_decode_state_bytes(
      b, model, std::min<std::uint64_t>(model.n_ctx_limit, std::max<std::uint64_t>(full_rows, 16384)),
      inkling2_prefill_token_budget(), V, M);
  const std::uint64_t n_dev = ctx->devices.size();
  // Slabs are tried with two devices, on request, or when the backend has no expert pool.
  // Otherwise a single GPU leaves all layers to the pool further down.
  if (!cpu_share && s.Ne <= 512 && s.k <= 32 &&
      (n_dev >= 2 || fixed || run_switch("TORVEX_INK_SLABS") || !b.has_expert_pool())) {
    // What each device keeps free: on one GPU the decode state's estimate;
    // with two, GPU 0 keeps room for the full runs' rows of
    // TORVEX_DS_KV_TOKENS positions beside its workspaces, and GPU 1 for
    // its decode workspace and chunk scratch.
    std::uint64_t reserve0 = std::max({state_bytes, max_vram_margin(), 512 * kMiB}), reserve1 = 0;
    if (n_dev >= 2) {
      const std::uint64_t C = model.n_ctx_limit, budget = inkling2_prefill_token_budget();
      // The positions to keep room for. A switch value counts only if it is a whole number below
      // the context size; anything else leaves the full context.
      std::uint64_t t = C;
      if (auto v = run_switch("TORVEX_DS_KV_TOKENS")) {
        std::uint64_t x = 0;
        auto [e, ec] = std::from_chars(v->data(), v->data() + v->size(), x);
        if (ec == std::errc() && e == v->data() + v->size() && x < C) t = x;
      }
      // The room kept must at least cover the rings already allocated above.
      const std::uint64_t r = std::max(full_rows, t);
      std::uint64_t full_runs = 0;
      for (const Inkling2KvRun& run : st->kv_runs) full_runs += run.sliding ? 0 : 1;
      const std::uint64_t batch = inkling2_batch_scratch_layout(0, model, M, budget).total + 4 * s.E * budget +
                                  std::max<std::uint64_t>(40 * budget * s.k, 1024);
      // The factor 4 covers K and V at 2 bytes a word, with V rows taken as wide as K rows, and
      // for the partials it is the size of a float.
      reserve0 = (full_runs * r * b.k_row_words(s.S) + ceil_div(r, 64) * s.H * (s.D + 2)) * 4 + 384 * kMiB +
                 st->decode.total + batch;
      reserve1 = 192 * kMiB + inkling2_decode_scratch_layout(0, model, M, 0).total + batch;
    }
    // Core layers first, then those before the core, then those after it;
    // a core layer prefers GPU 0, any other GPU 1; the first layer that fits
    // nowhere ends the placement.
    std::vector<std::uint64_t> order;
    // With 6 layers and a core of 2..4 the order is 2, 3, 0, 1, 4, 5. `release_experts` walks the
    // same order backwards, so the two must be changed together.
    for (std::uint64_t l = hp.core_start; l < hp.core_end; ++l) order.push_back(l);
    for (std::uint64_t l = 0; l < hp.core_start; ++l) order.push_back(l);
    for (std::uint64_t l = hp.core_end; l < hp.n_layer; ++l) order.push_back(l);
    for (std::uint64_t l : order) {
      const bool core = l >= hp.core_start && l < hp.core_end;
      std::vector<std::uint32_t> devices{0};
      if (n_dev >= 2) devices = core ? std::vector<std::uint32_t>{0, 1} : std::vector<std::uint32_t>{1, 0};
      std::optional<Inkling2ExpertSlab> slab;
      // The first device with room ends the search. When neither has any, `slab` stays empty and
      // the layers still to come are left without slabs.
      for (std::uint32_t d : devices)
        if ((slab = place_slab(*ctx, d, model.layers[l], s.Ne, d == 0 ? reserve0 : reserve1))) break;
      if (!slab) break;
      st->layers[l].slab = std::move(slab);
    }
    // Sets up one remote part, at the first layer whose slab is not on GPU 0, and stops there. Its
    // decode scratch is laid out with V = 0 because the logits are computed on GPU 0.
    for (std::uint64_t l = 0; l < hp.n_layer && !st->remote; ++l) {
      if (!st->layers[l].slab || st->layers[l].slab->device == 0) continue;
      Backend& b1 = *ctx->devices[st->layers[l].slab->device]->backend;
      Inkling2RemotePart rm;
      rm.device = st->layers[l].slab->device;
      rm.decode_buf = TRY(b1.alloc(inkling2_decode_scratch_layout(0, model, M, 0).total));
      rm.decode = inkling2_decode_scratch_layout(rm.decode_buf.addr, model, M, 0);
      // Without room for the chunk workspace there the chunks fall back
      // when they reach such a layer (the decode steps still run).
      if (auto w = inkling2_alloc_batch_workspace(b1, *st, model, inkling2_prefill_token_budget(), true))
        rm.batch = std::move(*w);
      st->remote = std::move(rm);
    }
  }
  if (run_switch("TORVEX_DS_PROF")) print_slab_summary(*st, model, *ctx);
  std::vector<std::uint64_t> unslabbed;
  for (std::uint64_t l = 0; l < hp.n_layer; ++l)
    if (!st->layers[l].slab) unslabbed.push_back(l);
  // Layers without a slab go to the pool, on a single device only. Just the runs of those layers
  // are handed over, so runs of slab layers do not take part.
  if (!cpu_share && ctx->devices.size() == 1 && !fixed && !unslabbed.empty()) {
    std::vector<Inkling2Run> runs;
    for (const Inkling2Run& r : inkling2_layer_run_map(hp))
      if (!st->layers[r.layer].slab) runs.push_back(r);
    st->pool = inkling2_build_expert_pool(model, *ctx, unslabbed, std::move(runs), state_bytes);
    // Comes after the pool has taken its memory, so that the cut is based on what is really free
    // then.
    inkling2_trim_budget(*ctx, state_bytes);
  }
  // The graph forms: without a GPU-1 part the whole token is one graph when
  // every layer keeps its experts on GPU 0; with one, the core alone when
  // every layer has a slab, the core's on GPU 0, and the core's runs are
  // even in number (the recorded exchanges of the stream parts cancel out).
  if (!st->remote) {
    // Holds as long as each layer has a slab or is fully in the pool.
    // `inkling2_ensure_kv_capacity` applies the same rule again after it has rebuilt the pool.
    st->core_graph_ok = true;
    for (std::uint64_t l = 0; l < hp.n_layer; ++l)
      if (!st->layers[l].slab && !(st->pool && inkling2_pool_layer_resident(*st->pool, l))) st->core_graph_ok = false;
  } else {
    // A core of 3 layers looped 2 times makes 6 runs and may be one graph; looped 3 times it makes
    // 9 and may not.
    st->seg_graph_ok = !run_switch("TORVEX_DS_NO_SEG_GRAPH") && (hp.core_end - hp.core_start) * hp.n_loops % 2 == 0;
    for (std::uint64_t l = 0; l < hp.n_layer; ++l) {
      const auto& slab = st->layers[l].slab;
      const bool core = l >= hp.core_start && l < hp.core_end;
      if (!slab || (core && slab->device != 0)) st->seg_graph_ok = false;
    }
  }
  return st;
}

// Allocates all buffers for chunks of up to T tokens. A failure part way returns the error and
// frees what was already taken. The state must have its `kv_runs`, `loop_rank` and output matrix
// by now, as the sizes are computed from them.
Result<Inkling2BatchWorkspace> inkling2_alloc_batch_workspace(Backend& b, const Inkling2DeviceState& state,
                                                              const Inkling2Model& model, std::uint64_t T,
                                                              bool remote) {
  const Inkling2Hparams& hp = model.hparams;
  const Shape s = shape_of(model);
  std::uint64_t sliding = 0;
  for (const Inkling2KvRun& r : state.kv_runs) sliding += r.sliding ? 1 : 0;
  // The wider of the two row sizes, so that one formula covers both the K and the V buffers.
  const std::uint64_t maxw = std::max(b.k_row_words(s.S), b.v_row_words(s.S));
  // GPU 1 runs only the experts of a chunk: its attention rows, history
  // snapshots and feature rows stay on GPU 0.
  const auto full = [&](std::uint64_t bytes) { return remote ? std::uint64_t{256} : bytes; };
  Inkling2BatchWorkspace w;
  w.capacity = T;
  w.scratch = TRY(b.alloc(inkling2_batch_scratch_layout(0, model, state.loop_rank, T).total));
  w.host_out = TRY(b.alloc(T * s.E * 4));
  w.new_k_rows = TRY(b.alloc(full(T * maxw * 2)));
  w.new_v_rows = TRY(b.alloc(full(T * maxw * 2)));
  w.conv_snapshot = TRY(b.alloc(full(hist_values(s) * 4 * state.kv_runs.size())));
  // K and V of every sliding ring at 2 bytes a word. The lower bound of 256 keeps the request from
  // being empty when no run slides.
  w.ring_snapshot = TRY(b.alloc(full(std::max<std::uint64_t>(sliding * 2 * hp.n_swa * maxw * 2, 256))));
  w.features = TRY(b.alloc(full(16 * T * s.E)));
  const std::uint64_t runs = state.kv_runs.size();
  w.verify_save = TRY(b.alloc(full(std::max<std::uint64_t>(runs * (s.S + s.E) * 128, 256))));
  w.k_row_saves = TRY(b.alloc(full(std::max<std::uint64_t>(16 * runs * b.k_row_words(s.S) * 2, 256))));
  w.v_row_saves = TRY(b.alloc(full(std::max<std::uint64_t>(16 * runs * b.v_row_words(s.S) * 2, 256))));
  w.logits16 = TRY(b.alloc(full(std::max<std::uint64_t>(16 * state.output.rows * 4, 256))));
  // Not reduced for the second GPU, because the expert work that runs there needs it at full size.
  w.slab_meta = TRY(b.alloc(std::max<std::uint64_t>(40 * T * s.k, 1024)));
  w.layout = inkling2_batch_scratch_layout(w.scratch.addr, model, state.loop_rank, T);
  return w;
}

// Makes sure GPU 0 has a workspace for n tokens and falls back to smaller sizes when memory is
// short. The capacity obtained may be below the prefill budget but never below n. The old
// workspace is released first, so its contents are lost, and after a failure there is none.
Result<void> inkling2_ensure_batch_workspace(Inkling2DeviceState& state, Backend& b, const Inkling2Model& model,
                                             std::uint64_t n) {
  if (state.batch && state.batch->capacity >= n) return {};
  if (state.batch) {
    // Waits for queued work that may still use the old buffers before they are freed.
    TRY(b.sync());
    state.batch.reset();
  }
  const std::uint64_t budget = inkling2_prefill_token_budget();
  // The sizes to try, largest first. A budget of 2048 with n = 300 gives 2048, 1024, 512; with n =
  // 10 it gives 2048, 1024, 512, 256, 128, 64, 10.
  std::vector<std::uint64_t> sizes{std::max(budget, n)};
  for (std::uint64_t c = sizes[0]; c >= 512;) {
    c /= 2;
    if (c >= n) sizes.push_back(c);
  }
  if (n < 256)
    for (std::uint64_t c : {std::max<std::uint64_t>(n, 128), std::max<std::uint64_t>(n, 64), n}) sizes.push_back(c);
  Error last("no size of the chunk workspace fits");
  for (std::uint64_t T : sizes) {
    auto w = inkling2_alloc_batch_workspace(b, state, model, T, false);
    if (w) {
      state.batch = std::move(*w);
      return {};
    }
    last = w.error();
  }
  return fail(std::move(last));
}

// The same for the second GPU, but with a single size and no fallback. Without a remote part there
// is nothing to do. If the allocation fails, the remote part is left without a workspace.
Result<void> inkling2_ensure_remote_batch_workspace(Inkling2DeviceState& state, HybridGpuContext& ctx,
                                                    const Inkling2Model& model, std::uint64_t n) {
  if (!state.remote) return {};
  Inkling2RemotePart& rm = *state.remote;
  if (rm.batch && rm.batch->capacity >= n) return {};
  if (rm.device >= ctx.devices.size()) return fail("inkling2 chunk workspace: GPU {} is gone", rm.device);
  Backend& b1 = *ctx.devices[rm.device]->backend;
  if (rm.batch) {
    TRY(b1.sync());
    rm.batch.reset();
  }
  rm.batch = TRY(inkling2_alloc_batch_workspace(b1, state, model, std::max(inkling2_prefill_token_budget(), n), true));
  return {};
}

// Estimates the whole decode state for rings of `full_rows` rows and chunks of c tokens, without
// allocating anything. The terms mirror the allocations in this code, so a changed buffer size
// should be changed here as well.
std::uint64_t inkling2_decode_state_bytes(Backend& b, const Inkling2Model& model, std::uint64_t full_rows,
                                          std::uint64_t c, std::uint64_t V, std::uint64_t M) {
  const Inkling2Hparams& hp = model.hparams;
  const Shape s = shape_of(model);
  const std::uint64_t maxw = std::max(b.k_row_words(s.S), b.v_row_words(s.S));
  std::uint64_t full_runs = 0;
  for (std::uint64_t r = 0; r < s.runs; ++r) full_runs += hp.swa[run_layer(hp, r)] ? 0 : 1;
  // In the per-run term, 8 * L - 8 bytes are one history and 128 are `verify_save`, per value of S
  // + E: at L = 4 that is 24 + 128 = 152. The 64 * V covers 16 rows of logits, and 4 * maxw * c
  // the new K and V rows.
  return inkling2_decode_scratch_layout(0, model, M, V).total + inkling2_batch_scratch_layout(0, model, M, c).total +
         std::max<std::uint64_t>(40 * c * s.k, 1024) + 64 * V +
         2 * std::max<std::uint64_t>(32 * s.runs * maxw, 1024) + (16 * s.E + 4 * maxw) * c + 4 * s.E * c +
         (8 * s.L + 120) * (s.S + s.E) * s.runs +
         4 * (full_runs * full_rows * b.kv_row_words(s.S).first + ceil_div(full_rows, 64) * s.H * (s.D + 2)) +
         528 * kMiB;
}

// Lowers GPU 0's budget so that the slice cache cannot take memory the decode state will still ask
// for. With 10 GB free, 4 GB needed and 8 GB of budget left, 6 GB are spare and the budget drops
// by 2 GB.
void inkling2_trim_budget(HybridGpuContext& ctx, std::uint64_t state_bytes) {
  if (ctx.devices.empty()) return;
  const std::uint64_t need = std::max({state_bytes, max_vram_margin(), 512 * kMiB});
  const auto mem = ctx.devices[0]->backend->mem_info();
  // When the backend cannot report its memory, free counts as 0 and the whole remaining budget is
  // given up.
  const std::uint64_t free = mem ? mem->free : 0;
  const std::uint64_t spare = free > need ? free - need : 0;
  const std::uint64_t left = hybrid_budget_left(ctx);
  if (left > spare) hybrid_lower_budget(ctx, 0, left - spare);
}

namespace {

// Room for the K/V growth when GPU 0 still lacks it after the slice cache
// gave up what it could: the pool goes (its slots unpinned first, since the
// caller holds the lock its drop would otherwise try), then slabs, the last
// placed first, until the shortfall is covered. GPU 0's budget shrinks by
// what is given up, so the slice cache does not take the room back. The
// pool's layers are left in `pooled` for the rebuild.
void release_experts(Inkling2DeviceState& state, const Inkling2Model& model, HybridGpuContext& ctx,
                     std::uint64_t need, std::vector<std::uint64_t>& pooled) {
  const Inkling2Hparams& hp = model.hparams;
  DeviceSlot& d0 = *ctx.devices[0];
  const auto lower_budget = [&](std::uint64_t n) { hybrid_lower_budget(ctx, 0, n); };
  // The list is made first, as the pool is moved out of the state below.
  if (state.pool)
    for (std::uint64_t l = 0; l < state.pool->layers.size(); ++l)
      if (state.pool->layers[l]) pooled.push_back(l);
  auto mem = d0.backend->mem_info();
  const std::uint64_t free = mem ? mem->free : 0;
  std::uint64_t shortfall = free >= need ? 0 : need - free;
  if (std::unique_ptr<Inkling2ExpertPool> pool = std::move(state.pool)) {
    const std::uint64_t held = inkling2_pool_unpin_slices(*pool, ctx);
    // The pool is dropped as a whole, but the budget shrinks by no more than the shortfall: with 6
    // GB held and 4 GB missing it drops by 4 GB.
    const std::uint64_t cut = std::min(held, shortfall);
    lower_budget(cut);
    pool.reset();
    shortfall -= cut;
    state.core_graph_ok = false;
  }
  std::vector<std::uint64_t> order;
  for (std::uint64_t l = hp.core_start; l < hp.core_end; ++l) order.push_back(l);
  for (std::uint64_t l = 0; l < hp.core_start; ++l) order.push_back(l);
  for (std::uint64_t l = hp.core_end; l < hp.n_layer; ++l) order.push_back(l);
  for (auto it = order.rbegin(); it != order.rend() && shortfall > 0; ++it) {
    std::optional<Inkling2ExpertSlab>& slab = state.layers[*it].slab;
    if (!slab) continue;
    // Counts the two large buffers; the router and scale buffers also go with the slab but are not
    // credited. The min below keeps the unsigned shortfall from wrapping.
    const std::uint64_t bytes = (slab->gate_up ? slab->gate_up->len : 0) + (slab->down ? slab->down->len : 0);
    lower_budget(bytes);
    state.core_graph_ok = false;
    slab.reset();
    shortfall -= std::min(bytes, shortfall);
  }
}

}  // namespace

// Makes room for a row at position a, to be called before a step writes there. Full rings that are
// too short are replaced by larger ones with their rows copied, and experts are given up if memory
// is short. Sliding rings keep their size.
Result<void> inkling2_ensure_kv_capacity(Inkling2DeviceState& state, const Inkling2Model& model,
                                         std::uint64_t a) {
  const std::uint64_t C = model.n_ctx_limit;
  if (a >= C) return fail("context is limited to {} tokens", C);
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return fail("inkling2 device state: the GPU context is gone");
  HybridLock lock(*ctx);
  Backend& b = *ctx->devices[0]->backend;
  const Shape s = shape_of(model);
  std::uint64_t cap = 0;
  bool any_full = false;
  // The full runs are created and grown together, so the first one speaks for all.
  for (const Inkling2KvRun& r : state.kv_runs)
    if (!r.sliding) {
      cap = r.rows;
      any_full = true;
      break;
    }
  const bool grow = any_full && a >= cap;
  std::uint64_t target = 0;
  // The layers of a pool given up for room, built again once the rings grew.
  std::vector<std::uint64_t> rebuild_layers;
  if (grow) {
    // Grows by a quarter beyond what is needed and rounds up to 1024 rows, so that not every step
    // has to copy: a = 4096 gives 4097 + 1024 = 5121 and then 6144. The cap at C still leaves room
    // for a, because a < C was checked above.
    const std::uint64_t o = a + 1;
    target = std::min(C, ceil_div(o + o / 4, 1024) * 1024);
    std::uint64_t nfull = 0;
    for (const Inkling2KvRun& r : state.kv_runs) nfull += r.sliding ? 0 : 1;
    // Counts the new rings in full without crediting the old ones, since both exist while a ring
    // is copied.
    const std::uint64_t need = ceil_div(target, 64) * 4 * s.H * (s.D + 2) +
                               (b.k_row_words(s.S) + b.v_row_words(s.S)) * target * nfull * 2 + 512 * kMiB;
    auto mem = b.mem_info();
    const std::uint64_t free = mem ? mem->free : 0;
    if (free < need) {
      evict_for_room(*ctx, 0, need - free);
      mem = b.mem_info();
    }
    // The memory is read again after the eviction, which may have freed less than asked for.
    // Experts are given up as the last resort.
    if (!mem || mem->free < need) {
      TRY(b.sync());
      release_experts(state, model, *ctx, need, rebuild_layers);
    }
  }
  const std::uint64_t rows_for = grow ? target : (any_full ? cap : a + 1);
  const std::uint64_t partial_bytes = (s.D + 2) * s.H * ceil_div(rows_for, 64) * 4;
  // This buffer is replaced without copying its contents, unlike the rings below.
  if (state.attn_partials.len < partial_bytes) {
    TRY(b.sync());
    state.attn_partials = TRY(b.alloc(partial_bytes));
  }
  if (!grow) return {};
  for (Inkling2KvRun& r : state.kv_runs) {
    // Rings already long enough stay as they are.
    if (r.sliding || r.rows > a) continue;
    for (auto [buf, words] : {std::pair{&r.k, b.k_row_words(s.S)}, std::pair{&r.v, b.v_row_words(s.S)}}) {
      // A plain copy from the start is enough because a full ring has not wrapped: row p sits at
      // index p both before and after the growth.
      GpuBuffer bigger = TRY(b.alloc(words * target * 2));
      TRY(b.copy(*buf, 0, bigger, 0, buf->len));
      // The copy has to finish before the assignment below frees the old buffer.
      TRY(b.sync());
      *buf = std::move(bigger);
    }
    // Raised once both buffers are replaced. If the V allocation fails, the old row count remains,
    // and both buffers can still hold that many.
    r.rows = target;
  }
  if (!rebuild_layers.empty()) {
    std::vector<Inkling2Run> runs;
    for (const Inkling2Run& r : inkling2_layer_run_map(model.hparams))
      if (std::find(rebuild_layers.begin(), rebuild_layers.end(), r.layer) != rebuild_layers.end()) runs.push_back(r);
    // Called with 0 ring rows, because the grown rings are already allocated and no longer need
    // room set aside.
    const std::uint64_t reserve = inkling2_decode_state_bytes(b, model, 0, inkling2_prefill_token_budget(),
                                                              model.output.rows, state.loop_rank);
    state.pool = inkling2_build_expert_pool(model, *ctx, rebuild_layers, std::move(runs), reserve);
    state.core_graph_ok = true;
    for (std::uint64_t l = 0; l < model.hparams.n_layer; ++l)
      if (!state.layers[l].slab && !(state.pool && inkling2_pool_layer_resident(*state.pool, l)))
        state.core_graph_ok = false;
    log_line(fmt::format("inkling2: the expert pool was rebuilt for {} K/V rows ({})", target,
                         state.pool ? "ok" : "no room"));
  }
  return {};
}

namespace {

// True as soon as either K or V is not stored as 16-bit floats. The host lists hold 16-bit values,
// so such rows cannot be moved between the two sides.
bool quantised_cache() { return kv_mode_k() != KvMode::F16 || kv_mode_v() != KvMode::F16; }

// The chunks of positions [start, pos) that do not cross the end of a
// circle of z rows.
template <class F>
Result<void> for_chunks(std::uint64_t start, std::uint64_t pos, std::uint64_t z, F&& f) {
  // Each chunk is contiguous in the ring and can be moved with one transfer. From 6 to 11 with z =
  // 4 the chunks are 6..8 and 8..11. Nothing is called when start is not below pos.
  for (std::uint64_t p = start; p < pos;) {
    const std::uint64_t end = std::min((p / z + 1) * z, pos);
    TRY(f(p, end - p));
    p = end;
  }
  return {};
}

// Where the moves of a run start: the rows since kv_pos, at most one
// circle. A position below kv_pos (the sequence was taken back on the host)
// moves a sliding run's whole window again, since its ring has been
// overwritten past the position.
std::uint64_t move_start(const Inkling2KvRun& r, std::uint64_t kv_pos, std::uint64_t pos) {
  // The oldest position still in the ring. With 4 rows and pos = 10 it is 6, so kv_pos = 8 starts
  // at 8 and kv_pos = 3 at 6. With kv_pos = 12 a sliding run starts at 6, and a full run at 10,
  // which moves nothing.
  const std::uint64_t circle = pos > r.rows ? pos - r.rows : 0;
  if (kv_pos > pos) return r.sliding ? circle : pos;
  return std::max(circle, kv_pos);
}

}  // namespace

// Brings the host caches up to `pos` and makes the host the current side. Histories are replaced
// as a whole, while K/V rows are appended to the lists per head, so the lists must end at the
// position the move starts from.
Result<void> inkling2_kv_to_host(Inkling2DeviceState& state, Inkling2Model& model, std::uint64_t pos) {
  if (!state.kv_live) return {};
  if (quantised_cache() && state.kv_pos != pos)
    return fail(
        "the card has no room for the K/V cache, and a quantized KV cache (--kv q8/q4/q2) cannot move to the CPU: "
        "run with a smaller --ctx");
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr) return fail("inkling2 device state: the GPU context is gone");
  HybridLock lock(*ctx);
  Backend& b = *ctx->devices[0]->backend;
  const Shape s = shape_of(model);
  const std::uint64_t h = s.L - 1;
  const std::size_t n = std::min(model.run_caches.size(), state.kv_runs.size());
  for (std::size_t r = 0; r < n; ++r) {
    const Inkling2KvRun& run = state.kv_runs[r];
    Inkling2RunCache& c = model.run_caches[r];
    std::vector<float> hist(hist_values(s));
    auto got = b.download(run.conv, 0, hist.data(), hist.size() * 4);
    if (!got) return fail(std::move(got).error().context("inkling2 device state"));
    const float* at = hist.data();
    for (auto [list, w] : {std::pair{&c.k_conv_hist, s.S}, std::pair{&c.v_conv_hist, s.S},
                           std::pair{&c.attn_post_hist, s.E}, std::pair{&c.ffn_post_hist, s.E}}) {
      list->assign(at, at + h * w);
      at += h * w;
    }
    // Reached for a quantized cache only when `kv_pos` equals `pos`, so no rows are waiting and
    // the histories were all there was to move.
    if (quantised_cache()) continue;
    c.k_rows.resize(s.Hk);
    c.v_rows.resize(s.Hk);
    // A sliding run whose host rows were taken back restarts its window.
    const std::uint64_t start = move_start(run, state.kv_pos, pos);
    // The window is downloaded again from its start, so the old host rows must go first or they
    // would appear twice.
    if (state.kv_pos > pos && run.sliding) {
      for (auto& v : c.k_rows) v.clear();
      for (auto& v : c.v_rows) v.clear();
    }
    auto moved = for_chunks(start, pos, run.rows, [&](std::uint64_t p, std::uint64_t m) -> Result<void> {
      std::vector<std::uint16_t> rows(m * s.S);
      for (auto [buf, heads] : {std::pair{&run.k, &c.k_rows}, std::pair{&run.v, &c.v_rows}}) {
        TRY(b.download(*buf, (p % run.rows) * s.S * 2, rows.data(), rows.size() * 2));
        for (std::uint64_t i = 0; i < m; ++i)
          for (std::uint64_t j = 0; j < s.Hk; ++j) {
            // A device row holds all heads side by side, D values each, while the host keeps one
            // list per head. The chunks come in rising positions, which keeps the appended rows in
            // order.
            const std::uint16_t* piece = rows.data() + i * s.S + j * s.D;
            (*heads)[j].insert((*heads)[j].end(), piece, piece + s.D);
          }
      }
      return {};
    });
    if (!moved) return fail(std::move(moved).error().context("inkling2 device state"));
  }
  state.kv_pos = pos;
  state.kv_live = false;
  return {};
}

// The reverse move: uploads the histories and the rows since `kv_pos`, then makes the device the
// current side. It takes the backend from the caller and, unlike `inkling2_kv_to_host`, does not
// take the context lock itself.
Result<void> inkling2_kv_to_device(Inkling2DeviceState& state, const Inkling2Model& model, Backend& b,
                                   std::uint64_t pos) {
  if (state.kv_pos != pos && quantised_cache())
    return fail("quantized KV cache (--kv) cannot resume mid-context from host slots");
  const Shape s = shape_of(model);
  const std::uint64_t h = s.L - 1;
  const std::size_t n = std::min(model.run_caches.size(), state.kv_runs.size());
  for (std::size_t r = 0; r < n; ++r) {
    const Inkling2KvRun& run = state.kv_runs[r];
    const Inkling2RunCache& c = model.run_caches[r];
    // Empty lists (a fresh sequence) upload as zeros, so no history of an
    // earlier sequence survives on the device.
    std::vector<float> hist(hist_values(s), 0.0f);
    float* at = hist.data();
    for (auto [list, w] : {std::pair{&c.k_conv_hist, s.S}, std::pair{&c.v_conv_hist, s.S},
                           std::pair{&c.attn_post_hist, s.E}, std::pair{&c.ffn_post_hist, s.E}}) {
      // Checked before the copy, since a list that is too long would wrap the offset below.
      if (list->size() > h * w) return fail("inkling2 device state: run {} has a conv history of {} values, {} fit", r, list->size(), h * w);
      // A short history is aligned to the end, next to the coming position, with zeros before it:
      // 4 values in a section of 6 start at index 2.
      std::copy(list->begin(), list->end(), at + (h * w - list->size()));
      at += h * w;
    }
    TRY(b.upload(hist.data(), hist.size() * 4, run.conv, 0));
    if (quantised_cache()) continue;
    TRY(for_chunks(move_start(run, state.kv_pos, pos), pos, run.rows, [&](std::uint64_t p, std::uint64_t m) -> Result<void> {
      std::vector<std::uint16_t> rows(m * s.S);
      for (auto [buf, heads] : {std::pair{&run.k, &c.k_rows}, std::pair{&run.v, &c.v_rows}}) {
        for (std::uint64_t j = 0; j < s.Hk; ++j) {
          const std::vector<std::uint16_t>& head = j < heads->size() ? (*heads)[j] : std::vector<std::uint16_t>();
          const std::uint64_t have = head.size() / s.D;
          if (have < pos - p) return fail("inkling2 device state: run {} head {} holds {} rows, position {} needs {}", r, j, have, p, pos - p);
          for (std::uint64_t i = 0; i < m; ++i) {
            // Host lists are read from their end, where the last row belongs to position pos - 1,
            // because a list need not start at position 0. With 5 rows and pos = 10, position 7 is
            // row 2. The check above keeps this from going below 0.
            const std::uint64_t row = have - (pos - (p + i));
            std::copy_n(head.data() + row * s.D, s.D, rows.data() + i * s.S + j * s.D);
          }
        }
        TRY(b.upload(rows.data(), rows.size() * 2, *buf, (p % run.rows) * s.S * 2));
      }
      return {};
    }));
  }
  state.kv_pos = pos;
  state.kv_live = true;
  return {};
}

// Succeeds without doing anything when the host is already current. A state marked unknown is
// refused rather than copied over the host's rows.
Result<void> inkling2_device_to_host(Inkling2Model& model) {
  if (!model.device || !model.device->kv_live) return {};
  if (model.device->unknown) return fail("{}", kInkling2UnknownState);
  return inkling2_kv_to_host(*model.device, model, model.tokens.size());
}

// Keeps the buffers and the id and forgets just the progress. With `kv_pos` at 0 the next move to
// the device counts nothing as already there.
void inkling2_device_reset(Inkling2Model& model) {
  if (!model.device) return;
  model.device->kv_pos = 0;
  model.device->kv_live = false;
  model.device->unknown = false;
}

// Copies the tokens and host caches and, if the device is current, also the histories and sliding
// rings from it. The rows of full runs are not copied, which is why the result stays tied to this
// state through its id.
Result<Inkling2Checkpoint> save_checkpoint(Inkling2Model& model) {
  Inkling2Checkpoint cp;
  if (model.device) {
    Inkling2DeviceState& st = *model.device;
    if (st.unknown) return fail("inkling2 save_checkpoint: {}", kInkling2UnknownState);
    cp.kv_pos = st.kv_pos;
    cp.state_id = st.id;
    if (st.kv_live) {
      HybridGpuContext* ctx = hybrid_gpu_context();
      if (ctx == nullptr) return fail("inkling2 save_checkpoint: the GPU context is gone");
      HybridLock lock(*ctx);
      Backend& b = *ctx->devices[0]->backend;
      for (const Inkling2KvRun& r : st.kv_runs) {
        std::vector<float> hist(r.conv.len / 4);
        auto got = b.download(r.conv, 0, hist.data(), hist.size() * 4);
        if (!got) return fail(std::move(got).error().context("inkling2 save_checkpoint hist"));
        cp.conv_histories.push_back(std::move(hist));
        Inkling2Checkpoint::SwaRows rows;
        if (r.sliding) {
          rows.k.resize(r.k.len / 2);
          rows.v.resize(r.v.len / 2);
          auto k = b.download(r.k, 0, rows.k.data(), r.k.len);
          if (!k) return fail(std::move(k).error().context("inkling2 save_checkpoint swa k"));
          auto v = b.download(r.v, 0, rows.v.data(), r.v.len);
          if (!v) return fail(std::move(v).error().context("inkling2 save_checkpoint swa v"));
        }
        // Pushed for full runs too, as an empty entry, so that the index remains the run number
        // when restoring.
        cp.swa_rows.push_back(std::move(rows));
      }
      cp.captured = true;
    }
  }
  cp.tokens = model.tokens;
  cp.run_caches = model.run_caches;
  return cp;
}

// Returns the model to a checkpoint. The state id is compared before anything is changed, so a
// refused checkpoint leaves the model as it was.
Result<void> restore_checkpoint(Inkling2Model& model, const Inkling2Checkpoint& cp) {
  // A capture holds the sliding rings and the histories only; the full
  // runs' rows live in the state it came from. Another state (the first was
  // dropped, or the host path took over) cannot take it.
  if (cp.captured && (!model.device || model.device->id != cp.state_id))
    return fail("inkling2 restore_checkpoint: the checkpoint's device state is gone; reset and prefill the prompt");
  model.tokens = cp.tokens;
  model.run_caches = cp.run_caches;
  // Ensures a host cache for each run, even if the checkpoint held fewer.
  model.run_caches.resize(model.hparams.runs());
  if (model.device) {
    Inkling2DeviceState& st = *model.device;
    // Without a capture the host copy is the current one: the device is marked as not live and as
    // agreeing on nothing.
    st.kv_pos = cp.captured ? cp.kv_pos : 0;
    st.kv_live = cp.captured;
    // The rows below the checkpoint's position are as they were saved (a
    // step writes only rows at or above its position), and what the
    // checkpoint holds comes back: a failed step since is taken back too.
    st.unknown = false;
    if (cp.captured && !cp.conv_histories.empty()) {
      HybridGpuContext* ctx = hybrid_gpu_context();
      if (ctx == nullptr) return fail("inkling2 restore_checkpoint: the GPU context is gone");
      HybridLock lock(*ctx);
      Backend& b = *ctx->devices[0]->backend;
      const std::size_t n = std::min({st.kv_runs.size(), cp.conv_histories.size(), cp.swa_rows.size()});
      for (std::size_t r = 0; r < n; ++r) {
        const Inkling2KvRun& run = st.kv_runs[r];
        const auto& hist = cp.conv_histories[r];
        auto up = b.upload(hist.data(), std::min<std::uint64_t>(hist.size() * 4, run.conv.len), run.conv, 0);
        if (!up) return fail(std::move(up).error().context("inkling2 restore_checkpoint hist"));
        const auto& rows = cp.swa_rows[r];
        // An empty entry marks a full run, whose rows are still in place on the device.
        if (rows.k.empty()) continue;
        auto k = b.upload(rows.k.data(), std::min<std::uint64_t>(rows.k.size() * 2, run.k.len), run.k, 0);
        if (!k) return fail(std::move(k).error().context("inkling2 restore_checkpoint swa k"));
        auto v = b.upload(rows.v.data(), std::min<std::uint64_t>(rows.v.size() * 2, run.v.len), run.v, 0);
        if (!v) return fail(std::move(v).error().context("inkling2 restore_checkpoint swa v"));
      }
    }
  }
  // Comes after the tokens were restored, as their number is the length to cut back to.
  if (model.dspark) dspark_truncate(*model.dspark, model.tokens.size());
  return {};
}

}  // namespace torvex
