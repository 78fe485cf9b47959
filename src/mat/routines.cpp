/*
 * Runs grouped matrix products, feed-forward blocks and attention on the hybrid GPU context, and
 * reports by an empty optional or false that a routine did not complete there. The gpu_ routines
 * take the context lock, check shapes and buffer room, upload the input, launch the steps on
 * device addresses and download just the final result. The feed-forward routines lay their
 * intermediate rows out in the device slot's shared output buffer, whose tail also holds the index
 * list of a grouped product. The helpers that take a context do not lock it themselves. The
 * attention routines use device 0 and a scratch buffer cut into parts.
 */
#include "mat/routines.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "mat/device.hpp"

namespace torvex {

namespace {

constexpr std::uint64_t kIdAreaBytes = 4096;
// 1024 ids of four bytes fill the 4096-byte id area exactly, so the two constants must change
// together.
constexpr std::uint64_t kMaxGroupedMatrices = 1024;

// The frame of every routine: nothing without a context, else the body
// under the context lock.
template <class Body>
auto with_context(Body body) -> decltype(body(std::declval<HybridGpuContext&>())) {
  // The lock is held until body returns, download included, so no other holder of it can overwrite
  // the slot's shared input and output buffers between the steps of a routine.
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return {};
  HybridLock held(*ctx);
  return body(*ctx);
}

// The device every Mat of the lists is on (a streamed one on device 0), or
// none when any has no usable record or they are on different devices.
std::optional<std::uint32_t> common_device(HybridGpuContext& ctx,
                                           std::initializer_list<std::span<const Mat>> lists) {
  // Stays empty when the lists hold no matrix at all, so callers get the same refusal as for mixed
  // devices.
  std::optional<std::uint32_t> device;
  for (const auto& list : lists) {
    for (const Mat& m : list) {
      const auto use = device_use(ctx, m);
      if (!use || (device && use->device != *device)) return std::nullopt;
      device = use->device;
    }
  }
  return device;
}

// offset counts bytes while n counts floats. The round trip is counted before the transfer, so a
// failed download is counted too.
std::optional<std::vector<float>> download_floats(Backend& b, const GpuBuffer& src, std::uint64_t offset,
                                                  std::uint64_t n) {
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(n);
  if (!b.download(src, offset, out.data(), n * 4)) return std::nullopt;
  return out;
}

}  // namespace

// Keeps a device copy of a growing host table under a key and sends just the rows that may differ.
// `unchanged` is the caller's promise that this many leading rows are the same as at the last
// sync; a number too high leaves stale rows on the device. row_bytes must not be 0, and bytes
// should be a whole number of rows. The returned address holds until the entry is replaced or
// dropped.
std::optional<DevAddr> sync_keyed_rows(HybridGpuContext& ctx, std::uint32_t device, std::uint64_t key,
                                       std::uint64_t unchanged, const void* host, std::uint64_t bytes,
                                       std::uint64_t row_bytes) {
  const std::uint64_t rows = bytes / row_bytes;
  std::uint64_t start = 0;
  auto it = ctx.keyed_rows.find(key);
  if (it != ctx.keyed_rows.end() && it->second.device == device && it->second.buffer.len >= bytes) {
    // With 100 rows on the device, 90 unchanged and 120 on the host, rows 90 to 119 are sent. The
    // smaller number counts, because a row that never arrived cannot be reused however unchanged
    // it is.
    start = std::min(it->second.rows, unchanged);
  } else {
    // A buffer on another device or too short is dropped before the new one is allocated, and
    // start stays 0, so the whole table is sent again.
    if (it != ctx.keyed_rows.end()) ctx.keyed_rows.erase(it);
    if (device >= ctx.devices.size()) return std::nullopt;
    Backend& b = *ctx.devices[device]->backend;
    // Spare room lets the table grow without a new buffer at each call: 8000 rows get space for
    // 10000, and small tables get at least 4096 rows.
    const std::uint64_t cap = row_bytes * std::max<std::uint64_t>(4096, rows + rows / 4);
    auto buf = b.alloc(cap);
    if (!buf) {
      // One retry after making room; if that fails too, the key has no entry left and a later call
      // starts afresh.
      evict_for_room(ctx, device, cap);
      buf = b.alloc(cap);
      if (!buf) return std::nullopt;
    }
    it = ctx.keyed_rows.emplace(key, KeyedRows{std::move(*buf), 0, device}).first;
  }
  KeyedRows& entry = it->second;
  if (start < rows) {
    // Rows from `start` on are in flux until the upload is known to be done.
    entry.rows = start;
    const auto* p = static_cast<const std::uint8_t*>(host);
    if (!ctx.devices[device]->backend->upload(p + start * row_bytes, bytes - start * row_bytes, entry.buffer,
                                              start * row_bytes))
      return std::nullopt;
  }
  // Also runs when nothing was sent. If the host table shrank from 100 rows to 80, the entry now
  // vouches for 80, and rows added later are sent even though old bytes still lie there.
  entry.rows = rows;
  return entry.buffer.addr;
}

// Multiplies many matrices of one type and shape in a single backend call, which finds each by
// base + id * stride. False means the caller must not use y; gpu_ffn_swiglu_clamp then runs the
// products one by one. A scale other than 1 is refused because the grouped call is given no scale.
bool moe_gemv_on_device(HybridGpuContext& ctx, std::uint32_t device, std::span<const DeviceMatrix> mats, DevAddr x,
                        std::int32_t x_stride, std::int32_t x_group, DevAddr y) {
  if (device >= ctx.devices.size()) return false;
  DeviceSlot& slot = *ctx.devices[device];
  const std::uint64_t n = mats.size();
  if (n < 1 || n > kMaxGroupedMatrices || slot.backend->name() != "cuda") return false;
  const DeviceMatrix& first = mats[0];
  DevAddr base = first.data;
  for (const DeviceMatrix& m : mats) {
    if (m.type != first.type || m.rows != first.rows || m.cols != first.cols || m.scale != 1.0f) return false;
    base = std::min(base, m.data);
  }
  std::uint64_t stride = 0;
  // The greatest common divisor of the offsets is the widest stride that reaches every matrix.
  // Data at 1000, 1600 and 2500 gives offsets 0, 600 and 1500, stride 300 and ids 0, 2 and 5. The
  // base's own offset 0 leaves the divisor as it is.
  for (const DeviceMatrix& m : mats) stride = std::gcd(stride, m.data - base);
  // The divisor is 0 when every entry has the same address, as with a single matrix; 1 keeps the
  // division below defined and makes all ids 0.
  if (stride == 0) stride = 1;
  std::vector<std::int32_t> ids;
  for (const DeviceMatrix& m : mats) {
    const std::uint64_t id = (m.data - base) / stride;
    // The ids travel as signed 32-bit values, so a larger one would turn negative in the cast.
    if (id >= (std::uint64_t{1} << 31)) return false;
    ids.push_back(static_cast<std::int32_t>(id));
  }
  // The ids take the last 4096 bytes of the output buffer, counted from its length rounded down to
  // whole floats: a length of 10002 puts them at 5904. Rows that a caller keeps in the same buffer
  // must end before this point.
  const std::uint64_t id_at = slot.output.len / 4 * 4 - kIdAreaBytes;
  if (!slot.backend->upload(ids.data(), n * 4, slot.output, id_at)) return false;
  return slot.backend
      ->moe_gemv(first.type, first.rows, first.cols, base, stride, slot.output.addr + id_at, n, x, x_stride, x_group,
                 y, std::nullopt, 0)
      .has_value();
}

// Runs a set of heads over n inputs as one grouped product by repeating the head list: three heads
// and n = 2 give h0 h1 h2 h0 h1 h2. Product i reads its input at x + i * x_width floats, so x
// holds one input per product, not one per round. A head without a resident device copy makes it
// return false.
bool moe_gemv_group(HybridGpuContext& ctx, std::span<const Mat> heads, std::uint64_t n, DevAddr x,
                    std::uint64_t x_width, DevAddr y) {
  if (n > 4 || heads.empty()) return false;
  std::vector<DeviceMatrix> list;
  for (std::uint64_t i = 0; i < heads.size() * n; ++i) {
    const auto use = device_use(ctx, heads[i % heads.size()]);
    if (!use || !use->resident) return false;
    list.push_back(*use->resident);
  }
  return moe_gemv_on_device(ctx, 0, list, x, static_cast<std::int32_t>(x_width), 1, y);
}

// Multiplies one resident matrix by n input rows: up to four through gemvn, more through gemm.
// Nothing is staged here, so a matrix that is not resident gives false and the caller needs
// another way.
bool expert_gemv(HybridGpuContext& ctx, const Mat& m, DevAddr x, std::int32_t x_stride, DevAddr y,
                 std::int32_t y_stride, std::uint64_t n) {
  const auto use = device_use(ctx, m);
  if (!use || !use->resident) return false;
  Backend& b = *ctx.devices[use->device]->backend;
  if (n > 4) return b.gemm(*use->resident, n, x, x_stride, y, y_stride, 0).has_value();
  return b.gemvn(*use->resident, x, x_stride, y, y_stride, n).has_value();
}

std::optional<std::vector<float>> gpu_ffn_swiglu_clamp(std::span<const Mat> gates, std::span<const Mat> ups,
                                                       std::span<const Mat> downs, std::span<const float> x,
                                                       std::uint64_t c, float limit) {
  return with_context([&](HybridGpuContext& ctx) -> std::optional<std::vector<float>> {
    const std::uint64_t n = gates.size();
    // Writing the test as !(limit > 0) also refuses a NaN limit, which limit <= 0 would let
    // through.
    if (n < 1 || c < 1 || c > 4 || !(limit > 0) || ups.size() != n || downs.size() != n) return std::nullopt;
    const auto device = common_device(ctx, {gates, ups, downs});
    if (!device) return std::nullopt;
    const std::uint64_t u = downs[0].cols, t = downs[0].rows, w = gates[0].cols;
    // One set of sizes places every row below, so each matrix must match the first of its list; an
    // odd one would write over its neighbour's rows.
    for (std::size_t i = 0; i < n; ++i) {
      if (gates[i].rows != u || ups[i].rows != u || gates[i].cols != w || ups[i].cols != w || downs[i].cols != u ||
          downs[i].rows != t)
        return std::nullopt;
    }
    DeviceSlot& slot = *ctx.devices[*device];
    Backend& b = *slot.backend;
    if (x.size() < c * w || x.size() * 4 > slot.input.len) return std::nullopt;
    // Offsets are in floats. With n = 2, c = 1, u = 3 and t = 5 the gate rows start at 0, the up
    // rows at 6 and the results at 12, 22 floats in all.
    const std::uint64_t gates_at = 0, ups_at = n * c * u, out_at = 2 * n * c * u;
    // The id area is kept free because the grouped products write their ids there while the rows
    // before it are in use.
    if ((out_at + n * c * t) * 4 > slot.output.len - kIdAreaBytes) return std::nullopt;
    if (!b.upload(x.data(), x.size() * 4, slot.input, 0)) return std::nullopt;
    const std::span<const Mat> lists[] = {gates, ups, downs};
    // The views come back in list order: gates at 0, ups at n, downs at 2n. The indices into v
    // below rely on it.
    const auto staged = stage_device_matrices(ctx, *device, lists);
    if (!staged) return std::nullopt;
    const auto& v = staged->views;
    const DevAddr in = slot.input.addr, out = slot.output.addr;
    const auto ws = static_cast<std::int32_t>(w), us = static_cast<std::int32_t>(u), ts = static_cast<std::int32_t>(t);
    auto product = [&](const DeviceMatrix& m, DevAddr xa, std::int32_t xs, DevAddr ya, std::int32_t ys) {
      return c == 1 ? b.gemv(m, xa, ya).has_value() : b.gemvn(m, xa, xs, ya, ys, c).has_value();
    };
    // Stride 0 lets all 2n products read the same input. One call can fill both areas because with
    // c = 1 the up rows directly follow the gate rows and both are u long.
    bool grouped = c == 1 && moe_gemv_on_device(ctx, *device, std::span(v).first(2 * n), in, 0,
                                                static_cast<std::int32_t>(2 * n), out + 4 * gates_at);
    if (!grouped) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!product(v[i], in, ws, out + 4 * (gates_at + i * c * u), us)) return std::nullopt;
        if (!product(v[n + i], in, ws, out + 4 * (ups_at + i * c * u), us)) return std::nullopt;
      }
    }
    // The activation leaves its result in the gate rows, which the down products read next; the up
    // rows are not needed after this.
    if (!b.swiglu_clamp(out + 4 * gates_at, out + 4 * ups_at, n * c * u, limit)) return std::nullopt;
    // The flag is set anew, so the downs can go grouped even if the gates and ups could not, and
    // the other way round. Here expert i reads its own row, u floats after the one before.
    grouped = c == 1 && moe_gemv_on_device(ctx, *device, std::span(v).subspan(2 * n, n), out + 4 * gates_at, us, 1,
                                           out + 4 * out_at);
    if (!grouped) {
      for (std::size_t i = 0; i < n; ++i)
        if (!product(v[2 * n + i], out + 4 * (gates_at + i * c * u), us, out + 4 * (out_at + i * c * t), ts))
          return std::nullopt;
    }
    return download_floats(b, slot.output, 4 * out_at, n * c * t);
  });
}

namespace {

// The two situ routines: per block a gate row and an up row of u floats at
// i x 2u, the activation, the down products after them.
std::optional<std::vector<float>> situ_blocks(HybridGpuContext& ctx, std::uint32_t device, std::uint64_t n,
                                              std::uint64_t u, std::uint64_t t, std::span<const float> x,
                                              std::span<const float> scales, bool split,
                                              std::span<const std::span<const Mat>> lists, float beta, float lb) {
  DeviceSlot& slot = *ctx.devices[device];
  Backend& b = *slot.backend;
  // For n = 2, u = 3 and t = 5 the blocks start at 0 and 6, the results at 12 and the optional
  // scales at 22, so 24 floats are needed. No id area is set aside, as these products are never
  // grouped.
  const std::uint64_t need = n * (t + 2 * u) + (scales.empty() ? 0 : n);
  if (x.size() * 4 > slot.input.len || need * 4 > slot.output.len) return std::nullopt;
  if (!b.upload(x.data(), x.size() * 4, slot.input, 0)) return std::nullopt;
  const DevAddr out = slot.output.addr;
  const std::uint64_t scales_at = n * (2 * u + t);
  if (!scales.empty() && !b.upload(scales.data(), n * 4, slot.output, scales_at * 4)) return std::nullopt;
  const auto staged = stage_device_matrices(ctx, device, lists);
  if (!staged) return std::nullopt;
  const auto& v = staged->views;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Both forms leave the same block, gate row first and up row u floats later: split lists need
    // two products for it, a joined matrix of 2u rows writes it in one.
    if (split) {
      if (!b.gemv(v[i], slot.input.addr, out + 4 * (i * 2 * u))) return std::nullopt;
      if (!b.gemv(v[n + i], slot.input.addr, out + 4 * (i * 2 * u + u))) return std::nullopt;
    } else if (!b.gemv(v[i], slot.input.addr, out + 4 * (i * 2 * u))) {
      return std::nullopt;
    }
  }
  // A zero address stands for no scales. The down products afterwards read u floats from the start
  // of each block, where the gate row was.
  if (!b.situ(out, u, n, scales.empty() ? 0 : out + 4 * scales_at, beta, lb)) return std::nullopt;
  // The views follow the list order, so the downs come after two lists in the split form and after
  // one in the joined form.
  const std::size_t downs_at = split ? 2 * n : n;
  for (std::uint64_t j = 0; j < n; ++j)
    if (!b.gemv(v[downs_at + j], out + 4 * (j * 2 * u), out + 4 * (n * 2 * u + j * t))) return std::nullopt;
  return download_floats(b, slot.output, 4 * (2 * n * u), n * t);
}

}  // namespace

// The form with gate and up joined in one matrix of 2u rows. The number of gate_ups sets n;
// further downs and scales are ignored, and cutting the downs to n first keeps an unused one from
// deciding the device or causing a refusal.
std::optional<std::vector<float>> gpu_ffn_situ(std::span<const Mat> gate_ups, std::span<const Mat> downs,
                                               std::span<const float> scales, std::span<const float> x, float beta,
                                               float lb) {
  return with_context([&](HybridGpuContext& ctx) -> std::optional<std::vector<float>> {
    const std::uint64_t n = gate_ups.size();
    if (n < 1 || downs.size() < n || scales.size() < n) return std::nullopt;
    const auto used_downs = downs.first(n);
    const auto device = common_device(ctx, {gate_ups, used_downs});
    if (!device) return std::nullopt;
    const std::uint64_t u = used_downs[0].cols, t = used_downs[0].rows;
    for (std::size_t i = 0; i < n; ++i)
      if (gate_ups[i].rows != 2 * u || gate_ups[i].cols > x.size() || used_downs[i].cols != u ||
          used_downs[i].rows != t)
        return std::nullopt;
    const std::span<const Mat> lists[] = {gate_ups, used_downs};
    return situ_blocks(ctx, *device, n, u, t, x, scales.first(n), false, lists, beta, lb);
  });
}

// The form with gates and ups as separate matrices of u rows each. All three lists must have the
// same length, and no scales are passed. Matrices may have fewer columns than x has values, since
// each product reads from the start of x.
std::optional<std::vector<float>> gpu_ffn_situ_split(std::span<const Mat> gates, std::span<const Mat> ups,
                                                     std::span<const Mat> downs, std::span<const float> x,
                                                     float beta, float lb) {
  return with_context([&](HybridGpuContext& ctx) -> std::optional<std::vector<float>> {
    const std::uint64_t n = gates.size();
    if (n < 1 || ups.size() != n || downs.size() != n) return std::nullopt;
    const auto device = common_device(ctx, {gates, ups, downs});
    if (!device) return std::nullopt;
    const std::uint64_t u = downs[0].cols, t = downs[0].rows;
    for (std::size_t i = 0; i < n; ++i)
      if (gates[i].rows != u || ups[i].rows != u || gates[i].cols > x.size() || ups[i].cols > x.size() ||
          downs[i].cols != u || downs[i].rows != t)
        return std::nullopt;
    const std::span<const Mat> lists[] = {gates, ups, downs};
    return situ_blocks(ctx, *device, n, u, t, x, {}, true, lists, beta, lb);
  });
}

namespace {

// Device 0 when it keeps its key cache in half precision.
Backend* f16_device0(HybridGpuContext& ctx, std::uint64_t values) {
  if (ctx.devices.empty()) return nullptr;
  Backend* b = ctx.devices[0]->backend.get();
  // As many words as values means one 16-bit word per value, the form in which the attention
  // routines upload their keys; a device with another row size is refused.
  return b->k_row_words(values) == values ? b : nullptr;
}

}  // namespace

std::optional<std::vector<float>> gpu_attention_select(std::span<const float> queries,
                                                       std::span<const std::uint16_t> keys,
                                                       std::span<const std::uint16_t> values,
                                                       std::span<const std::uint32_t> selected,
                                                       std::span<const std::int32_t> counts, std::uint64_t t,
                                                       std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd) {
  return with_context([&](HybridGpuContext& ctx) -> std::optional<std::vector<float>> {
    if (t == 0 || counts.size() < t || queries.size() < t * nh * hd) return std::nullopt;
    Backend* b = f16_device0(ctx, hd);
    if (!b) return std::nullopt;
    // Each query row owns ns slots of `selected`, of which the first counts[r] are used: 12
    // entries for t = 3 give ns = 4, and row 2 with a count of 2 reads entries 8 and 9. Unused
    // slots are not checked.
    const std::uint64_t ns = selected.size() / t;
    // A position must exist in both caches, so the shorter one sets the limit. A zero row size
    // gives 0 cached rows instead of a division by zero, and then every listed position is
    // refused.
    const std::uint64_t cached = nkv * hd == 0 ? 0 : std::min(keys.size(), values.size()) / (nkv * hd);
    // Every listed position a query reads must be a cached row.
    for (std::uint64_t r = 0; r < t; ++r) {
      if (counts[r] < 0 || static_cast<std::uint64_t>(counts[r]) > ns) return std::nullopt;
      for (std::int32_t j = 0; j < counts[r]; ++j)
        if (selected[r * ns + static_cast<std::uint64_t>(j)] >= cached) return std::nullopt;
    }
    // Sizes in bytes, in the order of the offsets below: half-precision keys and values take two
    // bytes each, just the first t counts are sent, and the last part receives the result.
    const std::uint64_t sizes[] = {queries.size() * 4, keys.size() * 2, values.size() * 2, selected.size() * 4,
                                   t * 4, queries.size() * 4};
    const auto parts = device_scratch_parts(*ctx.devices[0], sizes);
    if (!parts) return std::nullopt;
    const auto& [buf, off] = *parts;
    if (!b->upload(queries.data(), sizes[0], buf, off[0]) || !b->upload(keys.data(), sizes[1], buf, off[1]) ||
        !b->upload(values.data(), sizes[2], buf, off[2]) || !b->upload(selected.data(), sizes[3], buf, off[3]) ||
        !b->upload(counts.data(), sizes[4], buf, off[4]))
      return std::nullopt;
    // The last argument scales the scores by one over the square root of the head size, 0.125 for
    // hd = 64.
    if (!b->attn_sel(buf.addr + off[0], buf.addr + off[1], buf.addr + off[2], buf.addr + off[3], buf.addr + off[4],
                     buf.addr + off[5], t, nh, nkv, hd, static_cast<std::int32_t>(ns),
                     1.0f / std::sqrt(static_cast<float>(hd))))
      return std::nullopt;
    return download_floats(*b, buf, off[5], queries.size());
  });
}

std::optional<std::vector<float>> gpu_attention_prefill(std::span<const float> queries,
                                                        std::span<const std::uint16_t> keys,
                                                        std::span<const std::uint16_t> values, std::int32_t start,
                                                        std::uint64_t t, std::uint64_t nh, std::uint64_t nkv,
                                                        std::uint64_t hd, std::int32_t window) {
  return with_context([&](HybridGpuContext& ctx) -> std::optional<std::vector<float>> {
    // start is tested for a negative value before the cast below, which would turn it into a huge
    // unsigned number.
    if (t == 0 || queries.size() < t * nh * hd || start < 0) return std::nullopt;
    // The keys of the last query row must be in the caches.
    const std::uint64_t seen = static_cast<std::uint64_t>(start) + t;
    // With start = 10 and t = 4 both caches must hold 14 rows; fewer would let the device read
    // past the uploaded part.
    if (keys.size() < seen * nkv * hd || values.size() < seen * nkv * hd) return std::nullopt;
    Backend* b = f16_device0(ctx, hd);
    if (!b) return std::nullopt;
    // The 4-byte part holds start itself, because the backend call takes the position by device
    // address. The result part after it has the size of the queries.
    const std::uint64_t sizes[] = {queries.size() * 4, keys.size() * 2, values.size() * 2, 4, queries.size() * 4};
    const auto parts = device_scratch_parts(*ctx.devices[0], sizes);
    if (!parts) return std::nullopt;
    const auto& [buf, off] = *parts;
    if (!b->upload(queries.data(), sizes[0], buf, off[0]) || !b->upload(keys.data(), sizes[1], buf, off[1]) ||
        !b->upload(values.data(), sizes[2], buf, off[2]) || !b->upload(&start, 4, buf, off[3]))
      return std::nullopt;
    if (!b->attn_prefill_ex(buf.addr + off[0], buf.addr + off[1], buf.addr + off[2], 0, buf.addr + off[4],
                            buf.addr + off[3], t, nh, static_cast<std::int32_t>(nkv), hd,
                            1.0f / std::sqrt(static_cast<float>(hd)), 0, 0, 0, window))
      return std::nullopt;
    return download_floats(*b, buf, off[4], queries.size());
  });
}

}  // namespace torvex
