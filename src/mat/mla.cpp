/*
 * Runs latent attention and indexer scoring on a device and returns the results as host floats.
 * Each routine checks its shapes on the host, brings the stored rows up to date through
 * sync_keyed_rows, divides the slot's scratch into parts, uploads its inputs, chains the kernels
 * on device addresses and downloads the last part. A failed check or backend step ends the call
 * with nullopt, so a caller sees a whole result or none. The public functions take HybridLock
 * before they touch the context, and the helper bodies rely on it being held.
 */
#include "mat/mla.hpp"

#include <algorithm>

#include "mat/device.hpp"
#include "mat/routines.hpp"

namespace torvex {

namespace {

// Below this many query rows absorbed_body no longer halves a call that finds no scratch. A call
// of 16 rows may still become 8 and 8, and those halves are not divided again.
constexpr std::uint64_t kMinSplitRows = 16;

// The counts and selection a kernel may follow without reading past the
// stored rows: the largest count, or none.
std::optional<std::int32_t> check_rows(const MlaRows& r, std::uint64_t d, std::uint64_t stored) {
  // No query rows at all is a refusal, whereas rows whose counts are all 0 pass and give a largest
  // count of 0.
  if (r.counts.size() != d || d == 0) return std::nullopt;
  std::int32_t largest = 0;
  for (std::uint64_t t = 0; t < d; ++t) {
    const std::int32_t c = r.counts[t];
    if (c < 0) return std::nullopt;
    const auto n = static_cast<std::uint64_t>(c);
    if (r.selection) {
      // Every row needs its full stride in the index list, even when its count is smaller: with
      // stride 4, row 2 needs (2 + 1) x 4 = 12 indices. Only the first n entries of a row are
      // compared with the stored rows, so the padding behind them may hold any value.
      if (n > r.selection->stride || (t + 1) * r.selection->stride > r.selection->indices.size()) return std::nullopt;
      for (std::uint64_t j = 0; j < n; ++j)
        if (r.selection->indices[t * r.selection->stride + j] >= stored) return std::nullopt;
    } else if (n > stored) {
      return std::nullopt;
    }
    largest = std::max(largest, c);
  }
  return largest;
}

// Attention for queries that already span the full row width. The first g entries of a stored row
// double as its value, hence g may not exceed f. The caller holds the context lock.
std::optional<std::vector<float>> decode_body(HybridGpuContext& ctx, std::uint32_t device, const MlaRows& r,
                                              std::span<const float> q, std::uint64_t heads, std::uint64_t f,
                                              std::uint64_t g) {
  if (device >= ctx.devices.size() || f == 0 || heads == 0 || g > f || r.latent.size() % f != 0) return std::nullopt;
  const std::uint64_t d = r.counts.size();
  if (q.size() != d * heads * f) return std::nullopt;
  const auto largest = check_rows(r, d, r.latent.size() / f);
  if (!largest) return std::nullopt;
  // Latent values are 16-bit halves, so the lengths passed here are the element counts times 2,
  // while the float and index buffers below count 4 bytes an element.
  const auto rows = sync_keyed_rows(ctx, device, r.key, r.unchanged, r.latent.data(), r.latent.size() * 2, f * 2);
  if (!rows) return std::nullopt;
  DeviceSlot& slot = *ctx.devices[device];
  Backend& b = *slot.backend;
  const std::uint64_t sel = r.selection ? r.selection->indices.size() : 0;
  // Without a selection its part still gets 4 bytes, which keeps the part numbers the same in both
  // cases. For d = 2, heads = 4, f = 100 and g = 64 the queries take 3200 bytes and the output
  // 2048.
  const std::uint64_t sizes[] = {q.size() * 4, std::max<std::uint64_t>(1, sel) * 4, d * 4, d * heads * g * 4};
  const auto parts = device_scratch_parts(slot, sizes);
  if (!parts) return std::nullopt;
  const auto& [arena, off] = *parts;
  if (!b.upload(q.data(), q.size() * 4, arena, off[0]) ||
      (sel > 0 && !b.upload(r.selection->indices.data(), sel * 4, arena, off[1])) ||
      !b.upload(r.counts.data(), d * 4, arena, off[2]))
    return std::nullopt;
  // Address 0 with stride 0 stands for no selection. The two zeros and the 1.0 at the end take the
  // places where absorbed_body passes its separate rotary input, its stride and the scale; these
  // queries hold their rotary part and scaling already.
  if (!b.mla_attn(arena.addr + off[0], *rows, r.selection ? arena.addr + off[1] : 0, arena.addr + off[2],
                  arena.addr + off[3], d, heads, f, g,
                  r.selection ? static_cast<std::int32_t>(r.selection->stride) : 0,
                  static_cast<std::uint64_t>(*largest), 0, 0, 1.0f))
    return std::nullopt;
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(d * heads * g);
  if (!b.download(arena, off[3], out.data(), out.size() * 4)) return std::nullopt;
  return out;
}

// The rows [lo, hi) of a call: their queries, counts and selection rows.
MlaRows row_range(const MlaRows& r, std::uint64_t lo, std::uint64_t hi) {
  // The copy keeps key, unchanged and the whole latent span, because row numbers in the selection
  // refer to all stored rows. Only the per-query spans shrink: with stride 4, rows [2, 5) take
  // counts 2 to 4 and indices 8 to 19. The ranges fit because check_rows has passed on r first.
  MlaRows part = r;
  part.counts = r.counts.subspan(lo, hi - lo);
  if (r.selection)
    part.selection = MlaSelection{r.selection->indices.subspan(lo * r.selection->stride, (hi - lo) * r.selection->stride),
                                  r.selection->stride};
  return part;
}

// Projects each head's non-rotary input through k_b, attends with the result plus the untouched
// rotary tail, then expands each head's dl values to vw through v_b. It calls itself on halves
// when scratch is short, so it must not take the context lock itself.
std::optional<std::vector<float>> absorbed_body(HybridGpuContext& ctx, const MlaRows& r, std::span<const float> q,
                                                std::span<const Mat> k_b, std::span<const Mat> v_b, std::uint64_t e,
                                                float scale) {
  const std::uint64_t d = r.counts.size(), nh = k_b.size();
  if (ctx.devices.empty() || d == 0 || nh == 0 || v_b.size() != nh || q.size() % (d * nh) != 0) return std::nullopt;
  const std::uint64_t x_width = q.size() / (d * nh);
  const std::uint64_t dl = k_b[0].rows, vw = v_b[0].rows;
  // The test e <= dl comes first so that e - dl cannot wrap and e is nonzero for the remainder.
  // With e = 576, dl = 512 and x_width = 192, each head has 64 rotary values and k_cols is 128.
  if (e <= dl || e - dl > x_width || r.latent.size() % e != 0) return std::nullopt;
  const std::uint64_t k_cols = x_width - (e - dl);
  std::vector<const DeviceMatrix*> kd, vd;
  for (std::uint64_t i = 0; i < nh; ++i) {
    const auto ku = device_use(ctx, k_b[i]), vu = device_use(ctx, v_b[i]);
    // A streamed matrix yields a use without a resident record and is refused here, since the
    // per-head products need the matrix on the device.
    if (!ku || !vu || !ku->resident || !vu->resident || ku->device != 0 || vu->device != 0) return std::nullopt;
    // All heads must share one shape: the strides and offsets below are computed once from the
    // first k_b and v_b and used for every head.
    if (k_b[i].rows != dl || k_b[i].cols != k_cols || v_b[i].rows != vw || v_b[i].cols != dl) return std::nullopt;
    kd.push_back(ku->resident);
    vd.push_back(vu->resident);
  }
  const auto largest = check_rows(r, d, r.latent.size() / e);
  if (!largest) return std::nullopt;
  const auto rows = sync_keyed_rows(ctx, 0, r.key, r.unchanged, r.latent.data(), r.latent.size() * 2, e * 2);
  if (!rows) return std::nullopt;
  DeviceSlot& slot = *ctx.devices[0];
  Backend& b = *slot.backend;
  const std::uint64_t sel = r.selection ? r.selection->indices.size() : 0;
  // Parts in order: input queries, projected queries, selection, counts, attention output,
  // expanded values. All but the selection's minimum grow with d, which is why fewer rows can fit
  // where the full call did not.
  const std::uint64_t sizes[] = {q.size() * 4,  e * nh * d * 4, std::max<std::uint64_t>(1, sel) * 4,
                                 d * 4,         dl * nh * d * 4, vw * nh * d * 4};
  const auto parts = device_scratch_parts(slot, sizes);
  if (!parts) {
    // Long chunks run in halves rather than on the CPU.
    if (d < kMinSplitRows) return std::nullopt;
    // An odd count gives the extra row to the second half: 33 rows become 16 and 17. Each half may
    // split again while it has at least kMinSplitRows rows.
    const std::uint64_t half = d / 2;
    const std::uint64_t per_row = nh * x_width;
    auto first = absorbed_body(ctx, row_range(r, 0, half), q.first(half * per_row), k_b, v_b, e, scale);
    if (!first) return std::nullopt;
    auto second = absorbed_body(ctx, row_range(r, half, d), q.subspan(half * per_row), k_b, v_b, e, scale);
    if (!second) return std::nullopt;
    // Results are laid out query row by query row, so appending the second half gives the layout
    // of an undivided call. If either half fails, the whole call fails.
    first->insert(first->end(), second->begin(), second->end());
    return first;
  }
  const auto& [arena, off] = *parts;
  auto part = [&](int i) { return arena.addr + off[static_cast<std::size_t>(i)]; };
  if (!b.upload(q.data(), q.size() * 4, arena, off[0]) ||
      (sel > 0 && !b.upload(r.selection->indices.data(), sel * 4, arena, off[2])) ||
      !b.upload(r.counts.data(), d * 4, arena, off[3]))
    return std::nullopt;
  // Strides in floats from one query row to the next for the same head. With two heads and x_width
  // = 192, xs is 384: head 1 starts at float 192 and its second row at 576.
  const auto xs = static_cast<std::int32_t>(nh * x_width), ds = static_cast<std::int32_t>(nh * dl),
             vs = static_cast<std::int32_t>(nh * vw);
  // The grouped product covers all heads at once. When it declines, each head runs alone, through
  // gemm for more than four rows and gemvn otherwise.
  if (!moe_gemv_group(ctx, k_b, d, part(0), x_width, part(1))) {
    for (std::uint64_t i = 0; i < nh; ++i) {
      const DevAddr x = part(0) + 4 * i * x_width, y = part(1) + 4 * i * dl;
      const bool ok = d > 4 ? b.gemm(*kd[i], d, x, xs, y, ds, 0).has_value()
                            : b.gemvn(*kd[i], x, xs, y, ds, d).has_value();
      if (!ok) return std::nullopt;
    }
  }
  // The query reaches the kernel in two pieces: dl projected values from part 1 and the rotary
  // tail straight from the uploaded input. In the example above the tail starts dl + x_width - e =
  // 128 floats into each head, right after the k_cols values the projection read.
  if (!b.mla_attn(part(1), *rows, r.selection ? part(2) : 0, part(3), part(4), d, nh, e, dl,
                  r.selection ? static_cast<std::int32_t>(r.selection->stride) : 0,
                  static_cast<std::uint64_t>(*largest), part(0) + 4 * (dl + x_width - e),
                  static_cast<std::int32_t>(x_width), scale))
    return std::nullopt;
  if (!moe_gemv_group(ctx, v_b, d, part(4), dl, part(5))) {
    for (std::uint64_t i = 0; i < nh; ++i)
      if (!expert_gemv(ctx, v_b[i], part(4) + 4 * i * dl, ds, part(5) + 4 * i * vw, vs, d)) return std::nullopt;
  }
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(d * nh * vw);
  if (!b.download(arena, off[5], out.data(), out.size() * 4)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<float>> gpu_mla_decode_on(std::uint32_t device, const MlaRows& rows,
                                                    std::span<const float> queries, std::uint64_t heads,
                                                    std::uint64_t row_width, std::uint64_t value_width) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  // Held until the download is done, because the upload, the kernel and the download all work on
  // the slot's scratch.
  HybridLock held(*ctx);
  return decode_body(*ctx, device, rows, queries, heads, row_width, value_width);
}

std::optional<std::vector<float>> gpu_mla_decode(const MlaRows& rows, std::span<const float> queries,
                                                 std::uint64_t heads, std::uint64_t row_width,
                                                 std::uint64_t value_width) {
  return gpu_mla_decode_on(0, rows, queries, heads, row_width, value_width);
}

std::optional<std::vector<float>> gpu_mla_attention_absorbed(const MlaRows& rows, std::span<const float> queries,
                                                             std::span<const Mat> k_b, std::span<const Mat> v_b,
                                                             std::uint64_t row_width, float scale) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  return absorbed_body(*ctx, rows, queries, k_b, v_b, row_width, scale);
}

// Each kernel reads the part the previous one wrote: q_b fills part 1, the rotation widens it to
// rows of h values in part 2, attention writes part 5, the reverse rotation narrows it to part 6,
// the groups fill part 7 and output_b part 8.
std::optional<std::vector<float>> gpu_mla_attention(const MlaAttention& a) {
  const std::uint64_t d = a.output_groups.size(), f = a.heads, g = a.width, e = a.rotated, h = a.row_width,
                      l = a.value_width, n = a.selected.size();
  // A stored row must hold the l value entries and one sink column per head, so f = 4 and l = 8
  // need h of at least 12. The rotated values come in pairs, so e is even, and rotary supplies e
  // numbers for e / 2 pairs. Zero divisors are ruled out before the remainders are taken.
  if (!a.q_b || !a.output_b || d == 0 || f == 0 || g == 0 || e > g || e % 2 != 0 || l < g || h < l + f ||
      (f * g) % d != 0 || a.rotary.size() < e || n == 0 || h == 0 || a.latent.size() % h != 0)
    return std::nullopt;
  const std::uint64_t c = a.query_input.size(), part = f * g / d, t = a.output_groups[0].rows;
  if (a.q_b->rows != f * g || a.q_b->cols != c || a.output_b->cols != d * t) return std::nullopt;
  for (const Mat& m : a.output_groups)
    if (m.rows != t || m.cols != part) return std::nullopt;
  const std::uint64_t stored = a.latent.size() / h;
  // check_rows is not used on this path, so the selected rows are bounded here, before the kernel
  // follows them.
  for (std::uint32_t r : a.selected)
    if (r >= stored) return std::nullopt;
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  for (const std::span<const Mat> list : {std::span<const Mat>(a.q_b, 1), a.output_groups,
                                          std::span<const Mat>(a.output_b, 1)})
    for (const Mat& m : list) {
      // A streamed matrix reports device 0, so it passes only when a.device is 0; its view then
      // comes from the staging step below.
      const auto use = device_use(*ctx, m);
      if (!use || use->device != a.device) return std::nullopt;
    }
  const auto rows = sync_keyed_rows(*ctx, a.device, a.key, a.unchanged, a.latent.data(), a.latent.size() * 2, h * 2);
  if (!rows) return std::nullopt;
  // The order of the lists fixes the view numbers used below: 0 is q_b, 1 to d are the output
  // groups and d + 1 is output_b.
  const std::span<const Mat> lists[] = {std::span<const Mat>(a.q_b, 1), a.output_groups,
                                        std::span<const Mat>(a.output_b, 1)};
  const auto staged = stage_device_matrices(*ctx, a.device, lists);
  if (!staged) return std::nullopt;
  DeviceSlot& slot = *ctx->devices[a.device];
  Backend& b = *slot.backend;
  const std::uint64_t sizes[] = {c * 4,     f * g * 4, f * h * 4, n * 4, 4, f * l * 4, f * g * 4, d * t * 4,
                                 a.output_b->rows * 4, e * 4};
  const auto parts = device_scratch_parts(slot, sizes);
  if (!parts) return std::nullopt;
  const auto& [arena, off] = *parts;
  auto at = [&](int i) { return arena.addr + off[static_cast<std::size_t>(i)]; };
  // The token is a single query row, so the kernel gets one count, and n serves as both the
  // selection stride and the largest count.
  const auto count = static_cast<std::int32_t>(n);
  if (!b.upload(a.query_input.data(), c * 4, arena, off[0]) || !b.upload(a.selected.data(), n * 4, arena, off[3]) ||
      !b.upload(&count, 4, arena, off[4]) || (e > 0 && !b.upload(a.rotary.data(), e * 4, arena, off[9])))
    return std::nullopt;
  const auto& v = staged->views;
  const auto fi = static_cast<std::int32_t>(f), gi = static_cast<std::int32_t>(g), hi = static_cast<std::int32_t>(h),
             ei = static_cast<std::int32_t>(e), li = static_cast<std::int32_t>(l);
  // The chain stops at the first failure. a.scale is applied once, in the forward rotation, so
  // attention and the reverse rotation run with 1.0.
  if (!b.gemv(v[0], at(0), at(1)) ||
      !b.ds_rope(at(1), gi, at(2), hi, f, fi, gi, hi, ei, at(9), false, a.scale, l) ||
      !b.mla_attn(at(2), *rows, at(3), at(4), at(5), 1, f, h, l, count, n, 0, 0, 1.0f) ||
      !b.ds_rope(at(5), li, at(6), gi, f, fi, gi, gi, ei, at(9), true, 1.0f, 0))
    return std::nullopt;
  // Group i reads its own slice of the rotated values and writes its own t outputs. With f x g =
  // 32768 and d = 8, part is 4096 and group 3 reads from float 12288. The filled slices together
  // form the d x t input of output_b.
  for (std::uint64_t i = 0; i < d; ++i)
    if (!b.gemv(v[1 + i], at(6) + 4 * i * part, at(7) + 4 * i * t)) return std::nullopt;
  if (!b.gemv(v[1 + d], at(7), at(8))) return std::nullopt;
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(a.output_b->rows);
  if (!b.download(arena, off[8], out.data(), out.size() * 4)) return std::nullopt;
  return out;
}

// Key rows are full floats here, so a row is row_width x 4 bytes in the keyed store, and only
// device 0 is used.
std::optional<std::vector<float>> gpu_indexer_scores(std::uint64_t key, std::uint64_t unchanged,
                                                     std::span<const float> keys, std::span<const float> queries,
                                                     std::span<const float> weights, std::uint64_t heads,
                                                     std::uint64_t row_width) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  if (ctx->devices.empty() || heads == 0 || row_width == 0 || keys.size() % row_width != 0 ||
      weights.size() % heads != 0)
    return std::nullopt;
  const std::uint64_t nt = weights.size() / heads, nk = keys.size() / row_width;
  // The query count must match the token count derived from the weights: 16 weights over 8 heads
  // mean 2 query rows, hence 2 x 8 x row_width query values.
  if (nt == 0 || nk == 0 || queries.size() != nt * heads * row_width) return std::nullopt;
  const auto addr = sync_keyed_rows(*ctx, 0, key, unchanged, keys.data(), keys.size() * 4, row_width * 4);
  if (!addr) return std::nullopt;
  DeviceSlot& slot = *ctx->devices[0];
  Backend& b = *slot.backend;
  const std::uint64_t sizes[] = {queries.size() * 4, weights.size() * 4, nt * nk * 4};
  const auto parts = device_scratch_parts(slot, sizes);
  if (!parts) return std::nullopt;
  const auto& [arena, off] = *parts;
  if (!b.upload(queries.data(), sizes[0], arena, off[0]) || !b.upload(weights.data(), sizes[1], arena, off[1]))
    return std::nullopt;
  if (!b.idx_score(arena.addr + off[0], arena.addr + off[1], *addr, arena.addr + off[2], nt, nk, heads, row_width))
    return std::nullopt;
  gpu_round_trips.fetch_add(1);
  // Scores for query row t start at t x nk.
  std::vector<float> out(nt * nk);
  if (!b.download(arena, off[2], out.data(), out.size() * 4)) return std::nullopt;
  return out;
}

}  // namespace torvex
