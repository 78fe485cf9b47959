// Gated delta-net layers on device 0: the whole layer with its states kept
// in `keyed_states`, the recurrent core of a prompt chunk, and the state's
// rollback and read-back.
//
// A state buffer holds three copies of (recurrent state, convolution state):
// the live one, the snapshot after the first token of a short run, and the
// state before the running step. A step that fails after its kernels began
// copies the last one back, so the live state never runs ahead of what the
// caller received; when even that copy fails the process stops (through the
// lost-device exit when the device is gone), as the state cannot be trusted.
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/device_lost.hpp"
#include "base/invariant.hpp"
#include "mat/deltanet.hpp"
#include "mat/device.hpp"

namespace torvex {

namespace {

// The layer's five projections on device 0: resident records, or fresh
// buffers holding streamed weights for this call.
struct LayerMats {
  std::vector<DeviceMatrix> mats;
  // Keeps the streamed buffers alive: their entries in `mats` are built from a bare device
  // address, so this struct must outlive the last kernel that reads them.
  std::vector<GpuBuffer> owned;
};
// Keeps the order of the arguments, since the callers pick projections by index. Gives nothing as
// soon as one matrix belongs to another device or cannot be uploaded, because all kernels of the
// layer run on device 0's back end.
std::optional<LayerMats> deltanet_device_mats(HybridGpuContext& ctx, std::span<const Mat> mats) {
  LayerMats out;
  Backend& b = *ctx.devices[0]->backend;
  for (const Mat& m : mats) {
    const auto use = device_use(ctx, m);
    if (!use || use->device != 0) return std::nullopt;
    if (use->resident) {
      out.mats.push_back(*use->resident);
      continue;
    }
    auto buf = b.alloc(m.len);
    if (!buf || !b.upload(m.data, m.len, *buf, 0)) return std::nullopt;
    out.mats.push_back(matrix_view(m, buf->addr));
    out.owned.push_back(std::move(*buf));
  }
  return out;
}

// Multiplies t input rows at x by the matrix and writes t rows at y, packed with strides of cols
// and rows. The limit of 4 is the same one that gpu_deltanet_step uses for its snapshot and for
// demanding resident weights; change them together.
bool project(Backend& b, const DeviceMatrix& m, std::uint64_t t, DevAddr x, DevAddr y) {
  const auto xs = static_cast<std::int32_t>(m.cols), ys = static_cast<std::int32_t>(m.rows);
  if (t > 4) return b.gemm(m, t, x, xs, y, ys, 0).has_value();
  return b.gemvn(m, x, xs, y, ys, t).has_value();
}

// The layer's shapes from its arguments; none when they do not agree.
struct Shapes {
  // Counts are in floats, not bytes: z is the width of a convolved row, kw the convolution's
  // length in rows, len the recurrent state, dst_len the convolution state and h the output width.
  std::uint64_t t, cols, z, kw, nv, dv, len, dst_len, h;
};
// Derives every size from the span lengths and checks them against the matrices. With nk = 2, dk =
// 4, nv = 4, dv = 8, z is 2*2*4 + 4*8 = 48; 192 convolution weights then give kw = 4, dst_len =
// 3*48 = 144 and len = 4*8*4 = 128.
std::optional<Shapes> layer_shapes(std::span<const Mat> mats, std::uint64_t input, std::uint64_t conv_w,
                                   std::uint64_t nv, std::uint64_t dv, std::uint64_t nk, std::uint64_t dk) {
  if (mats.size() != 5 || nk == 0 || dk == 0 || nv == 0 || dv == 0 || nv % nk != 0) return std::nullopt;
  Shapes s{};
  s.cols = mats[0].cols;
  if (s.cols == 0 || input % s.cols != 0 || input == 0) return std::nullopt;
  s.t = input / s.cols;
  s.nv = nv;
  s.dv = dv;
  s.z = 2 * nk * dk + nv * dv;
  // Weights for at least one row are required, so kw - 1 below cannot wrap; kw = 1 gives an empty
  // convolution state.
  if (conv_w % s.z != 0 || conv_w < s.z) return std::nullopt;
  s.kw = conv_w / s.z;
  s.len = nv * dv * dk;
  s.dst_len = (s.kw - 1) * s.z;
  s.h = mats[4].rows;
  // The first four projections all read the input row; the fifth reads the nv * dv wide result of
  // the recurrence and sets the output width.
  const std::uint64_t rows[] = {s.z, nv * dv, nv, nv};
  for (int i = 0; i < 4; ++i)
    if (mats[i].rows != rows[i] || mats[i].cols != s.cols) return std::nullopt;
  if (mats[4].cols != nv * dv) return std::nullopt;
  return s;
}

[[noreturn]] void state_lost(const Error& e) {
  exit_if_device_lost(e);
  invariant_broken(fmt::format("delta-net state could not be restored after a failed GPU step: {:#}", e));
}

}  // namespace

// Runs projections, convolution, normalisation, recurrence, gate and output projection under one
// hold of the context lock. Nothing is returned on refusal or failure, and the host states are
// then unchanged.
std::optional<std::vector<float>> gpu_deltanet_step(const DeltanetStep& a) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  if (ctx->devices.empty()) return std::nullopt;
  const auto s = layer_shapes(a.mats, a.input.size(), a.conv_weights.size(), a.dt_bias.size(), a.norm_weight.size(),
                              a.nk, a.dk);
  // The lengths must match exactly, because the uploads and the copy back below use the derived
  // sizes and do not look at the spans again.
  if (!s || a.conv_state.size() != s->dst_len || a.recurrent_state.size() != s->len ||
      a.decay_scale.size() != s->nv)
    return std::nullopt;
  // Placement is checked before the state buffer is touched, so a refusal here does not discard a
  // kept state. Short runs refuse weights that are not resident; longer ones may stream them.
  for (const Mat& m : a.mats) {
    const auto use = device_use(*ctx, m);
    if (!use || use->device != 0 || (s->t <= 4 && !use->resident)) return std::nullopt;
  }
  DeviceSlot& slot = *ctx->devices[0];
  Backend& b = *slot.backend;
  const std::uint64_t state_bytes = (s->len + s->dst_len) * 4;

  // The state buffer: kept, or rebuilt from the host state.
  auto it = ctx->keyed_states.find(a.key);
  // A rebuild starts from whatever the host spans hold, so they must be current. After steps
  // without copy_back the newest state is only on the device, and read_device_state fetches it.
  if (a.reload || it == ctx->keyed_states.end() || it->second.buffer.len < 3 * state_bytes) {
    // The old entry goes before the new buffer is asked for, and the new one is entered only after
    // both uploads. A failure between leaves no entry, so the next call rebuilds instead of
    // running on a half-filled state.
    if (it != ctx->keyed_states.end()) ctx->keyed_states.erase(it);
    auto buf = b.alloc(3 * state_bytes);
    if (!buf) {
      evict_for_room(*ctx, 0, 3 * state_bytes);
      buf = b.alloc(3 * state_bytes);
      if (!buf) return std::nullopt;
    }
    if (!b.upload(a.recurrent_state.data(), s->len * 4, *buf, 0) ||
        !b.upload(a.conv_state.data(), s->dst_len * 4, *buf, s->len * 4))
      return std::nullopt;
    it = ctx->keyed_states.emplace(a.key, KeyedRows{std::move(*buf), 0, 0}).first;
  }
  const GpuBuffer state = it->second.buffer;
  const DevAddr live = state.addr;
  // In a short run the kernels also store the state as it was after one token, which
  // commit_device_state can later make live. Longer runs pass 0 for address and count and leave
  // the old snapshot bytes as they are.
  const bool snapshot = s->t <= 4;
  const DevAddr snap = snapshot ? live + state_bytes : 0;
  const std::int32_t nsnap = snapshot ? 1 : 0;

  // Looked up after evict_for_room may have run, so the records used are the ones that hold now.
  const auto mats = deltanet_device_mats(*ctx, a.mats);
  if (!mats) return std::nullopt;
  const std::uint64_t t = s->t, nvdv = s->nv * s->dv;
  // Parts 0 to 6 line up with `uploads` below; 1 and 2 are empty and take no room. Part 7 is the
  // projected row, 8 its convolution, 9 the gate, 10 and 11 the recurrence's per-head inputs, 12
  // its result and 13 the layer output. All are asked for in one call, since a second call would
  // hand out offsets from 0 again and overlap them.
  const std::uint64_t sizes[] = {a.input.size() * 4,        0, 0, a.conv_weights.size() * 4, s->nv * 4, s->nv * 4,
                                 s->dv * 4,                 t * s->z * 4, t * s->z * 4, t * nvdv * 4, t * s->nv * 4,
                                 t * s->nv * 4,             t * nvdv * 4, t * s->h * 4};
  const auto parts = device_scratch_parts(slot, sizes);
  if (!parts) return std::nullopt;
  const auto& [arena, off] = *parts;
  auto part = [&](int i) { return arena.addr + off[static_cast<std::size_t>(i)]; };
  const std::span<const float> uploads[] = {a.input, {}, {}, a.conv_weights, a.dt_bias, a.decay_scale, a.norm_weight};
  for (int i = 0; i < 7; ++i) {
    if (uploads[i].empty()) continue;
    if (!b.upload(uploads[i].data(), uploads[i].size() * 4, arena, off[static_cast<std::size_t>(i)]))
      return std::nullopt;
  }
  const auto& m = mats->mats;
  if (!project(b, m[0], t, part(0), part(7)) || !project(b, m[1], t, part(0), part(9)) ||
      !project(b, m[2], t, part(0), part(10)) || !project(b, m[3], t, part(0), part(11)))
    return std::nullopt;

  // From here the kernels change the live state: keep the state before the
  // step, and put it back on any failure.
  if (!b.copy(state, 0, state, 2 * state_bytes, state_bytes)) return std::nullopt;
  // Returns the empty result itself, so each failure below is a single return statement.
  auto roll_back = [&]() -> std::optional<std::vector<float>> {
    if (auto r = b.copy(state, 2 * state_bytes, state, 0, state_bytes); !r) state_lost(r.error());
    return std::nullopt;
  };
  const auto z = static_cast<std::int32_t>(s->z), kw = static_cast<std::int32_t>(s->kw);
  const auto ti = static_cast<std::int32_t>(t);
  const auto nk = static_cast<std::int32_t>(a.nk), dk = static_cast<std::int32_t>(a.dk);
  const auto nv = static_cast<std::int32_t>(s->nv), dv = static_cast<std::int32_t>(s->dv);
  // The convolution state lies behind the recurrent one, hence the offset of len * 4 in both the
  // live copy and the snapshot.
  if (!b.conv_state(part(7), live + s->len * 4, part(3), part(8), z, kw, ti, snapshot ? snap + s->len * 4 : 0, nsnap))
    return roll_back();
  // Only the first 2 * nk vectors of dk floats in each row are normalised; the remaining nv * dv
  // floats of the stride z stay as convolved.
  if (!b.l2_norm(part(8), dk, 2 * nk, z, t * 2 * a.nk, a.eps)) return roll_back();
  if (!b.deltanet_seq(part(8), live, part(10), part(11), part(4), part(5), part(12), nk, nv, true, dk, dv,
                      1.0f / std::sqrt(static_cast<float>(a.dk)), ti, z, snap, nsnap))
    return roll_back();
  // Part 12 is rewritten in place here and is then the input of the last projection.
  if (!b.norm_gate_sigmoid_xq(part(12), part(6), part(9), static_cast<std::uint32_t>(s->dv), t * s->nv, a.eps, 0))
    return roll_back();
  if (!project(b, m[4], t, part(12), part(13))) return roll_back();
  std::vector<float> rec, conv;
  if (a.copy_back) {
    rec.resize(s->len);
    conv.resize(s->dst_len);
    gpu_round_trips.fetch_add(1);
    if (!b.download(state, 0, rec.data(), s->len * 4)) return roll_back();
    gpu_round_trips.fetch_add(1);
    if (!b.download(state, s->len * 4, conv.data(), s->dst_len * 4)) return roll_back();
  }
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(t * s->h);
  if (!b.download(arena, off[13], out.data(), out.size() * 4)) return roll_back();
  // The host buffers change only once the whole step has succeeded.
  if (a.copy_back) {
    std::copy(rec.begin(), rec.end(), a.recurrent_state.begin());
    std::copy(conv.begin(), conv.end(), a.conv_state.begin());
  }
  return out;
}

// Keeps no state on the device: the host states go up into scratch, the kernels advance them
// there, and they come back with the output. A failure at any point therefore needs no rollback.
std::optional<std::vector<float>> gpu_deltanet_prefill(const DeltanetPrefill& a) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  if (ctx->devices.empty()) return std::nullopt;
  const std::uint64_t nv = a.dt_bias.size();
  if (nv == 0 || a.nk == 0 || a.dk == 0 || a.dv == 0 || nv % a.nk != 0 || a.beta.size() % nv != 0 ||
      a.decay_scale.size() != nv)
    return std::nullopt;
  // The token count comes from beta, which has nv values per token; the other spans must agree
  // with it.
  const std::uint64_t t = a.beta.size() / nv;
  const std::uint64_t z = 2 * a.nk * a.dk + nv * a.dv;
  if (t == 0 || a.qkv.size() != t * z || a.decay.size() != t * nv || a.conv_weights.size() % z != 0 ||
      a.conv_weights.size() < z)
    return std::nullopt;
  const std::uint64_t kw = a.conv_weights.size() / z;
  const std::uint64_t len = nv * a.dv * a.dk, dst_len = (kw - 1) * z;
  if (a.recurrent_state.size() != len || a.conv_state.size() != dst_len) return std::nullopt;
  DeviceSlot& slot = *ctx->devices[0];
  Backend& b = *slot.backend;
  // Parts 0 and 5 are the two states, updated in place; part 2 is the convolved rows and part 9
  // the output.
  const std::uint64_t sizes[] = {len * 4,    t * z * 4, t * z * 4, t * nv * 4, t * nv * 4,
                                 dst_len * 4, kw * z * 4, nv * 4,   nv * 4,     t * nv * a.dv * 4};
  const auto parts = device_scratch_parts(slot, sizes);
  if (!parts) return std::nullopt;
  const auto& [arena, off] = *parts;
  auto part = [&](int i) { return arena.addr + off[static_cast<std::size_t>(i)]; };
  const std::span<const float> uploads[] = {a.recurrent_state, a.qkv,        a.beta,   a.decay, a.conv_state,
                                            a.conv_weights,    a.dt_bias,    a.decay_scale};
  // Maps each upload to its part. Parts 2 and 9 are missing because kernels write them.
  const int at[] = {0, 1, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 8; ++i) {
    // The convolution state is empty when kw is 1.
    if (uploads[i].empty()) continue;
    if (!b.upload(uploads[i].data(), uploads[i].size() * 4, arena, off[static_cast<std::size_t>(at[i])]))
      return std::nullopt;
  }
  const auto zi = static_cast<std::int32_t>(z), ti = static_cast<std::int32_t>(t);
  const auto nk = static_cast<std::int32_t>(a.nk), dk = static_cast<std::int32_t>(a.dk);
  // Each kernel reads what the one before wrote, and the chain stops at the first failure. The
  // closing zeros ask for no snapshot.
  if (!b.conv_state(part(1), part(5), part(6), part(2), zi, static_cast<std::int32_t>(kw), ti, 0, 0) ||
      !b.l2_norm(part(2), dk, 2 * nk, zi, t * 2 * a.nk, a.eps) ||
      !b.deltanet_seq(part(2), part(0), part(3), part(4), part(7), part(8), part(9), nk, static_cast<std::int32_t>(nv),
                      true, dk, static_cast<std::int32_t>(a.dv), 1.0f / std::sqrt(static_cast<float>(a.dk)), ti, zi, 0,
                      0))
    return std::nullopt;
  // Both states and the output come down before the host states change.
  std::vector<float> rec(len), conv(dst_len), out(t * nv * a.dv);
  gpu_round_trips.fetch_add(1);
  if (!b.download(arena, off[0], rec.data(), len * 4)) return std::nullopt;
  gpu_round_trips.fetch_add(1);
  if (!b.download(arena, off[5], conv.data(), dst_len * 4)) return std::nullopt;
  gpu_round_trips.fetch_add(1);
  if (!b.download(arena, off[9], out.data(), out.size() * 4)) return std::nullopt;
  std::copy(rec.begin(), rec.end(), a.recurrent_state.begin());
  std::copy(conv.begin(), conv.end(), a.conv_state.begin());
  return out;
}

// Makes the snapshot live, undoing all but the first token of a short run. n is the float count of
// one whole state, recurrent plus convolution: with 128 + 144 = 272, bytes 1088 to 2175 are copied
// to 0. Another n would copy from the wrong place, and after a run of more than 4 tokens the
// snapshot is not that run's. Host states are not changed.
bool commit_device_state(std::uint64_t key, std::uint64_t n) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return false;
  HybridLock held(*ctx);
  const auto it = ctx->keyed_states.find(key);
  if (it == ctx->keyed_states.end() || ctx->devices.empty() || it->second.buffer.len < 2 * n * 4) return false;
  const GpuBuffer& buf = it->second.buffer;
  return ctx->devices[0]->backend->copy(buf, n * 4, buf, 0, n * 4).has_value();
}

// Reads the live copy. The length check guards only the buffer's end; the spans must have the
// step's own sizes, because the convolution state is found at the recurrent state's length. Both
// spans stay unchanged unless both downloads succeed.
bool read_device_state(std::uint64_t key, std::span<float> conv_state, std::span<float> recurrent_state) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return false;
  HybridLock held(*ctx);
  const auto it = ctx->keyed_states.find(key);
  const std::uint64_t len = recurrent_state.size(), dst_len = conv_state.size();
  if (it == ctx->keyed_states.end() || ctx->devices.empty() || it->second.buffer.len < (len + dst_len) * 4)
    return false;
  Backend& b = *ctx->devices[0]->backend;
  std::vector<float> rec(len), conv(dst_len);
  gpu_round_trips.fetch_add(1);
  if (!b.download(it->second.buffer, 0, rec.data(), len * 4) ||
      !b.download(it->second.buffer, len * 4, conv.data(), dst_len * 4))
    return false;
  std::copy(rec.begin(), rec.end(), recurrent_state.begin());
  std::copy(conv.begin(), conv.end(), conv_state.begin());
  return true;
}

}  // namespace torvex
